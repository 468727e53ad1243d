/*
 * Carries out one HTTP request per call through libcurl and turns the outcome into an
 * HttpResponse. perform() builds a fresh handle, fills it from the request, blocks until the
 * transfer ends and sorts libcurl's result code through classify(). Transfer failures come back in
 * the response instead of being thrown, so a caller must look at failure before using status or
 * body. The handle holds raw pointers into the request and the local response, which works because
 * both outlive the blocking call. parse_json_body() is a separate step for callers that expect
 * JSON, and it does throw.
 */
#include "client/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qm {
namespace {

// Concurrent first requests wait here until libcurl's global set-up has finished; later calls skip
// it.
void ensure_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl calls this for each piece of the body as it arrives. The piece has no terminating zero,
// so its length must come from size * count. Returning a different number would make libcurl abort
// the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which classify() reports
// as other. The pointer is never null here, because perform() installs this callback only when the
// request has a cancel flag.
int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel->load() ? 1 : 0;
}

// The connect limit and the low-speed limit both end in CURLE_OPERATION_TIMEDOUT, so callers
// cannot tell them apart. TLS and certificate errors count as connection failures; a malformed URL
// or a cancelled transfer falls to other.
HttpFailure classify(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return HttpFailure::none;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailure::timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return HttpFailure::connection;
        default:
            return HttpFailure::other;
    }
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Rounds up, since CURLOPT_LOW_SPEED_TIME takes whole seconds: 1500 ms gives 2499 / 1000 = 2. The
// floor of 1 matters because 0 would switch the low-speed check off.
long whole_seconds_at_least_one(std::chrono::milliseconds ms) {
    const long seconds = static_cast<long>((ms.count() + 999) / 1000);
    return seconds < 1 ? 1 : seconds;
}

}  // namespace

HttpResponse HttpClient::perform(const HttpRequest& request) {
    ensure_global_init();
    HttpResponse response;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        response.failure = HttpFailure::other;
        response.error = "Could not create an HTTP handle";
        return response;
    }
    CURL* h = curl.get();
    // Zero-filled so that an empty first byte later shows that libcurl left no detailed message.
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // signals are not safe in worker threads
    // Only the web's schemes: a URL from the settings must not read local files or talk
    // other protocols.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty variable counts as unset, which leaves libcurl's default certificate store in
    // place.
    if (const char* ca_file = std::getenv(kCaFileVariable); ca_file && *ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // A wait for data ends the transfer when less than one byte per second arrives for the
    // whole time-out; libcurl has no per-read limit of its own.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(request.read_timeout));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    if (request.cancel) {
        // Progress callbacks are off by default; without this line check_cancel would never be
        // called.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancel);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.cancel);
    }

    curl_slist* raw_headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        // libcurl copies the string, so the temporary may go at the end of the statement.
        raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
    }
    if (request.body) {
        raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
        // The explicit size keeps libcurl from measuring the body with strlen, which would cut it
        // at a zero byte. The body itself is not copied.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    }
    raw_headers = curl_slist_append(raw_headers, "Expect:");  // no 100-continue round trip
    // The list must stay alive until the transfer is over, as the handle only refers to it.
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Setting the post fields already selects POST, so only a POST without a body needs this.
    if (request.method == "POST" && !request.body) curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (request.method != "GET" && request.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = curl_easy_perform(h);
    response.failure = classify(code);
    if (code != CURLE_OK) {
        // Prefer the detailed message, then libcurl's general text for the code. Any partly
        // received body is dropped.
        response.error = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
        response.body.clear();
        return response;
    }
    // A status such as 404 still arrives here with failure none, so callers must judge the status
    // themselves.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

nlohmann::ordered_json parse_json_body(const std::string& body) {
    try {
        return nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        std::string what = e.what();
        if (const auto end = what.find("] "); what.rfind("[json.exception", 0) == 0 && end != std::string::npos) {
            what.erase(0, end + 2);
        }
        throw std::runtime_error("Invalid JSON in response: " + what);
    }
}

}  // namespace qm
