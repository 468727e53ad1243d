#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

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
    // False for calls that carry a credential: a redirect then comes back as the 3xx answer
    // itself, and the credential never reaches the address it names.
    bool follow_redirects = true;
};

// What kind of failure ended a request; callers map these to their own texts.
enum class HttpFailure {
    none,
    timeout,     // connect or data wait ran out
    connection,  // refused, unreachable, name not resolved, TLS failure, connection broken
    other,       // malformed URL, unsupported scheme, cancelled, ...
};

struct HttpResponse {
    HttpFailure failure = HttpFailure::none;
    std::string error;  // libcurl's reason when failure != none
    long status = 0;
    std::string body;
    // The final answer's header fields in order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header field (name compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;

    bool ok() const { return failure == HttpFailure::none; }
};

// A thin blocking wrapper over libcurl: one call, one transfer, no shared handles, so it can
// be used from any thread. Only http and https are spoken and certificates are always
// verified; QUILLMERE_CA_FILE names an extra trust store (a PEM bundle) for self-hosted
// servers.
class HttpClient {
public:
    static constexpr const char* kCaFileVariable = "QUILLMERE_CA_FILE";

    static HttpResponse perform(const HttpRequest& request);
};

// Parses an answer's body as JSON. Throws std::runtime_error naming the fault when it is not.
nlohmann::ordered_json parse_json_body(const std::string& body);

}  // namespace qm
