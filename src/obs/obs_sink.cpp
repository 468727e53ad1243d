/*
 * Runs the life of the connection to OBS and tracks whether its stream is live. apply() starts or
 * ends it, and the connection reports back through on_identified, on_event and on_end. A lost or
 * unreachable server leads to schedule_retry, which opens a new connection, while a refusal sets
 * block_ and rests until apply() brings a suitable change. Connection callbacks and request
 * answers carry the generation_ they were made under, so those of an earlier connection are
 * dropped. live_ decides whether captions are taken, and leaving it also discards the pending
 * ones.
 */
#include "obs/obs_sink.h"

#include "core/secret_mask.h"
#include "obs/obs_state.h"

#include <boost/asio/io_context.hpp>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qm::obs {
namespace {

constexpr int kMaxStreamDelaySeconds = 3600;

// GetProfileParameter answers with text ("false", "20"); the default stands in for a value
// the profile does not set.
std::string profile_value(const RequestResponse& response) {
    // A null or non-text parameterValue falls through to defaultParameterValue. With neither, the
    // empty result reads as delay off and as zero seconds.
    for (const char* name : {"parameterValue", "defaultParameterValue"}) {
        const auto it = response.data.find(name);
        if (it != response.data.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

std::optional<std::chrono::milliseconds> environment_ms(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    long long ms = 0;
    const auto end = value + std::strlen(value);
    const auto [last, error] = std::from_chars(value, end, ms);
    // The whole text must be one number above zero: "250" gives 250 ms, while "250ms", "0" and
    // "-5" give nullopt, which leaves the default in place.
    if (error != std::errc() || last != end || ms <= 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

SinkOptions SinkOptions::from_environment() {
    SinkOptions options;
    if (const auto retry = environment_ms(kRetryEnv)) options.retry_steps = {*retry};
    if (const auto grace = environment_ms(kLiveGraceEnv)) options.live_grace = *grace;
    if (const auto wait = environment_ms(kRequestTimeoutEnv)) options.connection.request_timeout = *wait;
    return options;
}

std::shared_ptr<ObsSink> ObsSink::create(boost::asio::io_context& loop, SinkOptions options,
                                         Callbacks callbacks) {
    // The private constructor rules out make_shared, and a shared_ptr must own the object because
    // its callbacks and timers use weak_from_this().
    return std::shared_ptr<ObsSink>(new ObsSink(loop, std::move(options), std::move(callbacks)));
}

// retry_ takes its steps from the member options_, since the parameter has been moved from by
// then; options_ must therefore stay declared before retry_.
ObsSink::ObsSink(boost::asio::io_context& loop, SinkOptions options, Callbacks callbacks)
    : loop_(loop),
      options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      retry_(options_.retry_steps),
      retry_timer_(loop),
      grace_timer_(loop),
      preview_timer_(loop),
      clear_timer_(loop) {}

// A repeat of the same state and message is swallowed, so STOPPING followed by STOPPED reports
// idle once. The fields are stored first, so a callback that asks the sink for its state gets the
// new one.
void ObsSink::set_state(const char* state, std::string message) {
    if (state_ == state && message_ == message) return;
    state_ = state;
    message_ = std::move(message);
    if (callbacks_.on_state) callbacks_.on_state(state_, message_);
}

// Captions just turned on, a new url or password, or any change under until_any_change starts a
// fresh connection. A change of lines or clear_after alone keeps the connection and takes effect
// where settings_ is next read.
void ObsSink::apply(const ObsSettings& settings) {
    if (stopped_) return;
    const ObsSettings old = settings_;
    const bool was_on = old.captions && state_ != state::off;
    settings_ = settings;
    if (!settings.captions) {
        disconnect();
        block_ = Block::none;
        return set_state(state::off, "Captions to OBS are off.");
    }
    const bool endpoint_changed = settings.url != old.url || settings.password != old.password;
    if (!was_on || endpoint_changed || (block_ == Block::until_any_change && settings != old)) {
        return connect_fresh();
    }
    // Still blocked, for example after a refused password when only lines changed: no new try is
    // made.
    if (block_ != Block::none) return;
    if (!old.follow_stream && settings.follow_stream && live_) follow(Follow::start);
}

void ObsSink::connect_fresh() {
    disconnect();
    block_ = Block::none;
    retry_.reset();
    set_state(state::connecting, "Connecting to OBS at " + url_without_password(settings_.url) + "...");
    open_connection();
}

void ObsSink::disconnect() {
    if (connection_) connection_->close();
    connection_.reset();
    // Connection callbacks and request answers that captured the old number now fail their check
    // and are dropped.
    ++generation_;
    retry_timer_.cancel();
    grace_timer_.cancel();
    grace_active_ = false;
    live_ = false;
    forget_captions();
}

void ObsSink::open_connection() {
    const auto generation = ++generation_;
    exiting_ = false;
    // With a weak pointer the callbacks do not keep the sink alive, and one that runs after the
    // sink is gone does nothing.
    std::weak_ptr<ObsSink> weak = weak_from_this();
    ObsConnection::Callbacks callbacks;
    callbacks.on_identified = [weak, generation] {
        if (auto self = weak.lock()) self->on_identified(generation);
    };
    callbacks.on_event = [weak, generation](const Event& event) {
        if (auto self = weak.lock()) self->on_event(generation, event);
    };
    callbacks.on_end = [weak, generation](const ConnectionEnd& end) {
        if (auto self = weak.lock()) self->on_end(generation, end);
    };
    connection_ = ObsConnection::create(loop_, options_.connection, std::move(callbacks));
    connection_->open(settings_.url, settings_.password);
}

void ObsSink::schedule_retry() {
    retry_timer_.expires_after(retry_.next());
    std::weak_ptr<ObsSink> weak = weak_from_this();
    retry_timer_.async_wait([weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        // If apply() has opened a connection in the meantime, another open would overwrite it
        // without closing it.
        if (ec || !self || self->stopped_ || self->connection_) return;
        self->open_connection();
    });
}

void ObsSink::on_identified(std::uint64_t generation) {
    if (generation != generation_ || !connection_) return;
    // Reset here and not when a connection is opened, so tries that fail before identification
    // keep moving along the schedule.
    retry_.reset();
    read_delay();
    std::weak_ptr<ObsSink> weak = weak_from_this();
    connection_->request("GetStreamStatus", Json::object(),
                         [weak, generation](const RequestResponse& response) {
                             auto self = weak.lock();
                             if (!self || generation != self->generation_) return;
                             const auto active = response.data.find("outputActive");
                             // A failed request, or an outputActive that is missing or not a
                             // boolean, counts as not streaming.
                             const bool live = response.result && active != response.data.end() &&
                                               active->is_boolean() && active->get<bool>();
                             // set_live(true) ends the grace period, so a stream found running
                             // again brings no stop. set_live(false) leaves grace_active_ alone,
                             // which the test below relies on.
                             self->set_live(live);
                             // A stream lost with the connection and not running any more.
                             if (!live && self->grace_active_) {
                                 self->grace_timer_.cancel();
                                 self->grace_active_ = false;
                                 self->follow(Follow::stop);
                             }
                         });
}

void ObsSink::read_delay() {
    std::weak_ptr<ObsSink> weak = weak_from_this();
    const auto generation = generation_;
    auto ask = [&](const char* name, std::function<void(ObsSink&, const std::string&)> use) {
        connection_->request(
            "GetProfileParameter", Json{{"parameterCategory", "Output"}, {"parameterName", name}},
            [weak, generation, use = std::move(use)](const RequestResponse& response) {
                auto self = weak.lock();
                if (!self || generation != self->generation_ || !response.result) return;
                use(*self, profile_value(response));
            });
    };
    // Any text but "true" zeroes delay_ at once, without waiting for the DelaySec answer.
    ask("DelayEnable", [](ObsSink& self, const std::string& value) {
        self.delay_enabled_ = value == "true";
        if (!self.delay_enabled_) self.delay_ = std::chrono::milliseconds(0);
    });
    // Uses the delay_enabled_ that the DelayEnable answer stored, so that request goes out first.
    // With the delay on, "20" makes delay_ 20000 ms; unreadable text, a negative number or 4000
    // makes it 0.
    ask("DelaySec", [](ObsSink& self, const std::string& value) {
        int seconds = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // OBS allows up to 20 minutes; an answer beyond an hour is a bad one, not a wait.
        if (error != std::errc() || seconds < 0 || seconds > kMaxStreamDelaySeconds)
            seconds = 0;
        self.delay_ = self.delay_enabled_ ? std::chrono::seconds(seconds) : std::chrono::seconds(0);
    });
}

void ObsSink::on_event(std::uint64_t generation, const Event& event) {
    if (generation != generation_ || !connection_) return;
    if (event.type == "ExitStarted") {
        // Tells on_end that the coming loss is a planned exit, so no grace period starts.
        exiting_ = true;
        if (settings_.follow_stream) follow(Follow::stop);
        set_live(false);
        return;
    }
    if (event.type != "StreamStateChanged") return;
    const auto it = event.data.find("outputState");
    const std::string output = it != event.data.end() && it->is_string() ? it->get<std::string>() : "";
    if (output == "OBS_WEBSOCKET_OUTPUT_STARTED" || output == "OBS_WEBSOCKET_OUTPUT_RECONNECTED") {
        // The delay may have been changed since the last stream.
        read_delay();
        set_live(true);
    } else if (output == "OBS_WEBSOCKET_OUTPUT_STOPPING" || output == "OBS_WEBSOCKET_OUTPUT_STOPPED") {
        // STOPPING clears live_, so the STOPPED after it finds was_live false and stop is asked
        // for once.
        const bool was_live = live_;
        set_live(false);
        if (was_live && settings_.follow_stream) follow(Follow::stop);
    }
}

void ObsSink::on_end(std::uint64_t generation, const ConnectionEnd& end) {
    if (generation != generation_) return;
    // Must be null before the retry timer fires, as its handler does nothing while a connection
    // exists.
    connection_.reset();
    // Read before live_ is cleared: only a stream cut off while live gets a grace period. That
    // period starts whatever the end reason is, so it also runs out after a refusal, when no retry
    // follows.
    const bool was_live = live_ && !exiting_;
    live_ = false;
    forget_captions();
    if (was_live && settings_.follow_stream) start_grace();
    switch (end.reason) {
        case EndReason::auth_failed:
            return block(Block::until_endpoint_changes, state::auth_failed,
                         "OBS refused the password. Set the password of OBS's WebSocket server "
                         "(Tools > WebSocket Server Settings) in obs.password.");
        case EndReason::kicked:
            return block(Block::until_any_change, state::kicked,
                         "OBS ended our session. Change a setting, or turn captions to OBS off "
                         "and on, to connect again.");
        case EndReason::unsupported:
            return block(Block::until_any_change, state::unsupported,
                         "OBS at " + url_without_password(settings_.url) + " cannot take captions (" + end.detail +
                             "): OBS 28 or later with its WebSocket server (protocol 5) is needed.");
        case EndReason::unreachable:
            set_state(state::unreachable,
                      "OBS is not reachable at " + url_without_password(settings_.url) +
                          ". Is OBS running with its WebSocket server on (Tools > WebSocket "
                          "Server Settings)?");
            return schedule_retry();
        case EndReason::lost:
            set_state(state::connecting, "Connection to OBS lost. Reconnecting...");
            return schedule_retry();
    }
}

// Schedules no retry; apply() is what lifts the block.
void ObsSink::block(Block block, const char* state, std::string message) {
    block_ = block;
    set_state(state, std::move(message));
}

// Not tied to a generation, because the wait has to outlast reconnects. With the default 10000 ms,
// a stream lost at 0 s and found live at 4 s cancels it; with no reconnect, stop is asked for at
// 10 s.
void ObsSink::start_grace() {
    grace_active_ = true;
    grace_timer_.expires_after(options_.live_grace);
    std::weak_ptr<ObsSink> weak = weak_from_this();
    grace_timer_.async_wait([weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        // cancel() cannot recall a handler already queued with success, so the flag is tested
        // besides the error code.
        if (ec || !self || !self->grace_active_) return;
        self->grace_active_ = false;
        if (!self->live_) self->follow(Follow::stop);
    });
}

// Repeated calls with true ask for start once, since was_live is then set. A call with false does
// not ask for stop; that is left to the caller.
void ObsSink::set_live(bool live) {
    if (live) {
        grace_timer_.cancel();
        grace_active_ = false;
        const bool was_live = live_;
        live_ = true;
        set_state(state::live, "OBS is streaming: captions go into the stream.");
        if (!was_live && settings_.follow_stream) follow(Follow::start);
        return;
    }
    live_ = false;
    forget_captions();
    set_state(state::idle, "Connected to OBS. Captions are sent while it streams.");
}

void ObsSink::follow(Follow what) {
    if (callbacks_.on_follow) callbacks_.on_follow(what);
}

// disconnect() reports no state, and clearing the callbacks releases what they captured. stopped_
// turns later calls of apply(), caption() and recording_stopped() into no-ops.
void ObsSink::stop() {
    if (stopped_) return;
    disconnect();
    stopped_ = true;
    callbacks_ = {};
}

}  // namespace qm::obs
