#include "backend/control_channel.h"

#include "backend/app_controller.h"
#include "core/secret_mask.h"
#include "net/origin_guard.h"
#include "net/response.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace qm {

namespace asio = boost::asio;

ControlChannel::ControlChannel(AppController& controller) : controller_(controller) {}

void ControlChannel::set_event_loop(const asio::any_io_executor& loop) {
    std::lock_guard lock(mutex_);
    loop_ = loop;
}

void ControlChannel::_broadcast_control(const Json& message) {
    std::vector<net::ConnectionPtr> targets;
    asio::any_io_executor loop;
    {
        std::lock_guard lock(mutex_);
        if (control_connections_.empty() || !loop_) return;
        // Copied so that the mutex is free while the message is encoded and posted, and the list
        // may change before the task runs. A client that registers after this copy misses this
        // message but is greeted with the state of that moment.
        targets = control_connections_;
        loop = *loop_;
    }
    // Framed once for every connection. One task for the whole fan-out: sends posted by one
    // thread leave in order, and a connection closed meanwhile just refuses its frame.
    auto frame = net::TextFrame::make(net::to_json_text(message));
    asio::post(loop, [targets = std::move(targets), frame] {
        for (const auto& connection : targets) connection->send(frame);
    });
}

void ControlChannel::_wire_controller_callbacks() {
    std::weak_ptr<ControlChannel> weak = weak_from_this();
    auto previous = controller_.on_state_changed.get();
    controller_.on_state_changed.set(
        [weak, previous](const std::string& state, const std::string& message) {
            if (previous) {
                try {
                    previous(state, message);
                } catch (...) {
                    // The printer's failure must not keep the front end uninformed.
                }
            }
            if (auto self = weak.lock())
                self->_broadcast_control(
                    Json{{"type", "state_changed"}, {"state", state}, {"message", message}});
        });
    auto with_type = [](const char* type, const Json& payload) {
        Json message{{"type", type}};
        for (const auto& [key, value] : payload.items()) message[key] = value;
        return message;
    };
    controller_.on_transcription.set([weak, with_type](const Json& payload) {
        if (auto self = weak.lock()) self->_broadcast_control(with_type("transcription", payload));
    });
    controller_.on_preview.set([weak, with_type](const Json& payload) {
        if (auto self = weak.lock()) self->_broadcast_control(with_type("preview", payload));
    });
    controller_.on_error.set([weak](const std::string& message) {
        if (auto self = weak.lock())
            self->_broadcast_control(Json{{"type", "error"}, {"message", secret_mask().apply(message)}});
    });
    controller_.on_translation.set([weak, with_type](const Json& payload) {
        if (auto self = weak.lock()) self->_broadcast_control(with_type("translation", payload));
    });
    controller_.on_translation_state.set([weak](const std::string& state) {
        if (auto self = weak.lock())
            self->_broadcast_control(Json{{"type", "translation_state"}, {"state", state}});
    });
    controller_.on_credits_low.set([weak](std::int64_t seconds) {
        if (auto self = weak.lock())
            self->_broadcast_control(Json{{"type", "credits_low"}, {"seconds_remaining", seconds}});
    });
    controller_.on_obs_state.set([weak](const std::string& state, const std::string& message) {
        if (auto self = weak.lock())
            self->_broadcast_control(
                Json{{"type", "obs_state"}, {"state", state}, {"message", secret_mask().apply(message)}});
    });
}

net::WebSocketRoute ControlChannel::websocket_route(const net::CorsPolicy& cors) {
    std::weak_ptr<ControlChannel> weak = weak_from_this();
    net::WebSocketRoute route;
    route.path = "/ws/control";
    route.name = "websocket_control";
    // The front end's origins, and the control page that this server serves itself.
    route.check = [guard = net::OriginGuard(cors)](const net::Request& request) {
        return guard.check(request);
    };
    route.on_open = [weak](const net::ConnectionPtr& connection) {
        if (auto self = weak.lock()) self->websocket_control(connection);
    };
    route.on_message = [weak](const net::ConnectionPtr& connection, std::string_view, bool binary) {
        if (!binary) return;  // text is read and ignored
        if (auto self = weak.lock()) self->remove(connection);
        connection->close();
    };
    route.on_close = [weak](const net::ConnectionPtr& connection) {
        if (auto self = weak.lock()) self->remove(connection);
    };
    return route;
}

// On the API loop: registration and the greeting happen in one step, before any posted
// broadcast runs, so the greeting is the first message the client receives.
void ControlChannel::websocket_control(const net::ConnectionPtr& connection) {
    // The mutex stays held while the controller is asked for its state, so state() must not
    // broadcast on this thread: the mutex is not recursive and the call would lock up.
    std::lock_guard lock(mutex_);
    control_connections_.push_back(connection);
    connection->send(net::to_json_text(Json{{"type", "state_changed"},
                                            {"state", controller_.state()},
                                            {"message", "Connected"}}));
}

void ControlChannel::remove(const net::ConnectionPtr& connection) {
    std::lock_guard lock(mutex_);
    std::erase(control_connections_, connection);
}

std::size_t ControlChannel::connection_count() const {
    std::lock_guard lock(mutex_);
    // A snapshot: clients may come or go as soon as the lock is released.
    return control_connections_.size();
}

}  // namespace qm
