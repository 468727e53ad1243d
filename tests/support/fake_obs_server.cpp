#include "support/fake_obs_server.h"

#include "obs/obs_auth.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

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
using Json = nlohmann::json;

namespace {

// Fixed rather than random, so a given password yields the same expected authentication string on
// every connection. hello() sends this pair and on_identify() computes with it.
constexpr const char* kSalt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
constexpr const char* kChallenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";

// Impl holds weak pointers to sessions and Session holds a pointer to Impl, so one has to be
// declared ahead of the other.
class Session;

}  // namespace

// State shared by the loop thread and the callers. options and port are set before the thread
// starts and not written again, so they are read without the mutex.
struct FakeObsServer::Impl {
    FakeObsOptions options;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    unsigned short port = 0;
    std::thread thread;
    // Weak, because a session is kept alive by its own pending handlers and goes when the last one
    // finishes. Entries are not erased, so the size also serves to number connections.
    std::vector<std::weak_ptr<Session>> sessions;  // loop only

    mutable std::mutex mutex;  // guards the record below
    mutable std::condition_variable changed;
    bool live = false;
    std::string delay_enable;
    std::string delay_sec;
    // Completed WebSocket handshakes; the number does not fall when a client leaves.
    int connections = 0;
    int identified = 0;
    int floods_done = 0;
    std::vector<std::string> subprotocols;
    std::vector<Json> identifies;
    std::vector<std::string> requests;
    std::vector<FakeObsCaption> captions;

    // Runs f under the mutex, then wakes wait(). The mutex is not recursive, so f must not call
    // update() or an accessor that locks.
    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }

    void accept();
    template <class F>
    void each_session(F&& f);
};

namespace {

// One client connection, used on the loop thread alone. Every async handler captures a shared_ptr
// to it, so it lives as long as an operation is pending.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(FakeObsServer::Impl* owner, tcp::socket socket, int id)
        : owner_(owner), ws_(std::move(socket)), id_(id) {}

    // The upgrade request is read separately from the WebSocket handshake because accept() looks
    // at its subprotocol header before answering.
    void run() {
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (!ec) self->accept();
                         });
    }

    // Only one write may be in flight, and the message being written stays at the front of the
    // queue. So size 1 after the push means the stream was idle and a write must start; at size 2
    // the running write's handler will get to the new message.
    void send(Json message) {
        outbox_.push_back(message.dump());
        if (outbox_.size() == 1) write_next();
    }

    // The first close code wins; later calls do nothing. Setting closed_ also mutes event() and
    // keeps the read loop from starting another read after the current message.
    void close(int code) {
        if (closed_) return;
        closed_ = true;
        ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                        [self = shared_from_this()](beast::error_code) {});
    }

    // Breaks the TCP connection without a close frame, so the client sees a lost link instead of a
    // close code. Errors are ignored since the peer may be gone already.
    void drop() {
        closed_ = true;
        beast::error_code ignored;
        ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        ws_.next_layer().socket().close(ignored);
    }

    bool identified() const { return identified_; }

    // Includes the message currently being written.
    std::size_t queued() const { return outbox_.size(); }

    // Does nothing before Identify is accepted or once closing has begun, so callers can address
    // every session without checking its state.
    void event(const std::string& type, Json data) {
        if (!identified_ || closed_) return;
        send(Json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 64}, {"eventData", std::move(data)}}}});
    }

private:
    void accept() {
        const auto protocol = request_[http::field::sec_websocket_protocol];
        const std::string requested(protocol.data(), protocol.size());
        // Recorded before the handshake, so an upgrade that then fails is listed here but not
        // counted in connections.
        owner_->update([&] { owner_->subprotocols.push_back(requested); });
        // The subprotocol is confirmed only if the client offered it; a WebSocket server may not
        // select one that was not offered.
        ws_.set_option(websocket::stream_base::decorator([requested](websocket::response_type& res) {
            if (requested.find("obswebsocket.json") != std::string::npos) {
                res.set(http::field::sec_websocket_protocol, "obswebsocket.json");
            }
        }));
        ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->owner_->update([&] { ++self->owner_->connections; });
            // Reading starts even when no hello is sent, so the client's messages and its close
            // are still noticed.
            self->read_next();
            if (self->owner_->options.hello) self->hello();
        });
    }

    void hello() {
        Json d{{"obsWebSocketVersion", owner_->options.version}, {"rpcVersion", 1}};
        // With no password the authentication block is left out, which tells the client that none
        // is wanted.
        if (!owner_->options.password.empty()) {
            d["authentication"] = {{"challenge", kChallenge}, {"salt", kSalt}};
        }
        send(Json{{"op", 0}, {"d", std::move(d)}});
    }

    void read_next() {
        ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                // No further read is started, so the session is freed once its other pending
                // handlers have finished.
                self->closed_ = true;
                return;
            }
            const std::string text = beast::buffers_to_string(self->read_buffer_.data());
            // Emptied before the next read, which would otherwise append to this message.
            self->read_buffer_.consume(self->read_buffer_.size());
            self->on_message(text);
            if (!self->closed_) self->read_next();
        });
    }

    void on_message(const std::string& text) {
        // With exceptions off, invalid JSON gives a discarded value that is not an object, so it
        // closes with 4002 just like a wrongly shaped message.
        const Json message = Json::parse(text, nullptr, false);
        if (!message.is_object() || !message.contains("op") || !message["op"].is_number_integer() ||
            !message.contains("d") || !message["d"].is_object()) {
            return close(4002);
        }
        const int op = message["op"].get<int>();
        const Json& d = message["d"];
        // Identify is handled ahead of the identified_ check because it is the message that sets
        // the flag. Once identified, ops other than 1 and 6 are ignored without an answer.
        if (op == 1) return on_identify(d);
        if (!identified_) return close(4007);
        if (op == 6) on_request(d);
    }

    void on_identify(const Json& d) {
        // Stored before any check, so identifies() also shows rejected attempts, while
        // identified() counts accepted ones.
        owner_->update([&] { owner_->identifies.push_back(d); });
        // A nonzero code takes precedence over the version and password checks, so even a correct
        // Identify is refused with it.
        if (owner_->options.close_on_identify) return close(owner_->options.close_on_identify);
        if (d.value("rpcVersion", 0) != 1) return close(4010);
        if (!owner_->options.password.empty()) {
            const std::string expected =
                obs::authentication_string(owner_->options.password, kSalt, kChallenge);
            if (d.value("authentication", std::string()) != expected) return close(4009);
        }
        // Set in the same handler that queues the op 2 reply. Events come from later turns of the
        // loop, so they land behind that reply in the outbox.
        identified_ = true;
        owner_->update([&] { ++owner_->identified; });
        send(Json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
    }

    void on_request(const Json& d) {
        const std::string type = d.value("requestType", std::string());
        const Json data = d.value("requestData", Json::object());
        bool live = false;
        std::string delay_enable, delay_sec;
        // One snapshot under the lock serves the whole answer, so a caption is recorded with the
        // same live value that decides its status, even if the stream is switched meanwhile.
        owner_->update([&] {
            owner_->requests.push_back(type);
            live = owner_->live;
            delay_enable = owner_->delay_enable;
            delay_sec = owner_->delay_sec;
        });
        // The request is already on record, so a test can see that it arrived while the client is
        // left without a reply.
        if (!owner_->options.answer_requests) return;
        Json answer{{"requestType", type}, {"requestId", d.value("requestId", std::string())}};
        auto status = [&](int code) {
            Json s{{"result", code == 100}, {"code", code}};
            if (code == 204) s["comment"] = "Your request type is not valid.";
            answer["requestStatus"] = s;
        };
        if (type == "GetStreamStatus") {
            status(100);
            answer["responseData"] = {{"outputActive", live}, {"outputReconnecting", false}};
        } else if (type == "GetProfileParameter" && data.value("parameterCategory", "") == "Output") {
            // Values travel as text. After set_delay("true", "5"), asking for DelaySec returns "5"
            // with default "20"; a name other than the two known ones returns an empty value with
            // status 100.
            const std::string name = data.value("parameterName", "");
            const std::string value = name == "DelayEnable" ? delay_enable : name == "DelaySec" ? delay_sec : "";
            status(100);
            answer["responseData"] = {{"defaultParameterValue", name == "DelaySec" ? "20" : "false"},
                                      {"parameterValue", value}};
        } else if (type == "SendStreamCaption" && owner_->options.captions_supported) {
            const std::string text = data.value("captionText", std::string());
            // Captions sent while not live are kept too, marked live = false and answered 501;
            // live_caption_texts() filters them out.
            owner_->update([&] {
                owner_->captions.push_back({id_, text, live, std::chrono::steady_clock::now()});
            });
            status(live ? 100 : 501);
        } else {
            // Also reached by SendStreamCaption when captions are switched off and by
            // GetProfileParameter for a category other than Output, so both look like unknown
            // request types.
            status(204);
        }
        send(Json{{"op", 7}, {"d", std::move(answer)}});
    }

    void write_next() {
        ws_.text(true);
        // The buffer only points at the front string, so that element must stay in the deque until
        // the handler runs. Pushing at the back of a deque does not move it.
        ws_.async_write(asio::buffer(outbox_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->outbox_.pop_front();
                            if (ec) {
                                // After a failed write the rest cannot be delivered; clearing also
                                // restores the rule that an empty outbox means no write is
                                // running.
                                self->outbox_.clear();
                                return;
                            }
                            if (!self->outbox_.empty()) self->write_next();
                        });
    }

    // A plain pointer is enough because handlers run on the owner's thread, which the destructor
    // joins before Impl is destroyed.
    FakeObsServer::Impl* owner_;
    websocket::stream<beast::tcp_stream> ws_;
    int id_;
    // Used for the upgrade request alone; WebSocket messages go through read_buffer_.
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    beast::flat_buffer read_buffer_;
    std::deque<std::string> outbox_;
    bool identified_ = false;
    bool closed_ = false;
};

}  // namespace

void FakeObsServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        // Ids start at 1 and follow the order of acceptance: the third connection finds two
        // entries and gets 3, even if the first two have gone.
        auto session = std::make_shared<Session>(this, std::move(socket), static_cast<int>(sessions.size()) + 1);
        sessions.push_back(session);
        session->run();
        accept();
    });
}

// Posts f to the loop and returns at once, so the caller cannot assume it has run. Sessions that
// have ended are skipped.
template <class F>
void FakeObsServer::Impl::each_session(F&& f) {
    asio::post(ioc, [this, f = std::forward<F>(f)] {
        for (auto& weak : sessions) {
            if (auto session = weak.lock()) f(*session);
        }
    });
}

// Binds and listens on the caller's thread, so clients can connect as soon as the constructor
// returns.
FakeObsServer::FakeObsServer(FakeObsOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->live = impl_->options.live;
    impl_->delay_enable = impl_->options.delay_enable;
    impl_->delay_sec = impl_->options.delay_sec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Read back from the socket, because with port 0 the system picks a free one.
    impl_->port = impl_->acceptor.local_endpoint().port();
    // The first accept must be pending before the thread starts; run() returns immediately when
    // the context has no work.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// Teardown is posted because the acceptor and sessions belong to the loop thread; the join then
// guarantees that no handler is running when Impl is destroyed.
FakeObsServer::~FakeObsServer() {
    asio::post(impl_->ioc, [this] {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        for (auto& weak : impl_->sessions) {
            if (auto session = weak.lock()) session->drop();
        }
        // Ends run() without waiting for the remaining handlers; those are destroyed unrun with
        // the context.
        impl_->ioc.stop();
    });
    impl_->thread.join();
}

unsigned short FakeObsServer::port() const { return impl_->port; }
std::string FakeObsServer::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port); }

void FakeObsServer::start_stream() {
    // The record changes before the events are posted, so a client that reacts to an event with
    // GetStreamStatus gets the new state.
    impl_->update([&] { impl_->live = true; });
    impl_->each_session([](Session& s) {
        s.event("StreamStateChanged", {{"outputActive", false}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTING"}});
        s.event("StreamStateChanged", {{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}});
    });
}

void FakeObsServer::stop_stream() {
    impl_->update([&] { impl_->live = false; });
    impl_->each_session([](Session& s) {
        s.event("StreamStateChanged", {{"outputActive", false}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STOPPING"}});
        s.event("StreamStateChanged", {{"outputActive", false}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STOPPED"}});
    });
}

// Returns at once while the rounds go on in the loop; floods_done() tells when they are over. live
// stays true in the record throughout, although half the events report a stopped stream.
void FakeObsServer::flood_stream(std::chrono::milliseconds duration) {
    impl_->update([&] { impl_->live = true; });
    const auto until = std::chrono::steady_clock::now() + duration;
    // In rounds on the fake's loop, each session's queue kept short: as fast as the reader
    // takes them, with the fake's other work going on between rounds.
    auto round = std::make_shared<std::function<void()>>();
    // The next round is posted holding the function; the function holds itself weakly.
    *round = [this, until, weak = std::weak_ptr(round)] {
        if (std::chrono::steady_clock::now() >= until) {
            // Ends live, and with every round's pairs sent: what the back end sees last.
            impl_->each_session([](Session& s) {
                s.event("StreamStateChanged", {{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}});
            });
            // Counted while the final event is still only posted, so this marks the end of the
            // rounds, not delivery to the client.
            impl_->update([&] { ++impl_->floods_done; });
            return;
        }
        for (auto& weak : impl_->sessions) {
            auto session = weak.lock();
            // A round adds 32 pairs, 64 messages, and only to a queue of at most 64, so it leaves
            // no more than 128 waiting. A slow reader is passed over until it catches up.
            if (!session || session->queued() > 64) continue;
            for (int i = 0; i < 32; ++i) {
                session->event("StreamStateChanged", {{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}});
                session->event("StreamStateChanged", {{"outputActive", false}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STOPPED"}});
            }
        }
        // Posting instead of looping lets reads, writes and other posted work run in between. Past
        // the deadline nothing is posted, the last strong reference goes and the function is
        // freed.
        if (auto next = weak.lock()) asio::post(impl_->ioc, [next] { (*next)(); });
    };
    asio::post(impl_->ioc, [round] { (*round)(); });
}

int FakeObsServer::floods_done() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->floods_done;
}

// Sends no event, so a client learns of the end only from a status request or a caption answered
// with 501.
void FakeObsServer::end_stream_silently() {
    impl_->update([&] { impl_->live = false; });
}

void FakeObsServer::exit() {
    impl_->update([&] { impl_->live = false; });
    // The event has to precede the close, since event() is mute once closed_ is set.
    impl_->each_session([](Session& s) {
        s.event("ExitStarted", Json::object());
        s.close(1001);
    });
}

// Also reaches sessions that have not identified; those already closing keep their first code.
void FakeObsServer::close_sessions(int code) {
    impl_->each_session([code](Session& s) { s.close(code); });
}

void FakeObsServer::drop_sessions() {
    impl_->each_session([](Session& s) { s.drop(); });
}

// Seen by later GetProfileParameter requests; no event announces the change.
void FakeObsServer::set_delay(std::string enable, std::string seconds) {
    impl_->update([&] {
        impl_->delay_enable = std::move(enable);
        impl_->delay_sec = std::move(seconds);
    });
}

int FakeObsServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

int FakeObsServer::identified() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->identified;
}

std::vector<std::string> FakeObsServer::subprotocols() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->subprotocols;
}

std::vector<Json> FakeObsServer::identifies() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->identifies;
}

std::vector<std::string> FakeObsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<FakeObsCaption> FakeObsServer::captions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->captions;
}

std::vector<std::string> FakeObsServer::live_caption_texts() const {
    std::vector<std::string> texts;
    // captions() returns a copy, so the loop runs without holding the mutex.
    for (const auto& caption : captions()) {
        if (caption.live) texts.push_back(caption.text);
    }
    return texts;
}

// Checks done at least once, even with a zero timeout, and may overrun the deadline by about one
// 20 ms wait.
bool FakeObsServer::wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // done runs without the mutex because it will usually call accessors such as connections(),
    // which lock it themselves and would deadlock.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(impl_->mutex);
        // An update between the check and this wait goes unnoticed by the condition variable, so
        // the short limit bounds the delay. It also picks up conditions that depend on state
        // outside the record.
        impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace qm::test
