// The policies that decide when passes run and what they commit, without a model.
#include "on_device/prefix_agreement.h"
#include "on_device/preview_scheduler.h"
#include "on_device/recognition_prompt.h"
#include "on_device/text_words.h"

#include <gtest/gtest.h>

namespace qm::on_device {
namespace {

TEST(PreviewScheduler, RunsEveryPauseSkipsWhileBusyAndBacksOffUnderLoad) {
    PreviewScheduler scheduler(0.1);  // below the floor: 0.5 s
    EXPECT_EQ(scheduler.pause(), 0.5);
    scheduler.utterance_started(10.0);
    EXPECT_FALSE(scheduler.poll(10.4, false, 0.2));
    EXPECT_TRUE(scheduler.poll(10.5, false, 0.2));
    EXPECT_FALSE(scheduler.poll(10.7, false, 0.2)) << "not again before the next interval";
    // Due while a pass runs: skipped, and not run as soon as the pass ends either.
    EXPECT_FALSE(scheduler.poll(11.0, true, 0.2));
    EXPECT_EQ(scheduler.skipped(), 1);
    EXPECT_FALSE(scheduler.poll(11.1, false, 0.2));
    EXPECT_TRUE(scheduler.poll(11.5, false, 0.2));
    // Slow machine: twice the interval; overloaded: none at all.
    EXPECT_EQ(*scheduler.interval(0.9), 1.0);
    EXPECT_TRUE(scheduler.poll(12.0, false, 0.9));
    EXPECT_FALSE(scheduler.poll(12.6, false, 0.9));
    EXPECT_FALSE(scheduler.interval(1.2));
    for (double t = 13.0; t < 20.0; t += 0.1) EXPECT_FALSE(scheduler.poll(t, false, 1.2));
    EXPECT_TRUE(scheduler.poll(20.0, false, 0.3)) << "previews come back once the machine keeps up";
}

TEST(PrefixAgreement, CommitsWhatTwoConsecutivePassesAgreeOnButNeverAPassLastWord) {
    PrefixAgreement agreement;
    const auto words = [](const char* text) { return split_words(text); };
    EXPECT_TRUE(agreement.update(words("so the plan for today is")).empty()) << "one pass agrees with nothing";
    // Case and punctuation aside, four words agree; fewer than the minimum would wait.
    EXPECT_EQ(agreement.update(words("So, the plan for tomorrow is to")),
              words("So, the plan for"));
    // After a commit the next pass (over the audio after it) starts afresh.
    EXPECT_TRUE(agreement.update(words("tomorrow is to walk")).empty());
    EXPECT_TRUE(agreement.update(words("tomorrow was")).empty()) << "one word in common: too few";
    EXPECT_TRUE(agreement.update(words("tomorrow was to walk")).empty()) << "only two words agree";
    EXPECT_EQ(agreement.update(words("tomorrow was to walk up")), words("tomorrow was to walk"));
    // A pass that repeats the previous one word for word still keeps its last word back.
    agreement.reset();
    agreement.update(words("one two three four"));
    EXPECT_EQ(agreement.update(words("one two three four")), words("one two three"));
}

TEST(RecognitionPrompt, PutsTheTermsAfterThePromptAndDropsRepeatedWordsAtACut) {
    EXPECT_EQ(recognition_prompt("", {}), "");
    EXPECT_EQ(recognition_prompt("A stream about knitting.", {}), "A stream about knitting.");
    EXPECT_EQ(recognition_prompt("", {"Quillmere", "", "Tarnwick"}), "Quillmere, Tarnwick.");
    EXPECT_EQ(recognition_prompt("Hi.", {"Quillmere"}, "we met at"), "Hi. Quillmere. we met at");

    const auto words = [](const char* text) { return split_words(text); };
    EXPECT_EQ(strip_overlap(words("we met at the"), words("the station at noon")), words("station at noon"));
    EXPECT_EQ(strip_overlap(words("we met at the"), words("At the station")), words("station"));
    EXPECT_EQ(strip_overlap(words("we met"), words("we met at noon")), words("at noon"))
        << "a pass over audio still holding the whole committed piece";
    EXPECT_EQ(strip_overlap(words("we met"), words("then we left")), words("then we left"));
}

}  // namespace
}  // namespace qm::on_device
