#pragma once

#include <stdexcept>

namespace qm::whisper {

// A model folder whose files are missing, unreadable or inconsistent; what() names the
// file or tensor and what is wrong with it.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qm::whisper
