#pragma once

#include <string>
#include <vector>

namespace qm::on_device {

// The initial prompt of a final: the `transcription.initial_prompt` text, then the
// vocabulary's terms, so that the model has seen the names spelled right; then, for an
// utterance committed in pieces, the end of what was already committed.
std::string recognition_prompt(const std::string& initial_prompt, const std::vector<std::string>& terms,
                               const std::string& committed = "");

// Drops from the start of `words` the longest run that repeats the end of `committed`
// (a piece's last words heard again after the cut).
std::vector<std::string> strip_overlap(const std::vector<std::string>& committed,
                                       const std::vector<std::string>& words);

}  // namespace qm::on_device
