/*
 * Drives one obs-websocket session from opening the socket to a single final report. Each received
 * message leads to the next receive: the first must be a Hello, which is answered with Identify,
 * and later ones are the Identified notice, events or answers matched to pending requests by id.
 * One timer guards the earliest request deadline. Every failure goes through end(), which shuts
 * the session down and reports the reason, while close() does the same without a report. Handlers
 * hold weak pointers, so the owner must keep the shared pointer for the session to go on.
 */
#include "obs/obs_connection.h"

#include "obs/obs_auth.h"
#include "net/ws_client.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>

namespace qm::obs {
namespace {

// Nothing but small JSON objects comes from obs-websocket for the requests we make.
constexpr std::size_t kMaxMessage = 1024 * 1024;
// Once identified, a receive wait has no deadline of its own: the client's pings find a
// dead peer. The bound only re-arms the wait.
constexpr std::chrono::minutes kIdleReceive{10};

std::string close_detail(const net::WsReceiveResult& result) {
    return result.error.empty() ? std::string("connection closed") : result.error;
}

}  // namespace

std::shared_ptr<ObsConnection> ObsConnection::create(boost::asio::io_context& loop,
                                                     ConnectionOptions options,
                                                     Callbacks callbacks) {
    // The constructor is private, which std::make_shared could not reach; shared ownership is
    // needed because the handlers rely on weak_from_this().
    return std::shared_ptr<ObsConnection>(
        new ObsConnection(loop, options, std::move(callbacks)));
}

ObsConnection::ObsConnection(boost::asio::io_context& loop, ConnectionOptions options,
                             Callbacks callbacks)
    : loop_(loop), options_(options), callbacks_(std::move(callbacks)), request_timer_(loop) {}

ObsConnection::~ObsConnection() {
    // The client's own pending operations keep it alive, so releasing ws_ alone would leave the
    // socket open and reading.
    if (ws_) ws_->close();
}

void ObsConnection::open(const std::string& url, std::string password) {
    password_ = std::move(password);
    net::WsClientOptions ws_options;
    ws_options.headers.emplace_back("Sec-WebSocket-Protocol", kSubprotocol);
    ws_options.open_timeout = options_.open_timeout;
    ws_options.max_message_size = kMaxMessage;
    ws_ = net::WsClient::create(loop_, std::move(ws_options));
    std::weak_ptr<ObsConnection> weak = weak_from_this();
    ws_->async_connect(url, [weak](const std::string& error) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        if (!error.empty()) return self->end(EndReason::unreachable, error);
        self->receive_next();
    });
}

void ObsConnection::receive_next() {
    std::weak_ptr<ObsConnection> weak = weak_from_this();
    // Before the Hello the wait is a real deadline, and on_receive() ends the session when it
    // passes; afterwards a timeout just starts another wait.
    const auto wait = hello_seen_ ? std::chrono::milliseconds(kIdleReceive) : options_.hello_timeout;
    ws_->async_receive(wait, [weak](net::WsReceiveResult result) {
        if (auto self = weak.lock(); self && !self->ended_) self->on_receive(std::move(result));
    });
}

void ObsConnection::on_receive(net::WsReceiveResult result) {
    using Status = net::WsReceiveResult::Status;
    if (result.status == Status::timeout) {
        // obs-websocket 4.x accepts the upgrade and then waits for requests of its own kind.
        if (!hello_seen_) return end(EndReason::unsupported, "no obs-websocket 5 Hello");
        return receive_next();
    }
    if (result.status == Status::error) {
        // A failure without a close code, such as a dropped socket, becomes 0 and so counts as
        // lost, like any code not listed.
        switch (result.close_code.value_or(0)) {
            case close_code::authentication_failed:
                return end(EndReason::auth_failed, close_detail(result));
            case close_code::session_invalidated:
                return end(EndReason::kicked, close_detail(result));
            case close_code::unsupported_rpc_version:
                return end(EndReason::unsupported, close_detail(result));
            default:
                return end(EndReason::lost, close_detail(result));
        }
    }
    if (!result.message.binary) on_message(result.message.data);
    // Handling the message may have ended the session, for instance on a bad Hello, and then no
    // further receive may start.
    if (!ended_) receive_next();
}

void ObsConnection::on_message(const std::string& text) {
    const auto message = parse_message(text);
    if (!hello_seen_) {
        if (!message || !message->hello) return end(EndReason::unsupported, "no obs-websocket 5 Hello");
        hello_seen_ = true;
        return on_hello(*message->hello);
    }
    // After the Hello an unreadable message is skipped, not treated as the end of the session.
    if (!message) return;
    if (message->op == op::identified && !identified_) {
        identified_ = true;
        if (callbacks_.on_identified) callbacks_.on_identified();
    } else if (message->event) {
        if (callbacks_.on_event) callbacks_.on_event(*message->event);
    } else if (message->response) {
        const auto it = pending_.find(message->response->request_id);
        if (it == pending_.end()) return;
        auto done = std::move(it->second.done);
        // The entry is removed and the timer re-armed before the callback, which may itself call
        // request() or close() and change pending_. An answer with an unknown id has already been
        // ignored above.
        pending_.erase(it);
        arm_request_timer();
        if (done) done(*message->response);
    }
}

void ObsConnection::on_hello(const Hello& hello) {
    if (!supports_v5(hello.obs_websocket_version)) {
        return end(EndReason::unsupported, "obs-websocket " + hello.obs_websocket_version);
    }
    std::optional<std::string> authentication;
    // Authentication is sent only when the server supplied both values; otherwise Identify goes
    // out without it, whatever password was given.
    if (hello.challenge && hello.salt) {
        authentication = authentication_string(password_, *hello.salt, *hello.challenge);
    }
    ws_->async_send(identify_message(authentication), false, nullptr);
}

void ObsConnection::request(const std::string& type, const Json& data, OnResponse done) {
    // A request dropped here never has its callback run, and neither does one still pending when
    // the session ends.
    if (!identified_ || ended_) return;
    const std::string id = std::to_string(++next_request_);
    pending_.emplace(id, Pending{type, Clock::now() + options_.request_timeout, std::move(done)});
    arm_request_timer();
    ws_->async_send(request_message(type, id, data), false, nullptr);
}

void ObsConnection::arm_request_timer() {
    if (pending_.empty()) {
        request_timer_.cancel();
        return;
    }
    // Requests are few and answered in order: the earliest deadline is the oldest's.
    auto earliest = pending_.begin()->second.deadline;
    // The map is ordered by the id's text, not its number: with requests 2 and 10 pending, begin()
    // is "10", the newer one. Hence the pass over all entries.
    for (const auto& [id, pending] : pending_) earliest = std::min(earliest, pending.deadline);
    // Setting a new expiry cancels the previous wait, whose handler then receives an error and
    // does nothing.
    request_timer_.expires_at(earliest);
    request_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (auto self = weak.lock(); !ec && self && !self->ended_) self->on_request_timer();
    });
}

void ObsConnection::on_request_timer() {
    const auto now = Clock::now();
    for (const auto& [id, pending] : pending_) {
        if (pending.deadline <= now) {
            const auto ms = options_.request_timeout.count();
            const std::string wait = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
            // end() clears pending_, so the loop must be left at once. The text is built first,
            // while the entry still exists; with the default limit it ends in "within 10 s".
            return end(EndReason::lost, "OBS did not answer " + pending.type + " within " + wait);
        }
    }
    // Reached when no deadline has passed, for example when the request that set the timer was
    // answered while this handler was already queued.
    arm_request_timer();
}

void ObsConnection::close() {
    ended_ = true;
    pending_.clear();
    request_timer_.cancel();
    callbacks_ = {};
    if (ws_) ws_->close();
}

void ObsConnection::end(EndReason reason, std::string detail) {
    if (ended_) return;
    // Set first so that the first reason wins and handlers arriving from the closing socket are
    // ignored. The end callback is moved out before the others are released and runs last, when
    // the session is fully shut down.
    ended_ = true;
    pending_.clear();
    request_timer_.cancel();
    if (ws_) ws_->close();
    auto on_end = std::move(callbacks_.on_end);
    callbacks_ = {};
    if (on_end) on_end(ConnectionEnd{reason, std::move(detail)});
}

}  // namespace qm::obs
