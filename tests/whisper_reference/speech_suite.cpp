/*
 * Builds the shared test fixture lazily, on the first speech_suite() call.
 */
#include "speech_suite.h"

#include "support/test_models.h"

#include <stdexcept>

namespace qm::test {
namespace {

std::unique_ptr<SpeechSuite> make_suite() {
    auto suite = std::make_unique<SpeechSuite>();
    suite->model_dir = shared_test_model("tiny");
    suite->clips = make_speech_clips(suite->home.path() / "clips");
    // Must come last, since it takes both results set above.
    suite->reference = reference_outputs(suite->model_dir, suite->clips);
    return suite;
}

}  // namespace

const SpeechSuite& speech_suite() {
    // If make_suite throws, this stays uninitialised and the next call runs it again.
    static const std::unique_ptr<SpeechSuite> suite = make_suite();
    return *suite;
}

}  // namespace qm::test
