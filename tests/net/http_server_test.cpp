/*
 * Runs a real HttpServer on a loopback port and drives it from outside with HTTP, WebSocket and
 * raw socket clients. Tests register routes on the shared Application, call serve(), and then talk
 * to the chosen port while the server's loop runs on a LoopThread of its own. Handlers and
 * callbacks therefore run on other threads than the assertions, and the two sides meet through
 * atomics, promises, a Gate or a mutex. Effects that a client cannot observe directly, such as the
 * count of on_close calls, are polled with a deadline so that a failure ends the test instead of
 * hanging it.
 */
#include "net/http_server.h"

#include "net/response.h"
#include "net/websocket_frame.h"
#include "support/eventually.h"
#include "support/net_test_client.h"
#include "support/raw_connection.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::http_request;
using test::WsTestClient;

// An event loop on its own thread, stopped and joined by the destructor.
class LoopThread {
public:
    // The work guard exists before the thread starts, so run() does not return while the loop is
    // still idle. Waiting for ready_ means id is already written when the constructor returns, and
    // other threads can read it without a lock.
    LoopThread() : guard_(asio::make_work_guard(loop)), thread_([this] {
          id = std::this_thread::get_id();
          ready_.set_value();
          loop.run();
      }) {
        ready_.get_future().wait();
    }
    // stop() makes run() return even if handlers are still queued; those are not run. The join has
    // to come before the members are destroyed, because the thread is using loop until run()
    // returns.
    ~LoopThread() {
        guard_.reset();
        loop.stop();
        thread_.join();
    }
    asio::io_context loop;
    std::thread::id id;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::promise<void> ready_;
    // Declared last because the thread starts inside the initializer list and touches id, ready_
    // and loop at once, so those have to be constructed already.
    std::thread thread_;
};

// A one-shot latch with a deadline.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns false if the deadline passes first. The predicate covers spurious wakeups and also
    // an open() that came before the wait, since open_ is never set back.
    bool wait(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class HttpServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so the number is known only once listen has bound
    // the socket. Tests add their routes to app before calling this.
    void serve(std::size_t workers = 2) {
        server = std::make_unique<HttpServer>(api.loop, app, workers);
        server->listen("127.0.0.1", 0);
        server->start();
        port = server->port();
    }
    // Runs even after a failed ASSERT has left the test body early. The null check covers tests
    // that never called serve() and the one that resets the server itself.
    void TearDown() override {
        if (server) {
            server->stop();
            // Destroy on the loop's terms: the pool joins, then the loop thread ends.
            server.reset();
        }
    }

    // Declared before app and server so that it is destroyed after them; the server is built on
    // api.loop and needs it for its whole life.
    LoopThread api;
    std::shared_ptr<Application> app = std::make_shared<Application>("Test", "1.0");
    std::unique_ptr<HttpServer> server;
    unsigned short port = 0;
};

TEST_F(HttpServerTest, AnswersJsonErrorsAndLimits) {
    app->add(Route{
        .method = "GET",
        .path = "/hello/{name}",
        .name = "hello",
        .handler =
            [](const Request& r) {
                return json_response(Json{{"b", 1}, {"a", r.params.at("name")}});
            },
    });
    app->add(Route{
        .method = "POST",
        .path = "/echo",
        .name = "echo",
        .body = BodySchema{"EchoBody", {{"text", JsonType::string, ""}}},
        .handler =
            [](const Request& r) {
                return json_response(Json{{"text", r.json["text"]}});
            },
    });
    app->set_body_limit(1024);
    serve();

    auto ok = http_request(port, "GET", "/hello/ann%20b");
    EXPECT_EQ(ok.status, 200u);
    // The keys come back in the order the handler wrote them, b before a, and the %20 in the path
    // has been decoded to a space before it reached params.
    EXPECT_EQ(ok.body, R"({"b":1,"a":"ann b"})");
    EXPECT_EQ(ok.header("Content-Type"), "application/json");

    auto missing = http_request(port, "GET", "/nope");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");

    // The path exists but only under POST, which is what separates this 405 from the 404 above.
    auto wrong = http_request(port, "PUT", "/echo", R"({"text":"x"})");
    EXPECT_EQ(wrong.status, 405u);
    EXPECT_EQ(wrong.body, R"({"detail":"Method Not Allowed"})");

    // The number 1 stands where the schema asks for a string; loc then names the place of the
    // error from the outside in, first the body and then the field.
    auto invalid = http_request(port, "POST", "/echo", R"({"text":1})");
    EXPECT_EQ(invalid.status, 422u);
    EXPECT_EQ(invalid.json()["detail"][0]["loc"], Json::array({"body", "text"}));

    // This body is neither labelled as JSON nor parseable as JSON, and it is expected to end in
    // the same 422 as a field of the wrong type.
    auto form = http_request(port, "POST", "/echo", "text=x",
                             {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(form.status, 422u);

    auto echoed = http_request(port, "POST", "/echo", R"({"text":"héllo"})");
    EXPECT_EQ(echoed.status, 200u);
    EXPECT_EQ(echoed.json()["text"], "héllo");

    // The JSON wrapper adds 11 bytes to the 100000 x's, so the body is 100011 bytes against the
    // limit of 1024 set above.
    auto large = http_request(port, "POST", "/echo",
                              R"({"text":")" + std::string(100000, 'x') + R"("})");
    EXPECT_EQ(large.status, 413u);
    EXPECT_EQ(large.body, R"({"detail":"Request body too large"})");

    // The server still serves after all of that.
    EXPECT_EQ(http_request(port, "GET", "/hello/x").status, 200u);
}

TEST_F(HttpServerTest, PreflightAndCorsHeadersOnLiveServer) {
    app->set_cors(CorsPolicy::from_list("http://front.test"));
    app->add(Route{
        .method = "GET",
        .path = "/x",
        .name = "x",
        .handler = [](const Request&) { return json_response(Json::object()); },
    });
    serve();
    // No OPTIONS route is registered for /x, so this 200 has to come from the CORS policy and not
    // from a handler.
    auto preflight = http_request(port, "OPTIONS", "/x", "",
                                  {{"Origin", "http://front.test"},
                                   {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(preflight.status, 200u);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://front.test");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Credentials"), "true");
    auto simple = http_request(port, "GET", "/x", "", {{"Origin", "http://front.test"}});
    EXPECT_EQ(simple.header("Access-Control-Allow-Origin"), "http://front.test");
    // An origin that is not listed still gets its answer; just the allow header is left out, and
    // it is the browser that then withholds the response from the page.
    auto foreign = http_request(port, "GET", "/x", "", {{"Origin", "http://evil.test"}});
    EXPECT_EQ(foreign.status, 200u);
    EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin"));
}

TEST_F(HttpServerTest, WorkerRouteLeavesLoopServingOthers) {
    Gate release;
    // A default-constructed id stands for no thread, which lets the test use this as a "slow
    // handler has started" flag as well as a record of where it ran.
    std::atomic<std::thread::id> worker_thread;
    app->add(Route{
        .method = "POST",
        .path = "/slow",
        .name = "slow",
        .runs_on = RunsOn::worker,
        .handler =
            [&](const Request&) {
                worker_thread = std::this_thread::get_id();
                // The gate's own timeout lets this handler finish even if /fast is never served,
                // so a failing test still ends.
                release.wait();
                return json_response(Json{{"slow", true}});
            },
    });
    app->add(Route{
        .method = "GET",
        .path = "/fast",
        .name = "fast",
        .handler =
            [&](const Request&) {
                release.open();  // only reachable while the slow one still waits
                return json_response(Json{{"fast", true}});
            },
    });
    serve(2);
    // http_request blocks until the answer arrives, and that answer waits for /fast to open the
    // gate, so the slow request needs its own thread.
    auto slow = std::async(std::launch::async, [&] { return http_request(port, "POST", "/slow"); });
    // Ask the fast route until the slow handler has started (it runs on a worker).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (worker_thread.load() == std::thread::id() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(http_request(port, "GET", "/fast").body, R"({"fast":true})");
    auto slow_answer = slow.get();
    EXPECT_EQ(slow_answer.body, R"({"slow":true})");
    // Had the handler run on the loop, it could still have answered once its gate timed out.
    // Comparing the thread ids is what shows that it ran on a worker.
    EXPECT_NE(worker_thread.load(), api.id);
}

TEST_F(HttpServerTest, StartupHookRunsOnTheLoop) {
    std::promise<std::thread::id> ran_on;
    app->on_startup([&](const asio::any_io_executor&) { ran_on.set_value(std::this_thread::get_id()); });
    serve();
    // Taking the future after serve() is fine even if the hook has already run, because the
    // promise keeps the value in its shared state.
    auto future = ran_on.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), api.id);
}

TEST_F(HttpServerTest, ListenOnTakenPortThrowsWithSystemText) {
    serve();
    // This server shares the loop and the application with the first one but is never started; the
    // failure has to come out of listen itself.
    HttpServer second(api.loop, app);
    try {
        second.listen("127.0.0.1", port);
        FAIL() << "listen succeeded on a taken port";
    } catch (const std::system_error& e) {
        // Looks for the system's text as a substring, so the message may carry more context around
        // it.
        EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos)
            << e.what();
    }
}

TEST_F(HttpServerTest, UnresolvableHostThrowsWithTheResolversReason) {
    const std::string host = "no-such-host.invalid";
    boost::system::error_code expected;
    // The same name is resolved here first because the wording of the error depends on the
    // platform; the server's message is then compared with whatever this machine reports.
    asio::ip::tcp::resolver(api.loop).resolve(host, "0", expected);
    // The .invalid domain is reserved and should not exist, but some networks answer for unknown
    // names, and then the rest of the test would prove nothing.
    ASSERT_TRUE(expected.failed()) << "the name resolved on this machine";
    HttpServer server(api.loop, app);
    try {
        server.listen(host, 0);
        FAIL() << "listen succeeded on an unresolvable host";
    } catch (const std::system_error& e) {
        // Not the unrelated errno that shares the resolver's error number.
        EXPECT_EQ(std::string(e.what()), "cannot resolve host '" + host + "': " + expected.message());
    }
}

// Echoes text frames in order, closes on a binary frame, and counts opens and closes.
struct EchoRoute {
    // Atomic because the callbacks write these on a loop thread while the test thread polls them.
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<std::thread::id> open_thread;

    // The callbacks capture this, so the EchoRoute has to outlive their use. With an empty target
    // the connection stays on the server's own loop; otherwise its callbacks run on the executor
    // that target returns.
    WebSocketRoute route(std::string path, std::function<asio::any_io_executor()> target = {}) {
        WebSocketRoute r;
        r.path = std::move(path);
        r.name = "echo";
        r.target = std::move(target);
        // Runs before the upgrade: nullopt lets the handshake go on, while a response is sent in
        // its place and the client never gets a WebSocket.
        r.check = [](const Request& request) -> std::optional<Response> {
            if (request.header("Origin") == "http://evil.test")
                return detail_response(403, "Origin not allowed");
            return std::nullopt;
        };
        r.on_open = [this](const ConnectionPtr& c) {
            open_thread = std::this_thread::get_id();
            ++opened;
            // For a route mounted under /obs the root path is "/obs" and the path "/ws", giving
            // "hello /obs/ws"; without a mount the root path is empty and the greeting is "hello
            // /ws".
            c->send("hello " + c->request().root_path + c->request().path);
        };
        r.on_message = [](const ConnectionPtr& c, std::string_view data, bool binary) {
            if (binary) {
                c->close();
                return;
            }
            if (data == "burst") {
                // All 200 sends are issued from one callback without waiting for any to finish, so
                // the connection has to queue them and keep their order.
                for (int i = 0; i < 200; ++i) c->send(std::to_string(i));
                return;
            }
            c->send("echo " + std::string(data));
        };
        r.on_close = [this](const ConnectionPtr&) { ++closed; };
        return r;
    }
};

TEST_F(HttpServerTest, WebSocketOrderGreetingEchoAndClose) {
    EchoRoute echo;
    app->add_websocket(echo.route("/ws"));
    serve();

    WsTestClient client;
    ASSERT_TRUE(client.connect(port, "/ws"));
    EXPECT_EQ(client.receive(), "hello /ws");
    client.send_text("burst");
    // ASSERT rather than EXPECT, since one lost or swapped message would make the later
    // comparisons fail too.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(client.receive(), std::to_string(i));
    client.send_text("a");
    EXPECT_EQ(client.receive(), "echo a");
    EXPECT_EQ(echo.open_thread.load(), api.id);

    client.send_binary("x");
    EXPECT_TRUE(client.wait_closed());
    // The client can see the close before the server has called on_close, so the counter is polled
    // rather than read once.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (echo.closed == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(echo.closed, 1);

    WsTestClient refused;
    EXPECT_FALSE(refused.connect(port, "/ws", {{"Origin", "http://evil.test"}}));
    EXPECT_EQ(refused.refused_status(), 403u);
    WsTestClient nowhere;
    EXPECT_FALSE(nowhere.connect(port, "/elsewhere"));
    EXPECT_EQ(nowhere.refused_status(), 404u);
}

TEST_F(HttpServerTest, MountedWebSocketIsHandedOverToItsOwnLoop) {
    LoopThread display;
    EchoRoute echo;
    auto sub = std::make_shared<Application>();
    // The executor is asked for through a callback, and the open_thread check below shows that
    // on_open then runs on the display thread and not on the API loop.
    sub->add_websocket(echo.route("/ws", [&] { return display.loop.get_executor(); }));
    sub->add(Route{
        .method = "GET",
        .path = "/",
        .name = "page",
        .handler = [](const Request& r) { return html_response("<p>" + r.root_path + "</p>"); },
    });
    app->mount("/obs", sub);
    serve();

    auto page = http_request(port, "GET", "/obs/");
    EXPECT_EQ(page.body, "<p>/obs</p>");
    // Without the trailing slash the mount point answers with a redirect to "/obs/"; a 307 keeps
    // the request method.
    auto bare = http_request(port, "GET", "/obs");
    EXPECT_EQ(bare.status, 307u);
    EXPECT_EQ(bare.header("Location"), "/obs/");

    WsTestClient a, b;
    ASSERT_TRUE(a.connect(port, "/obs/ws"));
    EXPECT_EQ(a.receive(), "hello /obs/ws");
    EXPECT_EQ(echo.open_thread.load(), display.id);
    ASSERT_TRUE(b.connect(port, "/obs/ws"));
    EXPECT_EQ(b.receive(), "hello /obs/ws");
    a.send_text("one");
    EXPECT_EQ(a.receive(), "echo one");
    // The API loop keeps serving while the display loop holds the feeds.
    EXPECT_EQ(http_request(port, "GET", "/obs/").status, 200u);
    a.close();
    b.close();
    // The server is stopped here instead of in TearDown because display and echo are locals of
    // this test, and the route's callbacks refer to both.
    server->stop();
    server.reset();
}

TEST_F(HttpServerTest, SendFromOtherThreadsKeepsPerThreadOrder) {
    std::promise<ConnectionPtr> opened;
    WebSocketRoute route;
    route.path = "/ws";
    route.on_open = [&](const ConnectionPtr& c) { opened.set_value(c); };
    app->add_websocket(std::move(route));
    serve();
    WsTestClient client;
    ASSERT_TRUE(client.connect(port, "/ws"));
    // Blocks until on_open has handed the connection over, after which threads other than the loop
    // can send on it.
    auto connection = opened.get_future().get();
    std::atomic<int> confirmed{0};
    std::thread producer([&] {
        for (int i = 0; i < 500; ++i)
            connection->send(std::to_string(i), [&](bool sent) { confirmed += sent ? 1 : 0; });
    });
    // All 500 send calls have returned before the client reads its first message, so none of them
    // may depend on the peer reading.
    producer.join();
    for (int i = 0; i < 500; ++i) ASSERT_EQ(client.receive(), std::to_string(i));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Receiving the last text does not mean its callback has run. The callbacks also hold a
    // reference to the local counter, so the test waits for them before leaving.
    while (confirmed < 500 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(confirmed, 500);
}

// A client on a plain socket that sees every frame the server sends, control frames included.
class RawWsClient {
public:
    struct Frame {
        int opcode = -1;  // -1: the connection ended (or nothing came in time)
        std::string payload;
    };

    // Does the upgrade by hand and reports the result through upgraded(). A refused connect, a
    // timeout or a status other than 101 leaves it false, so tests assert it before using the
    // client.
    explicit RawWsClient(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        send_raw("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        while (buffer_.find("\r\n\r\n") == std::string::npos && fill()) {
        }
        const auto end = buffer_.find("\r\n\r\n");
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        upgraded_ = end != std::string::npos && buffer_.rfind("HTTP/1.1 101", 0) == 0;
        // Bytes after the blank line are kept, because the server's greeting frame may arrive in
        // the same read as the handshake answer and next() must still find it.
        if (end != std::string::npos) buffer_.erase(0, end + 4);
    }
    ~RawWsClient() { ::close(fd_); }

    bool upgraded() const { return upgraded_; }
    // With MSG_NOSIGNAL, writing to a connection the server has closed returns an error; otherwise
    // SIGPIPE would end the test process.
    void send_raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // A masked frame, as a browser sends it.
    void send_frame(int opcode, const std::string& payload, bool masked = true) {
        // The first byte is the final-fragment bit plus the opcode, the second the mask bit plus
        // the length. The length goes in the 7-bit field, so payloads must stay at 125 bytes or
        // less. A masked text "a" becomes 81 81, the mask 01 02 03 04, then 60, which is 0x61 ^
        // 0x01.
        std::string out{static_cast<char>(0x80 | opcode), static_cast<char>((masked ? 0x80 : 0) | payload.size())};
        const char mask[4] = {1, 2, 3, 4};
        if (masked) out.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            out.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
        send_raw(out);
    }

    // Takes one whole frame off the front of the buffer, reading more from the socket until header
    // and payload are complete. Bytes of the following frame stay buffered for the next call. If
    // reading fails first, the default Frame with opcode -1 is returned.
    Frame next() {
        for (;;) {
            if (buffer_.size() >= 2) {
                std::size_t length = static_cast<unsigned char>(buffer_[1]) & 0x7F;
                std::size_t header = 2;
                // A length field of 126 is a marker: the real length follows in two bytes, high
                // byte first. Bytes 01 00 there mean 256, and the payload then starts at offset 4.
                if (length == 126 && buffer_.size() >= 4) {
                    length = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
                    header = 4;
                }
                // If the marker 126 was read but its two length bytes are not here yet, header is
                // still 2 and this test fails, so the marker is not mistaken for a length.
                if (length < 126 || header == 4) {
                    if (buffer_.size() >= header + length) {
                        // Masking with 0x0F drops the final-fragment and reserved bits and leaves
                        // the opcode. Nothing is unmasked, since a server sends its frames
                        // unmasked.
                        Frame frame{static_cast<unsigned char>(buffer_[0]) & 0x0F, buffer_.substr(header, length)};
                        buffer_.erase(0, header + length);
                        return frame;
                    }
                }
            }
            if (!fill()) return {};
        }
    }

private:
    // Waits up to 10 seconds for one read. Timeout, error and an orderly close (recv returning 0)
    // all give false, so callers cannot tell them apart.
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        char chunk[4096];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
    bool upgraded_ = false;
};

TEST_F(HttpServerTest, WebSocketAnswersPingsAndThePeersCloseAndFaults) {
    EchoRoute echo;
    app->add_websocket(echo.route("/ws"));
    serve();
    // A close payload starts with its status code in two bytes, high byte first: 0x03E9 is 1001,
    // going away.
    const std::string going_away("\x03\xe9", 2);
    {
        RawWsClient client(port);
        ASSERT_TRUE(client.upgraded());
        EXPECT_EQ(client.next().payload, "hello /ws");
        // Opcode 0x9 is a ping; the answering pong, 0xA, has to carry the same payload.
        client.send_frame(0x9, "are you there");
        const auto pong = client.next();
        EXPECT_EQ(pong.opcode, 0xA);
        EXPECT_EQ(pong.payload, "are you there");
        client.send_frame(0x1, "a");
        EXPECT_EQ(client.next().payload, "echo a");
        client.send_frame(0x8, going_away);
        const auto answer = client.next();
        EXPECT_EQ(answer.opcode, 0x8);
        EXPECT_EQ(answer.payload, going_away) << "the peer's code comes back";
        EXPECT_EQ(client.next().opcode, -1) << "and the server ends the connection";
    }
    {
        RawWsClient client(port);
        ASSERT_TRUE(client.upgraded());
        EXPECT_EQ(client.next().payload, "hello /ws");
        // The protocol requires clients to mask their frames, so the server has to fail the
        // connection instead of passing this text to on_message, which would have echoed it.
        client.send_frame(0x1, "unmasked", false);
        const auto answer = client.next();
        EXPECT_EQ(answer.opcode, 0x8);
        EXPECT_EQ(answer.payload, std::string("\x03\xea", 2)) << "1002: protocol error";
        EXPECT_EQ(client.next().opcode, -1);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (echo.closed < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Both endings count as one close each: the one the peer asked for and the one forced by the
    // protocol error.
    EXPECT_EQ(echo.closed, 2);
}

TEST_F(HttpServerTest, OneEncodedFrameGoesToEveryConnection) {
    std::mutex mutex;
    std::vector<ConnectionPtr> open;
    WebSocketRoute route;
    route.path = "/ws";
    route.on_open = [&](const ConnectionPtr& c) {
        // on_open runs on the loop thread while the test thread polls the size of the vector, so
        // both take the mutex.
        std::lock_guard lock(mutex);
        open.push_back(c);
    };
    app->add_websocket(std::move(route));
    serve();
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<WsTestClient>());
        ASSERT_TRUE(clients.back()->connect(port, "/ws"));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard lock(mutex);
        if (open.size() == 3) break;
    }
    const std::string long_text(70000, 'x');  // the 64-bit length form
    std::atomic<int> sent{0};
    // Posted to the loop, where on_open also runs, so the vector can be walked here without the
    // mutex: by now all three clients are in it and nothing else is adding.
    asio::post(api.loop, [&] {
        for (const auto& text : {std::string("caption"), long_text}) {
            // Each text is encoded once and the same frame object is then given to all three
            // connections.
            const auto frame = TextFrame::make(text);
            for (const auto& c : open) c->send(frame, [&](bool ok) { sent += ok ? 1 : 0; });
        }
    });
    for (auto& client : clients) {
        EXPECT_EQ(client->receive(), "caption");
        EXPECT_EQ(client->receive(), long_text);
    }
    while (sent < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Two texts to three connections give six confirmations. Waiting for them also keeps sent in
    // scope until the last callback has used it.
    EXPECT_EQ(sent, 6);
}

// Whatever a handler, a WebSocket callback or the response writer throws ends that one
// connection (a handler's own failure is the generic 500); the server goes on serving.
TEST_F(HttpServerTest, FailuresWhileAnsweringEndOnlyTheirConnection) {
    // The same two failing routes are registered once for the loop and once, with the "-worker"
    // suffix, for the pool, because an exception on a worker thread has to find its way back to
    // the connection from there.
    for (const RunsOn where : {RunsOn::loop, RunsOn::worker}) {
        const std::string suffix = where == RunsOn::loop ? "" : "-worker";
        app->add(Route{.method = "GET",
                       .path = "/throws" + suffix,
                       .name = "throws" + suffix,
                       .runs_on = where,
                       .handler = [](const Request&) -> Response { throw std::runtime_error("boom"); }});
        // A 204 cannot carry a body: the writer refuses the answer.
        app->add(Route{.method = "GET",
                       .path = "/unwritable" + suffix,
                       .name = "unwritable" + suffix,
                       .runs_on = where,
                       .handler = [](const Request&) { return detail_response(204, "no"); }});
    }
    app->add(Route{.method = "GET",
                   .path = "/ok",
                   .name = "ok",
                   .handler = [](const Request&) { return json_response(Json{{"ok", true}}); }});
    EchoRoute echo;
    // Replacing only on_message keeps the greeting and the open and close counters of the echo
    // route.
    WebSocketRoute failing = echo.route("/ws");
    failing.on_message = [](const ConnectionPtr&, std::string_view, bool) {
        throw std::runtime_error("boom");
    };
    app->add_websocket(std::move(failing));
    serve();

    // Stays connected through all the failures below and sends nothing itself, so it never
    // triggers the throwing on_message.
    WsTestClient bystander;
    ASSERT_TRUE(bystander.connect(port, "/ws"));
    EXPECT_EQ(bystander.receive(), "hello /ws");
    for (const std::string suffix : {"", "-worker"}) {
        const auto failed = http_request(port, "GET", "/throws" + suffix);
        EXPECT_EQ(failed.status, 500u);
        EXPECT_EQ(failed.body, "Internal Server Error");

        // A raw connection is used because the expected outcome is no HTTP answer at all: zero
        // bytes, then the end of the connection.
        test::RawConnection unwritable(port);
        unwritable.send("GET /unwritable" + suffix + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(unwritable.read_until_closed(), "") << suffix;
        EXPECT_TRUE(unwritable.closed()) << suffix;
    }
    WsTestClient failing_client;
    ASSERT_TRUE(failing_client.connect(port, "/ws"));
    EXPECT_EQ(failing_client.receive(), "hello /ws");
    failing_client.send_text("x");
    EXPECT_TRUE(failing_client.wait_closed());
    // Exactly one close is expected, that of the failing client; a count of 2 would mean the
    // bystander had been dropped as well.
    EXPECT_TRUE(test::eventually([&] { return echo.closed == 1; }, 10s));
    // Here the timeout is the wanted result: after 200 ms the bystander must still be open.
    EXPECT_FALSE(bystander.wait_closed(200ms));

    EXPECT_EQ(http_request(port, "GET", "/ok").status, 200u);
    WsTestClient late;
    EXPECT_TRUE(late.connect(port, "/ws"));
    EXPECT_EQ(late.receive(), "hello /ws");
}

}  // namespace
}  // namespace qm::net
