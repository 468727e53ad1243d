/*
 * Starts a backend and polls its status address until it reports ready, and builds the settings
 * text for runs that save captions.
 */
#include "support/serving_backend.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

namespace qm::test {

std::unique_ptr<Backend> start_serving_backend(Backend::Options options) {
    auto backend = Backend::start(std::move(options));
    const bool ready = eventually([&] {
        try {
            const auto status = backend->get("/api/status");
            return status.status == 200 && status.json()["state"] == "ready";
        } catch (const std::exception&) {
            // A refused connection or an unreadable answer means not ready yet, so polling goes
            // on.
            return false;
        }
    }, std::chrono::seconds(30));
    // Records a failure without ending the test; the caller still gets the backend.
    if (!ready) ADD_FAILURE() << "the control API never answered ready";
    return backend;
}

std::string recording_settings(const std::string& recogniser_url, const std::filesystem::path& captions_dir) {
    return "remote:\n  mode: byok\n  byok_api_key: test-key\n  deepgram_url: \"" + recogniser_url +
           "\"\ncaptions:\n  save_files: true\n  directory: \"" + captions_dir.string() + "\"\n";
}

}  // namespace qm::test
