#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qm::on_device {

// Commits the words of a long utterance that two consecutive passes over its growing audio
// agree on, so that a speaker who never pauses still gets finals. Words are compared case
// and punctuation aside; the committed words are those of the later pass, as written.
class PrefixAgreement {
public:
    // Fewer agreed words than this wait for more (a short piece is more often wrong).
    static constexpr std::size_t kMinWords = 3;

    // The words of the next pass over the same audio, from its start. Returns the newly
    // agreed words, or nothing.
    std::vector<std::string> update(const std::vector<std::string>& words);
    void reset();

    const std::vector<std::string>& previous() const { return previous_; }

private:
    std::vector<std::string> previous_;
};

}  // namespace qm::on_device
