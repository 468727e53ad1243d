/*
 * Builds results with trimmed text and formats them as a line stamped with local time.
 */
#include "core/transcription_result.h"

#include <ctime>

namespace qm {

std::string clock_stamp(Clock::time_point when) {
    const std::time_t t = Clock::to_time_t(when);
    std::tm local{};
    // The reentrant form fills our own struct, so threads do not share localtime's static one.
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

std::string trim(std::string_view text) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(ws);
    // Empty or all-blank text stops here, before npos could enter the length arithmetic.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(ws);
    return std::string(text.substr(first, last - first + 1));
}

TranscriptionResult TranscriptionResult::make(std::string_view text, bool is_final,
                                              std::string user_name, Clock::time_point timestamp) {
    // The audio span and backfill flag keep their defaults; a caller that knows them sets them
    // afterwards.
    TranscriptionResult result;
    result.text = trim(text);
    result.is_final = is_final;
    result.timestamp = timestamp;
    result.user_name = std::move(user_name);
    return result;
}

std::string TranscriptionResult::str() const {
    std::string out = is_final ? "[FINAL] [" : "[PREVIEW] [";
    out += clock_stamp(timestamp);
    out += "] ";
    // A blank name gets no prefix, while any other is printed as stored, untrimmed.
    if (!trim(user_name).empty()) {
        out += user_name;
        out += ": ";
    }
    out += text;
    return out;
}

}  // namespace qm
