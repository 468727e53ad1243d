/*
 * Drives the login, registration and balance calls against a fake proxy and checks the request the
 * proxy recorded, the answer handed back, and what the settings hold afterwards. Login takes the
 * proxy address as an argument and stores the token, address and email in the config, where the
 * balance call finds its token and address. Registration is given no config. Failures to get a
 * usable reply come back as 502, while a refusal keeps the proxy's own status.
 */
#include "backend/account_proxy.h"

#include "support/captured_stdout.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A file that can't be opened gives an empty string, not an error, so a check that some text is
// absent passes on a missing file too; pair it with a check for text that must be there.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class AccountProxyTest : public ::testing::Test {
protected:
    // Replaces the proxy's handler for the requests that follow. The lambda captures by value
    // because it runs after this call has returned and its parameters are gone. The record of
    // requests is not reset, so a second call in the same test appears at index 1.
    void answer(int status, std::string body, std::string type = "application/json") {
        proxy_.set_handler([=](const test::RecordedRequest&) { return test::ScriptedResponse{status, body, type}; });
    }

    // Members are built in this order: the temporary HOME has to be in place before the Config is
    // constructed, so that the settings are read and saved there and not in the developer's own
    // home.
    test::TempHome home_;
    Config config_;
    test::FakeHttpServer proxy_;
};

TEST_F(AccountProxyTest, LoginStoresTokenUrlAndEmailThenBalanceSendsTheBearer) {
    answer(200, R"({"token": "tok-123", "user": {"id": 7}})");
    test::CapturedStdout out;
    const auto login = account_proxy::login(config_, "ann@example.org", "hunter2-pass", proxy_.base_url());
    EXPECT_EQ(login.status, 200u);
    EXPECT_EQ(login.body.dump(), R"({"status":"ok","token":"tok-123"})");

    ASSERT_EQ(proxy_.request_count(), 1u);
    const auto request = proxy_.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/auth/login");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(request.body, R"({"email":"ann@example.org","password":"hunter2-pass"})");

    EXPECT_EQ(config_.get("remote.auth_token"), "tok-123");
    EXPECT_EQ(config_.get("remote.server_url"), proxy_.base_url());
    EXPECT_EQ(config_.get("remote.email"), "ann@example.org");
    const std::string saved = file_text(config_.config_path());
    EXPECT_NE(saved.find("tok-123"), std::string::npos);
    EXPECT_EQ(saved.find("hunter2-pass"), std::string::npos);
    EXPECT_EQ(out.text().find("hunter2-pass"), std::string::npos);

    answer(200, R"({"credits_seconds": 3600, "plan": "basic"})");
    const auto balance = account_proxy::get_balance(config_);
    EXPECT_EQ(balance.status, 200u);
    EXPECT_EQ(balance.body.dump(), R"({"credits_seconds":3600,"plan":"basic"})");
    const auto balance_request = proxy_.requests()[1];
    EXPECT_EQ(balance_request.method, "GET");
    EXPECT_EQ(balance_request.target, "/api/billing/balance");
    EXPECT_EQ(balance_request.headers.at("authorization"), "Bearer tok-123");
    EXPECT_TRUE(balance_request.body.empty());
}

// A 200 whose JSON lacks the token still counts as a login: the missing member becomes an empty
// string, both in the answer and in the settings. The balance call treats an empty token as not
// logged in.
TEST_F(AccountProxyTest, LoginWithoutTokenMemberStoresEmptyToken) {
    answer(200, R"({"user": "x"})");
    const auto login = account_proxy::login(config_, "a@b.c", "pw", proxy_.base_url());
    EXPECT_EQ(login.status, 200u);
    EXPECT_EQ(login.body["token"], "");
    EXPECT_EQ(config_.get("remote.auth_token"), "");
}

// Refusals pass the proxy's status and whole body text back, unparsed, and change nothing.
TEST_F(AccountProxyTest, RefusalsPassTheProxyStatusAndRawBody) {
    // Known values are stored first so that an unwanted write shows. The login below is given the
    // address with /other appended, which would differ from this one if a refused login saved it.
    config_.set("remote.auth_token", "old-token");
    config_.set("remote.server_url", proxy_.base_url());
    struct Case {
        const char* call;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"login", 401, R"({"detail": "Invalid credentials"})"},
        {"login", 500, "Internal Server Error"},
        {"register", 409, R"({"detail":"Email already registered"})"},
        // Only 200 (and 201 for a registration) is success; any other status passes back,
        // a JSON body included.
        {"register", 202, "[]"},
        {"login", 201, R"({"token": "tok-201"})"},
        {"balance", 401, R"({"detail": "Token expired"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.status));
        answer(c.status, c.body);
        account_proxy::Answer result;
        if (std::string(c.call) == "login") result = account_proxy::login(config_, "new@x.y", "pw", proxy_.base_url() + "/other");
        else if (std::string(c.call) == "register") result = account_proxy::register_account("new@x.y", "pw", proxy_.base_url());
        else result = account_proxy::get_balance(config_);
        EXPECT_EQ(result.status, static_cast<unsigned>(c.status));
        // The body is wrapped as a string even when it is JSON itself: for the 401 login, detail
        // holds the text {"detail": "Invalid credentials"} with its quotes and space, not a nested
        // object.
        EXPECT_EQ(result.body.dump(), Json({{"detail", c.body}}).dump());
        EXPECT_EQ(config_.get("remote.auth_token"), "old-token");
        EXPECT_EQ(config_.get("remote.server_url"), proxy_.base_url());
        EXPECT_TRUE(config_.get("remote.email").is_null());
    }
}

TEST_F(AccountProxyTest, RegisterAnswersTheProxyBodyAsData) {
    for (int status : {200, 201}) {
        answer(status, R"({"id": 42, "email": "n@x.y"})");
        const auto result = account_proxy::register_account("n@x.y", "pw", proxy_.base_url());
        EXPECT_EQ(result.status, 200u);
        EXPECT_EQ(result.body.dump(), R"({"status":"ok","data":{"id":42,"email":"n@x.y"}})");
    }
    EXPECT_EQ(proxy_.requests().back().target, "/api/auth/register");
    EXPECT_EQ(proxy_.requests().back().body, R"({"email":"n@x.y","password":"pw"})");
    EXPECT_TRUE(config_.get("remote.email").is_null());  // registration stores nothing
}

// A success status is not enough: the reply must parse as JSON. If not, the call answers 502 with
// a non-empty detail and no other member, and the login stores nothing.
TEST_F(AccountProxyTest, SuccessWithoutJsonIsABadGateway) {
    answer(200, "<html>maintenance</html>", "text/html");
    const std::vector<account_proxy::Answer> results = {
        account_proxy::login(config_, "a@b.c", "pw", proxy_.base_url()),
        account_proxy::register_account("a@b.c", "pw", proxy_.base_url()),
    };
    // Set only after the login and registration above, since the balance call reads both from the
    // settings and would otherwise stop at 400 without asking the proxy.
    config_.set("remote.auth_token", "t");
    config_.set("remote.server_url", proxy_.base_url());
    const auto balance = account_proxy::get_balance(config_);
    for (const auto& result : {results[0], results[1], balance}) {
        EXPECT_EQ(result.status, 502u);
        ASSERT_TRUE(result.body["detail"].is_string());
        EXPECT_FALSE(result.body["detail"].get<std::string>().empty());
        EXPECT_EQ(result.body.size(), 1u);
    }
    EXPECT_EQ(config_.get("remote.auth_token"), "t");
    EXPECT_TRUE(config_.get("remote.email").is_null());
}

TEST_F(AccountProxyTest, BalanceNeedsBothTokenAndUrl) {
    const std::vector<std::pair<Json, Json>> cases = {
        {nullptr, nullptr}, {"", proxy_.base_url()}, {"tok", ""}, {"tok", nullptr}};
    for (const auto& [token, url] : cases) {
        if (!token.is_null()) config_.set("remote.auth_token", token);
        if (!url.is_null()) config_.set("remote.server_url", url);
        const auto result = account_proxy::get_balance(config_);
        EXPECT_EQ(result.status, 400u);
        EXPECT_EQ(result.body.dump(), R"({"detail":"Not logged in to managed service"})");
    }
    EXPECT_EQ(proxy_.request_count(), 0u);
}

// A stored token or URL with a line break or NUL must not add headers or reach a shortened
// address: the call is refused before anything is sent, without echoing the token.
TEST_F(AccountProxyTest, LineBreaksInTokenOrUrlAreRefusedUnsent) {
    // The proxy is ready to answer 200, so a call that did get through would show up as a wrong
    // status and in the request count.
    answer(200, R"({"credits_seconds": 1})");
    const std::string nul(1, '\0');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tok\r\nX-Evil: 1", proxy_.base_url()},
        {"tok\nX-Evil: 1", proxy_.base_url()},
        {"tok" + nul + "x", proxy_.base_url()},
        {"tok", proxy_.base_url() + "/x" + nul + "y"},
        {"tok", proxy_.base_url() + "\r\nHost: evil.example"},
    };
    for (const auto& [token, url] : cases) {
        SCOPED_TRACE(Json(token).dump() + " " + Json(url).dump());
        config_.set("remote.auth_token", token);
        config_.set("remote.server_url", url);
        const auto result = account_proxy::get_balance(config_);
        EXPECT_EQ(result.status, 502u);
        EXPECT_EQ(result.body["detail"].get<std::string>().find("X-Evil"), std::string::npos);
    }
    // Login takes its address from the caller and not from the settings, so the same refusal is
    // checked on that path too.
    const auto login = account_proxy::login(config_, "a@b.c", "pw", proxy_.base_url() + nul + "/x");
    EXPECT_EQ(login.status, 502u);
    EXPECT_EQ(proxy_.request_count(), 0u);
}

// The address is joined to the path by plain concatenation: a base ending in / plus
// /api/auth/login gives the target //api/auth/login. The address is stored with its slash, so the
// later balance call gets the double slash as well.
TEST_F(AccountProxyTest, BaseUrlIsUsedAsGivenEvenWithATrailingSlash) {
    answer(200, R"({"token": "t"})");
    account_proxy::login(config_, "a@b.c", "pw", proxy_.base_url() + "/");
    EXPECT_EQ(proxy_.requests().at(0).target, "//api/auth/login");
    EXPECT_EQ(config_.get("remote.server_url"), proxy_.base_url() + "/");
    account_proxy::get_balance(config_);
    EXPECT_EQ(proxy_.requests().at(1).target, "//api/billing/balance");
}

TEST_F(AccountProxyTest, TransportFailuresAreBadGatewayWithTheirText) {
    test::FakeHttpServer silent([](const test::RecordedRequest&) {
        test::ScriptedResponse r;
        r.silent = true;
        return r;
    });
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port());
    // The silent proxy holds the call for the full 10 s; run it beside the quick ones.
    auto timed_out = std::async(std::launch::async, [&] {
        return account_proxy::register_account("a@b.c", "pw", silent.base_url());
    });
    for (const auto& url : {closed, std::string("not a url"), std::string("ftp://127.0.0.1/")}) {
        SCOPED_TRACE(url);
        const auto result = account_proxy::login(config_, "a@b.c", "pw", url);
        EXPECT_EQ(result.status, 502u);
        EXPECT_FALSE(result.body["detail"].get<std::string>().empty());
    }
    // get() waits for the background call. The silent server must stay alive until then, which its
    // declaration ahead of the future ensures: the future from std::async is destroyed first, and
    // its destructor waits for the task.
    const auto result = timed_out.get();
    EXPECT_EQ(result.status, 502u);
    EXPECT_NE(result.body["detail"].get<std::string>().find("timed out"), std::string::npos) << result.body.dump();
    EXPECT_TRUE(config_.get("remote.auth_token").is_null());
}

}  // namespace
}  // namespace qm
