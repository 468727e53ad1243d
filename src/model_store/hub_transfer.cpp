#include "model_store/hub_transfer.h"

#include "core/text.h"
#include "outbound/http_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <tuple>

namespace qm::model_store {
namespace {

void ensure_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
    CURL* handle = nullptr;
    const TransferRequest* request = nullptr;
    TransferResult* result = nullptr;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& headers = static_cast<Exchange*>(user)->result->headers;
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {  // a new answer (after a 100) starts its own fields
        headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    long status = 0;
    curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
    // The body of a redirect or an error is of no use.
    if (status < 200 || status > 299 || !exchange.request->on_body) return size * count;
    if (!exchange.request->on_body(status, exchange.result->headers, std::string_view(data, size * count)))
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    exchange.result->body_bytes += size * count;
    return size * count;
}

curl_off_t bytes_moved(CURL* h) {
    curl_off_t down = 0, up = 0;
    long header = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &header);
    return down + up + header;
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl bounds the connection (TCP and TLS) itself; from the moment the request can be
// sent, each stretch without a byte moving is bounded here, and cancellation is polled.
CURLcode drive(CURL* h, const TransferRequest& request, char* error_buffer, bool& cancelled) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi.get(), h);
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_activity;
    curl_off_t last_bytes = -1;
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int queued = 0;
            CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
            code = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_OK;
            break;
        }
        const auto now = Clock::now();
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer > 0) {
            const curl_off_t bytes = bytes_moved(h);
            if (!last_activity || bytes != last_bytes) {
                last_activity = now;
                last_bytes = bytes;
            } else if (now - *last_activity >= request.read_timeout) {
                std::snprintf(error_buffer, CURL_ERROR_SIZE, "no data for %lld ms",
                              static_cast<long long>(request.read_timeout.count()));
                code = CURLE_OPERATION_TIMEDOUT;
                break;
            }
        }
        if (request.cancelled && request.cancelled()) {
            cancelled = true;
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
    }
    curl_multi_remove_handle(multi.get(), h);
    return code;
}

TransferEnd classify(CURLcode code, bool connected) {
    switch (code) {
        case CURLE_OK:
            return TransferEnd::complete;
        case CURLE_WRITE_ERROR:
            return TransferEnd::stopped;
        case CURLE_OPERATION_TIMEDOUT:
            return connected ? TransferEnd::timeout : TransferEnd::unreachable;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return TransferEnd::unreachable;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return connected ? TransferEnd::broken : TransferEnd::unreachable;
        default:
            return TransferEnd::other;
    }
}

}  // namespace

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [field, value] : headers) {
        if (iequals(field, name)) return value;
    }
    return std::nullopt;
}

TransferResult run_transfer(const TransferRequest& request) {
    ensure_global_init();
    TransferResult result;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        result.error = "could not create an HTTP handle";
        return result;
    }
    CURL* h = curl.get();
    Exchange exchange{h, &request, &result};
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca_file = std::getenv(HttpClient::kCaFileVariable); ca_file && *ca_file)
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "quillmere");
    if (request.head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_slist* raw = nullptr;
    for (const auto& line : request.headers) raw = curl_slist_append(raw, line.c_str());
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    bool cancelled = false;
    const CURLcode code = drive(h, request, error_buffer, cancelled);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
    result.end = cancelled ? TransferEnd::cancelled : classify(code, connect_time > 0);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    if (result.end != TransferEnd::complete) {
        result.error = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
        return result;
    }
    char* redirect = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
        result.redirect = redirect;
    return result;
}

bool same_origin(const std::string& a, const std::string& b) {
    auto origin = [](const std::string& url) -> std::optional<std::tuple<std::string, std::string, std::string>> {
        std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
        if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
            return std::nullopt;
        std::string parts[3];
        const CURLUPart names[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
        for (int i = 0; i < 3; ++i) {
            char* text = nullptr;
            const unsigned flags = names[i] == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0u;
            if (curl_url_get(parsed.get(), names[i], &text, flags) != CURLUE_OK || !text) return std::nullopt;
            parts[i] = ascii_lower(text);
            curl_free(text);
        }
        return std::tuple{parts[0], parts[1], parts[2]};
    };
    const auto x = origin(a);
    const auto y = origin(b);
    return x && y && *x == *y;
}

}  // namespace qm::model_store
