#pragma once

#include "obs/obs_connection.h"
#include "obs/obs_settings.h"
#include "obs/recent_captions.h"
#include "obs/retry_schedule.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace qm::obs {

struct SinkOptions {
    ConnectionOptions connection;
    std::vector<std::chrono::milliseconds> retry_steps = RetrySchedule::default_steps();
    // A stream lost with the connection (no stop, no exit seen) that is not found live again
    // within this time counts as stopped.
    std::chrono::milliseconds live_grace{10000};
    // Previews update the caption at most this often.
    std::chrono::milliseconds preview_interval{1000};

    // Test-only shortenings, in milliseconds: every retry wait, the live grace and the wait
    // for a request's answer.
    static constexpr const char* kRetryEnv = "QM_TEST_OBS_RETRY_MS";
    static constexpr const char* kLiveGraceEnv = "QM_TEST_OBS_LIVE_GRACE_MS";
    static constexpr const char* kRequestTimeoutEnv = "QM_TEST_OBS_REQUEST_TIMEOUT_MS";
    // The defaults, with the shortenings above where they hold a positive whole number.
    static SinkOptions from_environment();
};

// The caption sink that drives OBS: connects while obs.captions is on, follows the stream's
// state, and while the stream is live sends each caption with SendStreamCaption (in the 608
// repertoire, at most `lines` lines, delayed by the stream delay), clears the screen after
// silence and at the end of a recording, and with obs.follow_stream asks for transcription
// to start and stop with the stream.
//
// Lives on one loop: every member is called there and every callback runs there.
class ObsSink : public std::enable_shared_from_this<ObsSink> {
public:
    enum class Follow { start, stop };
    struct Callbacks {
        // Once per change of state or message.
        std::function<void(const std::string& state, const std::string& message)> on_state;
        std::function<void(Follow)> on_follow;
    };

    static std::shared_ptr<ObsSink> create(boost::asio::io_context& loop, SinkOptions options,
                                           Callbacks callbacks);

    void apply(const ObsSettings& settings);
    void caption(const std::string& text, bool is_final);
    void recording_stopped();
    // Closes the connection and cancels every timer; no callback runs afterwards.
    void stop();

    const std::string& state() const { return state_; }
    const std::string& message() const { return message_; }

private:
    // Why no new try is made until the settings change.
    enum class Block { none, until_endpoint_changes, until_any_change };

    ObsSink(boost::asio::io_context& loop, SinkOptions options, Callbacks callbacks);

    void set_state(const char* state, std::string message);
    void connect_fresh();
    void disconnect();
    void open_connection();
    void schedule_retry();
    void on_identified(std::uint64_t generation);
    void on_event(std::uint64_t generation, const Event& event);
    void on_end(std::uint64_t generation, const ConnectionEnd& end);
    void read_delay();
    void set_live(bool live);
    void follow(Follow what);
    void start_grace();
    void schedule_preview();
    void send_now();
    void dispatch(const std::string& text);
    void send_request(const std::string& text);
    void arm_clear();
    void forget_captions();
    void block(Block block, const char* state, std::string message);

    boost::asio::io_context& loop_;
    SinkOptions options_;
    Callbacks callbacks_;
    ObsSettings settings_;
    std::string state_ = "off";
    std::string message_;
    bool stopped_ = false;

    std::shared_ptr<ObsConnection> connection_;
    std::uint64_t generation_ = 0;  // of the current connection; stale callbacks are ignored
    Block block_ = Block::none;
    RetrySchedule retry_;
    boost::asio::steady_timer retry_timer_;

    bool live_ = false;
    bool exiting_ = false;  // OBS said it is quitting
    bool grace_active_ = false;
    boost::asio::steady_timer grace_timer_;
    bool delay_enabled_ = false;
    std::chrono::milliseconds delay_{0};

    RecentCaptions recent_;
    std::string last_sent_;
    std::chrono::steady_clock::time_point last_send_at_{};
    bool preview_pending_ = false;
    boost::asio::steady_timer preview_timer_;
    boost::asio::steady_timer clear_timer_;
    std::list<std::shared_ptr<boost::asio::steady_timer>> delayed_sends_;
};

}  // namespace qm::obs
