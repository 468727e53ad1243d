/*
 * Starts a backend process for a test and polls its status endpoint until it is ready or 30
 * seconds have passed.
 */
#include "serving_backend.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm::test {

std::unique_ptr<Backend> start_serving_backend(Backend::Options options) {
    auto backend = Backend::start(std::move(options));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // An exception from the request or the JSON parsing counts as not ready yet, so the loop
        // tries again.
        try {
            const auto status = backend->get("/api/status");
            if (status.status == 200 && status.json()["state"] == "ready") return backend;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the control API never answered ready";
    return backend;
}

}  // namespace qm::test
