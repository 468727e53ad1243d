/*
 * Judges a recognised text by the model's own scores first and by its wording after that, and
 * returns the first reason found to refuse it. The wording checks work on a normalised word list,
 * so they see the same words however the text was punctuated.
 */
#include "on_device/hallucination_filter.h"

#include "on_device/text_words.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qm::on_device {
namespace {

std::vector<std::string> comparable_words(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& word : split_words(text)) {
        std::string w = comparable(word);
        // A token with nothing left to compare is dropped, so stray punctuation cannot break up a
        // run of repeats.
        if (!w.empty()) out.push_back(std::move(w));
    }
    return out;
}

bool repeats_at(const std::vector<std::string>& words, std::size_t at, std::size_t n, std::size_t times) {
    // All copies must fit: a two-word phrase said three times from index 1 needs at least seven
    // words.
    if (at + n * times > words.size()) return false;
    for (std::size_t t = 1; t < times; ++t) {
        for (std::size_t k = 0; k < n; ++k) {
            // Each later copy is compared with the first, which is enough to show that all are
            // equal.
            if (words[at + k] != words[at + t * n + k]) return false;
        }
    }
    return true;
}

}  // namespace

bool repeats_in_a_loop(const std::string& text) {
    const auto words = comparable_words(text);
    for (std::size_t at = 0; at < words.size(); ++at) {
        // "No, no, no" passes and a fourth "no" is refused, while a longer phrase is refused at
        // its third copy.
        if (repeats_at(words, at, 1, 4)) return true;
        for (std::size_t n = 2; n <= 6; ++n) {
            if (repeats_at(words, at, n, 3)) return true;
        }
    }
    return false;
}

bool is_stock_phrase(const std::string& text) {
    static constexpr std::array<std::string_view, 14> phrases = {
        "thank you", "thank you very much", "thanks for watching", "thank you for watching",
        "thank you so much for watching", "please subscribe", "subscribe to my channel",
        "you", "bye", "so", "okay", "oh", "hmm", "thanks",
    };
    std::string joined;
    for (const auto& word : comparable_words(text)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    // The whole text must match, so "Okay." is a stock phrase and "Okay, let's start" is not.
    return std::find(phrases.begin(), phrases.end(), joined) != phrases.end();
}

HallucinationFilter::HallucinationFilter(double silero_sensitivity)
    : no_speech_threshold_(std::clamp(1.0 - silero_sensitivity, 0.05, 0.95)) {}

std::optional<std::string> HallucinationFilter::refuse(const Recognition& r) const {
    if (comparable_words(r.text).empty()) return "no words";
    // Both signs are needed here: at a threshold of 0.6, a no-speech probability of 0.7 with a
    // mean log-probability of -0.8 goes on to the later checks.
    if (r.no_speech_prob > no_speech_threshold_ && r.avg_logprob < -1.0) return "no speech";
    if (r.no_speech_prob > 0.95) return "no speech";
    if (r.avg_logprob < kLogprobFloor) return "low confidence";
    if (r.compression_ratio > kCompressionLimit) return "repetitive";
    if (repeats_in_a_loop(r.text)) return "repeated in a loop";
    // A stock phrase needs clear speech behind it: the model sure of it and of the voice.
    if (is_stock_phrase(r.text) && (r.no_speech_prob > no_speech_threshold_ / 3 || r.avg_logprob < -0.5)) {
        // At a threshold of 0.6, "Thank you." is shown only with a no-speech probability of at
        // most 0.2 and a mean log-probability of at least -0.5.
        return "a phrase made up for silence";
    }
    return std::nullopt;
}

}  // namespace qm::on_device
