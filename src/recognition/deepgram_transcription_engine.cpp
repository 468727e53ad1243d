/*
 * Runs recordings one at a time, each as a RecordingSession fed by a microphone stream. A start
 * copies the settings and callbacks into a new session, waits for its connection and then opens
 * the microphone; a stop takes both back and closes them. Locks are taken in the order
 * actions_mutex_, control_mutex_, callbacks_mutex_, and the slow steps run with control_mutex_
 * released. A session that outlives its start or stop is kept until a later start joins it or
 * stop() aborts it.
 */
#include "recognition/deepgram_transcription_engine.h"

#include "core/console.h"
#include "audio/audio_capture.h"
#include "recognition/backfill_pacer.h"
#include "recognition/deepgram_endpoint.h"
#include "recognition/engine_log.h"
#include "recognition/reconnect_policy.h"
#include "recognition/recording_session.h"
#include "recognition/session_signals.h"
#include "settings/config.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace qm {

DeepgramTranscriptionEngine::DeepgramTranscriptionEngine(Config& config, std::string user_name,
                                                         std::optional<int> input_device_index)
    : mode_(config.get_string("remote.mode", "managed")),
      server_url_(config.get_string("remote.server_url", "")),
      auth_token_(config.get_string("remote.auth_token", "")),
      byok_api_key_(config.get_string("remote.byok_api_key", "")),
      deepgram_model_(config.get_string("remote.deepgram_model", "nova-2")),
      language_(config.get_string("remote.language", "en-US")),
      deepgram_url_(config.get_string("remote.deepgram_url", "wss://api.deepgram.com")),
      backfill_speed_(BackfillPacer::sanitise_speed(config.get_double("remote.backfill_speed",
                                                                      BackfillPacer::kDefaultSpeed))),
      input_device_index_(input_device_index),
      user_name_(std::move(user_name)),
      _is_recording(std::make_shared<std::atomic<bool>>(false)) {
    // give_up_after is a public, changeable member, so a value assigned after construction
    // replaces this one for later starts.
    give_up_after = ReconnectPolicy::give_up_after_from_environment();
}

DeepgramTranscriptionEngine::~DeepgramTranscriptionEngine() {
    try {
        stop();
    } catch (...) {
    }
}

// start_recording copies the slots under this same mutex, so it sees both callbacks of a pair from
// one call. A change made during a recording takes effect at the next start.
void DeepgramTranscriptionEngine::set_callbacks(ResultCallback realtime_callback,
                                                ResultCallback final_callback) {
    std::lock_guard lock(callbacks_mutex_);
    realtime_callback_ = std::move(realtime_callback);
    final_callback_ = std::move(final_callback);
}

void DeepgramTranscriptionEngine::set_error_callback(ErrorCallback callback) {
    std::lock_guard lock(callbacks_mutex_);
    on_error_ = std::move(callback);
}

void DeepgramTranscriptionEngine::set_credits_low_callback(CreditsLowCallback callback) {
    std::lock_guard lock(callbacks_mutex_);
    on_credits_low_ = std::move(callback);
}

void DeepgramTranscriptionEngine::set_link_callback(LinkCallback callback) {
    std::lock_guard lock(callbacks_mutex_);
    on_link_ = std::move(callback);
}

void DeepgramTranscriptionEngine::set_vocabulary(const RecognitionVocabulary& vocabulary) {
    if (mode_ == "managed") return;  // the proxy's handshake carries none
    std::lock_guard lock(control_mutex_);
    if (vocabulary_ == vocabulary) return;
    vocabulary_ = vocabulary;
    // The stored copy serves the next start through conversation_settings; this call passes the
    // same terms to the session that exists now. An unchanged list returned above, so it causes no
    // message.
    if (current_) current_->post_vocabulary(vocabulary);
}

bool DeepgramTranscriptionEngine::initialize() {
    if (_is_initialized) return true;
    const auto log = engine_log();
    if (mode_ == "managed") {
        if (server_url_.empty()) {
            log->error("Managed mode requires a server URL (remote.server_url)");
            return false;
        }
        if (auth_token_.empty()) {
            log->error("Managed mode requires an auth token (remote.auth_token)");
            return false;
        }
    } else if (mode_ == "byok") {
        if (byok_api_key_.empty()) {
            log->error("BYOK mode requires an API key (remote.byok_api_key)");
            return false;
        }
    } else {
        log->error("Unknown remote mode: {} (expected 'managed' or 'byok')", mode_);
        return false;
    }
    {
        std::lock_guard lock(control_mutex_);
        // Clearing the flag lets the next stop() log its shutdown line again.
        stopped_ = false;
    }
    _is_initialized = true;
    log->info("DeepgramTranscriptionEngine initialised in {} mode", mode_);
    return true;
}

ConversationSettings DeepgramTranscriptionEngine::conversation_settings() const {
    ConversationSettings settings;
    settings.managed = mode_ == "managed";
    if (settings.managed) {
        settings.url = managed_ws_url(server_url_);
        // In managed mode the model and language travel in this first frame, while byok mode puts
        // them in the address.
        settings.auth_message = managed_auth_message(auth_token_, deepgram_model_, language_);
    } else {
        // The key travels only in this header, never in the address.
        settings.address_for = [base = deepgram_url_, model = deepgram_model_,
                                language = language_](const RecognitionVocabulary& vocabulary) {
            return byok_ws_url(base, model, language, vocabulary);
        };
        settings.vocabulary = vocabulary_;  // control_mutex_ is held
        settings.url = settings.address_for(settings.vocabulary);
        settings.takes_terms = model_takes_terms(deepgram_model_);
        settings.configures_terms = model_takes_keyterms(deepgram_model_);
        settings.headers.emplace_back("Authorization", "Token " + byok_api_key_);
    }
    settings.backfill_speed = backfill_speed_;
    settings.ws_options.ping_interval = ping_interval;
    settings.ws_options.idle_timeout = stall_timeout;
    settings.keepalive_after = keepalive_after;
    settings.gap_capacity_samples = gap_capacity_samples;
    return settings;
}

bool DeepgramTranscriptionEngine::start_recording() {
    const auto log = engine_log();
    std::lock_guard actions(actions_mutex_);  // one start or stop at a time
    std::unique_lock lock(control_mutex_);
    if (!_is_initialized) {
        log->error("Engine not initialised -- call initialize() first");
        return false;
    }
    if (_is_recording->load()) return true;

    reap_retired_locked();
    // A failed start leaves its session in current_. It moves to retired_ here, because its thread
    // may still be running and has to be joined before the session is dropped.
    if (current_) retired_.push_back(std::move(current_));
    EngineCallbacks callbacks;
    LinkCallback on_link;
    {
        std::lock_guard callbacks_lock(callbacks_mutex_);
        callbacks = {realtime_callback_, final_callback_, on_error_, on_credits_low_};
        on_link = on_link_;
    }
    RecognitionMessageHandler handler(mode_ == "managed", std::move(callbacks),
                                      [this] { return user_name(); });
    StreamEvents events;
    if (on_link) {
        events.lost = [on_link] { on_link(LinkEvent::lost, {}); };
        events.restored = [on_link] { on_link(LinkEvent::restored, {}); };
        events.gave_up = [on_link](const std::string& error) { on_link(LinkEvent::gave_up, error); };
    }
    // The counter is static and shared by all engines in the process, so recording numbers do not
    // repeat when an engine is rebuilt. The first recording gets 1.
    static std::atomic<std::uint64_t> recordings{0};
    status_ = std::make_shared<StreamStatus>();
    // From here until ready (or the start's failure) the status reads "connecting".
    status_->recogniser = RecogniserState::connecting;
    auto session = std::make_shared<RecordingSession>(conversation_settings(), std::move(handler),
                                                      ++recordings, std::move(events), status_,
                                                      give_up_after);
    current_ = session;
    pending_ = session;  // a stop from another thread cuts the wait below short
    _is_recording->store(true);
    session->start();
    // control_mutex_ must be free during the wait: withdraw_pending_start needs it to reach
    // pending_, and would otherwise be held up for as long as connect_wait.
    lock.unlock();

    // Undoes a start and returns false, so callers can return its result directly. An empty error
    // leaves last_error_ as it was. current_ is not cleared: the next start retires that session,
    // or stop() aborts it.
    auto give_up = [&](const std::string& error) {
        {
            std::lock_guard relock(control_mutex_);
            pending_.reset();
            if (!error.empty()) last_error_ = error;
            _is_recording->store(false);
        }
        session->request_stop();
        return false;
    };

    const auto waited = session->wait_connected(connect_wait);
    if (waited == SessionSignals::Wait::stopped) {
        // A stop or shutdown arrived while connecting: the start is withdrawn, not failed.
        log->info("Start withdrawn: recording stopped while connecting");
        give_up("");
        session->post_close();
        return false;
    }
    if (waited == SessionSignals::Wait::failed) {
        const std::string reason = session->start_failure();
        log->error("Could not start: {}", reason);
        console::print_line("ERROR: " + reason);
        return give_up(reason);
    }
    if (waited == SessionSignals::Wait::timed_out) {
        const std::string text = "Timed out waiting for Deepgram WebSocket connection";
        log->error(text);
        console::print_line("ERROR: " + text);
        // The log and console name the WebSocket wait, while last_error_ gets the same short
        // wording that start_failure_text uses for a time-out.
        return give_up("Timed out connecting to Deepgram");
    }
    try {
        _start_audio_stream(session);
    } catch (const std::exception& e) {
        log->error("Failed to open audio stream: {}", e.what());
        console::print_line(std::string("ERROR: Failed to open audio stream: ") + e.what());
        give_up(std::string("Audio stream error: ") + e.what());
        session->post_close();  // the connection is already open: do not wait for the loops
        return false;
    }
    log->info("Recording started");
    return true;
}

void DeepgramTranscriptionEngine::_start_audio_stream(const std::shared_ptr<RecordingSession>& session) {
    // Opened and started without the control lock: PortAudio may block here.
    auto stream = std::make_unique<AudioCapture>(input_device_index_, session->queue(), _is_recording);
    stream->start();
    std::unique_lock lock(control_mutex_);
    // From here a stop no longer withdraws the start; it waits for actions_mutex_ and then ends a
    // running recording in the usual way.
    pending_.reset();
    if (current_ != session || !_is_recording->load()) {
        // The lock is released first because closing the stream may block. The exception is caught
        // in start_recording, which then undoes the start.
        lock.unlock();
        _stop_audio_stream(std::move(stream));
        throw std::runtime_error("recording was stopped while the microphone opened");
    }
    stream_ = std::move(stream);
}

// Takes ownership, so the stream is destroyed on return even when stopping it throws. A failure is
// logged at debug level and does not interrupt the stop in progress.
void DeepgramTranscriptionEngine::_stop_audio_stream(std::unique_ptr<AudioCapture> stream) {
    if (!stream) return;
    try {
        stream->stop();
    } catch (const std::exception& e) {
        engine_log()->debug("Error closing audio stream: {}", e.what());
    }
}

// Must be called without actions_mutex_: the waiting start holds that mutex, and this request is
// what makes it let go early.
void DeepgramTranscriptionEngine::withdraw_pending_start() {
    std::lock_guard lock(control_mutex_);
    if (pending_) pending_->request_stop();
}

void DeepgramTranscriptionEngine::stop_recording() {
    withdraw_pending_start();
    std::lock_guard actions(actions_mutex_);
    stop_recording_locked(join_wait);
}

// Called with actions_mutex_ held. A session that has not ended within `wait` is kept in
// retired_, to be joined once it has.
void DeepgramTranscriptionEngine::stop_recording_locked(std::chrono::milliseconds wait) {
    std::shared_ptr<RecordingSession> session;
    std::unique_ptr<AudioCapture> stream;
    {
        std::lock_guard lock(control_mutex_);
        if (!_is_recording->load()) return;
        _is_recording->store(false);  // the audio callback stops queuing from its next block
        // Session and stream are moved out under the lock, so other callers find both slots empty
        // at once and the blocking steps below run without it.
        session = std::move(current_);
        stream = std::move(stream_);
    }
    if (session) session->request_stop();
    _stop_audio_stream(std::move(stream));
    if (session) {
        session->post_close();
        if (!session->join_for(wait)) {
            std::lock_guard lock(control_mutex_);
            retired_.push_back(std::move(session));
        }
    }
    engine_log()->info("Recording stopped");
}

void DeepgramTranscriptionEngine::stop() {
    withdraw_pending_start();
    std::lock_guard actions(actions_mutex_);
    // A full stop ends the process's use of the engine (a reload or the shutdown): the
    // conversation gets a short grace to close, then its loop is stopped outright.
    stop_recording_locked(std::min(join_wait, stop_grace));
    // Threads of failed starts may still be waiting on a handshake: end them now, so that no
    // callback reaches the owner after it has let go of the engine.
    std::vector<std::shared_ptr<RecordingSession>> leftovers;
    bool was_stopped = false;
    {
        std::lock_guard lock(control_mutex_);
        leftovers = std::move(retired_);
        retired_.clear();
        // stop_recording_locked returns early when nothing is recording, so the session of a
        // failed start can still be in current_ and is collected here.
        if (current_) leftovers.push_back(std::move(current_));
        // exchange returns the old flag: the first stop after initialize() reads false and logs, a
        // repeated one reads true and stays silent.
        was_stopped = std::exchange(stopped_, true);
    }
    // The sessions are aborted after control_mutex_ is released, so one that takes time to end
    // does not block the state queries.
    for (auto& session : leftovers) session->abort();
    _is_initialized = false;
    // Logged once per stop of a live engine: repeated stops (a second shutdown, the
    // destructor) have nothing left to report.
    if (!was_stopped) engine_log()->info("DeepgramTranscriptionEngine shut down");
}

// Called with actions_mutex_ held, so no other caller joins these sessions meanwhile.
void DeepgramTranscriptionEngine::reap_retired_locked() {
    std::erase_if(retired_, [](const std::shared_ptr<RecordingSession>& session) {
        // finished() is tested first, so the zero-wait join is tried just on sessions that report
        // being done. A session leaves the list when that join succeeds; the rest stay for a later
        // start or stop(). The caller also holds control_mutex_, which guards retired_.
        return session->finished() && session->join_for(std::chrono::milliseconds(0));
    });
}

void DeepgramTranscriptionEngine::set_user_name(const std::string& name) {
    std::lock_guard lock(user_name_mutex_);
    user_name_ = name;
}

std::string DeepgramTranscriptionEngine::user_name() const {
    // The name has its own mutex, so a session asking for it does not contend with starts and
    // stops. It is returned as a copy, which stays valid after the lock is gone.
    std::lock_guard lock(user_name_mutex_);
    return user_name_;
}

std::optional<std::string> DeepgramTranscriptionEngine::_last_error() const {
    std::lock_guard lock(control_mutex_);
    return last_error_;
}

std::string DeepgramTranscriptionEngine::recogniser_state() const {
    std::lock_guard lock(control_mutex_);
    // The recording flag is checked as well because status_ outlives its recording and would still
    // show the last state.
    if (!status_ || !_is_recording->load()) return "idle";
    return recogniser_state_name(status_->recogniser.load());
}

double DeepgramTranscriptionEngine::audio_dropped_seconds() const {
    std::lock_guard lock(control_mutex_);
    // Unlike the state above, the figure stays readable after a recording ends, until the next
    // start installs a new status. Before the first start it is 0.0.
    return status_ ? status_->audio_dropped_seconds.load() : 0.0;
}

std::string DeepgramTranscriptionEngine::str() const {
    // No lock is needed: mode_ is const and the recording flag is atomic.
    return "DeepgramTranscriptionEngine(mode=" + mode_ +
           ", recording=" + (_is_recording->load() ? "True" : "False") + ")";
}

}  // namespace qm
