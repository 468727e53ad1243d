#include "speech_suite.h"

#include "model_store/model_store.h"

#include <cstdlib>
#include <stdexcept>

namespace qm::test {
namespace {

std::unique_ptr<SpeechSuite> make_suite() {
    auto suite = std::make_unique<SpeechSuite>();
    // Downloads land in the build tree's cache, shared by every speech test and bench;
    // nothing else of the hub's reaches the user's own folders.
    ::setenv("HF_HUB_CACHE", speech_model_cache().c_str(), 1);
    ::setenv("HF_HOME", (suite->home.path() / "hf").c_str(), 1);
    suite->model_dir = model_store::resolve_model("tiny");
    suite->clips = make_speech_clips(suite->home.path() / "clips");
    suite->reference = reference_outputs(suite->model_dir, suite->clips);
    return suite;
}

}  // namespace

const SpeechSuite& speech_suite() {
    static const std::unique_ptr<SpeechSuite> suite = make_suite();
    return *suite;
}

}  // namespace qm::test
