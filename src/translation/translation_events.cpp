/*
 * Starts from the default timings and lets an environment variable replace the pause; an unset or
 * empty value, or one std::stol rejects, keeps the default.
 */
#include "translation/translation_events.h"

#include <cstdlib>
#include <exception>
#include <string>

namespace qm::translation {

TranslationTimings TranslationTimings::from_environment() {
    TranslationTimings timings;
    if (const char* pause = std::getenv("QM_TEST_TRANSLATION_PAUSE_MS"); pause && *pause) {
        try {
            timings.pause = std::chrono::milliseconds(std::stol(pause));
        } catch (const std::exception&) {
        }
    }
    return timings;
}

}  // namespace qm::translation
