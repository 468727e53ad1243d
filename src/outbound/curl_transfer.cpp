/*
 * Drives a single libcurl transfer in a loop that can stop it on a stall or a cancel, and collects
 * header lines into fields. Each round lets libcurl do what it can, checks for completion, then
 * the stall clock, then the cancel flag, and finally sleeps briefly. The easy handle belongs to
 * the caller, who can still query it afterwards.
 */
#include "outbound/curl_transfer.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace qm {

namespace {

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Bytes moved so far in either direction, headers included: any change is activity.
curl_off_t bytes_moved(CURL* h) {
    curl_off_t down = 0, up = 0;
    long header = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &header);
    return down + up + header;
}

}  // namespace

void take_header_line(std::string_view line, HeaderFields& fields) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A new status line discards the fields of the answer before it.
    if (line.rfind("HTTP/", 0) == 0) {
        fields.clear();
        return;
    }
    // Only the first colon separates, so a value such as a URL keeps its own. The blank line that
    // ends the headers has none and is skipped.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

CURLcode run_watched_transfer(CURL* h, const TransferWatch& watch, char* error_buffer) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi.get(), h);
    using Clock = std::chrono::steady_clock;
    // Empty until the request can be sent, so time spent connecting does not count as a stall.
    std::optional<Clock::time_point> last_activity;
    curl_off_t last_bytes = -1;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int queued = 0;
            CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
            // The result is copied out now because the message does not survive removal of the
            // handle.
            result = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_OK;
            break;
        }
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer > 0) {
            const auto now = Clock::now();
            const curl_off_t bytes = bytes_moved(h);
            // The first round here only starts the clock; later, any change in the count restarts
            // it.
            if (!last_activity || bytes != last_bytes) {
                last_activity = now;
                last_bytes = bytes;
            } else if (now - *last_activity >= watch.read_timeout) {
                std::snprintf(error_buffer, CURL_ERROR_SIZE, "Read timed out after %lld milliseconds",
                              static_cast<long long>(watch.read_timeout.count()));
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
        }
        // Checked after completion, so a transfer that has already finished keeps its own result.
        if (watch.cancelled && watch.cancelled()) {
            std::snprintf(error_buffer, CURL_ERROR_SIZE, "Request cancelled");
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Returns early on socket activity; the 20 ms cap bounds how late a cancel or stall is
        // noticed.
        curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
    }
    // Detached before the multi handle is cleaned up at scope exit, as libcurl requires.
    curl_multi_remove_handle(multi.get(), h);
    return result;
}

}  // namespace qm
