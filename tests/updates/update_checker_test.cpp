/*
 * Exercises the update check against local scripted HTTP servers, first through UpdateChecker
 * alone and then through AppController. The checker yields a pair of release and error: a newer
 * release fills the first, a failure fills the second, and an up-to-date program leaves both
 * empty. The controller turns that pair into JSON and keeps the time of the last check and the
 * skipped versions in the configuration, so its tests look at both the answer and what was stored.
 * Most servers answer with the same release body, in which only the tag varies.
 */
#include "outbound/update_checker.h"

#include "backend/app_controller.h"
#include "support/captured_stdout.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const char* kLatestPath = "/api/v1/repos/tarnwick/quillmere/releases/latest";

// Notes and link are built from the tag, so a test can tell that they came from this very answer.
test::ScriptedResponse release_with_tag(const std::string& tag) {
    Json body = {{"id", 5}, {"tag_name", tag}, {"name", "Release"}, {"body", "Notes for " + tag},
                 {"html_url", "https://git.example/tarnwick/quillmere/releases/tag/" + tag}};
    return {200, body.dump(), "application/json"};
}

TEST(UpdateCheckerTest, ComparesTheLatestTagByPep440) {
    test::FakeHttpServer gitea;
    struct Case {
        std::string tag;
        std::optional<std::string> version;  // a newer release
        std::optional<std::string> error;
    };
    // A row with neither version nor error means "nothing newer". Lowercase v's are stripped from
    // the front, so "vv2.1" is reported as "2.1" and the error for "v1.0-final" quotes
    // "1.0-final", while a capital V stays and is left to the version parser. A pre-release counts
    // if it sorts higher: 2.0.20rc1 is offered to 2.0.19, but 2.0.19rc1 is not.
    const std::vector<Case> cases = {
        {"v2.1.0", "2.1.0", {}},
        {"V2.1.0", "V2.1.0", {}},
        {"vv2.1", "2.1", {}},
        {"2.0.20rc1", "2.0.20rc1", {}},
        {"2.0.19", {}, {}},
        {"v2.0.19.0", {}, {}},
        {"2.0.9", {}, {}},
        {"2.0.19rc1", {}, {}},
        {"v", {}, "Invalid release tag"},
        {"", {}, "Invalid release tag"},
        {"nightly", {}, "Invalid version format: Invalid version: 'nightly'"},
        {"v1.0-final", {}, "Invalid version format: Invalid version: '1.0-final'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("tag '" + c.tag + "'");
        gitea.set_handler([&](const test::RecordedRequest&) { return release_with_tag(c.tag); });
        const UpdateChecker checker("2.0.19", gitea.base_url(), "tarnwick", "quillmere");
        const auto [release, error] = checker.check_for_update();
        EXPECT_EQ(error, c.error);
        // Stops here on a mismatch, because the block below dereferences the expected version.
        ASSERT_EQ(release.has_value(), c.version.has_value());
        if (release) {
            EXPECT_EQ(release->version, *c.version);
            // The tag is kept as published, prefix included, unlike the version above.
            EXPECT_EQ(release->tag_name, c.tag);
            EXPECT_EQ(release->release_notes, "Notes for " + c.tag);
            EXPECT_EQ(release->download_url, "https://git.example/tarnwick/quillmere/releases/tag/" + c.tag);
        }
    }
    for (const auto& request : gitea.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, kLatestPath);
    }
}

TEST(UpdateCheckerTest, AnswerFailuresHaveTheirTexts) {
    test::FakeHttpServer gitea;
    // Each text is the start of the expected error. Where it ends in a colon and a space, what
    // follows is detail that the test leaves open.
    const std::vector<std::pair<test::ScriptedResponse, std::string>> cases = {
        {{404, R"({"message": "not found"})", "application/json"}, "No releases found"},
        {{500, "boom", "text/plain"}, "Request failed: 500 Server Error for url: " + gitea.base_url() + kLatestPath},
        {{403, "{}", "application/json"}, "Request failed: 403 Client Error for url: " + gitea.base_url() + kLatestPath},
        {{200, "<html>", "text/html"}, "Request failed: Invalid JSON in response: "},
        // JSON, but not a release: reported as a failure, never as a version.
        {{200, "[]", "application/json"}, "Error checking for updates: "},
        {{200, R"({"tag_name": 3})", "application/json"}, "Error checking for updates: "},
        {{200, R"({"tag_name": null})", "application/json"}, "Error checking for updates: "},
        {{200, R"({"name": "no tag"})", "application/json"}, "Invalid release tag"},
    };
    for (const auto& [answer, expected] : cases) {
        // The handler gets its own copy of the answer through an init-capture, as some compilers
        // refuse to capture a structured binding directly.
        gitea.set_handler([answer = answer](const test::RecordedRequest&) { return answer; });
        const auto [release, error] = UpdateChecker("2.0.19", gitea.base_url(), "tarnwick", "quillmere").check_for_update();
        EXPECT_FALSE(release);
        ASSERT_TRUE(error);
        // Only the prefix is compared; substr also copes with an error shorter than the expected
        // text, which then simply differs.
        EXPECT_EQ(error->substr(0, expected.size()), expected);
    }
    // Members that are missing or null read as empty texts.
    gitea.set_handler([](const test::RecordedRequest&) {
        return test::ScriptedResponse{200, R"({"tag_name": "v3.0", "body": null})", "application/json"};
    });
    const auto [release, error] = UpdateChecker("2.0.19", gitea.base_url(), "tarnwick", "quillmere").check_for_update();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->release_notes, "");
    EXPECT_EQ(release->download_url, "");
}

// The release host may move its API within itself, or to https; a redirect to any other
// host or port is a failure that names where it pointed, and its target hears nothing.
TEST(UpdateCheckerTest, RedirectsAreFollowedOnlyOnTheSameHost) {
    // Offers a perfectly valid newer release, so a redirect wrongly followed to this server would
    // show up as a success.
    test::FakeHttpServer elsewhere([](const test::RecordedRequest&) { return release_with_tag("v9.0"); });
    // Captured by reference below, so each row of the table can change the redirect target without
    // replacing the handler.
    std::string location;
    // The first request, for the latest release, is redirected to the row's target. "/moved" then
    // answers with a release, while "/loop" points back to itself and so can't be followed to an
    // end.
    test::FakeHttpServer gitea([&](const test::RecordedRequest& request) {
        if (request.target == "/moved") return release_with_tag("v9.0");
        test::ScriptedResponse moved{302, ""};
        moved.headers = {{"Location", request.target == "/loop" ? "/loop" : location}};
        return moved;
    });
    const std::string port = std::to_string(gitea.port());
    const std::string refused = std::to_string(test::closed_port());
    const auto not_followed = [](const std::string& to) {
        return "Request failed: The server redirected to " + to + "; the redirect was not followed";
    };
    // No error means the redirect was followed. The https row names a different port yet fails
    // only on connecting, which shows that it was tried. "localhost" is refused although it
    // reaches the same machine, because the host name differs from 127.0.0.1. For "/loop" the
    // message holds the full address, not the relative one sent in the header.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/moved", std::nullopt},
        {"http://127.0.0.1:" + port + "/moved", std::nullopt},
        // Followed: the https side of the host is simply not there.
        {"https://127.0.0.1:" + refused + "/moved", "Could not connect to server"},
        {elsewhere.base_url() + "/moved", not_followed(elsewhere.base_url() + "/moved")},
        {"http://localhost:" + port + "/moved", not_followed("http://localhost:" + port + "/moved")},
        {"/loop", not_followed(gitea.base_url() + "/loop")},
    };
    for (const auto& [to, expected] : cases) {
        SCOPED_TRACE(to);
        location = to;
        const auto [release, error] = UpdateChecker("2.0.19", gitea.base_url(), "tarnwick", "quillmere").check_for_update();
        EXPECT_EQ(error, expected);
        EXPECT_EQ(release.has_value(), !expected.has_value());
    }
    // The error text alone would not prove that the other server was left alone; its request count
    // does.
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(UpdateCheckerTest, ConfigurationAndUrl) {
    // All trailing slashes go, not just one, so the API path is joined with a single slash.
    EXPECT_EQ(UpdateChecker("2.0.19", "https://git.example///", "o", "r").latest_release_url(),
              "https://git.example/api/v1/repos/o/r/releases/latest");
    // Each row leaves one of the three parts empty. "///" belongs here because nothing remains
    // once its slashes are stripped.
    for (const auto& [url, owner, repo] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"", "o", "r"}, {"http://x", "", "r"}, {"http://x", "o", ""}, {"///", "o", "r"}}) {
        const UpdateChecker checker("2.0.19", url, owner, repo);
        EXPECT_FALSE(checker.is_configured());
        EXPECT_EQ(checker.check_for_update().second, "Update checking not configured");
    }
    // The default limit in seconds, used when the caller passes none.
    EXPECT_EQ(UpdateChecker("2.0.19").timeout, 10);
}

TEST(UpdateCheckerTest, UnreachableAndSilentServers) {
    test::FakeHttpServer silent([](const test::RecordedRequest&) {
        test::ScriptedResponse r;
        r.silent = true;
        return r;
    });
    test::BlackholeListener blackhole;
    test::FakeHttpServer gitea([](const test::RecordedRequest&) { return release_with_tag("v9.0"); });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:" + std::to_string(test::closed_port()), "Could not connect to server"},
        {gitea.base_url().substr(std::string("http://").size()), "Request failed: Invalid URL"},
        {"http://no-such-host.invalid", "Could not connect to server"},
        {silent.base_url(), "Connection timed out"},
        {blackhole.base_url(), "Connection timed out"},
        {"ftp://127.0.0.1", "Request failed: "},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        // The last argument is the time limit, cut to one second so that the rows which time out
        // end quickly.
        const auto [release, error] = UpdateChecker("2.0.19", url, "o", "r", 1).check_for_update();
        EXPECT_FALSE(release);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->substr(0, expected.size()), expected);
    }
    EXPECT_EQ(gitea.request_count(), 0u);
}

TEST(UpdateCheckerTest, AsyncCheckCallsBackOnItsOwnThread) {
    test::FakeHttpServer gitea([](const test::RecordedRequest&) { return release_with_tag("v9.0"); });
    std::promise<std::pair<UpdateChecker::Outcome, std::thread::id>> result;
    // The checker is a temporary that is gone after this statement, perhaps before the request
    // finishes, so the thread must not depend on it.
    std::thread worker = UpdateChecker("2.0.19", gitea.base_url(), "tarnwick", "quillmere")
                             .check_for_update_async([&](const UpdateChecker::Outcome& outcome) {
                                 // The promise carries the outcome and the callback's thread id
                                 // back to the test thread, where the assertions run.
                                 result.set_value({outcome, std::this_thread::get_id()});
                             });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto [outcome, thread_id] = future.get();
    // A std::thread must be joined or detached before it is destroyed, or the program terminates.
    worker.join();
    EXPECT_NE(thread_id, std::this_thread::get_id());
    ASSERT_TRUE(outcome.first);
    EXPECT_EQ(outcome.first->version, "9.0");
}

// Gives each test a controller whose update address is the fake server. The configuration is
// shared with the controller, so a value set later in a test takes effect at the next check.
class ControllerUpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = std::make_shared<Config>();
        // The extra slash checks that the controller's path also copes with an address typed that
        // way.
        config_->set("updates.gitea_url", gitea_.base_url() + "/");
        controller_ = std::make_unique<AppController>(config_);
    }
    void serve_tag(const std::string& tag) {
        // Copies the tag, since the handler is still in use after this call returns.
        gitea_.set_handler([tag](const test::RecordedRequest&) { return release_with_tag(tag); });
    }

    // Members are built in this order and destroyed in reverse: the temporary home exists before
    // the configuration is created, and the controller goes before the server and the home.
    test::TempHome home_;
    test::FakeHttpServer gitea_;
    std::shared_ptr<Config> config_;
    std::unique_ptr<AppController> controller_;
};

TEST_F(ControllerUpdatesTest, NewerReleaseThenSkippedAndLastCheckWritten) {
    serve_tag("v2.1.0");
    const Json first = controller_->check_for_updates();
    // ordered_json keeps insertion order, so comparing the dumps also fixes the order of the
    // members.
    EXPECT_EQ(first.dump(), Json({{"available", true},
                                  {"version", "2.1.0"},
                                  {"download_url", "https://git.example/tarnwick/quillmere/releases/tag/v2.1.0"},
                                  {"release_notes", "Notes for v2.1.0"},
                                  {"skipped", false}})
                                .dump());
    EXPECT_EQ(gitea_.requests().at(0).target, kLatestPath);  // the trailing "/" is dropped
    const std::string last_check = config_->get_string("updates.last_check", "");
    // YYYY-MM-DDTHH:MM:SS, with .ffffff unless the microseconds are zero.
    const bool whole = last_check.size() == 19 && test::matches_shape(last_check, "#-#-#T#:#:#");
    const bool fraction = last_check.size() == 26 && test::matches_shape(last_check, "#-#-#T#:#:#.#") &&
                          last_check.substr(19) != ".000000";
    EXPECT_TRUE(whole || fraction) << last_check;
    // These positions fix the widths: four digits for the year, ten characters for the date and
    // two for the hour.
    EXPECT_EQ(last_check[4], '-');
    EXPECT_EQ(last_check[10], 'T');
    EXPECT_EQ(last_check[13], ':');

    // Skipping the same version twice stores it once, and "v2.2" is stored exactly as given.
    controller_->skip_version("2.1.0");
    controller_->skip_version("2.1.0");
    controller_->skip_version("v2.2");
    EXPECT_EQ(config_->get("updates.skipped_versions").dump(), R"(["2.1.0","v2.2"])");
    // A skipped release is still reported as available; only the flag changes, so the caller
    // decides whether to show it.
    const Json second = controller_->check_for_updates();
    EXPECT_EQ(second["available"], true);
    EXPECT_EQ(second["skipped"], true);
}

TEST_F(ControllerUpdatesTest, NoNewerReleaseAndFailures) {
    serve_tag("2.0.9");
    // Being up to date is not an error: the answer names the running version instead.
    EXPECT_EQ(controller_->check_for_updates().dump(), R"({"available":false,"current_version":"2.0.19"})");

    gitea_.set_handler([](const test::RecordedRequest&) { return test::ScriptedResponse{404, "{}", "application/json"}; });
    // Cleared so that a non-empty value afterwards can come only from the next check.
    config_->set("updates.last_check", "");
    EXPECT_EQ(controller_->check_for_updates().dump(), R"({"available":false,"error":"No releases found"})");
    EXPECT_NE(config_->get_string("updates.last_check", ""), "");  // a check that ran is recorded

    config_->set("updates.last_check", "");
    config_->set("updates.owner", "");
    EXPECT_EQ(controller_->check_for_updates().dump(),
              R"({"available":false,"error":"Update checking not configured"})");
    // The fallback "x" would appear if the key were missing, so "" shows that it is still there
    // and still blank.
    EXPECT_EQ(config_->get_string("updates.last_check", "x"), "");  // refused: nothing written
    // The up-to-date answer and the 404 make two; the unconfigured check sent nothing.
    EXPECT_EQ(gitea_.request_count(), 2u);
}

// The controller uses the 10-second limit: a server that accepts and never answers is
// reported as a time-out.
TEST_F(ControllerUpdatesTest, SilentServerTimesOut) {
    gitea_.set_handler([](const test::RecordedRequest&) {
        test::ScriptedResponse r;
        r.silent = true;
        return r;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(controller_->check_for_updates().dump(), R"({"available":false,"error":"Connection timed out"})");
    // One second below the limit, to leave room for timing differences.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);  // it waited rather than failing at once
    // A time-out counts as a check that ran, unlike one refused for missing settings.
    EXPECT_NE(config_->get_string("updates.last_check", ""), "");
}

}  // namespace
}  // namespace qm
