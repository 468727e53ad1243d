/*
 * Keeps `width` partial hypotheses and extends them one token per round. Each round copies the
 * runner's logits into `rows`, lets the rules edit them, and ranks the continuations of all beams
 * in one sorted list. Ended ones go to Finished; the others are built in `next` and swapped into
 * `beams`. Two sums travel with each hypothesis: `score` decides ranking and stopping,
 * `renormalised` is only reported. The runner has to be stepped with a round's sources and tokens
 * before the next round reads logits.
 */
#include "whisper/beam_search.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "whisper/decoder_runner.h"
#include "whisper/logits_rules.h"
#include "whisper/search_common.h"

namespace qm::whisper {
namespace {

struct Beam {
    std::vector<int> tokens;
    double score = 0;        // summed log-probabilities as ranked
    double renormalised = 0; // summed log-probabilities under the scores the rules left
};

struct Candidate {
    double score;
    int beam;
    int token;
};

// Best first; among equal scores the lower beam, then the lower token.
bool better(const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.beam != b.beam) return a.beam < b.beam;
    return a.token < b.token;
}

// The best `keep` finished hypotheses, as the reference keeps them.
class Finished {
public:
    explicit Finished(int keep) : _keep(keep) {}

    // Counts a hypothesis even when it is too weak to be kept, so the count can pass `_keep` and a
    // patience above 1 can be reached. On a tie with the worst of a full set, the earlier one
    // stays.
    void add(const std::vector<int>& tokens, double score, double renormalised, bool ended) {
        ++_count;
        if (static_cast<int>(_items.size()) >= _keep && score <= worst()) return;
        _items.push_back({tokens, score, renormalised, ended});
        if (static_cast<int>(_items.size()) > _keep) {
            _items.erase(std::min_element(_items.begin(), _items.end(),
                                          [](const auto& a, const auto& b) { return a.score < b.score; }));
        }
    }

    // Gives 1e9 for an empty set, a value no real score reaches, so callers check that something
    // finished before comparing.
    double worst() const {
        double w = 1e9;
        for (const auto& i : _items) w = std::min(w, i.score);
        return w;
    }
    int count() const { return _count; }
    bool empty() const { return _items.empty(); }

    struct Item {
        std::vector<int> tokens;
        double score;
        double renormalised;
        bool ended;
    };
    const Item& best() const {
        return *std::max_element(_items.begin(), _items.end(),
                                 [](const auto& a, const auto& b) { return a.score < b.score; });
    }

private:
    int _keep;
    int _count = 0;
    std::vector<Item> _items;
};

}  // namespace

SearchResult beam_search(DecoderRunner& runner, const SearchInput& input, const LogitsRules& rules,
                         const BeamOptions& options) {
    const int width = std::max(1, options.beam_size);
    // With a width of 5, patience 1.0 asks for 5 finished hypotheses and 1.5 for 8 (7.5 rounded).
    const int wanted = std::max(1, static_cast<int>(std::lround(width * options.patience)));
    const int vocab = runner.vocab_size();
    SearchResult result;
    begin_search(runner, input, width, result);

    std::vector<Beam> beams(width), next(width);
    for (int b = 0; b < width; ++b) {
        beams[b].tokens.reserve(input.max_new_tokens);
        next[b].tokens.reserve(input.max_new_tokens);
        // All beams hold the same prefix: only the first one's continuations count at first.
        beams[b].score = b == 0 ? 0.0 : -1e9;
    }
    std::vector<float> rows(static_cast<std::size_t>(width) * vocab);
    std::vector<float> kept_mass(width);  // log of what the rules left of each row
    std::vector<Candidate> top;
    // One place more than the ranking holds, because a candidate is inserted before the last is
    // dropped.
    top.reserve(2 * width + 1);
    std::vector<int> sources(width), tokens(width);
    Finished finished(width);

    for (int n = 0; n < input.max_new_tokens; ++n) {
        top.clear();
        for (int b = 0; b < width; ++b) {
            const auto logits = runner.logits(b);
            std::span<float> row(rows.data() + static_cast<std::size_t>(b) * vocab, vocab);
            std::copy(logits.begin(), logits.end(), row.begin());
            log_softmax(row);
            rules.apply(row, n);
            kept_mass[b] = log_sum_exp(row);
            // A beam offers the end token once, so a full list of 2 × width holds at most `width`
            // ends and still has enough others to fill the beams.
            for (int v = 0; v < vocab; ++v) {
                const Candidate c{beams[b].score + row[v], b, v};
                if (static_cast<int>(top.size()) == 2 * width && !better(c, top.back())) continue;
                top.insert(std::upper_bound(top.begin(), top.end(), c, better), c);
                if (static_cast<int>(top.size()) > 2 * width) top.pop_back();
            }
        }
        int running = 0;
        for (int rank = 0; rank < static_cast<int>(top.size()) && running < width; ++rank) {
            const Candidate& c = top[rank];
            // Divides by the share the rules left: a token of probability 0.1 in a row that kept
            // 0.25 counts as 0.4.
            const float renorm = rows[static_cast<std::size_t>(c.beam) * vocab + c.token] - kept_mass[c.beam];
            if (c.token == input.end_token) {
                // The rank counts running candidates too: at width 5 an end token ranked fifth is
                // filed, one ranked sixth is dropped.
                if (rank >= width) continue;
                // The length n + 1 includes the end token, although the stored tokens and the
                // renormalised sum leave it out.
                finished.add(beams[c.beam].tokens, length_normalised(c.score, n + 1, options.length_penalty),
                             beams[c.beam].renormalised, true);
                continue;
            }
            Beam& out = next[running];
            out.tokens.assign(beams[c.beam].tokens.begin(), beams[c.beam].tokens.end());
            out.tokens.push_back(c.token);
            out.score = c.score;
            out.renormalised = beams[c.beam].renormalised + renorm;
            sources[running] = c.beam;
            tokens[running] = c.token;
            ++running;
        }
        // Fewer tokens to choose than beams: the rest stay unreachable.
        for (int b = running; b < width; ++b) {
            next[b].tokens.assign(beams[0].tokens.begin(), beams[0].tokens.end());
            next[b].tokens.push_back(input.end_token);
            next[b].score = -1e9;
            sources[b] = 0;
            tokens[b] = input.end_token;
        }
        std::swap(beams, next);
        // The top candidate, ended or running, bounds the score of each running beam this round.
        const bool done = !top.empty() && finished.count() >= wanted && !finished.empty() &&
                          finished.worst() >= length_normalised(top.front().score, n + 1, options.length_penalty);
        if (done) break;
        if (n + 1 == input.max_new_tokens) {
            // Stops at `running` so that the filler beams are not filed as hypotheses.
            for (int b = 0; b < running; ++b) {
                finished.add(beams[b].tokens, length_normalised(beams[b].score, n + 1, options.length_penalty),
                             beams[b].renormalised, false);
            }
            break;
        }
        // `sources` holds beam indices from before the swap, which is the order the runner still
        // has.
        runner.step(sources, tokens);
        ++result.steps;
    }
    // Reached with nothing finished when, for example, max_new_tokens is 0.
    if (finished.empty()) return result;
    const auto& best = finished.best();
    result.tokens = best.tokens;
    result.finished = best.ended;
    result.score = best.score;
    result.sum_logprob = best.renormalised;
    result.avg_logprob = best.renormalised / (static_cast<double>(best.tokens.size()) + 1);
    return result;
}

}  // namespace qm::whisper
