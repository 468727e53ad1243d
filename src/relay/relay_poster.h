#pragma once

#include "relay/relay_options.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// Makes the posts of one relay client and keeps its counts. Shared by the client and the
// tasks it hands to its workers, so a post still running after the client is gone has
// everything it needs.
class RelayPoster {
public:
    static constexpr std::chrono::milliseconds kTimeout{2000};
    // The relay's acknowledgement of one caption; a longer answer is a failure.
    static constexpr std::size_t kMaxAnswer = 64 * 1024;

    RelayPoster(ServerSyncOptions options, std::shared_ptr<const std::atomic<bool>> cancel);

    // Posts one item and records its outcome (runs on a worker).
    void post(const RelayItem& item);

    // The post body for an item, members in wire order.
    nlohmann::ordered_json body_for(const RelayItem& item, const std::optional<RelayFont>& font) const;

    // Publishes family and type at once; a post reads both or neither.
    void set_font(RelayFont font);
    std::optional<RelayFont> font() const;

    void record_success();
    void record_error(const std::string& text);

    std::uint64_t sent_count() const { return sent_count_.load(); }
    std::uint64_t error_count() const { return error_count_.load(); }
    std::optional<std::string> last_error() const;

    const ServerSyncOptions& options() const { return options_; }

private:
    const ServerSyncOptions options_;
    const std::shared_ptr<const std::atomic<bool>> cancel_;
    std::atomic<std::uint64_t> sent_count_{0};
    std::atomic<std::uint64_t> error_count_{0};
    mutable std::mutex mutex_;  // guards last_error_ and font_
    std::optional<std::string> last_error_;
    std::optional<RelayFont> font_;
};

}  // namespace qm
