#pragma once

// Private to the fake recogniser: one WebSocket connection over a stream type.

#include "support/fake_recognizer_impl.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cctype>
#include <deque>

namespace qm::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

template <class Ws>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Ws>> {
public:
    Session(FakeRecognizer::Impl* owner, std::unique_ptr<Ws> ws)
        : owner_(std::move(owner)), ws_(std::move(ws)) {}

    // Defined per stream type in its own file: the TLS handshake where there is one, then
    // the opening request.
    void run();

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

}  // namespace qm::test
