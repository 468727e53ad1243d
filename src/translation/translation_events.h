#pragma once

#include "core/transcription_result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qm::translation {

// One caption on its way out in a target language: the translation, or, for a final that
// could not be translated, the original text marked untranslated.
struct TranslatedCaption {
    std::string lang;            // the target as set ("pt-BR")
    TranscriptionResult source;  // the original caption (a final keeps its place in audio)
    std::string text;
    bool untranslated = false;
};

// Where translations and their troubles go. Called on the lanes' threads.
struct TranslationEvents {
    std::function<void(const TranslatedCaption&)> caption;
    std::function<void(const std::string& message)> error;
    // Translation works again after a reported pause.
    std::function<void()> recovered;
};

// Totals since the program started, across every translation set-up.
struct TranslationCounters {
    std::atomic<std::uint64_t> characters{0};    // of caption text sent, previews included
    std::atomic<std::uint64_t> untranslated{0};  // finals released untranslated
};

// The time limits of translation; tests shorten the pause.
struct TranslationTimings {
    std::chrono::milliseconds deadline{2000};          // a final's, from its arrival
    std::size_t queue_capacity = 32;                    // finals waiting per language
    std::chrono::milliseconds preview_interval{1500};  // between preview requests
    std::chrono::milliseconds pause{30000};            // after five failures in a row

    // The defaults; QM_TEST_TRANSLATION_PAUSE_MS shortens the pause (tests only).
    static TranslationTimings from_environment();
};

}  // namespace qm::translation
