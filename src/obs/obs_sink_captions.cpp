/*
 * Turns recognised text into SendStreamCaption requests while the stream is live. caption() stores
 * text in recent_, and send_now() renders it, skips a repeat and hands it to dispatch(), which
 * sends at once or after the stream delay. Finals go out immediately, previews at a limited rate,
 * and each accepted caption restarts the clear timer. last_sent_ stands for what the screen shows
 * or will show once the delay has passed.
 */
#include "obs/obs_sink.h"

#include "core/secret_mask.h"
#include "obs/obs_state.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>

// The sink's captions: what is sent, when, and when the screen is cleared.
namespace qm::obs {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

void ObsSink::caption(const std::string& text, bool is_final) {
    if (stopped_ || !live_ || !connection_) return;
    if (is_final) {
        recent_.add_final(text);
        // The final has replaced the preview in recent_ and is sent right below, so an armed
        // preview update has nothing left to add.
        preview_timer_.cancel();
        preview_pending_ = false;
        send_now();
        return arm_clear();
    }
    // The order matters: with previews off, set_preview() is not called, so no preview text can
    // turn up in a later render.
    if (!settings_.send_previews || !recent_.set_preview(text)) return;
    arm_clear();
    schedule_preview();
}

// With an interval of 1000 ms and a send at 0 ms, a preview at 300 arms the timer for 1000; one at
// 600 only changes the stored text, which the timer then renders.
void ObsSink::schedule_preview() {
    const auto next = last_send_at_ + options_.preview_interval;
    if (Clock::now() >= next) return send_now();
    if (preview_pending_) return;  // the armed update takes the latest text
    preview_pending_ = true;
    preview_timer_.expires_at(next);
    std::weak_ptr<ObsSink> weak = weak_from_this();
    preview_timer_.async_wait([weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || !self->preview_pending_) return;
        self->preview_pending_ = false;
        if (self->live_) self->send_now();
    });
}

void ObsSink::send_now() {
    const std::string text = recent_.render(static_cast<std::size_t>(settings_.lines));
    if (text == last_sent_) return;
    last_sent_ = text;
    last_send_at_ = Clock::now();
    dispatch(text);
}

void ObsSink::dispatch(const std::string& text) {
    if (delay_.count() == 0) return send_request(text);
    // OBS puts a caption into the picture it is sending now, which left the camera `delay`
    // ago: wait as long, so the words land on the video they belong to.
    auto timer = std::make_shared<boost::asio::steady_timer>(loop_, delay_);
    // The list lets forget_captions() cancel waiting sends. The handler holds its own reference,
    // so the timer outlives its removal from the list.
    delayed_sends_.push_back(timer);
    std::weak_ptr<ObsSink> weak = weak_from_this();
    const auto generation = generation_;
    timer->async_wait([weak, generation, timer, text](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        // Gone from the list: forgotten after it had already fired.
        const auto before = self->delayed_sends_.size();
        self->delayed_sends_.remove(timer);
        if (self->delayed_sends_.size() == before) return;
        if (generation == self->generation_ && self->live_) self->send_request(text);
    });
}

void ObsSink::send_request(const std::string& text) {
    if (!connection_) return;
    std::weak_ptr<ObsSink> weak = weak_from_this();
    const auto generation = generation_;
    connection_->request("SendStreamCaption", Json{{"captionText", text}},
                         [weak, generation](const RequestResponse& response) {
                             auto self = weak.lock();
                             if (!self || generation != self->generation_) return;
                             if (response.code == status::output_not_running) {
                                 self->set_live(false);
                             } else if (response.code == status::unknown_request_type) {
                                 // block() only records the refusal, so the connection has to be
                                 // closed separately.
                                 self->disconnect();
                                 self->block(Block::until_any_change, qm::obs::state::unsupported,
                                             "OBS at " + url_without_password(self->settings_.url) +
                                                 " cannot take captions (no SendStreamCaption): "
                                                 "OBS 28 or later is needed.");
                             }
                         });
}

void ObsSink::arm_clear() {
    // Written this way, NaN also means no clearing. Each call replaces the earlier wait: with 8 s,
    // captions at 0 s and 5 s clear the screen at 13 s.
    if (!(settings_.clear_after > 0)) return;
    // Bounded before the conversion: seconds beyond the clock's range would overflow it.
    const double seconds = std::min(settings_.clear_after, kMaxClearAfter);
    clear_timer_.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    std::weak_ptr<ObsSink> weak = weak_from_this();
    clear_timer_.async_wait([weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || !self->live_) return;
        self->recording_stopped();
    });
}

void ObsSink::recording_stopped() {
    if (stopped_) return;
    preview_timer_.cancel();
    preview_pending_ = false;
    clear_timer_.cancel();
    recent_.clear();
    if (!live_ || last_sent_.empty()) return;
    // Emptied so that the same words spoken again after the blank are sent again. The blank passes
    // through dispatch() like the words, so it waits out the stream delay too.
    last_sent_.clear();
    last_send_at_ = Clock::now();
    dispatch("");
}

// Not live: nothing is kept for later.
void ObsSink::forget_captions() {
    preview_timer_.cancel();
    preview_pending_ = false;
    clear_timer_.cancel();
    for (auto& timer : delayed_sends_) timer->cancel();
    delayed_sends_.clear();
    recent_.clear();
    last_sent_.clear();
}

}  // namespace qm::obs
