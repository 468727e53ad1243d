#pragma once

#include <filesystem>
#include <string>

namespace qm::test {

// The model cache all test suites share: HF_HOME = <build dir>/hf_home (QM_TEST_HF_HOME), so
// that a build fetches each model from the hub once, however many tests and processes use it.
std::filesystem::path shared_hf_home();

// The folder of a model ("tiny", "openai/whisper-base"...) in the shared cache, fetched on
// first use; concurrent test processes wait for one another's download. Throws the model
// store's error when the hub cannot be reached and the cache lacks the model.
std::filesystem::path shared_test_model(const std::string& name = "tiny");

}  // namespace qm::test
