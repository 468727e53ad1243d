// Translation's cost to the original captions and its own speed, in one process: a
// controller with its display server, a feed client, and a loopback fake of DeepL.
// - original caption delay (engine thread's final to the display feed's client), p50 and
//   p99, with translation off, on, and with a translator that never answers;
// - final to translated control message with the fake answering in 0, 200 and 2,000 ms;
// - characters sent per hour of speech, with and without previews (30 s of simulated
//   speech, scaled).
// Usage: bench_translation_bench [finals per mode, default 300]
#include "backend/app_controller.h"
#include "support/display_feed_client.h"
#include "support/fake_http_server.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

class BenchEngine : public qm::TranscriptionEngine {
public:
    void set_callbacks(ResultCallback, ResultCallback) override {}
    bool initialize() override { return true; }
    bool is_ready() const override { return true; }
    bool start_recording() override { return true; }
    void stop_recording() override {}
    void stop() override {}
    std::optional<std::string> mode() const override { return "byok"; }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// The fake DeepL: answers after `delay_ms` (a negative delay: never).
struct FakeDeepL {
    std::atomic<int> delay_ms{0};
    qm::test::FakeHttpServer server{[this](const qm::test::RecordedRequest& request) {
        qm::test::ScriptedResponse response;
        const int delay = delay_ms.load();
        if (delay < 0) {
            response.silent = true;
            return response;
        }
        response.delay = milliseconds(delay);
        const Json body = Json::parse(request.body);
        Json translations = Json::array();
        for (const auto& text : body.at("text")) translations.push_back({{"text", "ES " + text.get<std::string>()}});
        response.body = Json{{"translations", translations}}.dump();
        return response;
    }};
};

class Bench {
public:
    Bench() {
        config_ = std::make_shared<qm::Config>();
        config_->set("web_server.port", qm::test::free_port_block(1));
        controller_ = std::make_unique<qm::AppController>(config_);
        controller_->_start_web_server();
        controller_->transcription_engine.store(std::make_shared<BenchEngine>());
        controller_->on_translation.set([this](const Json& payload) {
            std::lock_guard lock(mutex_);
            if (payload["is_final"] == true) translated_at_[payload["source_text"].get<std::string>()] = steady_clock::now();
        });
        controller_->start_transcription();
    }
    ~Bench() {
        controller_->stop_transcription();
        controller_->shutdown();
    }

    void translation(const std::string& provider, bool previews = false) {
        config_->update({{"translation.provider", provider},
                         {"translation.api_key", "bench"},
                         {"translation.url", deepl.server.base_url()},
                         {"translation.targets", Json::array({"es"})},
                         {"translation.previews", previews}});
        controller_->_configure_translation();
    }

    // Finals 20 ms apart; the delay of each to the original feed's client.
    std::vector<double> original_delays(int count) {
        qm::test::FeedClient feed(*controller_->actual_web_port);
        std::this_thread::sleep_for(100ms);
        std::vector<double> delays;
        for (int i = 0; i < count; ++i) {
            const auto final = qm::TranscriptionResult::make("original caption " + std::to_string(serial_++), true, "");
            const auto sent = steady_clock::now();
            controller_->_on_final_transcription(final);
            if (!feed.read(5s)) break;
            delays.push_back(duration<double, std::milli>(steady_clock::now() - sent).count());
            std::this_thread::sleep_for(20ms);
        }
        return delays;
    }

    // Finals 500 ms apart; the delay of each to its translated control message.
    std::vector<double> translation_delays(int count) {
        std::vector<std::pair<std::string, steady_clock::time_point>> sent;
        for (int i = 0; i < count; ++i) {
            const std::string text = "translated caption " + std::to_string(serial_++);
            sent.emplace_back(text, steady_clock::now());
            controller_->_on_final_transcription(qm::TranscriptionResult::make(text, true, ""));
            std::this_thread::sleep_for(500ms);
        }
        std::this_thread::sleep_for(2500ms);
        std::vector<double> delays;
        std::lock_guard lock(mutex_);
        for (const auto& [text, at] : sent) {
            const auto it = translated_at_.find(text);
            if (it != translated_at_.end()) delays.push_back(duration<double, std::milli>(it->second - at).count());
        }
        return delays;
    }

    // `seconds` of speech: a 12-word sentence every 4 s, previews of its growing prefix every
    // 250 ms, as a recogniser sends them. Characters sent, per hour.
    double characters_per_hour(int seconds) {
        const auto before = controller_->get_status()["translation_characters"].get<double>();
        const std::vector<std::string> words = {"so", "today", "we", "are", "going", "to", "look", "at",
                                                "the", "new", "map", "together"};
        for (int sentence = 0; sentence < seconds / 4; ++sentence) {
            std::string text;
            for (int step = 0; step < 15; ++step) {
                if (step < static_cast<int>(words.size())) text += (text.empty() ? "" : " ") + words[step];
                controller_->_on_realtime_transcription(qm::TranscriptionResult::make(text, false, ""));
                std::this_thread::sleep_for(250ms);
            }
            controller_->_on_final_transcription(qm::TranscriptionResult::make(text + ".", true, ""));
            std::this_thread::sleep_for(250ms);
        }
        std::this_thread::sleep_for(2s);
        const auto after = controller_->get_status()["translation_characters"].get<double>();
        return (after - before) * 3600.0 / seconds;
    }

    FakeDeepL deepl;

private:
    std::shared_ptr<qm::Config> config_;
    std::unique_ptr<qm::AppController> controller_;
    std::mutex mutex_;
    std::map<std::string, steady_clock::time_point> translated_at_;
    int serial_ = 0;
};

void figure(const std::string& name, double value, const char* unit, const char* aim = "-") {
    std::printf("FIGURE\t%s\t%.3f %s\t%s\n", name.c_str(), value, unit, aim);
}

}  // namespace

int main(int argc, char** argv) {
    const int finals = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    qm::test::TempHome home;
    Bench bench;

    struct Mode {
        const char* name;
        const char* provider;
        int delay_ms;
    };
    for (const Mode& mode : {Mode{"translation off", "off", 0}, Mode{"translation on", "deepl", 0},
                             Mode{"hung translator", "deepl", -1}}) {
        bench.deepl.delay_ms = mode.delay_ms;
        bench.translation(mode.provider);
        const auto delays = bench.original_delays(finals);
        std::printf("%s: %zu of %d originals delivered\n", mode.name, delays.size(), finals);
        figure(std::string("original caption delay, ") + mode.name + " (p50)", percentile(delays, 0.50), "ms");
        figure(std::string("original caption delay, ") + mode.name + " (p99)", percentile(delays, 0.99), "ms",
               "the three match within noise");
    }

    // A new set-up for each answer time, so no pause from the hung run carries over.
    bench.translation("off");
    for (const int delay : {0, 200, 2000}) {
        bench.deepl.delay_ms = delay;
        bench.translation("deepl");
        const auto delays = bench.translation_delays(10);
        figure("final to translated message, translator answering in " + std::to_string(delay) + " ms (p50)",
               percentile(delays, 0.50), "ms", delay == 2000 ? "by the 2000 ms deadline" : "-");
        bench.translation("off");
    }

    bench.deepl.delay_ms = 0;
    bench.translation("deepl", false);
    figure("characters sent per hour of speech, finals only", bench.characters_per_hour(30), "chars");
    bench.translation("off");
    bench.translation("deepl", true);
    figure("characters sent per hour of speech, previews too", bench.characters_per_hour(30), "chars");
    return 0;
}
