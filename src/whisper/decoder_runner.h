#pragma once

#include <span>

namespace qm::whisper {

// The decoder of one audio window, run for a set of hypotheses (beams) that share the
// window's encoder output. Decoding strategies (greedy, beam search, fallback) drive it and
// never see the model; tests drive them with a scripted runner.
class DecoderRunner {
public:
    virtual ~DecoderRunner() = default;

    virtual int vocab_size() const = 0;
    // The most tokens one hypothesis may hold (max_target_positions).
    virtual int max_length() const = 0;

    // Starts `beams` hypotheses that all begin with `prefix` (the previous-text prompt, if
    // any, then the start sequence). Afterwards logits(b) are each hypothesis' next-token
    // logits after the prefix. When `keep_position` is a valid index into the prefix, the
    // logits after prefix[keep_position] are kept too (position_logits(); the no-speech
    // probability reads them after the start-of-transcript token).
    virtual void begin(std::span<const int> prefix, int beams, int keep_position = -1) = 0;

    // Next-token logits of hypothesis `beam` after its last token (vocab_size() values),
    // valid until the next begin() or step().
    virtual std::span<const float> logits(int beam) const = 0;
    virtual std::span<const float> position_logits() const = 0;

    // Advances every hypothesis by one token: hypothesis i continues what hypothesis
    // source[i] held (its key/value cache reordered when sources differ) with tokens[i].
    // source.size() == tokens.size() == the number of beams given to begin().
    virtual void step(std::span<const int> source, std::span<const int> tokens) = 0;
};

}  // namespace qm::whisper
