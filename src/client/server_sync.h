#pragma once

#include "client/concurrent_queue.h"
#include "client/models.h"
#include "client/server_sync_options.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qm {

class RelayPoster;
class WorkerPool;

// Diagnostics of a relay client.
struct ServerSyncStats {
    std::uint64_t sent = 0;
    std::uint64_t errors = 0;
    std::optional<std::string> last_error;
    std::size_t queue_size = 0;
};

// Posts every caption to a multi-user relay server. Callers only queue; a send thread hands
// the items to three workers that post them, count the outcomes and print a line for each.
// start() also chooses and uploads the speaker's font.
class ServerSyncClient {
public:
    static constexpr std::size_t kWorkers = 3;
    static constexpr std::chrono::milliseconds kQueueWait{100};
    static constexpr std::chrono::milliseconds kStopWait{2000};

    // With workers of its own, joined when the client goes: posts not yet made are dropped.
    explicit ServerSyncClient(ServerSyncOptions options);
    // With workers lent by their owner, who joins them: posts already handed over still
    // finish after the client has stopped or gone.
    ServerSyncClient(ServerSyncOptions options, std::shared_ptr<WorkerPool> pool);
    // Stops a running client, silently.
    ~ServerSyncClient();
    ServerSyncClient(const ServerSyncClient&) = delete;
    ServerSyncClient& operator=(const ServerSyncClient&) = delete;

    void start();
    void stop();
    void send_transcription(const std::string& text,
                            std::optional<Clock::time_point> timestamp = std::nullopt,
                            bool is_preview = false);
    void send_preview(const std::string& text,
                      std::optional<Clock::time_point> timestamp = std::nullopt);

    ServerSyncStats get_stats() const;
    bool is_healthy() const;

    const ServerSyncOptions& options() const { return options_; }
    bool is_running() const { return is_running_.load(); }
    std::optional<std::string> font_family() const;
    std::optional<std::string> font_type() const;

private:
    void send_loop();
    void halt();  // stops the send thread, silently

    const ServerSyncOptions options_;
    const std::shared_ptr<WorkerPool> pool_;
    const bool owns_pool_;
    std::shared_ptr<RelayPoster> poster_;
    ConcurrentQueue<RelayItem> send_queue_;
    std::atomic<bool> is_running_{false};
    std::mutex lifecycle_mutex_;  // serialises start and stop; guards send_thread_
    std::thread send_thread_;
};

}  // namespace qm
