/*
 * Drives HttpClient::perform, mostly against servers on the loopback interface, and checks what
 * comes back: status and body on success, otherwise a failure class, a message and an empty body.
 * FakeHttpServer scripts the ordinary answers, a forked openssl process speaks TLS, and a raw
 * socket thread sends a body that does not end. The TLS server starts in another process, so it
 * has to be polled until it accepts before a request goes out. The certificate test also changes
 * an environment variable of the whole process and clears it again.
 */
#include "outbound/http_client.h"

#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsStatusAndBody) {
    test::FakeHttpServer server([](const test::RecordedRequest&) {
        return test::ScriptedResponse{418, "short and stout", "text/plain"};
    });
    HttpRequest request;
    request.method = "POST";
    request.url = server.base_url() + "/teapot?q=1";
    request.headers = {{"X-Custom", "yes"}, {"Authorization", "Bearer abc"}};
    request.body = R"({"a":1})";
    const HttpResponse response = HttpClient::perform(request);
    // An error status is still ok(): it speaks of the transfer, so a caller has to look at the
    // status itself.
    ASSERT_TRUE(response.ok()) << response.error;
    EXPECT_EQ(response.status, 418);
    EXPECT_EQ(response.body, "short and stout");
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/teapot?q=1");
    // Recorded header names are looked up in lower case, whatever case they were sent in.
    EXPECT_EQ(seen.headers.at("x-custom"), "yes");
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer abc");
    // The request set no Content-Type, so the client supplied this one for the body.
    EXPECT_EQ(seen.headers.at("content-type"), "application/json");
    EXPECT_EQ(seen.body, R"({"a":1})");
}

// By default nothing is followed: a request may carry a secret. The answer is a failure
// that names the redirect's target, which hears nothing; a 3xx without a target names its
// status.
TEST(HttpClientTest, RedirectsAreNotFollowedByDefault) {
    // Declared outside the loop so that its request count covers all seven statuses; the zero at
    // the end rules out a followed redirect for each of them.
    test::FakeHttpServer target;
    for (const int status : {301, 302, 303, 307, 308, 300, 304}) {
        test::FakeHttpServer server([&](const test::RecordedRequest&) {
            test::ScriptedResponse moved{status, "moved"};
            // 300 and 304 go out without a Location and lead to the message that names the status;
            // the other five carry one and lead to the message that names the target.
            if (status != 300 && status != 304) moved.headers = {{"Location", target.base_url() + "/x"}};
            return moved;
        });
        HttpRequest request;
        request.method = "POST";
        request.url = server.base_url() + "/login";
        request.headers = {{"Authorization", "Bearer secret"}};
        request.body = R"({"password":"secret"})";
        const HttpResponse response = HttpClient::perform(request);
        EXPECT_FALSE(response.ok()) << status;
        EXPECT_EQ(response.failure, HttpFailure::other);
        // The status survives the failure, while the scripted body "moved" is not handed on.
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, "");
        if (status == 300 || status == 304) {
            EXPECT_EQ(response.error, "Unexpected status " + std::to_string(status) + " from the server");
        } else {
            EXPECT_EQ(response.error, "The server redirected to " + target.base_url() +
                                          "/x; the redirect was not followed");
        }
    }
    EXPECT_EQ(target.request_count(), 0u);
}

// A slow answer within the per-wait limit is not a time-out; silence beyond it is, and so is
// a connection that never completes.
TEST(HttpClientTest, FailuresAreClassified) {
    test::FakeHttpServer slow([](const test::RecordedRequest&) {
        test::ScriptedResponse r;
        // Well below the 1000 ms read limit used in the loop, so this answer has to arrive as a
        // success.
        r.delay = 300ms;
        return r;
    });
    test::FakeHttpServer silent([](const test::RecordedRequest&) {
        test::ScriptedResponse r;
        r.silent = true;
        return r;
    });
    test::BlackholeListener blackhole;
    struct Case {
        std::string url;
        HttpFailure expected;
    };
    // Nothing listens on the closed port, and names under .invalid are reserved never to resolve,
    // so both fail before a connection exists. Schemes other than http and https, and text that is
    // no URL, give the class other instead.
    const std::vector<Case> cases = {
        {slow.base_url(), HttpFailure::none},
        {silent.base_url(), HttpFailure::timeout},
        {blackhole.base_url(), HttpFailure::timeout},
        {"http://127.0.0.1:" + std::to_string(test::closed_port()), HttpFailure::connection},
        {"http://no-such-host.invalid/", HttpFailure::connection},
        {"ws://127.0.0.1:1/", HttpFailure::other},
        {"file:///etc/passwd", HttpFailure::other},
        {"::not a url::", HttpFailure::other},
        // A live server's address without a scheme is malformed, not guessed to be http.
        {slow.base_url().substr(std::string("http://").size()) + "/api", HttpFailure::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest request;
        request.url = c.url;
        // Short limits keep the time-out cases brief. The blackhole runs into the connect limit,
        // the silent server into the read limit.
        request.connect_timeout = 500ms;
        request.read_timeout = 1000ms;
        const HttpResponse response = HttpClient::perform(request);
        EXPECT_EQ(response.failure, c.expected) << response.error;
        // The error text is empty exactly when there was no failure, so either can be tested to
        // detect one.
        EXPECT_EQ(response.error.empty(), c.expected == HttpFailure::none);
        if (c.expected != HttpFailure::none) {
            EXPECT_TRUE(response.body.empty());
        }
    }
}

// A TLS server with a self-signed certificate (openssl s_server), stopped by its pid.
class TlsServer {
public:
    // Makes a certificate and key with the openssl command, then runs the server in a child
    // process. If the command fails, the constructor returns early with pid_ still -1, which
    // ready() reports as false and the destructor takes as nothing to stop.
    explicit TlsServer(const std::filesystem::path& dir) {
        cert_ = dir / "cert.pem";
        const auto key = dir / "key.pem";
        const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                                      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                                      key.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1";
        if (std::system(make_cert.c_str()) != 0) return;
        // Picked before the fork because both sides need it: the child to listen, the parent for
        // url() and ready().
        port_ = test::closed_port();
        pid_ = ::fork();
        if (pid_ == 0) {
            // In the child. Its standard streams go to /dev/null to keep the server's output out
            // of the test log.
            const int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            // With -www the server answers a GET with a status page, which gives the 200 the test
            // expects. execlp returns only on failure; _exit then ends the child without running
            // the exit handlers or flushing the buffers copied from the parent.
            const std::string port = std::to_string(port_);
            ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", port.c_str(), "-cert",
                     cert_.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~TlsServer() {
        // The guard matters because kill with -1 would signal every process it may reach. waitpid
        // then reaps the child, so no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until the server accepts connections.
    bool ready() const {
        if (pid_ <= 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        while (std::chrono::steady_clock::now() < deadline) {
            // A fresh socket for each attempt, since one whose connect failed cannot be relied on
            // for another try.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (connected) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    const std::filesystem::path& cert() const { return cert_; }

private:
    std::filesystem::path cert_;
    int port_ = 0;
    // Stays -1 when the certificate could not be made or the fork failed.
    pid_t pid_ = -1;
};

// Certificates are always checked; the CA file variable adds a trust anchor for servers with
// their own certificate.
TEST(HttpClientTest, CertificatesAreVerifiedAgainstTheTrustStore) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("qm-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner scope stops the server before its directory is removed.
        TlsServer server(dir);
        if (!server.ready()) GTEST_SKIP() << "openssl s_server is not available";
        HttpRequest request;
        request.url = server.url();
        request.connect_timeout = 5000ms;
        request.read_timeout = 5000ms;
        ::unsetenv(HttpClient::kCaFileVariable);
        // With the variable cleared, only the default trust applies and the self-signed
        // certificate has to be refused. The second call changes nothing but the variable, so its
        // success shows that trust was the cause, and that the variable is looked at again after
        // the first request.
        const HttpResponse untrusted = HttpClient::perform(request);
        EXPECT_EQ(untrusted.failure, HttpFailure::connection) << untrusted.error;

        ::setenv(HttpClient::kCaFileVariable, server.cert().c_str(), 1);
        const HttpResponse trusted = HttpClient::perform(request);
        ::unsetenv(HttpClient::kCaFileVariable);
        EXPECT_TRUE(trusted.ok()) << trusted.error;
        EXPECT_EQ(trusted.status, 200);
    }
    std::filesystem::remove_all(dir);
}

TEST(HttpClientTest, JsonBodiesParseOrNameTheirFault) {
    EXPECT_EQ(parse_json_body(R"({"a": [1]})").dump(), R"({"a":[1]})");
    try {
        parse_json_body("<html>");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // rfind from position 0 can match only at the front, so this fixes the prefix and leaves
        // the rest of the parser's wording open.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid JSON in response: parse error", 0), 0u) << e.what();
    }
}

// A loopback server whose one answer never ends: it announces a huge length and writes
// until the client goes away (or the server stops). Counts what it could write.
class EndlessAnswer {
public:
    // The zero port lets the kernel choose a free one, which getsockname reads back. The socket
    // listens before the constructor returns, so a client can connect even if the thread has not
    // reached accept4 yet.
    EndlessAnswer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 4) != 0)
            throw std::runtime_error("cannot listen");
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EndlessAnswer() {
        // The flag ends the write loop at its next check, but a thread still waiting in accept4
        // would not see it; the shutdown wakes that one. The descriptor is closed only after the
        // join, so its number cannot be reused while the thread may still use it.
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    // Serves a single connection and then returns; a second client would get no answer.
    void serve() {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        char buffer[4096];
        std::string head;
        // The pieces are collected in head so that a blank line split across two reads is still
        // found.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        const std::string block(64 * 1024, 'x');
        // MSG_NOSIGNAL turns a write to a closed connection into an error, which ends the loop;
        // without it SIGPIPE would end the test process.
        while (!stop_ && ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
        ::close(fd);
    }

    int listen_fd_ = -1;
    int port_ = 0;
    // Set by the thread that destroys the object and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A body is read up to the request's limit and no further: one past it ends the transfer
// as a failure that says so, with nothing of the body kept, however long the answer goes on.
TEST(HttpClientTest, AnAnswerPastItsLimitEndsTheTransfer) {
    test::FakeHttpServer server([](const test::RecordedRequest& r) {
        // The path is the body's length: "/1001" gives 1001 bytes.
        return test::ScriptedResponse{200, std::string(std::stoul(r.target.substr(1)), 'y'), "text/plain"};
    });
    struct Case {
        std::size_t body;
        bool ok;
    };
    // With the limit at 1000, the first two cases show that it is inclusive; 4 << 20 is 4 MiB, far
    // past it.
    for (const Case c : {Case{1000, true}, Case{1001, false}, Case{4 << 20, false}}) {
        SCOPED_TRACE(c.body);
        HttpRequest request;
        request.url = server.base_url() + "/" + std::to_string(c.body);
        request.max_body = 1000;
        const HttpResponse response = HttpClient::perform(request);
        EXPECT_EQ(response.ok(), c.ok) << response.error;
        if (c.ok) {
            EXPECT_EQ(response.body.size(), c.body);
        } else {
            EXPECT_EQ(response.failure, HttpFailure::too_large);
            EXPECT_EQ(response.error, "The answer was larger than 1000 bytes");
            EXPECT_TRUE(response.body.empty());
        }
    }

    EndlessAnswer endless;
    std::atomic<bool> cancel{false};
    HttpRequest request;
    request.url = endless.url();
    request.max_body = 64 * 1024;
    request.cancel = &cancel;
    // perform blocks until the transfer ends, so it runs on another thread, where the wait for it
    // can be bounded.
    auto pending = std::async(std::launch::async, [&] { return HttpClient::perform(request); });
    // Without the limit only the cancel would end it.
    const bool ended = pending.wait_for(30s) == std::future_status::ready;
    // Set in either case: a transfer still running would otherwise block get(). The outcome of the
    // wait is already stored in ended, so one that stops only through the cancel still fails the
    // test.
    cancel = true;
    const HttpResponse response = pending.get();
    EXPECT_TRUE(ended);
    EXPECT_EQ(response.failure, HttpFailure::too_large) << response.error;
    EXPECT_TRUE(response.body.empty());
}

}  // namespace
}  // namespace qm
