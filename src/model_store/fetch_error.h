#pragma once

#include <stdexcept>
#include <string>

namespace qm::model_store {

// Why fetching a file failed, before the failure is worded for the user.
enum class FetchFailure {
    not_found,     // 404, or the hub's "RepoNotFound"/"EntryNotFound"
    unauthorized,  // 401/403
    unreachable,   // connection refused, name not resolved, TLS failure, a time-out
    interrupted,   // the connection broke off after data had arrived, again and again
    disk_full,
    corrupt,       // the SHA-256 differs from the hub's
    bad_answer,    // no etag or commit, an unsafe one, a wrong size, a bad Content-Range
    http_status,   // any other status
    cancelled,
    local,         // a file or folder of the cache could not be written
};

// Thrown inside the library; resolve_model turns it into a ModelStoreError naming the model.
class FetchError : public std::runtime_error {
public:
    FetchError(FetchFailure kind, const std::string& detail)
        : std::runtime_error(detail), kind_(kind) {}
    FetchFailure kind() const { return kind_; }

private:
    FetchFailure kind_;
};

}  // namespace qm::model_store
