#pragma once

#include "on_device/speech_recogniser.h"

#include <optional>
#include <string>

namespace qm::on_device {

// Decides whether a pass's text is speech worth showing. Whisper, given silence or noise,
// writes text anyway: "Thank you.", "you you you", a line repeated until the window ends.
// A text is refused when:
// - the model thinks there was no speech: no-speech probability above the threshold with a
//   mean log-probability below -1 (the reference's own rule), or above 0.95 at any confidence;
// - the model is unsure of every token: mean log-probability below -1.2;
// - it repeats itself: a compression ratio above 2.4, or a word or phrase said over and over;
// - it is one of the phrases Whisper is known to make up, and the evidence of speech is weak.
class HallucinationFilter {
public:
    // `silero_sensitivity` (0-1) sets the no-speech threshold: 1 - sensitivity, so the
    // default 0.4 gives the reference's 0.6; more sensitive lets more through.
    explicit HallucinationFilter(double silero_sensitivity);

    // The reason for refusing `recognition`, or nullopt when its text may be shown.
    std::optional<std::string> refuse(const Recognition& recognition) const;

    double no_speech_threshold() const { return no_speech_threshold_; }

    static constexpr double kLogprobFloor = -1.2;
    static constexpr double kCompressionLimit = 2.4;

private:
    double no_speech_threshold_;
};

// True when the text holds a word repeated four times in a row, or a phrase of two to six
// words three times in a row (case and punctuation aside).
bool repeats_in_a_loop(const std::string& text);

// True for the phrases Whisper writes for silence ("Thank you.", "Thanks for watching!"...).
bool is_stock_phrase(const std::string& text);

}  // namespace qm::on_device
