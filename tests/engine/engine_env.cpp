/*
 * Prepares what the engine tests share: an audio file played by a virtual microphone and two
 * self-signed certificates, of which one is made trusted through SSL_CERT_FILE. GoogleTest runs
 * the set-up once before the first test, so engine_files() holds empty paths until then.
 */
#include "engine_env.h"

#include "support/virtual_mic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace qm::test {
namespace {

EngineFixtureFiles files;

class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's files.
        files.dir = std::filesystem::temp_directory_path() /
                    ("qm-engine-" + std::to_string(::getpid()));
        std::filesystem::create_directories(files.dir);
        write_raw_pcm(files.dir / "audio.raw", test_audio());
        use_virtual_mic({(files.dir / "audio.raw").string()}, files.dir / "mic");
        files.trusted = make_self_signed_certificate(files.dir, "trusted");
        files.untrusted = make_self_signed_certificate(files.dir, "untrusted");
        ::setenv("SSL_CERT_FILE", files.trusted.cert_file.c_str(), 1);
    }
    void TearDown() override {
        // With an error code, a failed removal does not throw during tear-down.
        std::error_code ec;
        std::filesystem::remove_all(files.dir, ec);
    }
};

// Registered during static initialisation, so linking this file is enough. GoogleTest takes
// ownership of the object.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

const EngineFixtureFiles& engine_files() { return files; }

const std::vector<std::int16_t>& test_audio() {
    static const std::vector<std::int16_t> samples = [] {
        // Full-scale and sign edge cases first, then a deterministic pseudo-random signal.
        std::vector<std::int16_t> s{0, 1, -1, 2, -2, 32767, -32768, 16384, -16384, 12345, -12345};
        std::uint32_t state = 0x1234567u;
        // Fills up to 24 x 1024 = 24576 samples. The unsigned arithmetic wraps by definition, so
        // every run and platform gets the same signal.
        while (s.size() < 1024 * 24) {
            state = state * 1664525u + 1013904223u;
            s.push_back(static_cast<std::int16_t>(state >> 16));
        }
        return s;
    }();
    return samples;
}

}  // namespace qm::test
