/*
 * Runs a single HTTP exchange through libcurl and reports how it ended. run_transfer sets up the
 * handle, on_header and on_data fill the result through a shared Exchange while the transfer runs,
 * and classify then maps libcurl's code to a TransferEnd. Status and redirect target are read from
 * the handle afterwards. same_origin is separate: it lets callers compare a URL with the endpoint
 * before adding a token.
 */
#include "model_store/hub_transfer.h"

#include "core/text.h"
#include "outbound/curl_transfer.h"
#include "outbound/http_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <tuple>

namespace qm::model_store {
namespace {

// Transfers may start on several threads, and call_once keeps them from initialising libcurl at
// the same time or twice.
void ensure_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks get as their user pointer. It owns nothing and points into run_transfer's
// frame, so it is valid only during that call.
struct Exchange {
    CURL* handle = nullptr;
    const TransferRequest* request = nullptr;
    TransferResult* result = nullptr;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    take_header_line(std::string_view(data, size * count), static_cast<Exchange*>(user)->result->headers);
    return size * count;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    long status = 0;
    // Asked from the handle because result.status is not filled until the transfer is over.
    curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
    // The body of a redirect or an error is of no use.
    if (status < 200 || status > 299 || !exchange.request->on_body) return size * count;
    if (!exchange.request->on_body(status, exchange.result->headers, std::string_view(data, size * count)))
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    // Counted only after on_body accepted the piece, so a refused piece and the body of a redirect
    // or error leave the count alone.
    exchange.result->body_bytes += size * count;
    return size * count;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// `connected` splits codes that can occur on either side of the connection: a time-out before it
// is unreachable, after it timeout.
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
        // The end stays at its default, other, so the caller sees a failure here too.
        result.error = "could not create an HTTP handle";
        return result;
    }
    CURL* h = curl.get();
    Exchange exchange{h, &request, &result};
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for its time-outs, which would disturb other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // With following switched off, libcurl reports the target as CURLINFO_REDIRECT_URL, read at
    // the end of this function.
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
    // libcurl does not copy the list, so it must live until the transfer is over. Without headers
    // it is null, which sets none.
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    bool cancelled = false;
    TransferWatch watch;
    watch.read_timeout = request.read_timeout;
    if (request.cancelled) {
        // Assigns and returns at once: the watch learns whether to stop, and the flag remembers
        // that it was the caller who stopped it.
        watch.cancelled = [&] { return cancelled = request.cancelled(); };
    }
    const CURLcode code = run_watched_transfer(h, watch, error_buffer);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
    // The caller's cancel outranks libcurl's code. The connect time stays 0 when no connection was
    // made.
    result.end = cancelled ? TransferEnd::cancelled : classify(code, connect_time > 0);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    if (result.end != TransferEnd::complete) {
        result.error = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
        return result;
    }
    char* redirect = nullptr;
    // The string belongs to the handle, so it is copied before the handle is freed on return.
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
            // Without this flag a URL that names no port would give an error instead of 443 or 80.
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
