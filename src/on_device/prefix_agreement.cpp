#include "on_device/prefix_agreement.h"

#include "on_device/text_words.h"

#include <algorithm>

namespace qm::on_device {

std::vector<std::string> PrefixAgreement::update(const std::vector<std::string>& words) {
    std::size_t agreed = 0;
    const std::size_t limit = std::min(previous_.size(), words.size());
    while (agreed < limit && comparable(previous_[agreed]) == comparable(words[agreed])) ++agreed;
    // The last word of a pass may be cut off mid-sound: never commit a pass's last word.
    agreed = std::min(agreed, words.empty() ? 0 : words.size() - 1);
    previous_ = words;
    if (agreed < kMinWords) return {};
    previous_.clear();  // the next pass starts after the committed piece
    return {words.begin(), words.begin() + static_cast<std::ptrdiff_t>(agreed)};
}

void PrefixAgreement::reset() { previous_.clear(); }

}  // namespace qm::on_device
