#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// One file of a repository on the fake hub.
struct HubFile {
    std::string content = {};
    // Served as the hub serves weights: the resolve URL redirects to the blob storage (another
    // port) with X-Linked-Etag = SHA-256; otherwise it answers 200 with a git-style ETag.
    bool large = false;
    std::optional<std::string> served = {};  // bytes actually sent, when they differ from content
};

// A misbehaviour of one file's answers.
struct HubFault {
    int status = 0;              // answer this status (HEAD and GET) instead of the file
    std::string error_code = {};  // X-Error-Code with it
    std::size_t drop_after = 0;  // the first body sent breaks off after this many bytes
    std::size_t chunk = 0;       // send the body in pieces of this size...
    std::chrono::milliseconds pause{0};  // ...with this wait between them
    std::vector<std::pair<std::string, std::string>> replace_headers = {};  // on the metadata answer
    std::vector<std::string> drop_headers = {};                              // names, lower case
};

struct HubRequest {
    bool storage = false;  // to the blob storage rather than the hub
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower case
};

// A loopback stand-in for the model hub and its blob storage, each on its own ephemeral
// port, one thread per connection, all joined on destruction. Answers HEAD and GET of
// /<repo>/resolve/<main|commit>/<file> as the real hub does, Range included.
class FakeHub {
public:
    FakeHub();
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // `large_redirects` false: large files answer 200 on the resolve URL itself, with the
    // SHA-256 as ETag (as a caching mirror does).
    void set_large_redirects(bool on);
    void add_repo(const std::string& repo, const std::string& commit, std::map<std::string, HubFile> files);
    void set_fault(const std::string& file, HubFault fault);
    void clear_faults();
    // Repositories not added answer this status (404 by default, 401 as the real hub does
    // without a token).
    void set_unknown_repo_status(int status);
    // GETs of `file` hold their body back until the predicate holds (at most 10 s).
    void hold_body(const std::string& file, std::function<bool()> release);

    std::string endpoint() const;  // http://127.0.0.1:PORT
    std::vector<HubRequest> requests() const;
    std::size_t count(const std::string& method, const std::string& file) const;  // hub and storage
    std::size_t body_bytes_sent(const std::string& file) const;

    static std::string sha256_hex(const std::string& data);

private:
    struct Listener {
        int fd = -1;
        int port = 0;
        std::thread acceptor;
    };
    struct Repo {
        std::string commit;
        std::map<std::string, HubFile> files;
    };

    void accept_loop(Listener& listener, bool storage);
    void serve(int fd, bool storage);
    void answer_hub(int fd, const HubRequest& request);
    void answer_storage(int fd, const HubRequest& request);
    void send_file(int fd, const HubRequest& request, const std::string& file, const std::string& body,
                   std::vector<std::pair<std::string, std::string>> headers);
    bool pause_or_stopped(std::chrono::milliseconds wait);
    std::string file_of(const HubRequest& request) const;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    bool large_redirects_ = true;
    int unknown_repo_status_ = 404;
    std::map<std::string, Repo> repos_;
    std::map<std::string, HubFault> faults_;
    std::map<std::string, bool> dropped_;  // file → its one drop happened
    std::map<std::string, std::function<bool()>> holds_;
    std::map<std::string, std::size_t> sent_;
    std::vector<HubRequest> requests_;
    std::vector<std::thread> connections_;
    Listener hub_;
    Listener storage_;
};

}  // namespace qm::test
