#pragma once

#include "core/language_tag.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qm::translation {

// One request to a translator: caption texts in their order, all of one source and target.
struct TranslationRequest {
    std::string source;  // the provider's own code ("EN", "en")
    std::string target;  // the provider's own code ("PT-BR", "pt", "zh-CN")
    std::vector<std::string> texts;
    // The final before the first text, for providers that take context (not translated).
    std::string context;
    // Raised from another thread to abandon the request (a deadline passed, a stop).
    const std::atomic<bool>* cancel = nullptr;
};

// What became of a request.
enum class Outcome {
    translated,  // `texts` holds one translation per text, in order
    stop,        // the key is missing or wrong, or the quota is used up: no retry helps
    back_off,    // the service asks to slow down, or failed on its side (5xx)
    failed,      // no usable answer: a time-out, a broken connection, garbage
};

struct TranslationAnswer {
    Outcome outcome = Outcome::failed;
    std::vector<std::string> texts;
    // Why it failed, the service's own message where it gave one.
    std::string message;
    // The service's Retry-After, when it sent one.
    std::optional<std::chrono::milliseconds> retry_after;
};

// A translation service. Cloud providers call their HTTP API with the user's key; an
// on-device engine would answer from the process itself. translate() blocks and may run on
// any thread; several calls may run at once.
class TranslationProvider {
public:
    virtual ~TranslationProvider() = default;

    // The name shown in messages ("DeepL").
    virtual std::string name() const = 0;
    // The provider's codes for a language, or nullopt when it does not translate it.
    virtual std::optional<std::string> source_code(const LanguageTag& language) const = 0;
    virtual std::optional<std::string> target_code(const LanguageTag& language) const = 0;
    // The most texts one request may carry.
    virtual std::size_t max_batch() const = 0;
    // Whether it takes `context` (which providers do not bill).
    virtual bool takes_context() const { return false; }

    virtual TranslationAnswer translate(const TranslationRequest& request) const = 0;
};

}  // namespace qm::translation
