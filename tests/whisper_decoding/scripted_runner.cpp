/*
 * Plays a decoder from a function of the token context, so a test fixes the scores of every
 * hypothesis beforehand. begin() gives all beams the prefix as context, and each step() rebuilds
 * the contexts from the chosen sources and asks the script again. logits() hands out what was
 * computed then, as a view that the next begin() or step() may invalidate. The free functions
 * build scripts and score rows.
 */
#include "scripted_runner.h"

#include <cmath>
#include <stdexcept>

namespace qm::test {

ScriptedRunner::ScriptedRunner(int vocab_size, Script script, int max_length)
    : _vocab(vocab_size), _max_length(max_length), _script(std::move(script)) {}

void ScriptedRunner::begin(std::span<const int> prefix, int beams, int keep_position) {
    prefixes.emplace_back(prefix.begin(), prefix.end());
    beam_counts.push_back(beams);
    _contexts.assign(beams, std::vector<int>(prefix.begin(), prefix.end()));
    _scores.assign(beams, _script(prefix));
    _position.clear();
    // The context ends with the token at keep_position, so 0 gives the scores after the first
    // prefix token alone.
    if (keep_position >= 0) _position = _script(prefix.first(keep_position + 1));
}

std::span<const float> ScriptedRunner::logits(int beam) const { return _scores.at(beam); }

void ScriptedRunner::step(std::span<const int> source, std::span<const int> tokens) {
    if (source.size() != _contexts.size() || tokens.size() != _contexts.size()) {
        throw std::logic_error("step() for another number of beams than begin()");
    }
    // Built apart from _contexts because several beams may continue the same source.
    std::vector<std::vector<int>> next;
    for (std::size_t i = 0; i < source.size(); ++i) {
        next.push_back(_contexts.at(source[i]));
        next.back().push_back(tokens[i]);
        if (static_cast<int>(next.back().size()) > _max_length) throw std::logic_error("past the last position");
    }
    _contexts = std::move(next);
    for (std::size_t i = 0; i < _contexts.size(); ++i) _scores[i] = _script(_contexts[i]);
    ++steps;
}

Script tree(std::size_t prefix_length, Rows rows, std::vector<float> otherwise) {
    return [prefix_length, rows = std::move(rows), otherwise = std::move(otherwise)](std::span<const int> context) {
        // Reached when begin() asks for a position inside the prefix.
        if (context.size() < prefix_length) return otherwise;
        const std::vector<int> generated(context.begin() + static_cast<std::ptrdiff_t>(prefix_length), context.end());
        const auto it = rows.find(generated);
        return it == rows.end() ? otherwise : it->second;
    };
}

std::vector<float> scores(int vocab, std::initializer_list<std::pair<int, float>> listed, float base) {
    std::vector<float> out(vocab, base);
    for (const auto& [token, score] : listed) out.at(token) = score;
    return out;
}

std::vector<float> distribution(int vocab, std::initializer_list<std::pair<int, double>> listed) {
    double left = 1.0;
    for (const auto& entry : listed) left -= entry.second;
    // The floor keeps the logarithm finite when the listed ones already add up to 1: with 280
    // tokens and two listed, the others get ln(1e-12 / 278), about -33.3.
    const double rest = std::log(std::max(left, 1e-12) / (vocab - static_cast<double>(listed.size())));
    std::vector<float> out(vocab, static_cast<float>(rest));
    for (const auto& [token, p] : listed) out.at(token) = static_cast<float>(std::log(p));
    return out;
}

}  // namespace qm::test
