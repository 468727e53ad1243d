#include "recognition/deepgram_endpoint.h"

#include "audio/audio_chunk_queue.h"
#include "net/ws_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

namespace qm {
namespace {

TEST(ManagedAddress, SchemesAreRewrittenExactly) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://proxy.example//", "wss://proxy.example/ws/transcribe"},
        {"http://proxy.example:8000", "ws://proxy.example:8000/ws/transcribe"},
        {"proxy.example", "wss://proxy.example/ws/transcribe"},
        {"ws://proxy.example/", "ws://proxy.example/ws/transcribe"},
        {"wss://proxy.example/base", "wss://proxy.example/base/ws/transcribe"},
        {"HTTPS://proxy.example", "wss://HTTPS://proxy.example/ws/transcribe"},
    };
    for (const auto& [configured, expected] : cases) {
        EXPECT_EQ(managed_ws_url(configured), expected) << configured;
    }
}

TEST(DeepgramAddress, QueryInFixedOrderWithoutCredential) {
    EXPECT_EQ(byok_ws_url("wss://api.deepgram.com", "nova-2", "en-US"),
              "wss://api.deepgram.com/v1/listen?model=nova-2&language=en-US&interim_results=true"
              "&punctuate=true&smart_format=true&encoding=linear16&sample_rate=16000&channels=1");
    EXPECT_EQ(byok_ws_url("ws://127.0.0.1:9/", "nova-3", "de"),
              "ws://127.0.0.1:9/v1/listen?model=nova-3&language=de&interim_results=true"
              "&punctuate=true&smart_format=true&encoding=linear16&sample_rate=16000&channels=1");
}

TEST(ManagedAuthMessage, MembersInOrder) {
    const auto message = nlohmann::ordered_json::parse(managed_auth_message("tok", "nova-2", "en-US"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : message.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "token", "config"}));
    std::vector<std::string> config_keys;
    for (const auto& [key, value] : message["config"].items()) config_keys.push_back(key);
    EXPECT_EQ(config_keys, (std::vector<std::string>{"model", "language", "sample_rate", "channels",
                                                     "encoding", "interim_results"}));
    EXPECT_EQ(message["type"], "auth");
    EXPECT_EQ(message["token"], "tok");
    EXPECT_EQ(message["config"]["sample_rate"], 16000);
    EXPECT_EQ(message["config"]["channels"], 1);
    EXPECT_EQ(message["config"]["encoding"], "linear16");
    EXPECT_EQ(message["config"]["interim_results"], true);
}

TEST(AddressRedaction, UserInformationIsMasked) {
    EXPECT_EQ(redact_address("wss://user:secret@host:1/ws"), "wss://***@host:1/ws");
    EXPECT_EQ(redact_address("wss://host/ws?a=b@c"), "wss://host/ws?a=b@c");
    EXPECT_EQ(redact_address("ws://127.0.0.1:80/x"), "ws://127.0.0.1:80/x");
}

TEST(WsUrlParsing, AcceptsWsAndWssOnly) {
    net::WsUrl url;
    ASSERT_TRUE(net::parse_ws_url("wss://localhost:8443/v1/listen?model=x", url));
    EXPECT_TRUE(url.secure);
    EXPECT_EQ(url.host, "localhost");
    EXPECT_EQ(url.port, "8443");
    EXPECT_EQ(url.target, "/v1/listen?model=x");
    ASSERT_TRUE(net::parse_ws_url("ws://[::1]/", url));
    EXPECT_EQ(url.host, "::1");
    EXPECT_EQ(url.port, "80");
    ASSERT_TRUE(net::parse_ws_url("wss://host", url));
    EXPECT_EQ(url.port, "443");
    EXPECT_EQ(url.target, "/");
    ASSERT_TRUE(net::parse_ws_url("ws://host:81?model=x", url));  // a query without a path
    EXPECT_EQ(url.port, "81");
    EXPECT_EQ(url.target, "/?model=x");
    for (const char* bad : {"https://host/", "wss://HTTPS://host/x", "ws://:80/", "ws://host:x/",
                            "ws://user:pw@host/"}) {
        EXPECT_FALSE(net::parse_ws_url(bad, url)) << bad;
    }
}

TEST(PcmConversion, MultipliesBy32767AndTruncates) {
    const float samples[] = {1.0f, -1.0f, 0.00002f, 0.5f, -0.5f, 2.0f, -2.0f, 0.0f};
    std::uint8_t out[2 * std::size(samples)];
    float_to_pcm16le(samples, std::size(samples), out);
    auto at = [&](int i) { return static_cast<std::int16_t>(out[2 * i] | (out[2 * i + 1] << 8)); };
    EXPECT_EQ(at(0), 32767);
    EXPECT_EQ(at(1), -32767);
    EXPECT_EQ(at(2), 0);
    EXPECT_EQ(out[6], 0xFF);  // 0.5 -> 0x3FFF, low byte first
    EXPECT_EQ(out[7], 0x3F);
    EXPECT_EQ(at(4), -0x3FFF);
    EXPECT_EQ(at(5), 32767);  // beyond full scale: clamped
    EXPECT_EQ(at(6), -32768);
    EXPECT_EQ(at(7), 0);
    // k/32768 (what the capture delivers) becomes k - sign(k).
    for (int k : {-32768, -12345, -1, 1, 2, 12345, 32767}) {
        const float sample = static_cast<float>(k) / 32768.0f;
        std::uint8_t bytes[2];
        float_to_pcm16le(&sample, 1, bytes);
        EXPECT_EQ(static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8)), k - (k > 0) + (k < 0)) << k;
    }
}

TEST(AudioChunkQueue, BoundedAndKeepsTheNewestWhenBehind) {
    AudioChunkQueue queue(8, 4);
    float block[1024];
    for (int i = 0; i < 10; ++i) {
        std::fill(std::begin(block), std::end(block), static_cast<float>(i) / 32768.0f * 2.0f);
        const bool queued = queue.push_samples(block, 1024);
        EXPECT_EQ(queued, i < 8) << i;  // full: the newest block is dropped, storage is fixed
    }
    EXPECT_EQ(queue.size(), 8u);
    std::string chunk;
    ASSERT_TRUE(queue.pop_for(chunk, std::chrono::milliseconds(10)));
    EXPECT_EQ(chunk.size(), 2048u);
    // Behind by 8: the 4 oldest are skipped, the reader resumes at block 4.
    std::int16_t first;
    std::memcpy(&first, chunk.data(), 2);
    EXPECT_EQ(first, 4 * 2 - 1);
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.dropped(), 2u + 4u);
    while (queue.pop_for(chunk, std::chrono::milliseconds(1))) {
    }
    EXPECT_EQ(queue.size(), 0u);
    queue.wake();
    EXPECT_FALSE(queue.pop_for(chunk, std::chrono::seconds(5)));  // woken, not timed out
}

}  // namespace
}  // namespace qm
