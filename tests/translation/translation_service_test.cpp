// The translation set-up with an in-process provider whose answers each test scripts: order,
// batching, deadlines, overflow, the breaker and previews.
#include "translation/translation_service.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace qm::translation {
namespace {

using namespace std::chrono_literals;

// Answers by a script; records every request; can hold answers until released or cancelled.
class ScriptedProvider : public TranslationProvider {
public:
    using Script = std::function<TranslationAnswer(const TranslationRequest&)>;

    std::string name() const override { return "Fake"; }
    // The region is dropped, so "en-US" is sent as "en". The language "xx" stands for one the
    // provider cannot read, which the unsupported-language test relies on.
    std::optional<std::string> source_code(const LanguageTag& l) const override {
        if (l.language == "xx") return std::nullopt;
        return l.language;
    }
    // Unlike the source, the target keeps its region, so captions for "pt-BR" end in "[pt-BR]".
    std::optional<std::string> target_code(const LanguageTag& l) const override { return l.text(); }
    // Far more than the tests here let pile up, so this limit never splits one of their batches.
    std::size_t max_batch() const override { return 50; }
    bool takes_context() const override { return true; }

    // Records the request first, then waits while held, then answers. Because recording comes
    // before the wait, wait_requests() can tell a test that a call is in flight although it has
    // not been answered.
    TranslationAnswer translate(const TranslationRequest& request) const override {
        Script script;
        {
            std::unique_lock lock(mutex_);
            requests_.push_back(request);
            // The recorded copy is read long after the call, so it does not keep a pointer to the
            // caller's cancel flag.
            requests_.back().cancel = nullptr;
            changed_.notify_all();
            // Held: waits for release or for the request to be abandoned.
            // The cancel flag is polled, as the HTTP client does.
            while (hold_ && !(request.cancel && request.cancel->load())) changed_.wait_for(lock, 5ms);
            // A cancel ends the call here only while the hold is still on. Once released, the call
            // goes on to answer even if its flag is set, which lets tests produce answers that
            // nobody wants any more.
            if (request.cancel && request.cancel->load() && hold_)
                return {Outcome::failed, {}, "cancelled", std::nullopt};
            // Copied under the lock but run after it is released, so a script that sleeps does not
            // block requests(), hold() or set_script().
            script = script_;
        }
        // Without a script each text is echoed with its target, so "one" for "es" comes back as
        // "one [es]" and shows both its origin and its language.
        if (script) return script(request);
        TranslationAnswer answer{Outcome::translated, {}, "", std::nullopt};
        for (const auto& text : request.texts) answer.texts.push_back(text + " [" + request.target + "]");
        return answer;
    }

    void set_script(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    // A held request waits until released (or abandoned through its cancel flag).
    void hold(bool held) {
        {
            std::lock_guard lock(mutex_);
            hold_ = held;
        }
        // Wakes a held translate() at once instead of at its next 5 ms poll.
        changed_.notify_all();
    }
    std::vector<TranslationRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    bool wait_requests(std::size_t n) const {
        std::unique_lock lock(mutex_);
        // Returns false after 5 seconds without n requests, so a request that never comes fails
        // the test instead of hanging it. The count covers the provider's whole life, not just the
        // calls since the last wait.
        return changed_.wait_for(lock, 5s, [&] { return requests_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Mutable, like the lock and the condition, because translate() is const and still has to
    // record.
    mutable std::vector<TranslationRequest> requests_;
    Script script_;
    bool hold_ = false;
};

// All that the service's events delivered, in order of arrival. It is copied as a whole under the
// fixture's mutex, so a test compares one consistent state.
struct Received {
    std::vector<TranslatedCaption> captions;
    std::vector<std::string> errors;
    int recovered = 0;
};

class TranslationServiceTest : public ::testing::Test {
protected:
    // The hold is lifted first so that no provider call is left waiting during the stop. The stop
    // must happen here: members are destroyed in reverse order, so received and mutex would be
    // gone before service, and a late event would write into them.
    void TearDown() override {
        provider->hold(false);
        if (service) service->stop();
    }

    // Builds and starts the service from the fixture's current timings, so a test that needs other
    // timings must change them before this call.
    void start(std::vector<std::string> targets = {"es"}, bool previews = false,
               std::string source_language = "en-US") {
        TranslationSettings settings;
        settings.provider = "deepl";
        // The parsed tag is dereferenced unchecked, so targets must be valid language codes.
        for (const auto& t : targets) settings.targets.push_back(*parse_language_tag(t));
        settings.previews = previews;
        settings.source_language = source_language;
        TranslationEvents events;
        events.caption = [this](const TranslatedCaption& c) {
            // Events can arrive while the test thread is reading, so each callback and snapshot()
            // take the same mutex.
            std::lock_guard lock(mutex);
            received.captions.push_back(c);
        };
        events.error = [this](const std::string& m) {
            std::lock_guard lock(mutex);
            received.errors.push_back(m);
        };
        events.recovered = [this] {
            std::lock_guard lock(mutex);
            ++received.recovered;
        };
        service = std::make_unique<TranslationService>(settings, events, counters, timings, provider);
        service->start();
    }

    static TranscriptionResult final_of(const std::string& text) { return TranscriptionResult::make(text, true, "Ann"); }
    static TranscriptionResult preview_of(const std::string& text) { return TranscriptionResult::make(text, false, "Ann"); }

    Received snapshot() {
        std::lock_guard lock(mutex);
        return received;
    }
    bool wait_captions(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        return test::eventually([&] { return snapshot().captions.size() >= n; }, timeout);
    }

    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<TranslationCounters> counters = std::make_shared<TranslationCounters>();
    // The short 300 ms deadline keeps the hung-provider tests quick. Tests that need an answer
    // after a hold or a back-off raise it, or their finals would be given up first.
    TranslationTimings timings{300ms, 32, 200ms, 500ms};
    std::unique_ptr<TranslationService> service;
    std::mutex mutex;
    Received received;
};

TEST_F(TranslationServiceTest, FinalsWaitingForOneLanguageGoInOneRequestAndLeaveInOrder) {
    // Longer than the hold below, so no final reaches its deadline before the provider is
    // released.
    timings.deadline = 2000ms;
    start({"es", "pt-BR"});
    provider->hold(true);
    // The first final goes out alone and keeps both languages busy, so the three that follow have
    // to wait and can be joined into one request per language.
    service->submit(final_of("one"));
    ASSERT_TRUE(provider->wait_requests(2));  // one per language
    for (const char* text : {"two", "three", "four"}) service->submit(final_of(text));
    std::this_thread::sleep_for(50ms);
    provider->hold(false);
    // Four finals in two languages make eight captions.
    ASSERT_TRUE(wait_captions(8));

    const auto requests = provider->requests();
    // Each language sends "one" by itself and then the batch of three: 2 x 2 = 4 requests.
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.source, "en");
        if (r.texts.size() == 3) {
            EXPECT_EQ(r.texts, (std::vector<std::string>{"two", "three", "four"}));
            EXPECT_EQ(r.context, "one");  // the final before the batch
        } else {
            EXPECT_EQ(r.texts, (std::vector<std::string>{"one"}));
            EXPECT_EQ(r.context, "");
        }
    }
    // Split by language because order is promised only within one language; captions of the two
    // may interleave.
    std::vector<std::string> es, pt;
    for (const auto& c : snapshot().captions) {
        EXPECT_FALSE(c.untranslated);
        (c.lang == "es" ? es : pt).push_back(c.text);
    }
    EXPECT_EQ(es, (std::vector<std::string>{"one [es]", "two [es]", "three [es]", "four [es]"}));
    EXPECT_EQ(pt, (std::vector<std::string>{"one [pt-BR]", "two [pt-BR]", "three [pt-BR]", "four [pt-BR]"}));
    // Characters of caption text sent, per language; the context is not counted.
    EXPECT_EQ(counters->characters.load(), 2u * (3 + 3 + 5 + 4));
    EXPECT_EQ(counters->untranslated.load(), 0u);
}

TEST_F(TranslationServiceTest, AHungProviderReleasesEachFinalUntranslatedAtItsDeadlineInOrder) {
    start();
    provider->hold(true);
    const auto started = std::chrono::steady_clock::now();
    service->submit(final_of("a"));
    // Each final's 300 ms run from its own submit, so this gap puts the deadlines of b and c at
    // about 400 ms after the start, against 300 ms for a.
    std::this_thread::sleep_for(100ms);
    service->submit(final_of("b"));
    service->submit(final_of("c"));
    ASSERT_TRUE(wait_captions(3));
    const auto took = std::chrono::steady_clock::now() - started;
    const auto got = snapshot().captions;
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i].untranslated);
        EXPECT_EQ(got[i].text, std::string(1, static_cast<char>('a' + i)));  // the original text
        EXPECT_EQ(got[i].source.text, got[i].text);
    }
    EXPECT_GE(took, 400ms);  // b and c waited for their own deadline, 100 ms after a's
    EXPECT_EQ(counters->untranslated.load(), 3u);
}

TEST_F(TranslationServiceTest, AnAnswerAfterTheDeadlineIsNotUsed) {
    start();
    // The answer takes 600 ms, twice the deadline, so the final has already left untranslated when
    // "tarde" comes back.
    provider->set_script([](const TranslationRequest& r) {
        std::this_thread::sleep_for(600ms);  // ignores its cancel flag
        return TranslationAnswer{Outcome::translated, std::vector<std::string>(r.texts.size(), "tarde"), "", std::nullopt};
    });
    service->submit(final_of("late"));
    ASSERT_TRUE(wait_captions(1));
    // Waits until about 800 ms after the submit, well past the answer at 600 ms, so a wrongly
    // delivered second caption would show up in the count.
    std::this_thread::sleep_for(500ms);
    const auto got = snapshot().captions;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].untranslated);
    EXPECT_EQ(got[0].text, "late");
}

TEST_F(TranslationServiceTest, AFullQueueGivesUpItsOldestWaitingFinalInItsTurn) {
    timings.deadline = 1000ms;
    // The final in flight does not count towards the three places: w1, w2 and w3 fill them, and w4
    // pushes out w1.
    timings.queue_capacity = 3;
    start();
    provider->hold(true);
    service->submit(final_of("in flight"));
    ASSERT_TRUE(provider->wait_requests(1));
    for (const char* text : {"w1", "w2", "w3", "w4"}) service->submit(final_of(text));  // w1 overflows
    std::this_thread::sleep_for(50ms);
    provider->hold(false);
    ASSERT_TRUE(wait_captions(5));
    const auto got = snapshot().captions;
    // w1 is given up while "in flight" is still unanswered, yet it must come out second. Giving up
    // a final changes its text, not its place in the order.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"in flight [es]", false}, {"w1", true}, {"w2 [es]", false}, {"w3 [es]", false}, {"w4 [es]", false}};
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].text, expected[i].first);
        EXPECT_EQ(got[i].untranslated, expected[i].second);
    }
}

TEST_F(TranslationServiceTest, AKeyErrorStopsTranslationReportedOnce) {
    start({"es", "fr"});
    provider->set_script([](const TranslationRequest&) {
        return TranslationAnswer{Outcome::stop, {}, "Wrong key", std::nullopt};
    });
    service->submit(final_of("one"));
    ASSERT_TRUE(wait_captions(2));
    // Taken from the run rather than fixed in advance; what matters is that the second final does
    // not raise it.
    const auto requests_before = provider->requests().size();
    service->submit(final_of("two"));
    ASSERT_TRUE(wait_captions(4));
    EXPECT_EQ(provider->requests().size(), requests_before);  // nothing sent once stopped
    const auto got = snapshot();
    for (const auto& c : got.captions) EXPECT_TRUE(c.untranslated);
    // Two languages are affected and two finals were submitted, but the stop concerns the whole
    // service and is told once. The size is asserted so that errors[0] exists.
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(got.errors[0], "Translation stopped: Fake answered: Wrong key");
    EXPECT_EQ(service->state(), "stopped");
}

TEST_F(TranslationServiceTest, ALanguageTheProviderLacksStopsWithAMessageSayingSo) {
    // source_code() returns nothing for "xx", so the service must stop before any request goes
    // out; hence the zero requests below.
    start({"es"}, false, "xx-YY");
    service->submit(final_of("hello"));
    ASSERT_TRUE(wait_captions(1));
    EXPECT_TRUE(snapshot().captions[0].untranslated);
    EXPECT_EQ(snapshot().errors,
              (std::vector<std::string>{"Translation stopped: Fake does not translate from the recogniser's language 'xx-YY'"}));
    EXPECT_EQ(provider->requests().size(), 0u);
    EXPECT_EQ(service->state(), "stopped");
}

TEST_F(TranslationServiceTest, FiveFailuresInARowPauseOnceAndTheRecoveryIsReportedOnce) {
    // The waits between the five attempts add up to 3.75 s. A deadline below that would give the
    // final up before the fifth failure and the pause would not be reached.
    timings.deadline = 5000ms;
    // Atomic because the script runs outside the provider's lock.
    std::atomic<int> calls{0};
    provider->set_script([&](const TranslationRequest& r) {
        // The five failures are all attempts at the same final, "one"; from the sixth call on the
        // script succeeds.
        if (++calls <= 5) return TranslationAnswer{Outcome::failed, {}, "garbage", std::nullopt};
        return TranslationAnswer{Outcome::translated, std::vector<std::string>(r.texts.size(), "ok"), "", std::nullopt};
    });
    start();
    service->submit(final_of("one"));
    // The failures back off (250 ms, 500 ms, 1 s, 2 s), then the pause gives the final up.
    ASSERT_TRUE(wait_captions(1, 8s));
    EXPECT_TRUE(snapshot().captions[0].untranslated);
    EXPECT_EQ(service->state(), "paused");
    ASSERT_EQ(snapshot().errors.size(), 1u);
    EXPECT_EQ(snapshot().errors[0].rfind("Translation paused for", 0), 0u) << snapshot().errors[0];
    // After the pause the next final is translated, and the recovery is told once.
    ASSERT_TRUE(test::eventually([&] { return service->state() == "ok"; }, 3s));
    service->submit(final_of("two"));
    service->submit(final_of("three"));
    ASSERT_TRUE(wait_captions(3));
    const auto got = snapshot();
    // Index 0 holds "one", given up untranslated, so index 1 is the first final sent after the
    // pause.
    EXPECT_EQ(got.captions[1].text, "ok");
    EXPECT_EQ(got.recovered, 1);
    // Still only the message about the pause; the recovery goes through its own event.
    EXPECT_EQ(got.errors.size(), 1u);
}

TEST_F(TranslationServiceTest, ABackOffWaitsForRetryAfterThenTranslates) {
    // Leaves room for the 700 ms the provider asks for; with the fixture's 300 ms the final would
    // leave untranslated before the retry.
    timings.deadline = 3000ms;
    std::atomic<int> calls{0};
    provider->set_script([&](const TranslationRequest& r) {
        if (++calls == 1) return TranslationAnswer{Outcome::back_off, {}, "slow down", 700ms};
        return TranslationAnswer{Outcome::translated, std::vector<std::string>(r.texts.size(), "bien"), "", std::nullopt};
    });
    start();
    const auto started = std::chrono::steady_clock::now();
    service->submit(final_of("one"));
    ASSERT_TRUE(wait_captions(1));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
    EXPECT_EQ(snapshot().captions[0].text, "bien");
    EXPECT_FALSE(snapshot().captions[0].untranslated);
    // A back-off that ends in time is not a fault to report, so no error is raised.
    EXPECT_TRUE(snapshot().errors.empty());
}

TEST_F(TranslationServiceTest, PreviewsAreCoalescedLatestWinsAndNeverOutliveTheirFinal) {
    timings.deadline = 2000ms;
    timings.preview_interval = 400ms;
    start({"es"}, true);
    provider->hold(true);
    // p1 is held in flight, so the previews after it have to wait, and each new one replaces the
    // one waiting.
    service->submit(preview_of("p1"));
    ASSERT_TRUE(provider->wait_requests(1));
    for (const char* text : {"p2", "p3", "p4"}) service->submit(preview_of(text));
    std::this_thread::sleep_for(100ms);
    provider->hold(false);
    ASSERT_TRUE(test::eventually([&] { return provider->requests().size() >= 2; }, 3s));
    ASSERT_TRUE(wait_captions(2));
    // Longer than the 400 ms preview interval, so a p2 or p3 kept by mistake would have had time
    // to go out.
    std::this_thread::sleep_for(500ms);
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);  // p2 and p3 were replaced by p4 before they could go
    EXPECT_EQ(requests[1].texts, std::vector<std::string>{"p4"});
    auto got = snapshot().captions;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].text, "p4 [es]");
    EXPECT_FALSE(got[1].source.is_final);

    // A preview whose answer comes after its utterance's final is dropped.
    provider->hold(true);
    // The third request overall. Waiting for it makes sure p5 is already in flight when its final
    // is submitted.
    service->submit(preview_of("p5"));
    ASSERT_TRUE(provider->wait_requests(3));
    service->submit(final_of("the final"));
    provider->hold(false);
    ASSERT_TRUE(wait_captions(3));
    std::this_thread::sleep_for(300ms);
    got = snapshot().captions;
    // p4, p1 and the final make three; a fourth caption would be the late answer to p5.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].text, "the final [es]");
    EXPECT_TRUE(got[2].source.is_final);
}

TEST_F(TranslationServiceTest, PreviewsAreNotSentUnlessAskedFor) {
    start({"es"}, false);
    service->submit(preview_of("p1"));
    service->submit(final_of("f"));
    ASSERT_TRUE(wait_captions(1));
    EXPECT_EQ(provider->requests().size(), 1u);
    // Only the one character of "f" was sent; a preview "p1" would have raised the count to 3.
    EXPECT_EQ(counters->characters.load(), 1u);
}

TEST_F(TranslationServiceTest, StoppingLetsOutWhatIsHeldUntranslatedAndDrainWaitsForIt) {
    // Much longer than the test, so only stop() can be what lets the finals out.
    timings.deadline = 5000ms;
    start();
    provider->hold(true);
    service->submit(final_of("one"));
    service->submit(final_of("two"));
    // Both finals are still held after 100 ms, so drain() gives up and reports false.
    EXPECT_FALSE(service->drain(100ms));
    service->stop();
    // Read without waiting: stop() must have delivered each held final before it returns. The
    // provider is still on hold here, so its call can end only through the cancel flag.
    const auto got = snapshot().captions;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].untranslated);
    EXPECT_EQ(got[1].text, "two");
}

}  // namespace
}  // namespace qm::translation
