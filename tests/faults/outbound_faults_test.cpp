// The release server and the account proxy accept connections and never answer.
#include "fault_harness.h"

#include "support/fake_http_server.h"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

// Makes three calls in turn against one silent server, each held to 15 s and followed by a status
// check, so a call that hangs or leaves the backend unable to serve is caught where it happens.
TEST(OutboundFaultTest, UpdateCheckAndAccountCallsAgainstAServerThatNeverAnswers) {
    FakeHttpServer silent([](const RecordedRequest&) {
        ScriptedResponse r;
        r.silent = true;
        return r;
    });
    auto backend = start_backend("remote:\n  mode: byok\n  auth_token: t\n  server_url: \"" +
                                 silent.base_url() + "\"\nupdates:\n  gitea_url: \"" + silent.base_url() + "\"\n");

    auto timed = [&](auto call) {
        const auto t0 = std::chrono::steady_clock::now();
        auto reply = call();
        return std::make_pair(reply, std::chrono::steady_clock::now() - t0);
    };
    const auto [update, update_took] = timed([&] { return backend->get("/api/check-update"); });
    EXPECT_EQ(update.status, 200) << update.body;
    // The update check reports the failure in the body of a 200, while the two account calls below
    // turn it into a 502.
    EXPECT_TRUE(update.json().contains("error")) << update.body;
    EXPECT_LT(update_took, std::chrono::seconds(15));
    EXPECT_TRUE(serving(*backend));

    const auto [login, login_took] = timed([&] {
        // The raw literal stops just after the opening quote of the server_url value; the address
        // and the closing quote follow.
        return backend->post("/api/login", R"({"email":"a@b.c","password":"pw","server_url":")" +
                                               silent.base_url() + "\"}");
    });
    EXPECT_EQ(login.status, 502) << login.body;
    EXPECT_LT(login_took, std::chrono::seconds(15));
    EXPECT_TRUE(serving(*backend));

    const auto [balance, balance_took] = timed([&] { return backend->get("/api/balance"); });
    EXPECT_EQ(balance.status, 502) << balance.body;
    EXPECT_LT(balance_took, std::chrono::seconds(15));
    EXPECT_TRUE(serving(*backend));
    // Shows that calls reached the server and did not all fail before connecting; a higher count
    // leaves room for retries.
    EXPECT_GE(silent.request_count(), 3u);
    // Nothing a failed login would write.
    EXPECT_EQ(backend->get("/api/config").json()["remote"]["auth_token"], "t");
    expect_clean_end_and_restart(*backend);
}

}  // namespace
}  // namespace qm::test
