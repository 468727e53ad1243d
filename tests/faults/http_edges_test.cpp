// Malformed and borderline HTTP and WebSocket traffic, sent byte for byte to both servers of
// the real executable: every refusal is answered before the close, framing faults never
// swallow a request behind them, and the servers go on serving.
#include "support/backend_process.h"
#include "support/eventually.h"
#include "support/raw_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// Sends raw bytes to the API port and the display port of one running backend and compares the
// status codes or close codes that come back. Suite set-up starts that process once and all the
// tests share it, so configuration changes and log output carry over from one test to the next.
// Most tests go through exchange(), which returns only when the server has closed; upgrades that
// succeed use a RawConnection directly because they stay open. After each test both ports must
// still answer a plain GET, which ties a broken server to the test that broke it.
class HttpEdgesTest : public ::testing::Test {
protected:
    // The HTTP layer in BYOK mode (no model to load).
    static void SetUpTestSuite() {
        Backend::Options options;
        options.settings_yaml = kByokSettings;
        // The suite takes ownership from the returned smart pointer here; TearDownTestSuite must
        // delete it, since a static raw pointer frees nothing by itself.
        backend_ = Backend::start(options).release();
    }
    static void TearDownTestSuite() {
        // Exit status 0 is part of what is tested: after all the bad traffic the process must
        // still end in an orderly way. It has to be checked before the delete, while the object
        // exists.
        EXPECT_EQ(backend_->terminate(), 0);
        delete backend_;
    }
    void TearDown() override {
        EXPECT_EQ(http_request(backend_->api_port(), "GET", "/api/status").status, 200);
        EXPECT_EQ(http_request(backend_->obs_port(), "GET", "/").status, 200);
    }

    static std::vector<int> ports() { return {backend_->api_port(), backend_->obs_port()}; }

    // Sends the bytes on a fresh connection; everything the server sent until it closed.
    static std::string exchange(int port, const std::string& bytes) {
        // The last request in the bytes must be one the server closes after: a refused one, an
        // HTTP/1.0 one, or one with "Connection: close". A plain HTTP/1.1 request would normally
        // be kept alive, and the read would then wait for a close that isn't due.
        RawConnection connection(port);
        connection.send(bytes);
        const std::string raw = connection.read_until_closed();
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(connection.closed()) << "the connection was left open after:\n" << bytes.substr(0, 200);
        return raw;
    }

    static Backend* backend_;
};

// Null until SetUpTestSuite has run, so nothing evaluated before that, such as a namespace-scope
// initialiser, may use ports() or the pointer.
Backend* HttpEdgesTest::backend_ = nullptr;

// Ends in its own CRLF, so a request made of a request line, this and one more "\r\n" has a
// complete head. The name goes without a port, and the same line serves for both servers.
const std::string kHostLine = "Host: 127.0.0.1\r\n";

struct RefusedRequest {
    const char* what;
    std::string request;
    int status;
};

// Each refused request gets its status line before the close; what a client pipelined
// behind a request with broken framing is never answered as a request of its own.
TEST_F(HttpEdgesTest, RequestsTheParserRefusesAreAnsweredThenClosed) {
    // A valid request placed behind a broken one. If the server took it for a request of its own,
    // a second status would show up in the reply and the one-element comparison below would fail.
    const std::string next = "GET /api/status HTTP/1.1\r\n" + kHostLine + "\r\n";
    // Two literals need care. The NUL case passes the length 15 (8 for "X-Test: ", 3 for a, NUL
    // and b, 4 for the line ends), since a plain C string would stop at the NUL. The control
    // character case splits its literal after \x01, because the b that follows is a hex digit and
    // would join the escape. The case naming another host asks for "Connection: close" because
    // that refusal alone need not end the connection, and exchange() waits for the end.
    const std::vector<RefusedRequest> cases{
        {"two Content-Length values", "POST /api/clear HTTP/1.1\r\n" + kHostLine +
                                          "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}" + next, 400},
        {"negative Content-Length", "POST /api/clear HTTP/1.1\r\n" + kHostLine + "Content-Length: -1\r\n\r\n", 400},
        {"Content-Length not a number", "POST /api/clear HTTP/1.1\r\n" + kHostLine + "Content-Length: ten\r\n\r\n", 400},
        {"Content-Length beyond any number",
         "POST /api/clear HTTP/1.1\r\n" + kHostLine + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
        {"bad chunk size", "POST /api/clear HTTP/1.1\r\n" + kHostLine +
                               "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" + next, 400},
        {"space before a colon", "GET /api/status HTTP/1.1\r\n" + kHostLine + "X-Test : 1\r\n\r\n", 400},
        {"NUL in a value", "GET /api/status HTTP/1.1\r\n" + kHostLine + std::string("X-Test: a\0b\r\n\r\n", 15), 400},
        {"control character in a value", "GET /api/status HTTP/1.1\r\n" + kHostLine + "X-Test: a\x01" "b\r\n\r\n", 400},
        {"bad request line", "GET  /api/status HTTP/1.1\r\n" + kHostLine + "\r\n", 400},
        {"request line without version", "GET /api/status\r\n" + kHostLine + "\r\n", 400},
        {"malformed version", "GET /api/status HTTP/1.10\r\n" + kHostLine + "\r\n", 400},
        {"headers over the limit",
         "GET /api/status HTTP/1.1\r\n" + kHostLine + "X-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n", 431},
        {"target over the limit", "GET /api/" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\n" + kHostLine + "\r\n", 414},
        {"target beyond the head's limit",
         "GET /api/" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\n" + kHostLine + "\r\n", 414},
        {"HTTP/2.0", "GET /api/status HTTP/2.0\r\n" + kHostLine + "\r\n", 505},
        {"HTTP/3", "GET /api/status HTTP/3\r\n" + kHostLine + "\r\n", 505},
        {"HTTP/0.9", "GET /api/status HTTP/0.9\r\n" + kHostLine + "\r\n", 505},
        {"no Host", "GET /api/status HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET /api/status HTTP/1.1\r\n" + kHostLine + kHostLine + "\r\n", 400},
        {"two different Hosts", "GET /api/status HTTP/1.1\r\n" + kHostLine + "Host: evil.example\r\n\r\n", 400},
        {"chunked not last", "POST /api/clear HTTP/1.1\r\n" + kHostLine +
                                 "Transfer-Encoding: chunked, identity\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + next, 400},
        {"chunked twice", "POST /api/clear HTTP/1.1\r\n" + kHostLine +
                              "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, 400},
        {"Transfer-Encoding in HTTP/1.0", "POST /api/clear HTTP/1.0\r\n" + kHostLine +
                                              "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, 400},
        {"Content-Length beside chunked", "POST /api/clear HTTP/1.1\r\n" + kHostLine +
                                              "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, 400},
        {"chunked beside Content-Length", "POST /api/clear HTTP/1.1\r\n" + kHostLine +
                                              "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + next, 400},
        {"unknown coding", "POST /api/clear HTTP/1.1\r\n" + kHostLine + "Transfer-Encoding: gzip\r\n\r\n{}" + next, 501},
        {"unknown coding before chunked", "POST /api/clear HTTP/1.1\r\n" + kHostLine +
                                              "Transfer-Encoding: x-custom, chunked\r\n\r\n0\r\n\r\n" + next, 501},
        // Refused as a foreign Host is, on a connection that may go on.
        {"absolute form naming another host",
         "GET http://evil.example/api/status HTTP/1.1\r\n" + kHostLine + "Connection: close\r\n\r\n", 400},
        {"absolute form with user information",
         "GET http://user@127.0.0.1/api/status HTTP/1.1\r\n" + kHostLine + "\r\n", 400},
    };
    for (const int port : ports()) {
        for (const auto& c : cases) {
            const std::string raw = exchange(port, c.request);
            // Compares the whole list of statuses, so both a missing answer and an extra one fail.
            EXPECT_EQ(response_statuses(raw), std::vector<int>{c.status})
                << c.what << " on port " << port << ":\n" << raw.substr(0, 300);
            EXPECT_NE(raw.find("{\"detail\":"), std::string::npos) << c.what << ": " << raw.substr(0, 300);
        }
    }
}

// The forms a server must take: a chunked body, an absolute-form target (its authority
// checked as Host is), pipelined requests, HTTP/1.0.
TEST_F(HttpEdgesTest, WellFormedEdgesAreServed) {
    const int api = backend_->api_port();
    const std::string authority = "127.0.0.1:" + std::to_string(api);
    // Three requests in one write, answered in order on one connection. Chunk sizes are
    // hexadecimal: d is the 13 bytes of {"settings": with its trailing space, and 19 is the 25
    // bytes that complete the JSON, so the body must be joined across chunks before it parses. The
    // last request is HTTP/1.0 without keep-alive, which makes the server close and lets
    // exchange() return.
    std::string raw = exchange(api, "PUT /api/config HTTP/1.1\r\n" + kHostLine +
                                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "d\r\n{\"settings\": \r\n19\r\n{\"display.max_lines\": 3}}\r\n0\r\n\r\n"
                                        "GET http://" + authority + "/api/version HTTP/1.1\r\n" + kHostLine + "\r\n"
                                        "GET /api/status HTTP/1.0\r\n" + kHostLine + "\r\n");
    EXPECT_EQ(response_statuses(raw), (std::vector<int>{200, 200, 200})) << raw;
    // Only the second request asks for the version, so this shows that the absolute-form target
    // was routed to its path.
    EXPECT_NE(raw.find("\"version\""), std::string::npos) << raw;

    raw = exchange(backend_->obs_port(), "GET http://localhost:" + std::to_string(backend_->obs_port()) +
                                             "/?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response_statuses(raw), std::vector<int>{200});
    EXPECT_NE(raw.find("<html"), std::string::npos);
}

// key_line is zero or more complete header lines, each with its own CRLF. An empty string leaves
// the key out altogether, and the final "\r\n" ends the head in either case.
std::string websocket_upgrade(const std::string& path, const std::string& key_line) {
    return "GET " + path + " HTTP/1.1\r\n" + kHostLine +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key_line + "\r\n";
}

TEST_F(HttpEdgesTest, WebSocketKeysMustBeTheBase64OfSixteenBytes) {
    const std::vector<std::pair<int, std::string>> endpoints{
        {backend_->obs_port(), "/ws"}, {backend_->api_port(), "/obs/ws"}, {backend_->api_port(), "/ws/control"}};
    // Twenty base64 characters without padding decode to 15 bytes. Seventeen bytes take 24
    // characters, as many as sixteen do, so checking the length of the text isn't enough. The key
    // sent twice is accepted below when it comes once, so there the repetition is what gets
    // refused.
    const std::vector<std::pair<const char*, std::string>> bad_keys{
        {"none", ""},
        {"too short", "Sec-WebSocket-Key: abc\r\n"},
        {"fifteen bytes", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n"},
        {"seventeen bytes", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n"},
        {"not base64", "Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\n"},
        {"twice", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"},
    };
    for (const auto& [port, path] : endpoints) {
        for (const auto& [what, key] : bad_keys) {
            const std::string raw = exchange(port, websocket_upgrade(path, key));
            EXPECT_EQ(response_statuses(raw), std::vector<int>{400}) << path << ", key " << what << ":\n" << raw;
        }
        // An accepted upgrade stays open, so this reads just to the end of the head; exchange()
        // would wait for a close.
        RawConnection accepted(port);
        accepted.send(websocket_upgrade(path, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
        ASSERT_TRUE(accepted.read_until("\r\n\r\n")) << path;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(accepted.received().rfind("HTTP/1.1 101", 0), 0u) << path << ": " << accepted.received();
    }
}

// A close code that may not be sent fails the connection with 1002; the others are echoed.
TEST_F(HttpEdgesTest, CloseCodesThatMayNotBeSentFailWithProtocolError) {
    // The pairs sit on the edges of the ranges: 999 and 1000, 1014 and 1015, 2999 and 3000, 4999
    // and 5000. The values 0 and 65535 are the ends of the two-byte field, so the cast to uint16_t
    // below loses nothing.
    const std::vector<std::pair<int, int>> codes{
        {0, 1002}, {999, 1002}, {1004, 1002}, {1005, 1002}, {1006, 1002}, {1015, 1002}, {1016, 1002},
        {2999, 1002}, {5000, 1002}, {65535, 1002}, {1000, 1000}, {1001, 1001}, {1012, 1012}, {1013, 1013},
        {1014, 1014}, {3000, 3000}, {4999, 4999},
    };
    const std::vector<std::pair<int, std::string>> endpoints{{backend_->obs_port(), "/ws"},
                                                             {backend_->api_port(), "/ws/control"}};
    for (const auto& [port, path] : endpoints) {
        for (const auto& [sent, expected] : codes) {
            // A close ends the connection, so each code needs a new one with its own handshake.
            RawConnection connection(port);
            connection.send(websocket_upgrade(path, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
            ASSERT_TRUE(connection.read_until("\r\n\r\n")) << path;
            connection.send(ws_close_frame(static_cast<std::uint16_t>(sent)));
            const std::string raw = connection.read_until_closed();
            EXPECT_EQ(ws_close_code(raw), expected) << path << " after a close with " << sent;
        }
    }
}

// A flood of refused requests writes a line now and then, with the count of those it held
// back, not one line each.
TEST_F(HttpEdgesTest, RefusedRequestsAreLoggedAtMostOnceASecond) {
    // Counts over everything the process has written to stderr, including lines caused by earlier
    // tests. Only the difference between two calls means anything.
    auto refusal_lines = [] {
        std::size_t lines = 0;
        const std::string text = backend_->process().stderr_text();
        for (auto at = text.find("refused request"); at != std::string::npos;
             at = text.find("refused request", at + 1))
            ++lines;
        return lines;
    };
    const std::string refused = "GET /api/status HTTP/9.9\r\n\r\n";
    const std::size_t before = refusal_lines();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) exchange(backend_->api_port(), refused);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - started).count();
    // The duration is cut to whole seconds, and the 2 covers the line written at once and the part
    // of a second cut off. If the 200 requests take 2.7 s, seconds is 2 and at most 4 new lines
    // are allowed.
    EXPECT_LE(refusal_lines(), before + 2 + static_cast<std::size_t>(seconds));
    // Once the second is over, the next refusal's line tells how many were held back.
    EXPECT_TRUE(eventually([&] {
        // Each try sends another refusal as well as looking at the log, because the count is
        // written along with a later refusal. Early tries may fall in the same second and be held
        // back too.
        exchange(backend_->api_port(), refused);
        return backend_->process().stderr_text().find("more times since the last line") !=
               std::string::npos;
    }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qm::test
