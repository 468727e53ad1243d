#include "backend/app_controller.h"

#include "backend/obs_follower.h"
#include "core/console.h"
#include "obs/obs_settings.h"
#include "obs/obs_sink_thread.h"
#include "obs/obs_state.h"

#include <exception>

namespace qm {

void AppController::_start_obs_sink() {
    try {
        obs_follower_ = std::make_shared<ObsFollower>([this](bool start) { _follow_obs_stream(start); },
                                                      ObsFollower::Timing{});
        obs::ObsSink::Callbacks callbacks;
        callbacks.on_state = [this](const std::string& state, const std::string& message) {
            on_obs_state(state, message);
        };
        callbacks.on_follow = [this](obs::ObsSink::Follow what) {
            follow_obs_stream(what == obs::ObsSink::Follow::start);
        };
        obs_sink_ = std::make_shared<obs::ObsSinkThread>(obs::SinkOptions::from_environment(),
                                                         std::move(callbacks));
        apply_obs_settings();
    } catch (const std::exception& e) {
        console::print_line(std::string("ERROR: Failed to start the OBS caption sink: ") + e.what());
    }
}

void AppController::apply_obs_settings() {
    std::vector<std::string> warnings;
    auto settings = obs::read_obs_settings(*config_, &warnings);
    {
        // One line per invalid value: applying the same settings again says nothing again.
        std::lock_guard lock(obs_warnings_mutex_);
        for (const auto& warning : warnings)
            if (std::find(obs_warnings_.begin(), obs_warnings_.end(), warning) == obs_warnings_.end())
                console::print_line(warning);
        obs_warnings_ = std::move(warnings);
    }
    if (obs_sink_) obs_sink_->apply(std::move(settings));
}

void AppController::post_obs_caption(const TranscriptionResult& result) {
    if (obs_sink_) obs_sink_->caption(result.text, result.is_final);
}

void AppController::obs_recording_stopped() {
    if (obs_sink_) obs_sink_->recording_stopped();
}

std::string AppController::obs_state() const {
    return obs_sink_ ? obs_sink_->state().first : std::string(obs::state::off);
}

// On the OBS loop: only the latest state counts, and the follower acts on it later.
void AppController::follow_obs_stream(bool start) {
    if (!obs_follower_ || shutting_down_) return;
    obs_follower_->want(start);
}

// On the follower's worker.
void AppController::_follow_obs_stream(bool start) {
    if (shutting_down_) return;
    if (!start) {
        stop_transcription();
        return;
    }
    const ActionOutcome outcome = start_transcription();
    if (outcome.success || outcome.message == "Already transcribing" || outcome.message == "Shutting down") {
        return;
    }
    console::print_line("OBS went live, but transcription did not start: " + outcome.message);
    on_error(outcome.message);
}

// Before the controller's actions stop: no follow task may start a recording afterwards.
void AppController::stop_obs_sink() {
    if (obs_sink_) obs_sink_->stop();
    if (obs_follower_) obs_follower_->stop();
}

}  // namespace qm
