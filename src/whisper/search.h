#pragma once

#include <limits>
#include <span>
#include <vector>

namespace qm::whisper {

class DecoderRunner;
class LogitsRules;

// One search over one audio window.
struct SearchInput {
    std::span<const int> prefix;  // previous-text prompt (if any) and the start sequence
    int end_token = -1;           // <|endoftext|>
    int max_new_tokens = 0;       // a limit the caller has already fitted to the model
    // When both are set, the no-speech probability is read after prefix[sot_index].
    int sot_index = -1;
    int no_speech_token = -1;
};

struct SearchResult {
    std::vector<int> tokens;  // generated, without <|endoftext|>
    bool finished = false;    // ended by <|endoftext|>, not by the token limit
    // Log-probabilities of the chosen tokens under the scores the rules left (the end token's
    // not counted), and their mean over tokens + 1, as the reference's fallback reads it.
    double sum_logprob = 0;
    double avg_logprob = 0;
    double score = 0;  // what ranked it among the search's candidates
    double no_speech_prob = std::numeric_limits<double>::quiet_NaN();
    int steps = 0;  // decoder steps taken (each advances every hypothesis)
};

// The limit on new tokens for a prefix: `requested` (0: half the model's positions, as the
// reference does), never past the model's last position.
int fit_token_limit(int requested, int prefix_length, int max_length);

}  // namespace qm::whisper
