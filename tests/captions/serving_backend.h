#pragma once

#include "support/backend_process.h"

#include <memory>

namespace qm::test {

// The executable started with `options`, once its control API answers with the state
// "ready": the launcher's ready event can come before the API serves or the engine is ready.
std::unique_ptr<Backend> start_serving_backend(Backend::Options options);

}  // namespace qm::test
