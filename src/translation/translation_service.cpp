/*
 * Runs one translation set-up by passing each call on to one lane per target language. The
 * constructor settles the provider and its language codes, and keeps the first thing that makes
 * translation impossible as a message. start() reports that message through the breaker that all
 * lanes share, then starts the lanes. submit() hands a caption to every lane, drain() waits for
 * them all, and stop() ends the lanes before the thread pool they use.
 */
#include "translation/translation_service.h"

#include "translation/language_lane.h"
#include "translation/provider_factory.h"

#include <future>

namespace qm::translation {

namespace {

// Two blocking calls per language at most: one of finals, one of previews.
std::size_t pool_size(const TranslationSettings& settings) {
    // Three targets give six threads; without targets the pool still gets one.
    return std::max<std::size_t>(1, 2 * settings.targets.size());
}

}  // namespace

// Members are initialised in the order the class declares them. settings_ must stay ahead of
// provider_ and pool_, because both are built from it after the parameter has been moved away.
TranslationService::TranslationService(TranslationSettings settings, TranslationEvents events,
                                       std::shared_ptr<TranslationCounters> counters,
                                       TranslationTimings timings,
                                       std::shared_ptr<const TranslationProvider> provider)
    : settings_(std::move(settings)),
      events_(std::move(events)),
      provider_(provider ? std::move(provider) : make_provider(settings_)),
      pool_(pool_size(settings_)) {
    const std::string name = provider_ ? provider_->name() : settings_.provider;
    breaker_ = std::make_shared<Breaker>(name, timings.pause);
    if (!provider_) {
        setup_failure_ = "no translation provider is set";
    } else if (settings_.provider == "libretranslate" && settings_.url.empty()) {
        setup_failure_ = "LibreTranslate needs the address of its server in translation.url";
    }
    std::string source_code;
    const auto source = parse_language_tag(settings_.source_language);
    // A source language that cannot be parsed and one the provider does not know end in the same
    // message.
    if (!setup_failure_) {
        const auto code = source ? provider_->source_code(*source) : std::nullopt;
        if (!code)
            setup_failure_ = name + " does not translate from the recogniser's language '" +
                             settings_.source_language + "'";
        else
            source_code = *code;
    }
    // A lane is made for each target even after a failure, then with whatever codes were found,
    // possibly empty. Once a message is set the later checks are skipped, so the first reason is
    // the one reported.
    for (const auto& target : settings_.targets) {
        std::string target_code;
        if (!setup_failure_) {
            const auto code = provider_->target_code(target);
            if (!code) setup_failure_ = name + " does not translate into '" + target.text() + "'";
            else target_code = *code;
        }
        LanguageLane::Setup setup{target.text(), source_code, target_code, settings_.previews, provider_,
                                  breaker_, counters, events_, timings};
        lanes_.push_back(std::make_shared<LanguageLane>(std::move(setup), pool_));
    }
}

TranslationService::~TranslationService() { stop(); }

void TranslationService::start() {
    if (setup_failure_) {
        // The breaker is stopped before any lane starts, so no lane begins work with it still open
        // to requests.
        const auto report = breaker_->stop(*setup_failure_);
        if (report.error && events_.error) events_.error(*report.error);
    }
    for (const auto& lane : lanes_) lane->start();
}

void TranslationService::stop() {
    // Lets the destructor follow an explicit stop() without stopping the lanes twice.
    if (stopped_) return;
    stopped_ = true;
    // The lanes first, so that no new call reaches the pool; their calls in flight are
    // cancelled and end within milliseconds.
    for (const auto& lane : lanes_) lane->stop();
    pool_.join();
}

void TranslationService::submit(const TranscriptionResult& result) {
    for (const auto& lane : lanes_) lane->submit(result);
}

bool TranslationService::drain(std::chrono::milliseconds timeout) {
    std::vector<std::future<void>> drained;
    for (const auto& lane : lanes_) {
        // The callback shares ownership of the promise, so a lane that drains after this call has
        // timed out still has one to set.
        auto done = std::make_shared<std::promise<void>>();
        drained.push_back(done->get_future());
        lane->when_drained([done] { done->set_value(); });
    }
    // One deadline serves all lanes: with a timeout of 500 ms, a first lane that takes 400 leaves
    // 100 for the others.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& future : drained)
        if (future.wait_until(deadline) != std::future_status::ready) return false;
    return true;
}

std::string TranslationService::state() const {
    return state_name(breaker_->state(std::chrono::steady_clock::now()));
}

std::optional<std::string> TranslationService::target_named(const std::string& lang) const {
    const auto tag = parse_language_tag(lang);
    if (!tag) return std::nullopt;
    // Tags are compared by key, but the answer is the spelling in the settings, which is what the
    // captions carry.
    for (const auto& target : settings_.targets)
        if (target.key() == tag->key()) return target.text();
    return std::nullopt;
}

}  // namespace qm::translation
