// The recogniser's opening request carries the API key or the account token: a redirect
// answering it is a failed opening, never followed.
#include "net/ws_client.h"

#include "support/fake_http_server.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

TEST(WsClientRedirect, ARedirectedUpgradeFailsAndItsTargetHearsNothing) {
    FakeHttpServer elsewhere;
    for (const int status : {301, 302, 303, 307, 308}) {
        FakeHttpServer recogniser([&](const RecordedRequest&) {
            ScriptedResponse moved{status, ""};
            moved.headers = {{"Location", "ws://127.0.0.1:" + std::to_string(elsewhere.port()) + "/v1/listen"}};
            return moved;
        });
        boost::asio::io_context ioc;
        net::WsClientOptions options;
        options.headers = {{"Authorization", "Token secret-key"}};
        const auto client = net::WsClient::create(ioc, options);
        std::optional<std::string> error;
        client->async_connect("ws://127.0.0.1:" + std::to_string(recogniser.port()) + "/v1/listen",
                              [&](const std::string& e) { error = e; });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!error && std::chrono::steady_clock::now() < deadline) {
            if (ioc.stopped()) ioc.restart();
            ioc.run_for(10ms);
        }
        ASSERT_TRUE(error) << status;
        EXPECT_NE(*error, "") << status;
        EXPECT_EQ(recogniser.request_count(), 1u) << status;
        client->close();
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
}  // namespace qm::test
