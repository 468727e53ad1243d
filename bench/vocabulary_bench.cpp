// Cost of the caption rules per caption, as the controller pays it on the engine thread for
// every preview and final: 500 replacements and 500 blocked words on a 100-character
// caption, and no rules at all.
#include "vocabulary/caption_rules.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

using qm::vocabulary::CaptionRules;

// This thread's CPU time: on a shared machine, time spent waiting for a core is not counted.
double thread_nanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Made-up words, unlike each other and unlike the caption's, so that lookups miss as most do.
std::string word(int n, const char* prefix) {
    std::string text = prefix;
    for (int i = 0; i < 3; ++i) {
        text += static_cast<char>('a' + n % 26);
        n /= 26;
    }
    return text;
}

// CPU nanoseconds per caption, the best of three rounds.
double nanos_per_caption(const CaptionRules& rules, const std::string& caption, bool preview, int rounds_of) {
    double best = 1e18;
    std::size_t sink = 0;
    for (int round = 0; round < 3; ++round) {
        const double start = thread_nanos();
        for (int i = 0; i < rounds_of; ++i) {
            const auto shown = rules.apply(caption, preview);
            sink += shown ? shown->size() : 1;
        }
        best = std::min(best, (thread_nanos() - start) / rounds_of);
    }
    if (sink == 0) std::puts("");  // keeps the work from being optimised away
    return best;
}

}  // namespace

int main() {
    qm::vocabulary::VocabularySettings settings;
    for (int i = 0; i < 500; ++i) {
        // Phrases of one to three words, some starting like the caption's words.
        std::string find = word(i, i % 7 == 0 ? "th" : "q");
        if (i % 3 == 1) find += " " + word(i + 1, "r");
        if (i % 3 == 2) find += " " + word(i + 2, "s") + " " + word(i + 3, "t");
        settings.replacements.push_back({find, word(i, "R")});
        settings.blocked.push_back(word(i, i % 5 == 0 ? "da" : "x"));
    }
    settings.replacements.push_back({"quill mirror", "Quillmere"});
    settings.blocked.push_back("blasted");
    settings.filter = qm::vocabulary::FilterMode::mask;
    const CaptionRules full(settings);
    const CaptionRules none{qm::vocabulary::VocabularySettings{}};

    // 100 characters with one replacement, one blocked word and a last word held back.
    const std::string caption = "So the quill mirror stream starts now, and that blasted camera is off!!! "
                                "thanks everyone for the dam";
    std::fprintf(stderr, "caption of %zu characters: %s\n", caption.size(), caption.c_str());
    std::fprintf(stderr, "shown as: %s\n", full.apply(caption, true).value_or(caption).c_str());

    const double final_ns = nanos_per_caption(full, caption, false, 20000);
    const double preview_ns = nanos_per_caption(full, caption, true, 20000);
    const double none_ns = nanos_per_caption(none, caption, true, 2000000);
    std::printf("FIGURE\tcaption rules, 500 replacements + 500 blocked words, 100-char final\t%.2f us\tunder 20 us\n",
                final_ns / 1000);
    std::printf("FIGURE\tcaption rules, 500 replacements + 500 blocked words, 100-char preview\t%.2f us\tunder 20 us\n",
                preview_ns / 1000);
    std::printf("FIGURE\tcaption rules, none set\t%.1f ns\tnothing measurable\n", none_ns);
    return 0;
}
