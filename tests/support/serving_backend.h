#pragma once

#include "support/backend_process.h"

#include <filesystem>
#include <memory>
#include <string>

namespace qm::test {

// The executable started with `options`, once its control API answers with the state
// "ready": the launcher's ready event can come before the API serves or the engine is ready.
std::unique_ptr<Backend> start_serving_backend(Backend::Options options);

// Settings that transcribe with the recogniser at `recogniser_url` (BYOK) and save caption
// files into `captions_dir`.
std::string recording_settings(const std::string& recogniser_url, const std::filesystem::path& captions_dir);

}  // namespace qm::test
