#pragma once

#include <string>
#include <vector>

namespace qm::on_device {

// The words of a text, split at white space, as written.
std::vector<std::string> split_words(const std::string& text);
// A word reduced for comparison: lower-case ASCII letters and digits only (other bytes kept).
std::string comparable(const std::string& word);
std::string join_words(const std::vector<std::string>& words, std::size_t begin, std::size_t end);

}  // namespace qm::on_device
