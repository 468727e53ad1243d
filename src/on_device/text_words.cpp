/*
 * Splits text into words, reduces a word to a form without case or ASCII punctuation, and joins a
 * range of words with single spaces.
 */
#include "on_device/text_words.h"

#include <cctype>
#include <sstream>

namespace qm::on_device {

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string comparable(const std::string& word) {
    std::string out;
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of multi-byte UTF-8 characters pass unchanged; "Don't" gives "dont", and ASCII
        // punctuation alone gives an empty string.
        if (byte >= 0x80) {
            out += c;
        } else if (std::isalnum(byte)) {
            out += static_cast<char>(std::tolower(byte));
        }
    }
    return out;
}

std::string join_words(const std::vector<std::string>& words, std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end && i < words.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += words[i];
    }
    return out;
}

}  // namespace qm::on_device
