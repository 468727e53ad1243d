/*
 * Checks greedy, beam and sampling search against decoders whose probabilities are written out by
 * hand, so expected sequences and scores can be worked out on paper. The fixture loads tokenizer,
 * configuration and rules from a synthetic model and builds the prefix and limits that the
 * searches share. Most tests then map generated tokens to next-token probabilities, run a search
 * over that tree and compare its tokens, scores or decoder steps.
 */
#include "whisper/beam_search.h"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "model_files.h"
#include "scripted_runner.h"
#include "whisper/generation_config.h"
#include "whisper/greedy_search.h"
#include "whisper/logits_rules.h"
#include "whisper/sampling.h"
#include "whisper/tokenizer.h"

namespace qm::whisper {
namespace {

using test::distribution;

class SearchTest : public ::testing::Test {
protected:
    SearchTest()
        : tok(Tokenizer::load(model.folder())),
          config(GenerationConfig::load(model.folder(), tok)),
          rules(LogitsRules::from(config, true)),
          prefix(start_sequence(config, language_token(config, "en"), "transcribe")) {
        input.prefix = prefix;
        input.end_token = eos();
        input.max_new_tokens = 20;
    }
    int id(const std::string& t) const { return model.id(t); }
    int eos() const { return model.id("<|endoftext|>"); }
    int vocab() const { return model.vocab_size(); }
    std::vector<float> p(std::initializer_list<std::pair<int, double>> listed) const {
        return distribution(vocab(), listed);
    }
    // An unlisted continuation gets the end token with probability 1, which adds ln 1 = 0 to a
    // sum, so a test lists only the branches it cares about.
    test::Script tree(test::Rows rows) const { return test::tree(prefix.size(), std::move(rows), p({{eos(), 1.0}})); }

    // Declaration order matters: members are initialised in it, and tok, config, rules and prefix
    // are each built from ones above them.
    test::SyntheticModel model;
    Tokenizer tok;
    GenerationConfig config;
    LogitsRules rules;
    std::vector<int> prefix;
    SearchInput input;
};

TEST_F(SearchTest, GreedyFollowsTheBestTokenUntilTheEnd) {
    const int the = id(" the"), cat = id(" cat");
    test::ScriptedRunner runner(vocab(), tree({{{}, p({{the, 0.6}, {cat, 0.4}})},
                                               {{the}, p({{cat, 0.7}, {eos(), 0.3}})},
                                               {{the, cat}, p({{eos(), 0.9}, {the, 0.1}})}}));
    const SearchResult r = greedy_search(runner, input, rules);
    EXPECT_EQ(r.tokens, (std::vector<int>{the, cat}));
    EXPECT_TRUE(r.finished);
    EXPECT_NEAR(r.sum_logprob, std::log(0.6) + std::log(0.7), 1e-5);
    // The end token counts in the length, but its ln 0.9 isn't in the sum: -0.868 / 3 = -0.289.
    EXPECT_NEAR(r.avg_logprob, (std::log(0.6) + std::log(0.7)) / 3, 1e-5);
    // begin() already yields the first scores and no step follows the end token, so two tokens
    // take two steps.
    EXPECT_EQ(runner.steps, 2);
    EXPECT_EQ(runner.beam_counts, std::vector<int>{1});
}

TEST_F(SearchTest, RulesDecideWhatGreedyMayChoose) {
    const int the = id(" the"), hash = id("#"), space = id(" ");
    // The end token and a bare space are barred at the first position only, '#' always,
    // timestamps always.
    const struct {
        const char* name;
        test::Rows rows;
        std::vector<int> expected;
    } cases[] = {
        {"end at first position", {{{}, p({{eos(), 0.7}, {the, 0.3}})}, {{the}, p({{eos(), 0.9}})}}, {the}},
        {"space at first position", {{{}, p({{space, 0.7}, {the, 0.3}})}}, {the}},
        {"suppressed token", {{{}, p({{the, 0.4}, {hash, 0.6}})}, {{the}, p({{hash, 0.6}, {eos(), 0.4}})}}, {the}},
        {"timestamp", {{{}, p({{id("<|0.02|>"), 0.8}, {the, 0.2}})}}, {the}},
        {"space later", {{{}, p({{the, 1.0}})}, {{the}, p({{space, 0.8}, {eos(), 0.2}})}}, {the, space}},
    };
    // Where a case lists nothing after its last expected token, the tree ends the hypothesis
    // there. In "suppressed token", '#' is the likelier one at both positions, 0.6 to 0.4, and
    // must lose at both.
    for (const auto& c : cases) {
        test::ScriptedRunner runner(vocab(), tree(c.rows));
        EXPECT_EQ(greedy_search(runner, input, rules).tokens, c.expected) << c.name;
    }
}

TEST_F(SearchTest, EverySearchStopsAtTheTokenLimit) {
    const int the = id(" the");
    // A decoder that never ends, a prefix that leaves little room.
    test::ScriptedRunner runner(vocab(), [&](std::span<const int>) { return p({{the, 0.99}}); }, 12);
    input.max_new_tokens = fit_token_limit(0, static_cast<int>(prefix.size()), runner.max_length());
    EXPECT_EQ(input.max_new_tokens, 6);  // 12 positions, half would be 6, room is 8
    const SearchResult greedy = greedy_search(runner, input, rules);
    EXPECT_EQ(greedy.tokens, std::vector<int>(6, the));
    EXPECT_FALSE(greedy.finished);
    const SearchResult beams = beam_search(runner, input, rules, {3, 1.0, 1.0});
    EXPECT_EQ(beams.tokens.size(), 6u);
    EXPECT_FALSE(beams.finished);
    std::mt19937_64 rng(1);
    const SearchResult sampled = sample_search(runner, input, rules, {1.0, 3, 1.0}, rng);
    // A draw may hit the end token early, so only the upper bound is certain.
    EXPECT_LE(sampled.tokens.size(), 6u);

    // Zero asks for half of the positions, another value for itself, and both are cut to the room
    // after the prefix: 448 - 4 = 444, 448 - 440 = 8. A prefix beyond the last position gives 0,
    // not a negative limit.
    EXPECT_EQ(fit_token_limit(0, 4, 448), 224);
    EXPECT_EQ(fit_token_limit(500, 4, 448), 444);
    EXPECT_EQ(fit_token_limit(10, 440, 448), 8);
    EXPECT_EQ(fit_token_limit(0, 500, 448), 0);
}

TEST_F(SearchTest, BeamSearchFindsTheLikelierSequenceGreedyMisses) {
    const int the = id(" the"), cat = id(" cat"), yes = id(" yes"), no = id(" no");
    // Greedy takes " the" and reaches 0.55 * 0.3 = 0.165; " cat yes" starts lower but reaches 0.45
    // * 0.95 = 0.4275. After " the" the words " yes" and " no" tie, and the one with the lower id
    // is expected.
    test::ScriptedRunner runner(vocab(), tree({{{}, p({{the, 0.55}, {cat, 0.45}})},
                                               {{the}, p({{yes, 0.3}, {no, 0.3}, {eos(), 0.2}, {cat, 0.2}})},
                                               {{cat}, p({{yes, 0.95}, {eos(), 0.05}})}}));
    EXPECT_EQ(greedy_search(runner, input, rules).tokens, (std::vector<int>{the, yes}));
    const SearchResult r = beam_search(runner, input, rules, {2, 1.0, 1.0});
    EXPECT_EQ(r.tokens, (std::vector<int>{cat, yes}));
    EXPECT_TRUE(r.finished);
    EXPECT_NEAR(r.score, (std::log(0.45) + std::log(0.95)) / 3, 1e-4);
    EXPECT_NEAR(r.avg_logprob, (std::log(0.45) + std::log(0.95)) / 3, 1e-4);
    // The greedy run left its own count of 1 in the same runner, hence back().
    EXPECT_EQ(runner.beam_counts.back(), 2);
}

TEST_F(SearchTest, LengthPenaltyWeighsLongerHypotheses) {
    const int the = id(" the"), cat = id(" cat"), yes = id(" yes"), no = id(" no");
    // " no" ends at once (sum ln .5); " yes the cat" sums less but has the better mean.
    const test::Rows rows{{{}, p({{no, 0.5}, {yes, 0.49}})},
                          {{no}, p({{eos(), 1.0}})},
                          {{yes}, p({{the, 0.95}, {eos(), 0.05}})},
                          {{yes, the}, p({{cat, 0.95}, {eos(), 0.05}})},
                          {{yes, the, cat}, p({{eos(), 1.0}})}};
    // Penalty 1 compares means with the end token counted: -0.693 / 2 = -0.347 against -0.816 / 4
    // = -0.204, so the longer one wins. Penalty 0 compares the bare sums, and " no" wins.
    const struct {
        double length_penalty;
        std::vector<int> expected;
    } cases[] = {{1.0, {yes, the, cat}}, {0.0, {no}}};
    for (const auto& c : cases) {
        test::ScriptedRunner runner(vocab(), tree(rows));
        EXPECT_EQ(beam_search(runner, input, rules, {2, c.length_penalty, 1.0}).tokens, c.expected)
            << c.length_penalty;
    }
}

TEST_F(SearchTest, PatienceWaitsForMoreFinishedHypotheses) {
    const int the = id(" the"), cat = id(" cat"), yes = id(" yes"), no = id(" no");
    // Two hypotheses finish after two tokens and one after one: enough for two beams, and
    // nothing still running can beat them. More patience keeps the unlikely rest running
    // until they end too, without changing the answer.
    const test::Rows rows{{{}, p({{yes, 0.5}, {no, 0.5}})},
                          {{yes}, p({{eos(), 0.5}, {the, 0.5}})},
                          {{no}, p({{eos(), 0.5}, {cat, 0.5}})}};
    test::ScriptedRunner quick(vocab(), tree(rows)), patient(vocab(), tree(rows));
    const SearchResult a = beam_search(quick, input, rules, {2, 1.0, 1.0});
    const SearchResult b = beam_search(patient, input, rules, {2, 1.0, 2.0});
    EXPECT_EQ(quick.steps, 2);
    EXPECT_GT(patient.steps, quick.steps);
    // " yes" and " yes the" both sum to ln 0.25 = -1.386 with the end token, but over a length of
    // 3 that is -0.462, over 2 only -0.693.
    EXPECT_EQ(a.tokens, (std::vector<int>{yes, the}));
    EXPECT_EQ(b.tokens, a.tokens);
}

TEST_F(SearchTest, SamplingIsSeededAndKeepsTheBestOfItsSamples) {
    const int yes = id(" yes"), no = id(" no"), the = id(" the");
    // " yes" then the end is far likelier than " no" followed by a long unlikely tail.
    const test::Rows rows{{{}, p({{yes, 0.5}, {no, 0.5}})},
                          {{yes}, p({{eos(), 0.99}})},
                          {{no}, p({{the, 0.2}, {eos(), 0.2}, {yes, 0.2}, {id(" cat"), 0.2}})}};
    // The generator is made anew for each run, so no state carries over from one seed to the next.
    // The samples run as beams of a single begin().
    auto run = [&](std::uint64_t seed, int best_of) {
        test::ScriptedRunner runner(vocab(), tree(rows));
        std::mt19937_64 rng(seed);
        const SearchResult r = sample_search(runner, input, rules, {1.0, best_of, 1.0}, rng);
        EXPECT_EQ(runner.beam_counts, std::vector<int>{best_of});
        return r.tokens;
    };
    EXPECT_EQ(run(7, 3), run(7, 3));
    std::set<int> first_tokens;
    // front() needs at least one token, which holds because the end token is barred at the first
    // position.
    for (std::uint64_t seed = 0; seed < 40; ++seed) first_tokens.insert(run(seed, 1).front());
    EXPECT_EQ(first_tokens, (std::set<int>{yes, no})) << "one sample alone takes either way";
    // Eight draws all miss " yes" at the first position with a chance of 1 in 256; fixed seeds
    // keep the outcome the same from run to run.
    for (std::uint64_t seed = 0; seed < 10; ++seed) EXPECT_EQ(run(seed, 8), std::vector<int>{yes}) << seed;
}

}  // namespace
}  // namespace qm::whisper
