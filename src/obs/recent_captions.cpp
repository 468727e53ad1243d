#include "obs/recent_captions.h"

#include "obs/caption_608.h"
#include "obs/obs_settings.h"

namespace qm::obs {
namespace {

std::string joined(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

}  // namespace

void RecentCaptions::add_final(std::string_view text) {
    preview_.clear();
    finals_ = joined(finals_, to_608(text));
    // Drop whole lines that no caption can show: wrapping from a line's start gives the same
    // lines again, so what stays keeps its breaks.
    const auto lines = wrap_lines(finals_);
    if (lines.size() <= static_cast<std::size_t>(kMaxLines)) return;
    std::string kept;
    for (auto it = lines.end() - kMaxLines; it != lines.end(); ++it) kept = joined(kept, *it);
    finals_ = std::move(kept);
}

bool RecentCaptions::set_preview(std::string_view text) {
    std::string preview = to_608(text);
    if (preview == preview_) return false;
    preview_ = std::move(preview);
    return true;
}

void RecentCaptions::clear() {
    finals_.clear();
    preview_.clear();
}

std::string RecentCaptions::render(std::size_t lines) const {
    return caption_text(joined(finals_, preview_), lines);
}

}  // namespace qm::obs
