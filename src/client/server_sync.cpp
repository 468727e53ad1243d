/*
 * Queues recognised text and passes it to a worker pool that posts it to the relay server.
 * send_transcription() only adds to the queue; one send thread takes items off and submits each as
 * a pool task using the shared RelayPoster, which also holds the counts and the font. The pool is
 * either owned, and then shut down with the client, or lent and left running. A lifecycle mutex
 * keeps starting and stopping from overlapping.
 */
#include "client/server_sync.h"

#include "client/console.h"
#include "client/font_sharing.h"
#include "client/relay_poster.h"
#include "client/worker_pool.h"

namespace qm {

ServerSyncClient::ServerSyncClient(ServerSyncOptions options)
    : options_(std::move(options)),
      pool_(std::make_shared<WorkerPool>(kWorkers)),
      owns_pool_(true),
      poster_(std::make_shared<RelayPoster>(options_, pool_->cancel_flag())) {}

// The lent pool must not be null. The last initialiser reads the member pool_, since the parameter
// has been moved from by then.
ServerSyncClient::ServerSyncClient(ServerSyncOptions options, std::shared_ptr<WorkerPool> pool)
    : options_(std::move(options)),
      pool_(std::move(pool)),
      owns_pool_(false),
      poster_(std::make_shared<RelayPoster>(options_, pool_->cancel_flag())) {}

ServerSyncClient::~ServerSyncClient() {
    {
        std::lock_guard lock(lifecycle_mutex_);
        halt();
    }
    if (owns_pool_) {
        // An owned pool is abandoned before the join; a lent one is left to its owner.
        pool_->abandon();
        pool_->join();
    }
}

void ServerSyncClient::start() {
    {
        std::lock_guard lock(lifecycle_mutex_);
        if (is_running_) return;
        // Set before the thread starts, or send_loop() could see false and end at once.
        is_running_ = true;
        if (send_thread_.joinable()) send_thread_.join();  // from an earlier run, already ended
        send_thread_ = std::thread([this] { send_loop(); });
    }
    console::print_line("Server sync started: room=" + options_.room);
    // The send thread already runs: posts made during an upload carry no font members.
    if (auto font = FontSharing(options_, pool_->cancel_flag()).choose()) poster_->set_font(std::move(*font));
}

// The caller must hold lifecycle_mutex_. The send thread is joined before the pool shuts down, so
// the loop cannot submit to a pool already closed by this call.
void ServerSyncClient::halt() {
    is_running_ = false;
    // The loop notices within one queue wait (0.1 s), well inside kStopWait.
    if (send_thread_.joinable()) send_thread_.join();
    // Posts already handed over still run; a lent pool keeps serving its other clients.
    if (owns_pool_) pool_->shutdown();
}

void ServerSyncClient::stop() {
    {
        std::lock_guard lock(lifecycle_mutex_);
        halt();
    }
    console::print_line("Server sync stopped");
}

void ServerSyncClient::send_transcription(const std::string& text, std::optional<Clock::time_point> timestamp,
                                          bool is_preview) {
    const Clock::time_point when = timestamp.value_or(Clock::now());
    // The wall-clock time becomes the displayed stamp, while the steady clock records when the
    // item was queued, unaffected by clock changes.
    send_queue_.push(RelayItem{text, clock_stamp(when), is_preview, std::chrono::steady_clock::now()});
}

void ServerSyncClient::send_preview(const std::string& text, std::optional<Clock::time_point> timestamp) {
    send_transcription(text, timestamp, true);
}

void ServerSyncClient::send_loop() {
    // Items still queued when the flag drops are not submitted by this run.
    while (is_running_) {
        std::optional<RelayItem> item = send_queue_.pop_for(kQueueWait);
        if (!item) continue;
        if (pool_->cancel_flag()->load()) continue;  // the process is ending: nothing more is sent
        try {
            // The task holds its own share of the poster, because on a lent pool it may run after
            // this client is gone.
            pool_->submit([poster = poster_, item = std::move(*item)] { poster->post(item); });
        } catch (const std::exception& e) {
            // A failed submit loses that item only; the loop goes on with the next.
            console::print_line(std::string("Error in server sync send loop: ") + e.what());
            poster_->record_error(e.what());
        }
    }
}

ServerSyncStats ServerSyncClient::get_stats() const {
    // The values are read one after another, so they may not belong to the same instant while
    // posts are running.
    return ServerSyncStats{poster_->sent_count(), poster_->error_count(), poster_->last_error(), send_queue_.size()};
}

bool ServerSyncClient::is_healthy() const {
    const std::uint64_t errors = poster_->error_count();
    // With 1 error in 10 posts, 10 < 10 fails and the client is unhealthy; 1 in 11 passes. No
    // posts yet counts as healthy.
    const std::uint64_t total = poster_->sent_count() + errors;
    // errors / total < 0.1, in whole numbers so that 1 in 10 is exactly the boundary.
    return total == 0 || errors * 10 < total;
}

std::optional<std::string> ServerSyncClient::font_family() const {
    auto font = poster_->font();
    // Stays nullopt until start() has chosen a font, and also when the choice announces none.
    return font ? std::optional<std::string>(font->family) : std::nullopt;
}

std::optional<std::string> ServerSyncClient::font_type() const {
    auto font = poster_->font();
    return font ? std::optional<std::string>(font->type) : std::nullopt;
}

}  // namespace qm
