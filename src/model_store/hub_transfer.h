#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::model_store {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header field, the name compared without regard to case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// One HTTP exchange, one hop: no redirect is followed here, so the caller decides for each
// hop whether the token goes with it.
struct TransferRequest {
    bool head = false;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds read_timeout{10000};  // per wait for data, none overall
    std::function<bool()> cancelled;                // polled every few tens of milliseconds
    // Each piece of a 2xx answer's body, after its header fields; false stops the transfer.
    std::function<bool(long status, const HeaderList& headers, std::string_view data)> on_body;
};

enum class TransferEnd {
    complete,     // an answer arrived whole (any status)
    cancelled,
    stopped,      // on_body returned false
    unreachable,  // no connection: refused, name not resolved, TLS failed, connect time-out
    timeout,      // connected, then no data for read_timeout
    broken,       // the connection broke off during the answer
    other,
};

struct TransferResult {
    TransferEnd end = TransferEnd::other;
    std::string error;   // the reason when end != complete
    long status = 0;
    HeaderList headers;  // of the answer, names as sent
    std::string redirect;  // the absolute URL a 3xx answer points to
    std::uint64_t body_bytes = 0;  // passed to on_body
};

// Blocking, on the calling thread, through libcurl: http and https only, certificates
// verified (QUILLMERE_CA_FILE adds a trust store, as for the other outbound calls).
TransferResult run_transfer(const TransferRequest& request);

// Scheme, host and port equal (the port filled in from the scheme).
bool same_origin(const std::string& a, const std::string& b);

}  // namespace qm::model_store
