#include "whisper/repetition.h"

namespace qm::whisper {

bool has_repetition_loop(std::span<const int> tokens, const RepetitionLimits& limits) {
    const int n = static_cast<int>(tokens.size());
    for (int period = 1; period <= limits.max_period && period < n; ++period) {
        // A run of positions where each token equals the one `period` before it means the
        // block before the run repeats: run + period tokens, (run + period) / period times.
        int run = 0;
        for (int i = period; i < n; ++i) {
            run = tokens[i] == tokens[i - period] ? run + 1 : 0;
            const int span = run + period;
            if (run > 0 && span / period >= limits.min_repeats && span >= limits.min_span) return true;
        }
    }
    return false;
}

}  // namespace qm::whisper
