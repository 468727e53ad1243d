/*
 * Exercises the engine's setup states without making a connection: start_recording is called
 * before initialize, where it has to fail. Settings are read by the constructor, initialize judges
 * them and sets the ready state, and stop clears that state so that initialize can run again. Two
 * of the tests also read the captured log, because initialize returns just a bool and the reason
 * for a refusal appears there.
 */
#include "recognition/deepgram_transcription_engine.h"

#include "engine_harness.h"
#include "support/engine_log_capture.h"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

TEST(EngineInitialize, ValidatesTheSettingsOfItsMode) {
    struct Case {
        std::vector<std::pair<std::string, Config::Value>> settings;
        bool ok;
        std::vector<std::string> errors;
    };
    // A refusal names one problem at a time, in a fixed order: managed mode with neither URL nor
    // token reports the URL alone. A token of a single space passes, so the check is for an empty
    // value and does not trim.
    const Case cases[] = {
        {{{"remote.mode", "managed"}}, false, {"Managed mode requires a server URL (remote.server_url)"}},
        {{{"remote.mode", "managed"}, {"remote.server_url", "https://p"}},
         false, {"Managed mode requires an auth token (remote.auth_token)"}},
        {{{"remote.mode", "managed"}, {"remote.server_url", "https://p"}, {"remote.auth_token", " "}}, true, {}},
        {{{"remote.mode", "byok"}}, false, {"BYOK mode requires an API key (remote.byok_api_key)"}},
        {{{"remote.mode", "byok"}, {"remote.byok_api_key", "k"}}, true, {}},
        {{{"remote.mode", "local"}}, false, {"Unknown remote mode: local (expected 'managed' or 'byok')"}},
    };
    for (const auto& c : cases) {
        // A fresh home, log and engine per case keep one case's records out of the next.
        TempHome home;
        EngineLogCapture log;
        auto config = make_config(c.settings);
        DeepgramTranscriptionEngine engine(*config);
        EXPECT_EQ(engine.initialize(), c.ok);
        EXPECT_EQ(engine.is_ready(), c.ok);
        std::vector<std::string> errors;
        for (const auto& r : log.records()) {
            if (r.level == "error") errors.push_back(r.text);
        }
        // Exact equality also proves that the accepted cases log no error.
        EXPECT_EQ(errors, c.errors);
        if (c.ok) {
            const std::string mode = engine.mode().value_or("");
            EXPECT_TRUE(log.contains("info", "DeepgramTranscriptionEngine initialised in " + mode + " mode"));
        }
    }
}

TEST(EngineLifecycle, CallsInTheWrongStateAreHarmless) {
    TempHome home;
    EngineLogCapture log;
    auto config = make_config({{"remote.mode", "byok"}, {"remote.byok_api_key", "k"}});
    DeepgramTranscriptionEngine engine(*config);
    EXPECT_EQ(engine.str(), "DeepgramTranscriptionEngine(mode=byok, recording=False)");
    EXPECT_EQ(engine._last_error(), std::nullopt);

    EXPECT_FALSE(engine.start_recording());
    EXPECT_TRUE(log.contains("error", "Engine not initialised -- call initialize() first"));
    // A start refused for want of initialize goes to the log but does not set the last error.
    EXPECT_EQ(engine._last_error(), std::nullopt);

    engine.stop_recording();  // not recording: nothing at all
    // The one record is the error from the refused start, so construction and this stop logged
    // nothing.
    EXPECT_EQ(log.records().size(), 1u);

    ASSERT_TRUE(engine.initialize());
    const auto records = log.records().size();
    EXPECT_TRUE(engine.initialize());  // already ready: nothing logged
    EXPECT_EQ(log.records().size(), records);

    engine.stop();
    EXPECT_FALSE(engine.is_ready());
    EXPECT_TRUE(log.contains("info", "DeepgramTranscriptionEngine shut down"));
    EXPECT_FALSE(log.contains("info", "Recording stopped"));
    EXPECT_TRUE(engine.initialize());
}

TEST(EngineSettings, ReadOnceAtConstruction) {
    TempHome home;
    auto config = make_config({{"remote.mode", "byok"}, {"remote.byok_api_key", "k"}});
    DeepgramTranscriptionEngine engine(*config, "User", 3);
    // Changes made after construction must not reach the engine: the mode stays byok and the model
    // stays nova-2, although the store now says managed and nova-3.
    config->set("remote.mode", "managed");
    config->set("remote.deepgram_model", "nova-3");
    EXPECT_EQ(engine.mode(), "byok");
    EXPECT_EQ(engine.deepgram_model(), "nova-2");
    EXPECT_EQ(engine.language(), "en-US");
    EXPECT_EQ(engine.deepgram_url(), "wss://api.deepgram.com");
    EXPECT_EQ(engine.input_device_index(), 3);
    EXPECT_EQ(engine.user_name(), "User");
}

}  // namespace
}  // namespace qm::test
