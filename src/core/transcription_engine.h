#pragma once

#include "core/transcription_result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm {

// The interface every recognition engine offers the controller. Optional attributes are
// std::optional: nullopt means the engine does not have the attribute at all.
class TranscriptionEngine {
public:
    using ResultCallback = std::function<void(const TranscriptionResult&)>;
    using ErrorCallback = std::function<void(const std::string&)>;
    using CreditsLowCallback = std::function<void(std::int64_t)>;

    virtual ~TranscriptionEngine() = default;

    virtual void set_callbacks(ResultCallback realtime_callback, ResultCallback final_callback) = 0;
    virtual void set_error_callback(ErrorCallback) {}
    virtual void set_credits_low_callback(CreditsLowCallback) {}

    virtual bool initialize() = 0;
    virtual bool is_ready() const = 0;
    virtual bool start_recording() = 0;
    virtual void stop_recording() = 0;
    virtual void stop() = 0;

    virtual std::optional<std::string> mode() const { return std::nullopt; }
    virtual std::optional<std::string> device() const { return std::nullopt; }
    virtual std::optional<std::string> compute_type() const { return std::nullopt; }
    virtual std::optional<std::string> _last_error() const { return std::nullopt; }
};

}  // namespace qm
