#include "outbound/http_client.h"

#include "outbound/curl_transfer.h"

#include "core/json_limits.h"
#include "core/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace qm {
namespace {

void ensure_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body as it arrives, up to its limit. A piece that would pass it is not kept and the
// short count makes libcurl end the transfer, so an endless answer costs nothing more.
struct BodySink {
    std::string* body;
    std::size_t limit;
    bool over = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto& sink = *static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    if (n > sink.limit - std::min(sink.limit, sink.body->size())) {
        sink.over = true;
        return 0;
    }
    sink.body->append(data, n);
    return n;
}

size_t append_header(char* data, size_t size, size_t count, void* user) {
    take_header_line(std::string_view(data, size * count), *static_cast<HeaderFields*>(user));
    return size * count;
}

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

// "scheme://" at the start, the scheme being a letter followed by letters, digits, "+", "-", ".".
bool has_scheme(const std::string& url) {
    const auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// CR, LF or NUL would let a value end its line early: a stored token could add headers of
// its own, and a URL would be cut at the NUL and reach another address.
bool breaks_line(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Why a request must not be sent, if it must not.
std::optional<std::string> unsafe_request(const HttpRequest& request) {
    // libcurl would guess "http" for a URL without a scheme and send a credential in the
    // clear to whatever the text resembles; such a URL is malformed here. The URL itself is
    // left out of the text, since its user information may hold a credential.
    if (!has_scheme(request.url)) return "Invalid URL: no scheme supplied";
    if (breaks_line(request.url)) return "Invalid URL: it contains a line break or NUL character";
    for (const auto& [name, value] : request.headers) {
        if (breaks_line(name) || breaks_line(value))
            return "Invalid header " + (breaks_line(name) ? std::string("name") : "'" + name + "'") +
                   ": it contains a line break or NUL character";
    }
    return std::nullopt;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One transfer, no redirect followed; `location` receives where a 3xx answer points.
HttpResponse perform_once(const HttpRequest& request, std::string& location) {
    HttpResponse response;
    if (auto unsafe = unsafe_request(request)) {
        response.failure = HttpFailure::other;
        response.error = std::move(*unsafe);
        return response;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        response.failure = HttpFailure::other;
        response.error = "Could not create an HTTP handle";
        return response;
    }
    CURL* h = curl.get();
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // signals are not safe in worker threads
    // Only the web's schemes: a URL from the settings must not read local files or talk
    // other protocols.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // perform() decides on each redirect
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca_file = std::getenv(HttpClient::kCaFileVariable); ca_file && *ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    BodySink body_sink{&response.body, request.max_body};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

    curl_slist* raw_headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
    }
    if (request.body) {
        raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    }
    raw_headers = curl_slist_append(raw_headers, "Expect:");  // no 100-continue round trip
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST" && !request.body) curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (request.method != "GET" && request.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    TransferWatch watch;
    watch.read_timeout = request.read_timeout;
    if (request.cancel) watch.cancelled = [flag = request.cancel] { return flag->load(); };
    const CURLcode code = run_watched_transfer(h, watch, error_buffer);
    response.failure = body_sink.over ? HttpFailure::too_large : classify(code);
    if (code != CURLE_OK) {
        response.error = body_sink.over ? "The answer was larger than " + std::to_string(request.max_body) + " bytes"
                         : error_buffer[0] ? std::string(error_buffer)
                                           : curl_easy_strerror(code);
        response.body.clear();
        response.headers.clear();
        return response;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* redirect = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
        location = redirect;
    return response;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme, host and port of an absolute URL (the port filled in from the scheme).
struct Origin {
    std::string scheme, host, port;
};

std::optional<Origin> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    Origin origin;
    const unsigned default_port = CURLU_DEFAULT_PORT;
    for (auto [part, out, flags] : {std::tuple{CURLUPART_SCHEME, &origin.scheme, 0u},
                                    std::tuple{CURLUPART_HOST, &origin.host, 0u},
                                    std::tuple{CURLUPART_PORT, &origin.port, default_port}}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK || !text)
            return std::nullopt;
        *out = ascii_lower(text);
        curl_free(text);
    }
    return origin;
}

// The same scheme, host and port, or the step from http to https on the same host.
bool stays_on_host(const std::string& from, const std::string& to) {
    const auto a = origin_of(from);
    const auto b = origin_of(to);
    if (!a || !b || a->host != b->host) return false;
    if (a->scheme == b->scheme) return a->port == b->port;
    return a->scheme == "http" && b->scheme == "https";
}

constexpr int kMaxRedirects = 10;

}  // namespace

HttpResponse HttpClient::perform(const HttpRequest& request) {
    ensure_global_init();
    HttpRequest hop = request;
    for (int hops = 0;; ++hops) {
        std::string location;
        HttpResponse response = perform_once(hop, location);
        if (!response.ok() || response.status < 300 || response.status > 399) return response;
        if (request.redirects == Redirects::same_host && !location.empty() &&
            hops < kMaxRedirects && stays_on_host(hop.url, location)) {
            // As browsers do: a 303, and a 301 or 302 after a POST, continue as a GET.
            if ((response.status == 303 && hop.method != "HEAD") ||
                ((response.status == 301 || response.status == 302) && hop.method == "POST")) {
                hop.method = "GET";
                hop.body.reset();
            }
            hop.url = std::move(location);
            continue;
        }
        response.failure = HttpFailure::other;
        response.error =
            location.empty()
                ? "Unexpected status " + std::to_string(response.status) + " from the server"
                : "The server redirected to " + location + "; the redirect was not followed";
        response.body.clear();
        return response;
    }
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (field.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(field[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return value;
    }
    return std::nullopt;
}

nlohmann::ordered_json parse_json_body(const std::string& body) {
    if (json_nesting_exceeds(body, kMaxJsonNesting))
        throw std::runtime_error("Invalid JSON in response: nesting too deep");
    try {
        return nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::json::exception& e) {  // also a number out of range (1e999)
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        std::string what = e.what();
        if (const auto end = what.find("] "); what.rfind("[json.exception", 0) == 0 && end != std::string::npos) {
            what.erase(0, end + 2);
        }
        throw std::runtime_error("Invalid JSON in response: " + what);
    }
}

}  // namespace qm
