#include "recognition/recording_stream.h"

#include "audio/audio_capture.h"
#include "audio/audio_chunk_queue.h"
#include "core/console.h"
#include "recognition/engine_log.h"
#include "recognition/connection_loss.h"
#include "recognition/session_signals.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

namespace qm {

namespace asio = boost::asio;

namespace {

// A second connection that failed is tried again after this long; a refused one is not.
constexpr std::chrono::milliseconds kBackfillRetry{1000};

}  // namespace

const char* recogniser_state_name(RecogniserState state) {
    switch (state) {
        case RecogniserState::idle: return "idle";
        case RecogniserState::connecting: return "connecting";
        case RecogniserState::connected: return "connected";
        case RecogniserState::reconnecting: return "reconnecting";
    }
    return "idle";
}

RecordingStream::RecordingStream(asio::io_context& ioc, ConversationSettings settings,
                                 RecognitionMessageHandler handler, std::shared_ptr<SessionSignals> signals,
                                 std::shared_ptr<AudioChunkQueue> queue, std::uint64_t recording,
                                 StreamEvents events, std::shared_ptr<StreamStatus> status,
                                 ReconnectPolicy::Duration give_up_after, WorkerStarter start_worker)
    : ioc_(ioc),
      settings_(std::move(settings)),
      handler_(std::move(handler)),
      signals_(std::move(signals)),
      queue_(std::move(queue)),
      recording_(recording),
      events_(std::move(events)),
      status_(std::move(status)),
      buffer_(std::make_shared<GapAudioBuffer>(settings_.gap_capacity_samples
                                                   ? settings_.gap_capacity_samples
                                                   : GapAudioBuffer::kDefaultCapacitySamples)),
      policy_(give_up_after),
      retry_timer_(ioc),
      backfill_timer_(ioc),
      vocabulary_(settings_.vocabulary),
      start_worker_(std::move(start_worker)) {}

bool RecordingStream::stopping() const { return signals_->stopping(); }

void RecordingStream::set_state(RecogniserState state) { status_->recogniser = state; }

void RecordingStream::start() {
    work_ = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(ioc_.get_executor());
    status_->audio_dropped_seconds = 0.0;
    set_state(RecogniserState::connecting);
    open_live();
}

std::shared_ptr<RecogniserConnection> RecordingStream::make_connection(Connection::Role role,
                                                                       bool report_errors) {
    std::weak_ptr<RecordingStream> weak = weak_from_this();
    // Each connection opens with the vocabulary in force now.
    ConversationSettings settings = settings_;
    settings.vocabulary = RecognitionVocabulary{terms_in_force(), vocabulary_.profanity_filter};
    if (settings.address_for) settings.url = settings.address_for(settings.vocabulary);
    auto connection = std::make_shared<Connection>(ioc_, settings, handler_, buffer_, role, recording_,
                                                   report_errors);
    std::weak_ptr<Connection> weak_connection = connection;
    Connection::Hooks hooks;
    const bool live = role == Connection::Role::live;
    hooks.ready = [weak, weak_connection, live] {
        auto self = weak.lock();
        auto c = weak_connection.lock();
        if (!self || !c) return;
        live ? self->on_live_ready(c) : self->on_backfill_ready(c);
    };
    hooks.lost = [weak, weak_connection, live](ConnectionLoss loss) {
        auto self = weak.lock();
        auto c = weak_connection.lock();
        if (!self || !c) return;
        live ? self->on_live_lost(c, std::move(loss)) : self->on_backfill_lost(c, std::move(loss));
    };
    hooks.finished = [weak, weak_connection] {
        auto self = weak.lock();
        auto c = weak_connection.lock();
        if (self && c) self->on_finished(c);
    };
    hooks.stopping = [weak] {
        auto self = weak.lock();
        return !self || self->stopping();
    };
    hooks.sent = [weak, live] {
        if (auto self = weak.lock(); self && live) self->mark_in_flight();
    };
    hooks.configure_refused = [weak](std::uint64_t configure, const std::string& text) {
        if (auto self = weak.lock()) self->on_configure_refused(configure, text);
    };
    connection->set_hooks(std::move(hooks));
    // Every connection is released with the loop, also those already replaced.
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
    connections_.push_back(connection);
    return connection;
}

void RecordingStream::open_live() {
    // Only the first connection reports its failures as errors; retries are not reported.
    live_ = make_connection(Connection::Role::live, !connected_once_);
    live_->open();
}

void RecordingStream::on_live_ready(const std::shared_ptr<Connection>& connection) {
    if (connection != live_ || ended_) return;
    if (stopping()) return finish();
    live_offset_ = buffer_->end();
    bring_terms_up_to_date(connection);
    // Live audio goes to the new connection at once, from the moment it is ready.
    connection->begin(live_offset_, UINT64_MAX, 0, 0);
    set_state(RecogniserState::connected);
    policy_.reset();
    if (!connected_once_) {
        connected_once_ = true;
        if (!worker_started_) {
            worker_started_ = true;
            start_worker_([this] { audio_worker(); });
        }
        signals_->set_connected();
        return;
    }
    if (reconnecting_) {
        reconnecting_ = false;
        engine_log()->info("Connection to the recogniser restored");
        if (events_.restored) events_.restored();
    }
    if (buffer_->holds(0, live_offset_)) open_backfill();
}

void RecordingStream::on_live_lost(const std::shared_ptr<Connection>& connection, ConnectionLoss loss) {
    if (connection != live_ || ended_) return;
    buffer_->set_in_flight(0, 0);
    if (!connected_once_) {  // a start that never connected: the start reports it, at once
        signals_->set_failed(start_failure_text(loss, settings_.managed));
        return end();
    }
    if (finishing_) return on_finished(connection);  // lost while the stop waits for it
    if (stopping()) return finish();
    if (loss.cause == ConnectionLoss::Cause::terms_refused) on_terms_refused();
    // The second connection goes with the first; what it had not covered stays buffered.
    if (backfill_) {
        backfill_->abort();
        backfill_.reset();
    }
    backfill_timer_.cancel();
    if (loss.gives_up()) return give_up(loss.detail);
    last_failure_ = loss.detail;
    if (!reconnecting_) {
        reconnecting_ = true;
        lost_at_ = std::chrono::steady_clock::now();
        set_state(RecogniserState::reconnecting);
        engine_log()->warn("Connection to the recogniser lost: {}", loss.detail);
        if (events_.lost) events_.lost();
    }
    schedule_retry(loss);
}

void RecordingStream::schedule_retry(const ConnectionLoss& loss) {
    const auto elapsed = std::chrono::duration_cast<ReconnectPolicy::Duration>(
        std::chrono::steady_clock::now() - lost_at_);
    if (policy_.exhausted(elapsed)) {
        return give_up("Connection to the recogniser could not be restored: " + loss.detail);
    }
    // The last try comes no later than the limit, so giving up never waits past it.
    const auto delay = std::min(policy_.next_delay(), policy_.give_up_after() - elapsed);
    retry_timer_.expires_after(delay);
    retry_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->ended_ || self->stopping()) return;
        self->open_live();
    });
}

void RecordingStream::open_backfill() {
    if (ended_ || finishing_ || backfill_ || !live_ || !live_->streaming()) return;
    if (!buffer_->holds(0, live_offset_)) return;
    backfill_ready_ = false;
    backfill_ = make_connection(Connection::Role::backfill, false);
    backfill_->open();
}

void RecordingStream::on_backfill_ready(const std::shared_ptr<Connection>& connection) {
    if (connection != backfill_ || ended_) return;
    backfill_ready_ = true;
    bring_terms_up_to_date(connection);
    // All of the gap, paced; its results are backfill.
    connection->begin(0, live_offset_, live_offset_, UINT64_MAX);
}

void RecordingStream::on_backfill_lost(const std::shared_ptr<Connection>& connection, ConnectionLoss loss) {
    if (connection != backfill_ || ended_) return;
    if (finishing_) return on_finished(connection);  // the stop gives up on the rest of the gap
    backfill_.reset();
    if (loss.gives_up()) return give_up(loss.detail);
    if (loss.cause == ConnectionLoss::Cause::terms_refused) on_terms_refused();
    if (!live_ || !live_->streaming() || finishing_) return;
    if (!backfill_ready_) {
        // The recogniser takes no second connection: the gap goes first on the live one.
        engine_log()->info("Second connection refused ({}): sending the gap on the live connection", loss.detail);
        const auto first = buffer_->read(0, 1, live_offset_);
        if (first) live_->insert_gap(first->start, live_offset_);
        return;
    }
    // Lost at any point, even after it had sent everything: what it had not covered is still
    // buffered and goes on the next second connection, tried shortly.
    backfill_timer_.expires_after(kBackfillRetry);
    backfill_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec) self->open_backfill();
    });
}

void RecordingStream::on_finished(const std::shared_ptr<Connection>& connection) {
    if (connection == backfill_) {
        backfill_.reset();
        // The recogniser had all of the gap and said all it will: what it left uncovered
        // (silence, say) is not sent a second time.
        if (!finishing_) buffer_->cover(0, live_offset_);
    }
    if (connection == live_) live_.reset();
    if (finishing_ && !live_ && !backfill_) end();
}

void RecordingStream::finish() {
    if (ended_ || finishing_) return;
    finishing_ = true;
    retry_timer_.cancel();
    backfill_timer_.cancel();
    // A connection already lost has nothing to finish.
    if (live_ && live_->ended()) live_.reset();
    if (backfill_ && backfill_->ended()) backfill_.reset();
    // Copies: a connection's finish may report back at once and reset the member.
    auto live = live_;
    auto backfill = backfill_;
    if (live) live->finish();
    if (backfill) backfill->finish();
    if (!live_ && !backfill_) end();
}

void RecordingStream::give_up(const std::string& text) {
    engine_log()->error("Giving up on the recogniser: {}", text);
    end();
    if (events_.gave_up) events_.gave_up(text);
}

void RecordingStream::end() {
    if (ended_.exchange(true)) return;
    retry_timer_.cancel();
    backfill_timer_.cancel();
    if (live_) live_->abort();
    if (backfill_) backfill_->abort();
    set_state(RecogniserState::idle);
    queue_->wake();
    work_.reset();
}

void RecordingStream::mark_in_flight() {
    if (live_) buffer_->set_in_flight(live_->start_position(), live_->cursor());
}

void RecordingStream::on_audio(std::string chunk) {
    if (ended_) return;
    buffer_->append(chunk);
    status_->audio_dropped_seconds = buffer_->dropped_seconds();
    if (live_) live_->pump();
}

// Worker thread: waits for captured audio off the loop and hands each chunk to the loop.
// At a stop it hands over what is still queued, then lets the connections finish.
void RecordingStream::audio_worker() {
    const auto log = engine_log();
    std::string chunk;
    while (!ended_) {
        if (const auto flags = queue_->take_status()) {
            log->warn("Audio stream status: {}", AudioCapture::describe_status(flags));
        }
        const bool stop = stopping();
        if (!queue_->pop_for(chunk, stop ? std::chrono::milliseconds(0) : settings_.queue_wait)) {
            if (stop) break;
            continue;
        }
        asio::post(ioc_, [weak = weak_from_this(), chunk = std::move(chunk)]() mutable {
            if (auto self = weak.lock()) self->on_audio(std::move(chunk));
        });
        chunk = std::string();
    }
    asio::post(ioc_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->finish();
    });
}

std::vector<std::string> RecordingStream::terms_in_force() const {
    if (!settings_.takes_terms || terms_refused_) return {};
    return vocabulary_.terms;
}

void RecordingStream::set_vocabulary(RecognitionVocabulary vocabulary) {
    if (ended_) return;
    const bool terms_changed = vocabulary.terms != vocabulary_.terms;
    vocabulary_ = std::move(vocabulary);
    if (!terms_changed) return;  // the filter flag waits for the next connection
    terms_refused_ = false;
    terms_refusal_reported_ = false;
    if (!settings_.configures_terms) return;  // the next connection brings the new list
    ++configures_;
    for (const auto& connection : {live_, backfill_}) {
        if (connection && connection->streaming()) connection->configure_terms(terms_in_force(), configures_);
    }
}

// A connection that opened with an older list (the list changed while it was opening).
void RecordingStream::bring_terms_up_to_date(const std::shared_ptr<Connection>& connection) {
    if (!settings_.configures_terms || configures_ == 0) return;
    const auto terms = terms_in_force();
    if (connection->terms() != terms) connection->configure_terms(terms, configures_);
}

void RecordingStream::report(const std::string& text) const {
    if (const auto& on_error = handler_.callbacks().error) on_error(text);
}

void RecordingStream::on_configure_refused(std::uint64_t configure, const std::string& text) {
    // The live and the backfill connection may both answer one change: one report.
    if (configure <= configure_reported_) return;
    configure_reported_ = configure;
    engine_log()->warn("The recogniser refused the new vocabulary list: {}", text);
    report("The recogniser refused the new vocabulary list (it applies from the next connection): " + text);
}

void RecordingStream::on_terms_refused() {
    terms_refused_ = true;
    engine_log()->warn("The recogniser closed a connection that carried vocabulary terms before any result: "
                       "reconnecting without them");
    if (terms_refusal_reported_) return;
    terms_refusal_reported_ = true;
    report("The vocabulary list is too long for the recogniser: transcribing without it until the list changes.");
}

void RecordingStream::release() {
    for (auto& connection : connections_) {
        if (auto c = connection.lock()) c->release();
    }
    connections_.clear();
    live_.reset();
    backfill_.reset();
}

}  // namespace qm
