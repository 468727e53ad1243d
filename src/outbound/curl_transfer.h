#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// Runs one prepared easy handle on a private multi handle, so that the wait for data is
// bounded precisely (libcurl's own low-speed check notices a stall a second or two late).
// libcurl bounds the connection (TCP and TLS) itself (CURLOPT_CONNECTTIMEOUT_MS); from the
// moment the request can be sent, each stretch without a byte moving in either direction is
// limited by `read_timeout` (CURLE_OPERATION_TIMEDOUT, `error_buffer` saying so), and
// `cancelled` is polled between waits of at most 20 ms (CURLE_ABORTED_BY_CALLBACK).
struct TransferWatch {
    std::chrono::milliseconds read_timeout{10000};
    std::function<bool()> cancelled;
};

CURLcode run_watched_transfer(CURL* handle, const TransferWatch& watch, char* error_buffer);

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// One header line as libcurl hands it over: a field is added (name as sent, value trimmed);
// a status line starts the fields of a new answer (after a 100 or a followed redirect), so
// only the final answer's fields remain.
void take_header_line(std::string_view line, HeaderFields& fields);

}  // namespace qm
