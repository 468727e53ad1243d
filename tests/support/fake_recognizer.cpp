#include "support/fake_recognizer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void send(std::string payload, bool binary) = 0;
    virtual void close() = 0;
    virtual void stall() = 0;
    virtual void drop() = 0;
};

// Sessions and pending handlers refer to the Impl by plain pointer: the Impl outlives its
// loop, whose destruction (last) releases every session still pending.
struct FakeRecognizer::Impl {
    FakeRecognizerOptions options;
    std::optional<asio::ssl::context> ssl_ctx;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    unsigned short port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    FakeRecord rec;
    std::function<void(const std::string&)> on_send;
    std::shared_ptr<SessionBase> current;  // loop thread only

    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex);
            f(rec);
        }
        changed.notify_all();
    }

    void accept();
};

namespace {

template <class Ws>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Ws>> {
public:
    Session(FakeRecognizer::Impl* owner, std::unique_ptr<Ws> ws)
        : owner_(std::move(owner)), ws_(std::move(ws)) {}

    void run() {
        if constexpr (std::is_same_v<Ws, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>) {
            ws_->next_layer().async_handshake(asio::ssl::stream_base::server,
                                              [self = this->shared_from_this()](beast::error_code ec) {
                                                  if (ec) return self->ended();
                                                  self->read_request();
                                              });
        } else {
            read_request();
        }
    }

    void send(std::string payload, bool binary) override {
        outbox_.push_back({std::move(payload), binary});
        if (outbox_.size() == 1) write_next();
    }

    void close() override {
        ws_->async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {});
    }

    void stall() override { stalled_ = true; }

    // Resets the TCP connection: no close frame, no orderly shutdown.
    void drop() override {
        auto& socket = beast::get_lowest_layer(*ws_).socket();
        beast::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    }

private:
    void read_request() {
        http::async_read(ws_->next_layer(), buffer_, request_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->ended();
                             self->owner_->update([&](FakeRecord& r) {
                                 const int connections = r.connections + 1;
                                 r = FakeRecord();
                                 r.connections = connections;
                                 r.request_line = std::string(self->request_.method_string()) + " " +
                                                  std::string(self->request_.target()) + " HTTP/1.1";
                                 for (const auto& field : self->request_) {
                                     std::string name(field.name_string());
                                     for (auto& c : name) c = static_cast<char>(std::tolower(c));
                                     r.headers[name] = std::string(field.value());
                                 }
                             });
                             self->ws_->async_accept(self->request_, [self](beast::error_code ec) {
                                 if (ec) return self->ended();
                                 self->owner_->current = self;
                                 if (self->owner_->options.handshake == FakeHandshake::none) self->play_script();
                                 self->read_next();
                             });
                         });
    }

    void play_script() {
        for (const auto& message : owner_->options.script) send(message, false);
    }

    void on_first_text() {
        const auto& options = owner_->options;
        switch (options.handshake) {
            case FakeHandshake::ready:
                send(R"({"type":"ready"})", false);
                play_script();
                break;
            case FakeHandshake::refuse:
                send(options.handshake_reply, false);
                break;
            case FakeHandshake::raw:
                send(options.handshake_reply, false);
                break;
            default:
                break;
        }
    }

    void read_next() {
        if (stalled_) return;
        ws_->async_read(read_buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                std::optional<int> code;
                if (ec == websocket::error::closed) code = self->ws_->reason().code;
                self->owner_->update([&](FakeRecord& r) {
                    r.closed = true;
                    r.close_code = code;
                });
                return self->ended();
            }
            std::string data = beast::buffers_to_string(self->read_buffer_.data());
            self->read_buffer_.consume(self->read_buffer_.size());
            const bool binary = self->ws_->got_binary();
            bool first_text = false;
            self->owner_->update([&](FakeRecord& r) {
                if (binary) {
                    r.binary_bytes += data.size();
                    r.binary_frames.push_back(std::move(data));
                } else {
                    first_text = r.text_frames.empty();
                    r.text_frames.push_back(std::move(data));
                }
            });
            if (first_text) self->on_first_text();
            self->read_next();
        });
    }

    void write_next() {
        auto& next = outbox_.front();
        if (!next.binary) {
            if (auto on_send = owner_->on_send) on_send(next.payload);
        }
        ws_->binary(next.binary);
        ws_->async_write(asio::buffer(next.payload), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->outbox_.pop_front();
            if (ec) {
                self->outbox_.clear();
                return;
            }
            if (!self->outbox_.empty()) self->write_next();
        });
    }

    void ended() {
        if (owner_->current.get() == this) owner_->current.reset();
    }

    struct Outgoing {
        std::string payload;
        bool binary;
    };

    FakeRecognizer::Impl* owner_;
    std::unique_ptr<Ws> ws_;
    beast::flat_buffer buffer_;
    beast::flat_buffer read_buffer_;
    http::request<http::string_body> request_;
    std::deque<Outgoing> outbox_;
    bool stalled_ = false;
};

}  // namespace

void FakeRecognizer::Impl::accept() {
    acceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (self->options.tls) {
            using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
            auto ws = std::make_unique<Ws>(beast::tcp_stream(std::move(socket)), *self->ssl_ctx);
            std::make_shared<Session<Ws>>(self, std::move(ws))->run();
        } else {
            using Ws = websocket::stream<beast::tcp_stream>;
            auto ws = std::make_unique<Ws>(beast::tcp_stream(std::move(socket)));
            std::make_shared<Session<Ws>>(self, std::move(ws))->run();
        }
        self->accept();
    });
}

FakeRecognizer::FakeRecognizer(FakeRecognizerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.tls) {
        impl_->ssl_ctx.emplace(asio::ssl::context::tls_server);
        impl_->ssl_ctx->use_certificate_chain_file(impl_->options.cert_file);
        impl_->ssl_ctx->use_private_key_file(impl_->options.key_file, asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeRecognizer::~FakeRecognizer() {
    impl_->ioc.stop();
    impl_->thread.join();
    impl_->current.reset();
}

unsigned short FakeRecognizer::port() const { return impl_->port; }

std::string FakeRecognizer::base_url() const {
    return (impl_->options.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port());
}

void FakeRecognizer::send_text(std::string text) {
    asio::post(impl_->ioc, [impl = impl_.get(), text = std::move(text)]() mutable {
        if (impl->current) impl->current->send(std::move(text), false);
    });
}

void FakeRecognizer::send_binary(std::string data) {
    asio::post(impl_->ioc, [impl = impl_.get(), data = std::move(data)]() mutable {
        if (impl->current) impl->current->send(std::move(data), true);
    });
}

void FakeRecognizer::close_connection() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        if (impl->current) impl->current->close();
    });
}

void FakeRecognizer::drop_connection() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        if (impl->current) impl->current->drop();
    });
}

void FakeRecognizer::stall() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        if (impl->current) impl->current->stall();
    });
}

FakeRecord FakeRecognizer::record() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->rec;
}

bool FakeRecognizer::wait_for(const std::function<bool(const FakeRecord&)>& done,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->rec); });
}

void FakeRecognizer::set_on_send(std::function<void(const std::string&)> on_send) {
    asio::post(impl_->ioc, [impl = impl_.get(), on_send = std::move(on_send)]() mutable {
        impl->on_send = std::move(on_send);
    });
}

std::string proxy_transcript(const std::string& text, std::optional<bool> is_final) {
    nlohmann::ordered_json m{{"type", "transcript"}, {"text", text}};
    if (is_final) m["is_final"] = *is_final;
    return m.dump();
}

std::string proxy_credits_low(double seconds_remaining) {
    return nlohmann::ordered_json{{"type", "credits_low"}, {"seconds_remaining", seconds_remaining}}.dump();
}

std::string proxy_error(std::optional<std::string> code, std::optional<std::string> message) {
    nlohmann::ordered_json m{{"type", "error"}};
    if (code) m["code"] = *code;
    if (message) m["message"] = *message;
    return m.dump();
}

std::string proxy_session_end(double seconds_used) {
    return nlohmann::ordered_json{{"type", "session_end"}, {"seconds_used", seconds_used}}.dump();
}

std::string deepgram_results(const std::string& transcript, bool is_final) {
    nlohmann::ordered_json m{{"type", "Results"},
                             {"channel", {{"alternatives", {{{"transcript", transcript}, {"confidence", 0.9}}}}}},
                             {"is_final", is_final}};
    return m.dump();
}

}  // namespace qm::test
