#pragma once

// Private to the fake recogniser: one WebSocket connection over a stream type.

#include "support/fake_recognizer_impl.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <deque>

namespace qm::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// A run of received audio that one result covers: speech of one second (its slots), or
// silence (no slots).
struct Group {
    // Both slots are inclusive. Silence has -1 in both, which send_result() turns into an empty
    // transcript.
    int first, last;
    // The end is one past the last sample, so end - start is the length: start 16000 and end 32000
    // cover one second.
    std::uint64_t start, end;  // connection samples
    // Limits a group to one interim result, since the slot that triggers it may repeat over many
    // samples.
    bool previewed = false;
};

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
        if (accepted_ && outbox_.size() == 1) write_next();
    }

    void close(int code) override {
        if (closing_) return;
        // The code is parked and write_next() calls close() again once the outbox has drained.
        // Another close() before that replaces the parked code.
        if (!outbox_.empty()) {
            close_when_sent_ = code;  // after what was sent before it, as a server would
            return;
        }
        // Set before the close starts, so that a further call cannot begin a second one on the
        // same stream.
        closing_ = true;
        ws_->async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                         [self = this->shared_from_this()](beast::error_code) {});
    }

    // Checked only when the next read would start: a read already pending still completes and its
    // frame is handled.
    void stall() override { stalled_ = true; }
    // Affects transcription results only, which are dropped and not kept for later; scripted
    // messages and direct sends still go out.
    void mute(bool muted) override { muted_ = muted; }

    // Resets the TCP connection: no close frame, no orderly shutdown.
    void drop() override {
        auto& socket = beast::get_lowest_layer(*ws_).socket();
        beast::error_code ignored;
        // Linger with a zero timeout makes close() discard unsent data and send a reset in place
        // of the normal end of stream.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    }

private:
    void read_request() {
        // The request is read from the layer below the WebSocket, so that it can still be answered
        // with a plain HTTP status.
        http::async_read(ws_->next_layer(), buffer_, request_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->ended();
                             const auto delay = self->owner_->upgrade_delay;
                             if (delay <= std::chrono::milliseconds::zero()) return self->answer_request();
                             // The timer is a member because it must outlive this handler:
                             // destroying it would cancel the wait.
                             self->hold_timer_ = std::make_unique<asio::steady_timer>(self->ws_->get_executor(), delay);
                             self->hold_timer_->async_wait([self](beast::error_code) { self->answer_request(); });
                         });
    }

    void answer_request() {
        auto self = this->shared_from_this();
        if (self->refuse_if_asked()) return;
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
        self->owner_->update([&](FakeRecord&) {
            self->id_ = static_cast<int>(self->owner_->conns.size()) + 1;
            FakeConnection c;
            c.id = self->id_;
            c.target = std::string(self->request_.target());
            self->owner_->conns.push_back(c);
        });
        ++self->owner_->open_count;
        self->counted_open_ = true;
        if (const auto cut = self->owner_->cuts.find(self->id_); cut != self->owner_->cuts.end()) {
            self->cut_after_ = cut->second;
        }
        self->owner_->upgrading = self;
        self->ws_->async_accept(self->request_, [self](beast::error_code ec) {
            if (self->owner_->upgrading == self) self->owner_->upgrading.reset();
            if (ec) return self->ended();
            self->accepted_ = true;
            self->owner_->current = self;
            self->owner_->sessions[self->id_] = self;
            if (!self->outbox_.empty()) self->write_next();
            if (self->owner_->options.handshake == FakeHandshake::none) self->play_script();
            self->read_next();
        });
    }

    // Ends the connection as a crashed peer would: nothing more sent or read, and the socket's
    // sending side shut down, so that the client reads what was already sent, then the end.
    void cut() {
        if (cut_) return;
        // Set before anything else because a read may still be pending: its handler sees the flag
        // and returns without recording a second end.
        cut_ = true;
        stalled_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        owner_->update_connection(id_, [](FakeConnection& c) { c.open = false; });
        owner_->cut_sessions.push_back(this->shared_from_this());
        // Gives up the place in open_count now, so that a reconnecting client is not refused as
        // concurrent while this socket is kept.
        ended();
    }

    // Answers the upgrade with an HTTP status instead, when a refusal is queued or another
    // connection is open and concurrent ones are refused.
    bool refuse_if_asked() {
        auto& owner = *owner_;
        int status = 0;
        // Each queued refusal serves one request, in order, and takes precedence over the
        // concurrency rule. A queued 0 is used up too, but lets the request through.
        if (!owner.refusals.empty()) {
            status = owner.refusals.front();
            owner.refusals.pop_front();
        } else if (owner.options.refuse_concurrent && owner.open_count > 0) {
            status = 429;
        }
        if (status == 0) return false;
        // The write only refers to the response, so its handler shares ownership to keep it alive
        // until the write ends.
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(status), request_.version());
        response->set("dg-error", "refused by the test");
        response->body() = "refused";
        // Sets Content-Length from the body, so the body must be assigned first.
        response->prepare_payload();
        response->keep_alive(false);
        http::async_write(ws_->next_layer(), *response,
                          [self = this->shared_from_this(), response](beast::error_code, std::size_t) {
                              // There is no call to ended() here, as a refused connection was
                              // never counted as open.
                              beast::error_code ignored;
                              beast::get_lowest_layer(*self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
                              beast::get_lowest_layer(*self->ws_).socket().close(ignored);
                          });
        return true;
    }

    void play_script() {
        for (const auto& message : owner_->options.script) send(message, false);
    }

    void on_first_text() {
        const auto& options = owner_->options;
        // Only ready plays the script, after its own message. The two modes that send
        // handshake_reply send nothing more here, and for none the script was already queued on
        // accept.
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
            if (self->cut_) return;
            if (ec) {
                // Stays empty unless the peer closed with a close frame, so a reset or a bare end
                // of stream is recorded without a code.
                std::optional<int> code;
                if (ec == websocket::error::closed) code = self->ws_->reason().code;
                // An older connection may end after a newer one has opened; its end must then
                // change its own entry only, not the shared record.
                const bool latest = self->id_ == static_cast<int>(self->owner_->conns.size());
                self->owner_->update([&](FakeRecord& r) {
                    if (latest) {
                        r.closed = true;
                        r.close_code = code;
                    }
                    auto& c = self->owner_->conns[self->id_ - 1];
                    c.open = false;
                    c.close_code = code;
                });
                return self->ended();
            }
            std::string data = beast::buffers_to_string(self->read_buffer_.data());
            // The next read appends to this buffer, so a message left in it would be joined to the
            // following one.
            self->read_buffer_.consume(self->read_buffer_.size());
            const bool binary = self->ws_->got_binary();
            // A cut after 0 finals happens on the first audio frame, before it is counted or
            // transcribed. With no cut planned the optional is empty and never equals 0.
            if (binary && self->cut_after_ == 0) return self->cut();
            const bool latest = self->id_ == static_cast<int>(self->owner_->conns.size());
            bool first_text = false;
            if (binary && self->owner_->options.transcribe) self->transcribe(data);
            // Samples are 16 bits wide and an odd last byte is not counted: 5 bytes make 2
            // samples.
            const std::size_t samples = binary ? data.size() / 2 : 0;
            const bool close_stream = !binary && data.find("\"CloseStream\"") != std::string::npos;
            self->owner_->update([&](FakeRecord& r) {
                auto& c = self->owner_->conns[self->id_ - 1];
                if (binary) {
                    c.audio_samples += samples;
                } else {
                    first_text = c.text_frames.empty();
                    // This has to be a copy, because the same string is moved into the record
                    // below.
                    c.text_frames.push_back(data);
                    c.close_stream = c.close_stream || close_stream;
                }
                if (!latest) return;
                if (binary) {
                    r.binary_bytes += data.size();
                    // A transcribing fake may take hours of audio: keep the bytes only.
                    if (!self->owner_->options.transcribe) r.binary_frames.push_back(std::move(data));
                } else {
                    r.text_frames.push_back(std::move(data));
                }
            });
            // Replies wait until update() has released the mutex: sending a result may lock it
            // again through update_connection(), and std::mutex is not recursive.
            if (first_text) self->on_first_text();
            if (close_stream) {  // as the service does: the last results, a summary, the close
                self->flush();
                self->flush_silence();
                self->send(R"({"type":"Metadata","request_id":"fake"})", false);
                self->close(1000);
            }
            // Reading goes on after a close was requested, since it is the failing read that
            // records how the connection ended.
            self->read_next();
        });
    }

    void write_next() {
        auto& next = outbox_.front();
        if (!next.binary) {
            // The hook sees a text message when its write begins, not when it is queued.
            if (auto on_send = owner_->on_send) on_send(next.payload);
        }
        ws_->binary(next.binary);
        // The buffer points into the front element, which must stay in place until the handler
        // runs. Adding to the back of a deque does not move it.
        ws_->async_write(asio::buffer(next.payload), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->outbox_.pop_front();
            if (ec) {
                // After a failed write the rest of the queue is dropped; the next send() then
                // finds an empty outbox and tries again.
                self->outbox_.clear();
                return;
            }
            if (!self->outbox_.empty()) return self->write_next();
            // Reached only with an empty outbox, so the final that made the cut due has been
            // written by now.
            if (self->cut_due_) self->cut();
            // The parked code is cleared as it is taken, so it is acted on once.
            if (const auto code = std::exchange(self->close_when_sent_, std::nullopt)) self->close(*code);
        });
    }

    void ended() {
        // Also called for connections that failed before being counted, and these must not lower
        // the count.
        if (counted_open_) {
            counted_open_ = false;
            --owner_->open_count;
        }
        // A newer connection may have become current meanwhile and must stay so.
        if (owner_->current.get() == this) owner_->current.reset();
    }

    // Groups the received samples by the slots they carry and sends a final per second.
    void transcribe(const std::string& data) {
        const std::size_t n = data.size() / 2;
        for (std::size_t i = 0; i < n; ++i, ++clock_) {
            // Little-endian: bytes 5 and 0 give the value 5, hence slot 4. The unsigned casts keep
            // a low byte of 128 or more from spreading its sign into the high byte.
            const auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(data[2 * i]) |
                                                         (static_cast<std::uint8_t>(data[2 * i + 1]) << 8));
            if (value <= 0) {  // silence ends an utterance, and is covered by empty finals
                flush();
                if (!silence_) silence_ = Group{-1, -1, clock_, clock_};
                silence_->end = clock_ + 1;
                // Long silence is reported in pieces of one second: when 16000 samples are
                // covered, an empty final goes out and the next silent sample starts a new piece.
                if (silence_->end - silence_->start >= 16000) flush_silence();
                continue;
            }
            flush_silence();
            const int slot = value - 1;
            if (group_) {
                // Speech continues while the slot repeats or rises by one. After slot 7, slots 7
                // and 8 may join the group, while 6 or 10 ends it, as does a slot of another
                // second.
                const bool next_sample = slot == group_->last || slot == group_->last + 1;
                if (!next_sample || slot / kSlotsPerSecond != group_->first / kSlotsPerSecond) flush();
            }
            if (!group_) group_ = Group{slot, slot, clock_, clock_};
            group_->last = slot;
            group_->end = clock_ + 1;
            // The interim result goes out at the middle slot of the second, after last and end
            // were updated, so it covers the current sample too.
            if (!group_->previewed && slot % kSlotsPerSecond == kSlotsPerSecond / 2) {
                group_->previewed = true;
                send_result(false);
            }
        }
    }

    void flush() {
        if (!group_) return;
        // Sent before the reset, because send_result() takes the group by reference.
        send_result(true, *group_);
        group_.reset();
    }

    void flush_silence() {
        if (!silence_) return;
        send_result(true, *silence_);
        silence_.reset();
    }

    void send_result(bool is_final) { send_result(is_final, *group_); }

    void send_result(bool is_final, const Group& group) {
        // Slots 3 to 5 give the text "audio 3-5".
        const std::string text = group.first < 0 ? std::string()
                                                 : "audio " + std::to_string(group.first) + "-" +
                                                       std::to_string(group.last);
        // Positions become seconds at 16000 samples each: start 24000 and end 40000 give a start
        // of 1.5 and a duration of 1.0.
        const double start = static_cast<double>(group.start) / 16000.0;
        const double duration = static_cast<double>(group.end - group.start) / 16000.0;
        nlohmann::ordered_json m;
        if (owner_->options.handshake == FakeHandshake::none) {
            m = {{"type", "Results"}, {"channel_index", {0, 1}}, {"duration", duration}, {"start", start},
                 {"is_final", is_final}, {"speech_final", is_final},
                 {"channel", {{"alternatives", {{{"transcript", text}, {"confidence", 0.99}}}}}}};
        } else {
            m = {{"type", "transcript"}, {"text", text}, {"is_final", is_final}};
            if (owner_->options.proxy_timings) {
                m["start"] = start;
                m["duration"] = duration;
            }
        }
        // A result held back here is neither recorded nor counted towards the cut.
        if (muted_ || cut_due_ || cut_) return;
        if (!text.empty() && owner_->options.record_sent) {
            owner_->update_connection(id_, [&](FakeConnection& c) {
                (is_final ? c.finals_sent : c.previews_sent).push_back(text);
            });
        }
        send(m.dump(), false);
        // Cut once this final is on its way: the client gets it, then the end.
        if (is_final && !text.empty() && cut_after_ && ++finals_with_words_ == *cut_after_) cut_due_ = true;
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
    bool accepted_ = false;  // the upgrade is answered: frames may be written
    bool muted_ = false;
    bool closing_ = false;
    bool counted_open_ = false;
    std::unique_ptr<asio::steady_timer> hold_timer_;
    // With 2, the second final that has text makes the cut due; interim results and the empty
    // finals of silence do not count.
    std::optional<int> cut_after_;  // finals with words before the cut
    int finals_with_words_ = 0;
    bool cut_due_ = false;  // cut once the outbox is empty
    bool cut_ = false;
    std::optional<int> close_when_sent_;
    // Stays 0 until the request is accepted for recording; update_connection() ignores that value.
    int id_ = 0;
    std::uint64_t clock_ = 0;  // samples received on this connection
    std::optional<Group> group_;
    std::optional<Group> silence_;
};


}  // namespace qm::test
