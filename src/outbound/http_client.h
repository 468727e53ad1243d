#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// Which redirects a request follows. A request that carries a password, token or key
// follows none: the redirect's target would receive the secret.
enum class Redirects {
    never,      // a 3xx answer is a failure that names where it pointed
    same_host,  // followed to the same scheme, host and port, or from http to https on the host
};

// One outbound HTTP request. `body`, when set, is sent as JSON.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds connect_timeout{10000};
    // Longest stretch without any data moving once connected (per wait, not in total).
    std::chrono::milliseconds read_timeout{10000};
    // Set from another thread to abandon the transfer (noticed within a few milliseconds).
    const std::atomic<bool>* cancel = nullptr;
    Redirects redirects = Redirects::never;
    // The most bytes of an answer's body that are read; a longer one ends the transfer at
    // that point and is a failure ("The answer was larger than N bytes"). Each caller sets
    // what its answers can be.
    std::size_t max_body = kDefaultMaxBody;

    static constexpr std::size_t kDefaultMaxBody = 64 * 1024;
};

// What kind of failure ended a request; callers map these to their own texts.
enum class HttpFailure {
    none,
    timeout,     // connect or data wait ran out
    connection,  // refused, unreachable, name not resolved, TLS failure, connection broken
    too_large,   // the answer's body passed the request's max_body
    other,       // malformed URL, unsupported scheme, cancelled, a redirect not followed, ...
};

struct HttpResponse {
    HttpFailure failure = HttpFailure::none;
    std::string error;  // the reason when failure != none
    long status = 0;    // also set for a redirect that was not followed
    std::string body;
    // The final answer's header fields in order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header field (name compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;

    bool ok() const { return failure == HttpFailure::none; }
};

// A thin blocking wrapper over libcurl: one call, one transfer per hop, no shared handles,
// so it can be used from any thread. Only http and https are spoken and certificates are
// always verified; QUILLMERE_CA_FILE names an extra trust store (a PEM bundle) for
// self-hosted servers. Any 3xx answer that is not followed is a failure (see Redirects).
class HttpClient {
public:
    static constexpr const char* kCaFileVariable = "QUILLMERE_CA_FILE";

    static HttpResponse perform(const HttpRequest& request);
};

// Parses an answer's body as JSON. Throws std::runtime_error naming the fault when it is not.
nlohmann::ordered_json parse_json_body(const std::string& body);

}  // namespace qm
