#pragma once

#include "outbound/http_client.h"
#include "translation/provider.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the cloud providers share: one POST of a JSON body, and the reading of the answers
// that mean the same for all of them.
namespace qm::translation::cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

// POSTs `body` to `url`. A call that carries a key never follows a redirect; the wait for a
// connection and for each piece of the answer is bounded, and `cancel` ends it early. An
// answer may be a few times the size of `body`; a longer one is a failure, never read whole.
HttpResponse post_json(const std::string& url, const Headers& headers, const std::string& body,
                       const std::atomic<bool>* cancel);

// The answer when the call got no HTTP status of its own (time-out, broken connection,
// cancelled) or was redirected; nullopt when there is a status to read.
std::optional<TranslationAnswer> transport_failure(const HttpResponse& response);

// Retry-After as delta seconds or an HTTP date; nullopt when absent or unreadable.
std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response);

// `status` read the way every provider reads it: 429 and 5xx back off, others fail.
TranslationAnswer status_failure(const HttpResponse& response, std::string message);

// The `texts` of a successful answer, tidied; a failed answer when their number differs
// from the originals' or one is far longer than its original.
TranslationAnswer translated(std::vector<std::string> texts, const std::vector<std::string>& originals);

// A base address without its trailing slashes, then the API path.
std::string endpoint(const std::string& base, const std::string& path);

}  // namespace qm::translation::cloud
