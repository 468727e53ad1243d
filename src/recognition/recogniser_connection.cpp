/*
 * Drives one WebSocket to the recogniser through opening, handshaking (managed mode only),
 * streaming, finishing and ended. Once streaming, two loops run side by side: pump reads a chunk
 * from the shared buffer, sends it and is called again by that send's completion, while
 * receive_next and on_receive take messages, pass them to the handler and cover the audio of final
 * results. phase_ tells late completions that the connection has ended. Both endings, lose and
 * end_finished, go through abort before they call their hook. Nothing here locks, so it must all
 * run on the loop thread.
 */
#include "recognition/recogniser_connection.h"

#include "recognition/deepgram_endpoint.h"
#include "recognition/engine_log.h"
#include "recognition/gap_audio_buffer.h"
#include "core/json_limits.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cctype>

namespace qm {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

namespace {

// 2048 bytes of 16-bit audio, or 64 ms at 16 kHz.
constexpr std::size_t kChunkSamples = 1024;
// The tick also sets how late a KeepAlive can be: with keepalive_after at 5000 ms it goes out
// roughly 5 to 6 s after the last audio.
constexpr std::chrono::seconds kTickEvery{1};
const char* const kCloseStream = R"({"type": "CloseStream"})";
const char* const kKeepAlive = R"({"type": "KeepAlive"})";

}  // namespace

// Classifies by searching the client's error text, so the phrases below must stay in step with the
// texts the client produces. While opening, only an HTTP status in the text separates a refused
// upgrade from a transport error; afterwards the first matching phrase decides, and unmatched text
// counts as a transport error.
ConnectionLoss loss_from_error(const std::string& error, bool opening) {
    using Cause = ConnectionLoss::Cause;
    if (opening) {
        if (const auto status = upgrade_status_of(error)) {
            return ConnectionLoss{Cause::upgrade_refused, status, "WebSocket error: " + error};
        }
        return ConnectionLoss{Cause::transport_error, std::nullopt, "WebSocket error: " + error};
    }
    if (error.find("keepalive ping timeout") != std::string::npos) {
        return ConnectionLoss{Cause::keepalive_timeout, std::nullopt, error};
    }
    if (error.find("nothing received for") != std::string::npos) {
        return ConnectionLoss{Cause::stalled, std::nullopt, error};
    }
    if (error.find("closed by the peer") != std::string::npos) {
        return ConnectionLoss{Cause::peer_closed, std::nullopt, error};
    }
    return ConnectionLoss{Cause::transport_error, std::nullopt, error};
}

RecogniserConnection::RecogniserConnection(asio::io_context& ioc, const ConversationSettings& settings,
                                           const RecognitionMessageHandler& handler,
                                           std::shared_ptr<GapAudioBuffer> buffer, Role role,
                                           std::uint64_t recording, bool report_errors)
    : ioc_(ioc),
      settings_(settings),
      handler_(handler),
      buffer_(std::move(buffer)),
      role_(role),
      recording_(recording),
      report_errors_(report_errors),
      pacer_(settings.backfill_speed),
      pace_timer_(ioc),
      tick_timer_(ioc),
      finish_timer_(ioc),
      session_end_timer_(ioc) {
    // Without takes_terms the list stays empty, and mark_if_terms_refused then leaves a loss as it
    // was classified.
    if (settings_.takes_terms) terms_ = settings_.vocabulary.terms;
}

RecogniserConnection::~RecogniserConnection() = default;

void RecogniserConnection::report_error(const std::string& text, bool even_when_stopping) const {
    // A stop that closes a connection still opening is no failure to report.
    if (!even_when_stopping && hooks_.stopping && hooks_.stopping()) return;
    engine_log()->error(text);
    // The log gets the text even when report_errors_ is off; the flag only silences the callback.
    if (!report_errors_) return;
    if (const auto& on_error = handler_.callbacks().error) on_error(text);
}

void RecogniserConnection::open() {
    engine_log()->info("Connecting to {}", redact_address(settings_.url));
    // Results are placed by this connection's own timeline: a weak reference, since the
    // handler lives inside the connection.
    std::weak_ptr<RecogniserConnection> weak = weak_from_this();
    handler_ = handler_.placed_by([weak](const ResultTimes& times, bool is_final, TranscriptionResult& result) {
        if (auto self = weak.lock()) self->place(times, is_final, result);
    });
    auto options = settings_.ws_options;
    options.headers = settings_.headers;
    ws_ = net::WsClient::create(ioc_, std::move(options));
    // The completion holds a strong reference, so the connection outlives its owner's pointer
    // until the attempt has ended.
    ws_->async_connect(settings_.url, [self = shared_from_this()](const std::string& error) {
        self->on_open(error);
    });
}

void RecogniserConnection::on_open(const std::string& error) {
    // The connection may have been aborted while the attempt was pending; its end is then already
    // settled and must not be reported here.
    if (phase_ == Phase::ended) return;
    if (!error.empty()) {
        auto loss = loss_from_error(error, true);
        report_error(loss.detail);
        return lose(std::move(loss));
    }
    // Without the managed handshake, an open socket is ready for audio at once.
    if (!settings_.managed) return on_ready();
    phase_ = Phase::handshaking;
    ws_->async_send(settings_.auth_message, false, [self = shared_from_this()](const std::string& error) {
        if (self->phase_ == Phase::ended) return;
        if (!error.empty()) {
            auto loss = loss_from_error(error, true);
            self->report_error(loss.detail);
            return self->lose(std::move(loss));
        }
        self->ws_->async_receive(self->settings_.handshake_timeout, [self](net::WsReceiveResult reply) {
            self->on_handshake_reply(std::move(reply));
        });
    });
}

void RecogniserConnection::on_handshake_reply(net::WsReceiveResult reply) {
    using Cause = ConnectionLoss::Cause;
    if (phase_ == Phase::ended) return;
    const auto log = engine_log();
    if (reply.status == net::WsReceiveResult::Status::timeout) {
        // Its own time limit, not the stop's close: reported even after the start gave up.
        report_error("Timed out waiting for proxy ready message", true);
        return lose({Cause::handshake_failed, std::nullopt, "Timed out waiting for proxy ready message"});
    }
    if (reply.status == net::WsReceiveResult::Status::error) {
        const std::string text = "WebSocket error: " + reply.error;
        report_error(text);
        return lose({Cause::transport_error, std::nullopt, text});
    }
    json message;
    try {
        message = json::parse(reply.message.data);
    } catch (const std::exception& e) {
        const std::string text = "WebSocket error: handshake reply is not JSON: " + std::string(e.what());
        report_error(text);
        return lose({Cause::handshake_failed, std::nullopt, text});
    }
    if (!message.is_object()) {
        const std::string text = std::string("WebSocket error: handshake reply is not a JSON object (got ") +
                                 message.type_name() + ")";
        report_error(text);
        return lose({Cause::handshake_failed, std::nullopt, text});
    }
    const auto type = message.find("type");
    // A missing type, or one that is not a string, becomes empty text and ends up with the
    // unexpected messages below.
    const std::string kind = type != message.end() && type->is_string() ? type->get<std::string>() : "";
    if (kind == "ready") {
        log->info("Managed proxy is ready");
        return on_ready();
    }
    if (kind == "error") {
        const auto it = message.find("message");
        std::string text = "unknown error";
        if (it != message.end() && !it->is_null()) text = it->is_string() ? it->get<std::string>() : it->dump();
        log->error("Auth error from proxy: {}", text);
        const std::string shown = "Proxy auth error: " + text;
        // Bypasses report_error, so a refusal by the proxy reaches the callback even while the
        // recording is stopping.
        if (report_errors_) {
            if (const auto& on_error = handler_.callbacks().error) on_error(shown);
        }
        return lose({Cause::auth_refused, std::nullopt, shown});
    }
    log->warn("Unexpected handshake message: {}", reply.message.data);
    lose({Cause::handshake_failed, std::nullopt, "Unexpected handshake message: " + reply.message.data});
}

void RecogniserConnection::on_ready() {
    engine_log()->info("WebSocket connected to Deepgram");
    phase_ = Phase::streaming;
    const auto now = SteadyClock::now();
    // The clocks start now; left at their default values, they could make the first tick send a
    // KeepAlive at once. opened_at_ also starts the window that mark_if_terms_refused measures.
    last_audio_sent_ = last_keepalive_ = opened_at_ = now;
    receiving_ = true;
    receive_next();
    tick();
    // Comes last so that the owner can call begin from the hook: its pump sends nothing before the
    // phase is streaming.
    if (hooks_.ready) hooks_.ready();
}

// The four positions are independent: cursor and until bound what is sent, pace_until only slows
// sending, and backfill_until only labels results.
void RecogniserConnection::begin(std::uint64_t cursor, std::uint64_t until, std::uint64_t pace_until,
                                 std::uint64_t backfill_until) {
    start_ = cursor_ = cursor;
    until_ = until;
    pace_until_ = pace_until;
    backfill_until_ = backfill_until;
    pump();
}

// Example: with the cursor at 50000, a gap from 10000 to 20000 stores 50000 in resume_at_, moves
// the cursor back to 10000 and paces up to 20000. When next_audio finds nothing more below 20000,
// it jumps to 50000 again.
void RecogniserConnection::insert_gap(std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    // Inside an earlier inserted gap, the live audio still resumes where it was left.
    resume_at_ = resume_at_ ? std::max(*resume_at_, cursor_) : cursor_;
    cursor_ = from;
    pace_until_ = to;
    backfill_until_ = std::max(backfill_until_, to);
    // A fresh pacer, so that time and samples from an earlier backfill do not count towards this
    // one.
    pacer_ = BackfillPacer(settings_.backfill_speed);
    pump();
}

// Picks the next chunk without moving past it: pump advances the cursor only when it really sends,
// so a chunk held back by pacing is read again later. The cursor changes here only when an
// inserted gap runs out.
std::optional<std::pair<std::uint64_t, std::string>> RecogniserConnection::next_audio() {
    std::uint64_t limit = until_;
    // While a gap is being sent, pace_until_ is also its end; without this limit, reading would
    // run on into audio that was sent before the gap was inserted.
    if (resume_at_) limit = std::min(limit, pace_until_);
    auto slice = buffer_->read(cursor_, kChunkSamples, limit);
    if (!slice && resume_at_) {
        // The inserted gap is sent: carry on with the live audio where it was left.
        cursor_ = std::max(*resume_at_, pace_until_);
        // Clearing the mark makes the jump happen once. The larger of the two positions was taken
        // so that a gap reaching past the old cursor is not sent twice: left at 15000 with a gap
        // up to 20000, sending goes on at 20000.
        resume_at_.reset();
        slice = buffer_->read(cursor_, kChunkSamples, until_);
    }
    if (!slice) return std::nullopt;
    return std::make_pair(slice->start, std::move(slice->pcm));
}

// May be called at any time. One audio write is outstanding at most, and its completion calls pump
// again, so calls made in between can simply return.
void RecogniserConnection::pump() {
    if (write_in_flight_ || close_stream_sent_) return;
    if (phase_ != Phase::streaming && phase_ != Phase::finishing) return;
    auto audio = next_audio();
    if (!audio) {
        // Reached only when nothing is left to read, so CloseStream follows the last audio.
        if (phase_ == Phase::finishing) return send_close_stream();
        // A backfill that has sent all it was given is done.
        if (role_ == Role::backfill && !buffer_->holds(cursor_, until_)) finish();
        return;
    }
    const auto samples = audio->second.size() / 2;
    // The first sample decides for the whole chunk: one that starts just below pace_until_ is
    // paced even if it ends beyond it.
    if (audio->first < pace_until_) {
        const auto now = SteadyClock::now();
        if (!pacer_.started()) pacer_.start(now);
        const auto due = pacer_.ready_at(samples);
        if (due > now) {
            // Setting a new expiry cancels a wait that is still pending, whose handler then gets
            // an error code and does not pump.
            pace_timer_.expires_at(due);
            pace_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
                if (!ec) self->pump();
            });
            return;
        }
        pacer_.sent(samples);
    }
    write_in_flight_ = true;
    // Recorded before the send completes, so that a result arriving ahead of the completion can
    // already be placed.
    timeline_.sent(audio->first, samples);
    // Counts from where the chunk was found, not from the old cursor, because the buffer may have
    // skipped a hole: from cursor 1000, a full chunk found at 3000 moves it to 4024.
    cursor_ = audio->first + samples;
    last_audio_sent_ = SteadyClock::now();
    // The buffer still holds this audio; only a final result removes it, so a failed send leaves
    // it there for another connection.
    ws_->async_send(std::move(audio->second), true, [self = shared_from_this()](const std::string& error) {
        self->write_in_flight_ = false;
        if (self->phase_ == Phase::ended) return;
        if (!error.empty()) {
            engine_log()->error("Send error: {}", error);
            return self->lose({ConnectionLoss::Cause::transport_error, std::nullopt, "Send error: " + error});
        }
        if (self->hooks_.sent) self->hooks_.sent();
        self->pump();
    });
}

void RecogniserConnection::receive_next() {
    if (phase_ == Phase::ended) return;
    ws_->async_receive(settings_.receive_wait, [self = shared_from_this()](net::WsReceiveResult r) {
        self->on_receive(std::move(r));
    });
}

void RecogniserConnection::on_receive(net::WsReceiveResult result) {
    using Status = net::WsReceiveResult::Status;
    if (phase_ == Phase::ended) return;
    // receive_wait bounds a single wait, not the connection: a quiet spell just starts the next
    // one.
    if (result.status == Status::timeout) return receive_next();
    if (result.status == Status::error) {
        // Once `session_end` has arrived, its loss is reported whatever the socket's own error
        // says.
        if (session_end_) return lose(*session_end_);  // the proxy closed after `session_end`
        // The peer's close after CloseStream; a reset or an abnormal close is a loss even now.
        if (phase_ == Phase::finishing && closed_normally(result)) return end_finished();
        if (!hooks_.stopping || !hooks_.stopping()) engine_log()->error("Receive error: {}", result.error);
        auto loss = loss_from_error(result.error, false);
        // A list over the service's limit ends in its 1011 close; our own silence limit may
        // run out just before it.
        if (result.close_code == 1011 || loss.cause == ConnectionLoss::Cause::stalled) mark_if_terms_refused(loss);
        return lose(std::move(loss));
    }
    // Nesting is checked on the raw text, before parse builds a tree from it. Such a message is
    // skipped like unreadable text, and the connection goes on.
    if (json_nesting_exceeds(result.message.data, kMaxJsonNesting)) {
        engine_log()->debug("Non-JSON message received, ignoring");
        return receive_next();
    }
    json message;
    try {
        message = json::parse(result.message.data);
    } catch (const json::exception&) {  // not JSON, or a number out of range (1e999)
        engine_log()->debug("Non-JSON message received, ignoring");
        return receive_next();
    }
    MessageOutcome outcome;
    try {
        // Callbacks run inside this call. An exception from it ends the connection, whereas
        // unreadable JSON is only skipped.
        outcome = handler_.handle(message);
    } catch (const std::exception& e) {
        const std::string text = std::string("WebSocket error: ") + e.what();
        engine_log()->error(text);
        if (const auto& on_error = handler_.callbacks().error) on_error(text);
        return lose({ConnectionLoss::Cause::transport_error, std::nullopt, text});
    }
    if (phase_ == Phase::ended) return;  // a callback ended the recording
    result_seen_ = result_seen_ || outcome.result;
    if (outcome.service_error && configure_ != 0 && hooks_.configure_refused) {
        // The only request we make on an open connection: its error answer is about it.
        hooks_.configure_refused(configure_, *outcome.service_error);
        if (phase_ == Phase::ended) return;
    }
    // Must follow handle: placing a result needs untimed_mark_ and the timeline as they stood
    // before it, and cover moves the mark and forgets older ranges.
    cover(outcome);
    // This ending alone falls through to receive_next, so that late results still arrive; other
    // endings lose the connection here.
    if (outcome.ends && outcome.ends->cause == ConnectionLoss::Cause::session_ended) {
        end_after_session(std::move(*outcome.ends));
    } else if (outcome.ends) {
        return lose(*outcome.ends);
    }
    // Each further message restarts the wait. Only a backfill gets this far, since finish ends a
    // managed live connection at once.
    if (phase_ == Phase::finishing && settings_.managed) {
        // No CloseStream in managed mode: wait for a quiet moment after the last result.
        arm_finish_timer();
    }
    receive_next();
}

bool RecogniserConnection::closed_normally(const net::WsReceiveResult& result) {
    return result.close_code == 1000;
}

// `session_end` ends nothing by itself: the results still on their way are delivered until
// the proxy closes, or the wait runs out and this side closes.
void RecogniserConnection::end_after_session(ConnectionLoss loss) {
    // The first `session_end` sets both the reported loss and the deadline; a repeat must not
    // extend the wait.
    if (session_end_) return;
    session_end_ = std::move(loss);
    session_end_timer_.expires_after(settings_.session_end_wait);
    session_end_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && self->session_end_) self->lose(*self->session_end_);
    });
}

// The audio that a final covered needs no sending again.
void RecogniserConnection::cover(const MessageOutcome& outcome) {
    if (!outcome.final_result) return;
    std::uint64_t from = 0, to = 0;
    if (outcome.times.start && outcome.times.duration) {
        // Result times count the audio sent on this connection, not the recording. If sending
        // began at position 32000 and ran without holes, a result at 0.5 s lasting 1 s is
        // connection samples 8000 to 24000, which is 40000 to 56000 in the recording.
        from = AudioTimeline::to_samples(*outcome.times.start);
        to = AudioTimeline::to_samples(*outcome.times.start + *outcome.times.duration);
    } else {
        // No times: everything sent before the result counts as covered by it.
        from = untimed_mark_;
        to = timeline_.sent_samples();
        // Moves the mark so that the next untimed final covers only newer audio: finals seen after
        // 16000 and then 40000 sent samples cover 0 to 16000 and 16000 to 40000.
        untimed_mark_ = to;
    }
    // One span of connection samples can map to several stretches of the recording, as when an
    // inserted gap was sent in between, so each stretch is covered separately.
    timeline_.for_each_range(from, to, [this](std::uint64_t a, std::uint64_t b) { buffer_->cover(a, b); });
    timeline_.forget_before(from);
}

// Turns connection time into a span of the recording. Without times, the span runs from the last
// untimed final to the end of what was sent, and `timed` tells the receiver that it is an
// estimate.
void RecogniserConnection::place(const ResultTimes& times, bool is_final, TranscriptionResult& result) const {
    std::uint64_t from = 0, to = 0;
    const bool timed = times.start && times.duration;
    if (timed) {
        from = timeline_.position_of(AudioTimeline::to_samples(*times.start));
        to = timeline_.position_of(AudioTimeline::to_samples(*times.start + *times.duration));
    } else {
        from = timeline_.position_of(untimed_mark_);
        to = timeline_.last_position_end();
    }
    // An end that maps before its start, possible after the cursor has jumped back, gives an empty
    // span instead of a reversed one.
    result.audio = AudioSpan{recording_, AudioTimeline::to_ms(from), AudioTimeline::to_ms(std::max(from, to)), timed};
    (void)is_final;
    // The start alone decides, so a result that straddles the border counts as backfill.
    result.backfill = from < backfill_until_;
}

void RecogniserConnection::tick() {
    tick_timer_.expires_after(kTickEvery);
    tick_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        // Ends the chain of ticks: abort cancels the timer, and the phase test catches a handler
        // that was already queued.
        if (ec || self->phase_ == Phase::ended) return;
        const auto now = SteadyClock::now();
        // A paused or muted source must not cost the connection: the service closes one
        // that gets neither audio nor a KeepAlive for a while.
        if (!self->settings_.managed && self->phase_ == Phase::streaming &&
            now - self->last_audio_sent_ >= self->settings_.keepalive_after &&
            now - self->last_keepalive_ >= self->settings_.keepalive_after) {
            // Noting the time holds the next KeepAlive back for a full keepalive_after; otherwise
            // one would go out at every tick of a pause.
            self->last_keepalive_ = now;
            self->ws_->async_send(kKeepAlive, false, [](const std::string&) {});
        }
        self->tick();
    });
}

// Only replaces the cause; the detail text stays. It applies when the connection carried terms,
// has seen no result and is still inside the window, since a result shows that the recogniser
// accepted the list.
void RecogniserConnection::mark_if_terms_refused(ConnectionLoss& loss) const {
    if (terms_.empty() || result_seen_) return;
    if (SteadyClock::now() - opened_at_ > settings_.terms_refusal_window) return;
    loss.cause = ConnectionLoss::Cause::terms_refused;
}

void RecogniserConnection::configure_terms(const std::vector<std::string>& terms, std::uint64_t configure) {
    if (phase_ != Phase::streaming || !ws_) return;
    // Takes effect before the recogniser answers, so terms() gives the new list straight away.
    terms_ = terms;
    configure_ = configure;
    ws_->async_send(configure_keyterms_message(terms), false, [](const std::string&) {
        // A failed send shows as a failed receive too: the loss is handled there.
    });
}

void RecogniserConnection::finish() {
    if (phase_ == Phase::ended || phase_ == Phase::finishing) return;
    // Still opening or handshaking: no audio has gone out, so there are no results to wait for,
    // and the owner hears finished rather than lost.
    if (phase_ != Phase::streaming) {
        abort();
        if (hooks_.finished) hooks_.finished();
        return;
    }
    phase_ = Phase::finishing;
    // Armed before the remaining audio goes out. In unmanaged mode nothing restarts it, so that
    // audio, the last results and the peer's close share one close_stream_wait, 2 s by default.
    arm_finish_timer();
    if (settings_.managed && role_ == Role::live) return end_finished();  // the close as before
    pump();  // the rest of the audio, then CloseStream
}

void RecogniserConnection::arm_finish_timer() {
    finish_timer_.expires_after(settings_.close_stream_wait);
    finish_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        // After `session_end` its own wait bounds the connection, not a quiet moment.
        if (!ec && !self->session_end_) self->end_finished();
    });
}

void RecogniserConnection::send_close_stream() {
    if (close_stream_sent_) return;
    // Set in managed mode too, where no message is sent: the flag also keeps pump from sending
    // more audio.
    close_stream_sent_ = true;
    if (settings_.managed) return;  // waits for quiet instead (on_receive, tick)
    ws_->async_send(kCloseStream, false, [self = shared_from_this()](const std::string& error) {
        // A failure matters only while the close is still awaited; after that, the end has already
        // been reported.
        if (error.empty() || self->phase_ != Phase::finishing) return;
        engine_log()->error("Send error: {}", error);
        self->lose({ConnectionLoss::Cause::transport_error, std::nullopt, "Send error: " + error});
    });
}

void RecogniserConnection::end_finished() {
    if (phase_ == Phase::ended) return;
    if (session_end_) return lose(*session_end_);  // however it ends, the session is over
    abort();
    if (hooks_.finished) hooks_.finished();
}

// Safe to reach by several paths for one failure: the first caller ends the phase, and later ones
// return without a second report.
void RecogniserConnection::lose(ConnectionLoss loss) {
    if (phase_ == Phase::ended) return;
    // The phase is ended before the hook runs, so calls the owner makes from inside it, such as
    // finish or abort, do nothing.
    abort();
    if (hooks_.lost) hooks_.lost(std::move(loss));
}

void RecogniserConnection::release() {
    abort();
    ws_.reset();
    // The hooks may hold references to their owner; dropping them releases those as well.
    hooks_ = Hooks{};
}

void RecogniserConnection::abort() {
    if (phase_ == Phase::ended) return;
    // Set before the timers and the socket are closed, so that completions set off by closing them
    // find the connection ended.
    phase_ = Phase::ended;
    pace_timer_.cancel();
    tick_timer_.cancel();
    finish_timer_.cancel();
    session_end_timer_.cancel();
    if (ws_) ws_->close();
}

}  // namespace qm
