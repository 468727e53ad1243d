#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::obs {

// The text the sink shows: recent finals, one after another, and the current preview after
// them, all in the 608 repertoire. Only what the tallest caption can show is kept.
class RecentCaptions {
public:
    void add_final(std::string_view text);  // ends the current preview
    // False when the preview did not change.
    bool set_preview(std::string_view text);
    void clear();
    // The caption of the last `lines` lines (see caption_text).
    std::string render(std::size_t lines) const;

private:
    std::string finals_;
    std::string preview_;
};

}  // namespace qm::obs
