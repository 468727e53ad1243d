#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "whisper/decoder_runner.h"

namespace qm::test {

// The next-token scores after a context (the prefix, then what a hypothesis generated).
using Script = std::function<std::vector<float>(std::span<const int> context)>;

// A decoder whose scores a test chooses. Each hypothesis keeps its own context and follows
// step()'s sources, so a search that reorders beams wrongly reads the wrong scores.
class ScriptedRunner : public whisper::DecoderRunner {
public:
    ScriptedRunner(int vocab_size, Script script, int max_length = 448);

    int vocab_size() const override { return _vocab; }
    int max_length() const override { return _max_length; }
    void begin(std::span<const int> prefix, int beams, int keep_position = -1) override;
    std::span<const float> logits(int beam) const override;
    std::span<const float> position_logits() const override { return _position; }
    void step(std::span<const int> source, std::span<const int> tokens) override;

    // What the searches asked for.
    std::vector<std::vector<int>> prefixes;  // of every begin()
    std::vector<int> beam_counts;            // of every begin()
    int steps = 0;
    const std::vector<std::vector<int>>& contexts() const { return _contexts; }

private:
    int _vocab;
    int _max_length;
    Script _script;
    std::vector<std::vector<int>> _contexts;
    std::vector<std::vector<float>> _scores;
    std::vector<float> _position;
};

// Scores by what a hypothesis generated after a prefix of `prefix_length` tokens: the row
// of the longest listed continuation that the hypothesis equals, else `otherwise`.
using Rows = std::map<std::vector<int>, std::vector<float>>;
Script tree(std::size_t prefix_length, Rows rows, std::vector<float> otherwise);

// `vocab` scores of `base` but for the listed ones.
std::vector<float> scores(int vocab, std::initializer_list<std::pair<int, float>> listed, float base = -10.0f);
// Log-probabilities: each listed token gets its probability, the rest share what is left.
std::vector<float> distribution(int vocab, std::initializer_list<std::pair<int, double>> listed);

}  // namespace qm::test
