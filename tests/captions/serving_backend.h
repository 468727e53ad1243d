#pragma once

#include "support/backend_process.h"

#include <memory>

namespace qm::test {

// The executable started with `options`, once its control API answers: the launcher's ready
// event can come before the API serves.
std::unique_ptr<Backend> start_serving_backend(Backend::Options options);

}  // namespace qm::test
