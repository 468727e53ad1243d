#pragma once

#include "translation/breaker.h"
#include "translation/provider.h"
#include "translation/translation_events.h"
#include "translation/translation_settings.h"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::translation {

class LanguageLane;

// One translation set-up: the provider the settings name, a lane (queue, worker thread)
// per target language, the breaker they share, and a pool for the provider's blocking
// calls. Made anew whenever a `translation.*` setting or the recogniser's language changes.
//
// submit() is all the engine's thread does: it posts the caption onto each lane and
// returns; nothing a provider does can make it wait.
class TranslationService {
public:
    // `provider` null: the one the settings name. A language the provider does not
    // translate, or LibreTranslate without an address, stops translation (reported at start).
    TranslationService(TranslationSettings settings, TranslationEvents events,
                       std::shared_ptr<TranslationCounters> counters, TranslationTimings timings,
                       std::shared_ptr<const TranslationProvider> provider = nullptr);
    ~TranslationService();
    TranslationService(const TranslationService&) = delete;
    TranslationService& operator=(const TranslationService&) = delete;

    void start();
    // Abandons requests in flight and joins every thread. Nothing is delivered after it.
    void stop();

    // A final or preview of the recogniser, from any thread; never waits.
    void submit(const TranscriptionResult& result);
    // Waits until every final submitted so far has been released in every language, at most
    // `timeout` (finals are released by their deadline at the latest). False on time-out.
    bool drain(std::chrono::milliseconds timeout);

    // "ok", "paused" or "stopped".
    std::string state() const;
    const TranslationSettings& settings() const { return settings_; }
    // The target as set that `lang` names (case-insensitive), if it is one.
    std::optional<std::string> target_named(const std::string& lang) const;

private:
    const TranslationSettings settings_;
    const TranslationEvents events_;
    std::shared_ptr<const TranslationProvider> provider_;
    std::shared_ptr<Breaker> breaker_;
    std::optional<std::string> setup_failure_;
    boost::asio::thread_pool pool_;
    std::vector<std::shared_ptr<LanguageLane>> lanes_;
    bool stopped_ = false;
};

}  // namespace qm::translation
