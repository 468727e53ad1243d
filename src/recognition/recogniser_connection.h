#pragma once

#include "recognition/audio_timeline.h"
#include "recognition/backfill_pacer.h"
#include "recognition/connection_loss.h"
#include "recognition/recognition_message_handler.h"
#include "net/ws_client.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qm {

class GapAudioBuffer;

// Everything one connection needs to know about its peer, and its time limits.
struct ConversationSettings {
    bool managed = false;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string auth_message;  // managed mode: the first frame
    // Pings, and the liveness limit: a connection that has received nothing at all, pongs
    // included, for `ws_options.idle_timeout` is lost as stalled.
    net::WsClientOptions ws_options;
    std::chrono::milliseconds handshake_timeout{15000};
    std::chrono::milliseconds receive_wait{1000};
    std::chrono::milliseconds queue_wait{500};
    // BYOK: a KeepAlive after this long without audio.
    std::chrono::milliseconds keepalive_after{5000};
    // BYOK: how long a finishing connection waits for its last results and the close.
    std::chrono::milliseconds close_stream_wait{2000};
    // Managed: how long the words still on their way after `session_end` may take before
    // the connection is closed from this side.
    std::chrono::milliseconds session_end_wait{5000};
    double backfill_speed = BackfillPacer::kDefaultSpeed;
    // Audio kept for sending again, in samples.
    std::size_t gap_capacity_samples = 0;  // 0: the buffer's default

    // BYOK: the address for the vocabulary in force when a connection opens (`url` is the
    // one of the start); unset in managed mode, whose handshake carries no vocabulary.
    std::function<std::string(const RecognitionVocabulary&)> address_for;
    RecognitionVocabulary vocabulary;  // in force when a connection opens
    bool takes_terms = false;          // the model takes terms in the address
    bool configures_terms = false;     // ... and on an open connection (Configure)
    // A 1011 close within this long of opening, before any result, of a connection that
    // carried terms: the recogniser gave up on the list (it silently stops when the list is
    // over its limit).
    std::chrono::milliseconds terms_refusal_window{40000};
};

// One WebSocket connection to the recogniser, on the engine loop: open, managed handshake,
// then audio read from the recording's buffer (from a cursor, paced while it is behind)
// beside the results, which cover audio in the buffer and are placed in the recording.
// It reports its end exactly once: lost (on its own) or finished (asked to). Only a finish
// that the peer closes normally counts as finished; any other end is a loss, so the audio
// it had not covered stays in the buffer for the next connection.
class RecogniserConnection : public std::enable_shared_from_this<RecogniserConnection> {
public:
    enum class Role { live, backfill };

    struct Hooks {
        std::function<void()> ready;                   // streaming may begin
        std::function<void(ConnectionLoss)> lost;      // ended without being asked
        std::function<void()> finished;                // ended after finish()
        std::function<void()> sent;                    // audio went out (buffer bookkeeping)
        std::function<bool()> stopping;                // the recording stops: failures are no news
        // The recogniser answered a Configure with an error (its text).
        std::function<void(std::uint64_t configure, const std::string&)> configure_refused;
    };

    RecogniserConnection(boost::asio::io_context& ioc, const ConversationSettings& settings,
                         const RecognitionMessageHandler& handler, std::shared_ptr<GapAudioBuffer> buffer,
                         Role role, std::uint64_t recording, bool report_errors);
    ~RecogniserConnection();

    // Set once, before open().
    void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }

    // Opens the connection (and runs the managed handshake). Loop thread, as is all below.
    void open();
    // Sends from `cursor` on, up to `until` (exclusive), paced below `pace_until`; results
    // (and previews) for audio before `backfill_until` are marked as backfill.
    void begin(std::uint64_t cursor, std::uint64_t until, std::uint64_t pace_until,
               std::uint64_t backfill_until);
    // Goes back to send the audio kept from `from` on first, paced, then resumes where it was.
    void insert_gap(std::uint64_t from, std::uint64_t to);
    // New audio may be waiting.
    void pump();
    // No more audio: BYOK sends what is left, then CloseStream, and waits for the last
    // results and the peer's close (bounded); managed mode closes at once.
    void finish();
    // Closes at once, reporting nothing more.
    void abort();
    // Sends the whole term list on the open connection (`configure` numbers the change, so
    // that an error answer to it is reported once).
    void configure_terms(const std::vector<std::string>& terms, std::uint64_t configure);
    // The terms the recogniser holds for this connection (its address, then any Configure).
    const std::vector<std::string>& terms() const { return terms_; }
    // Drops the socket once the loop has ended for good: its stored completions hold this
    // connection, so keeping it would leak both when the loop was stopped mid-exchange.
    void release();

    bool streaming() const { return phase_ == Phase::streaming; }
    bool ended() const { return phase_ == Phase::ended; }
    Role role() const { return role_; }
    std::uint64_t cursor() const { return cursor_; }
    std::uint64_t start_position() const { return start_; }

private:
    enum class Phase { opening, handshaking, streaming, finishing, ended };

    void on_open(const std::string& error);
    void on_handshake_reply(net::WsReceiveResult reply);
    void on_ready();
    void receive_next();
    void on_receive(net::WsReceiveResult result);
    void cover(const MessageOutcome& outcome);
    void place(const ResultTimes& times, bool is_final, TranscriptionResult& result) const;
    void tick();
    static bool closed_normally(const net::WsReceiveResult& result);
    void send_close_stream();
    void arm_finish_timer();
    void end_after_session(ConnectionLoss loss);
    void lose(ConnectionLoss loss);
    void mark_if_terms_refused(ConnectionLoss& loss) const;
    void end_finished();
    void report_error(const std::string& text, bool even_when_stopping = false) const;
    std::optional<std::pair<std::uint64_t, std::string>> next_audio();

    boost::asio::io_context& ioc_;
    const ConversationSettings settings_;
    RecognitionMessageHandler handler_;
    const std::shared_ptr<GapAudioBuffer> buffer_;
    const Role role_;
    const std::uint64_t recording_;
    const bool report_errors_;
    Hooks hooks_;

    std::shared_ptr<net::WsClient> ws_;
    Phase phase_ = Phase::opening;
    bool write_in_flight_ = false;
    bool close_stream_sent_ = false;
    bool receiving_ = false;

    // What to send, in recording positions.
    std::uint64_t start_ = 0;
    std::uint64_t cursor_ = 0;
    std::uint64_t until_ = UINT64_MAX;
    std::uint64_t pace_until_ = 0;
    std::uint64_t backfill_until_ = 0;
    std::optional<std::uint64_t> resume_at_;  // after an inserted gap
    BackfillPacer pacer_;
    AudioTimeline timeline_;
    std::uint64_t untimed_mark_ = 0;  // connection samples covered by results without times

    std::vector<std::string> terms_;
    std::uint64_t configure_ = 0;  // the last Configure sent, 0 for none
    bool result_seen_ = false;     // any result message arrived

    using SteadyClock = std::chrono::steady_clock;
    SteadyClock::time_point last_audio_sent_{};
    SteadyClock::time_point last_keepalive_{};
    SteadyClock::time_point opened_at_{};
    // The proxy's `session_end`: the recording ends with it once the proxy has closed.
    std::optional<ConnectionLoss> session_end_;
    boost::asio::steady_timer pace_timer_;
    boost::asio::steady_timer tick_timer_;
    boost::asio::steady_timer finish_timer_;
    boost::asio::steady_timer session_end_timer_;
};

// How a failure to open or a lost connection is classified, from the client's error text.
ConnectionLoss loss_from_error(const std::string& error, bool opening);

}  // namespace qm
