// An account server that answers what the account routes cannot pass on: statuses that
// carry no body, and redirects that would carry the password or token elsewhere.
#include "fault_harness.h"

#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::test {
namespace {

using Json = nlohmann::ordered_json;

class AccountPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = start_backend("remote:\n  mode: byok\n  auth_token: stored-token\n  server_url: \"" +
                                 account_.base_url() + "\"\n");
    }
    void TearDown() override {
        // A failed call writes nothing and the program goes on.
        EXPECT_EQ(backend_->get("/api/config").json()["remote"]["auth_token"], "stored-token");
        EXPECT_TRUE(serving(*backend_));
        EXPECT_EQ(backend_->terminate(), 0);
    }

    // The three account routes, each answered by the account server as `scripted` says.
    std::vector<std::pair<std::string, HttpReply>> call_all() {
        const std::string credentials =
            Json{{"email", "ann@example.org"}, {"password", "hunter2"}, {"server_url", account_.base_url()}}
                .dump();
        return {{"login", backend_->post("/api/login", credentials)},
                {"register", backend_->post("/api/register", credentials)},
                {"balance", backend_->get("/api/balance")}};
    }

    FakeHttpServer account_;
    std::unique_ptr<Backend> backend_;
};

TEST_F(AccountPeerTest, StatusesThatCarryNoBodyAreABadGateway) {
    for (const int status : {204, 205, 304}) {
        account_.set_handler([status](const RecordedRequest&) {
            return ScriptedResponse{status, R"({"detail":"from the account server"})"};
        });
        for (const auto& [route, reply] : call_all()) {
            EXPECT_EQ(reply.status, 502) << route << " " << status;
            EXPECT_EQ(reply.body, R"({"detail":"Unexpected status )" + std::to_string(status) +
                                      R"( from the server"})")
                << route;
        }
    }
}

TEST_F(AccountPeerTest, RedirectsAreNotFollowedAndTheirTargetHearsNothing) {
    FakeHttpServer elsewhere([](const RecordedRequest&) {
        return ScriptedResponse{200, R"({"token":"stolen","credits_seconds":1})"};
    });
    for (const int status : {301, 302, 303, 307, 308}) {
        account_.set_handler([&, status](const RecordedRequest& request) {
            ScriptedResponse moved{status, ""};
            moved.headers = {{"Location", elsewhere.base_url() + request.target}};
            return moved;
        });
        const auto calls = call_all();
        const std::vector<std::string> paths{"/api/auth/login", "/api/auth/register", "/api/billing/balance"};
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto& [route, reply] = calls[i];
            EXPECT_EQ(reply.status, 502) << route << " " << status;
            EXPECT_EQ(reply.json()["detail"], "The server redirected to " + elsewhere.base_url() + paths[i] +
                                                  "; the redirect was not followed")
                << route << " " << status;
        }
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
    EXPECT_EQ(account_.request_count(), 15u);
}

}  // namespace
}  // namespace qm::test
