#pragma once

#include "model_store/hub_config.h"
#include "model_store/hub_transfer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm::model_store {

// What the hub says of one file at one revision.
struct RemoteFile {
    std::string name;
    std::string commit;  // X-Repo-Commit
    std::string etag;    // X-Linked-Etag (a large file's SHA-256) or ETag, unquoted
    std::optional<std::uint64_t> size;
    std::string download_url;  // the resolve URL, or the storage a redirect named
};

// Requests to the hub: the token only to the endpoint's own origin, never to the storage a
// redirect leads to; every wait bounded; cancellation polled.
class HubClient {
public:
    HubClient(HubConfig config, std::function<bool()> cancelled);

    const HubConfig& config() const { return config_; }
    bool cancelled() const { return cancelled_ && cancelled_(); }
    const std::function<bool()>& cancel_poll() const { return cancelled_; }

    // HEAD of /<repo>/resolve/<revision>/<file>, following redirects until an answer carries
    // the file's commit and etag. Throws FetchError.
    RemoteFile describe(const std::string& repo, const std::string& revision, const std::string& file) const;

    // A request to `url` with this client's limits, cancel poll and, for the endpoint, token.
    TransferRequest request(const std::string& url) const;

private:
    HubConfig config_;
    std::function<bool()> cancelled_;
};

// The failure a completed answer's status stands for (404, 401, 403, others); the hub's
// X-Error-Code tells a missing repository apart from one that needs a token.
[[noreturn]] void fail_status(const TransferResult& result, const std::string& file);

// The failure an unfinished transfer stands for (unreachable, interrupted, cancelled...).
[[noreturn]] void fail_transfer(const TransferResult& result, const std::string& url);

// 64 hexadecimal digits: the etag is the content's SHA-256 and is checked.
bool is_sha256(const std::string& etag);

}  // namespace qm::model_store
