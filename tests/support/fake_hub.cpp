/*
 * Serves files over HTTP from two loopback listeners: a hub that resolves repository, revision and
 * file name, and a storage server to which the hub can redirect large files. Each listener has an
 * accept thread, and each accepted connection gets a thread that reads one request head, records
 * it, answers and closes. Tests change repositories, faults and holds while these threads run, so
 * that state is guarded by `mutex_`; the answering code copies what it needs and unlocks before it
 * sends. Status and header faults act in the hub's answer, while holds, pauses and dropped
 * connections act in `send_file`, which both servers use.
 */
#include "support/fake_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace qm::test {
namespace {

// Binds to port 0, so the kernel picks a free port, which `getsockname` then reads back into
// `*port`. The caller owns the returned descriptor.
int hub_listen_loopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

std::string hub_lower(std::string text) {
    // The lambda takes an unsigned char because `std::tolower` is undefined for negative values,
    // which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The request head (there is no body in HEAD or GET); false when it never completes.
bool hub_read_head(int fd, HubRequest& out) {
    std::string data;
    char buffer[4096];
    // A head may arrive in several pieces, so reading goes on until the blank line that ends it.
    // The 5 s limit applies to each wait, not to the head as a whole.
    while (data.find("\r\n\r\n") == std::string::npos) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) <= 0) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream lines(data.substr(0, data.find("\r\n\r\n")));
    std::string line;
    std::getline(lines, line);
    std::istringstream request_line(line);
    request_line >> out.method >> out.target;
    while (std::getline(lines, line)) {
        // `getline` splits at the line feed and leaves the carriage return, which would otherwise
        // end up in the header's value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Names are stored in lower case so that `send_file` finds "range" however the client
        // spelled it. A repeated header keeps its last value.
        out.headers[hub_lower(line.substr(0, colon))] = value;
    }
    return true;
}

bool hub_send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone away into an error here instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string hub_head_text(int status, const Headers& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Fake\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "Connection: close\r\n\r\n";
}

void hub_send_empty(int fd, int status, Headers headers) {
    headers.emplace_back("Content-Length", "0");
    hub_send_all(fd, hub_head_text(status, headers));
}

// A leading separator gives an empty first part: "/a/b/resolve/main/f" becomes "", "a", "b",
// "resolve", "main", "f", six parts. The path checks in `answer_hub` and `answer_storage` count
// that empty part.
std::vector<std::string> hub_split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// Drops come before replacements, so a header named in both ends up with the replacement. Names in
// `drop_headers` must be in lower case, since only the field's own name is lowered for that
// comparison. A replacement is added even when the header was not there before.
void hub_apply(const HubFault& fault, Headers& headers) {
    for (const auto& name : fault.drop_headers)
        std::erase_if(headers, [&](const auto& field) { return hub_lower(field.first) == name; });
    for (const auto& replacement : fault.replace_headers) {
        const std::string name = hub_lower(replacement.first);
        std::erase_if(headers, [&](const auto& field) { return hub_lower(field.first) == name; });
        headers.push_back(replacement);
    }
}

}  // namespace

std::string FakeHub::sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first, so the byte 0x3f becomes "3f".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

FakeHub::FakeHub() {
    // Both listeners are open before either thread starts, because a hub answer may need the
    // storage port for its redirect.
    hub_.fd = hub_listen_loopback(&hub_.port);
    storage_.fd = hub_listen_loopback(&storage_.port);
    hub_.acceptor = std::thread([this] { accept_loop(hub_, false); });
    storage_.acceptor = std::thread([this] { accept_loop(storage_, true); });
}

FakeHub::~FakeHub() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Wakes connections that are in a pause, so they end now rather than when the pause runs out.
    stopped_.notify_all();
    // The acceptors are joined first: after that no new thread can be added to `connections_`.
    hub_.acceptor.join();
    storage_.acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out under the lock but joined without it, because a connection
        // still being served needs `mutex_` to finish.
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
    ::close(hub_.fd);
    ::close(storage_.fd);
}

void FakeHub::set_large_redirects(bool on) {
    std::lock_guard lock(mutex_);
    large_redirects_ = on;
}

void FakeHub::add_repo(const std::string& repo, const std::string& commit, std::map<std::string, HubFile> files) {
    std::lock_guard lock(mutex_);
    repos_[repo] = Repo{commit, std::move(files)};
}

void FakeHub::set_fault(const std::string& file, HubFault fault) {
    std::lock_guard lock(mutex_);
    faults_[file] = std::move(fault);
    // Arms the drop again, so a newly set fault can cut a connection even if an earlier one for
    // this file already did.
    dropped_[file] = false;
}

void FakeHub::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    holds_.clear();
}

void FakeHub::set_unknown_repo_status(int status) {
    std::lock_guard lock(mutex_);
    unknown_repo_status_ = status;
}

// `release` is called on a connection's thread, about every 10 ms and without `mutex_` held, so it
// may itself call `count` or `requests`.
void FakeHub::hold_body(const std::string& file, std::function<bool()> release) {
    std::lock_guard lock(mutex_);
    holds_[file] = std::move(release);
}

std::string FakeHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(hub_.port); }

std::vector<HubRequest> FakeHub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The last path segment is the file name in both hub and storage paths, so `count` adds up the
// requests to both servers. It takes no lock, as `count` calls it with `mutex_` held.
std::string FakeHub::file_of(const HubRequest& request) const {
    const auto parts = hub_split(request.target, '/');
    return parts.empty() ? std::string() : parts.back();
}

std::size_t FakeHub::count(const std::string& method, const std::string& file) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const HubRequest& r) {
        return r.method == method && file_of(r) == file;
    }));
}

// Adds up body bytes over all requests for the file, from either server; heads are not counted.
std::size_t FakeHub::body_bytes_sent(const std::string& file) const {
    std::lock_guard lock(mutex_);
    const auto it = sent_.find(file);
    return it == sent_.end() ? 0 : it->second;
}

void FakeHub::accept_loop(Listener& listener, bool storage) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd pfd{listener.fd, POLLIN, 0};
        // The short time-out brings the loop back to check `stopping_` even when nobody connects.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd, storage] { serve(fd, storage); });
    }
}

// True when the whole pause has passed, false when the server is stopping. The predicate is
// checked before waiting, so a stop that came earlier is not missed.
bool FakeHub::pause_or_stopped(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, wait, [&] { return stopping_; });
}

void FakeHub::serve(int fd, bool storage) {
    HubRequest request;
    request.storage = storage;
    if (hub_read_head(fd, request)) {
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer goes out, so a client that has its answer can rely on the
            // request being in `requests()`.
            requests_.push_back(request);
        }
        if (storage) {
            answer_storage(fd, request);
        } else {
            answer_hub(fd, request);
        }
    }
    ::close(fd);
}

void FakeHub::answer_hub(int fd, const HubRequest& request) {
    // /<owner>/<name>/resolve/<revision>/<file>
    const auto parts = hub_split(request.target, '/');
    if (parts.size() != 6 || parts[3] != "resolve") return hub_send_empty(fd, 400, {});
    const std::string repo_id = parts[1] + "/" + parts[2];
    const std::string& revision = parts[4];
    const std::string& name = parts[5];
    std::unique_lock lock(mutex_);
    const auto repo = repos_.find(repo_id);
    if (repo == repos_.end()) {
        const int status = unknown_repo_status_;
        lock.unlock();
        return hub_send_empty(fd, status, {{"X-Error-Code", "RepoNotFound"}});
    }
    const std::string commit = repo->second.commit;
    // Only "main" and the repository's exact commit resolve; a shortened commit gets the 404.
    if (revision != "main" && revision != commit) {
        lock.unlock();
        return hub_send_empty(fd, 404, {{"X-Error-Code", "RevisionNotFound"}});
    }
    const HubFault fault = faults_.count(name) ? faults_[name] : HubFault{};
    Headers headers = {{"X-Repo-Commit", commit}};
    // A status fault is answered before the file is looked up, so it also works for a name the
    // repository does not have.
    if (fault.status != 0) {
        lock.unlock();
        if (!fault.error_code.empty()) headers.emplace_back("X-Error-Code", fault.error_code);
        return hub_send_empty(fd, fault.status, headers);
    }
    const auto file = repo->second.files.find(name);
    if (file == repo->second.files.end()) {
        lock.unlock();
        headers.emplace_back("X-Error-Code", "EntryNotFound");
        return hub_send_empty(fd, 404, headers);
    }
    // Copied, because `add_repo` may replace the repository once the lock is released.
    const HubFile hub_file = file->second;
    const bool redirect = hub_file.large && large_redirects_;
    lock.unlock();
    // The hash is of `content`, even when `served` supplies other bytes for the body, so a test
    // can send a body that does not match its announced hash.
    const std::string sha = sha256_hex(hub_file.content);
    if (redirect) {
        headers.emplace_back("X-Linked-Etag", "\"" + sha + "\"");
        headers.emplace_back("X-Linked-Size", std::to_string(hub_file.content.size()));
        headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(storage_.port) + "/blobs/" +
                                             repo_id + "/" + name);
        // Applied before Content-Length is added, so header faults change the hash, size or
        // location but leave the length correct.
        hub_apply(fault, headers);
        return hub_send_empty(fd, 302, headers);
    }
    // A small file's ETag is a git blob id (40 hex digits), not its SHA-256.
    headers.emplace_back("ETag", "\"" + (hub_file.large ? sha : sha.substr(0, 40)) + "\"");
    hub_apply(fault, headers);
    send_file(fd, request, name, hub_file.served.value_or(hub_file.content), std::move(headers));
}

void FakeHub::answer_storage(int fd, const HubRequest& request) {
    // /blobs/<owner>/<name>/<file>
    const auto parts = hub_split(request.target, '/');
    if (parts.size() != 5 || parts[1] != "blobs") return hub_send_empty(fd, 400, {});
    std::unique_lock lock(mutex_);
    const auto repo = repos_.find(parts[2] + "/" + parts[3]);
    if (repo == repos_.end() || !repo->second.files.count(parts[4])) {
        lock.unlock();
        return hub_send_empty(fd, 404, {});
    }
    const HubFile file = repo->second.files.at(parts[4]);
    lock.unlock();
    // Header and status faults are not applied here; a large file's body still gets its holds,
    // pauses and drops inside `send_file`.
    send_file(fd, request, parts[4], file.served.value_or(file.content),
              {{"ETag", "\"" + sha256_hex(file.content) + "\""}});
}

void FakeHub::send_file(int fd, const HubRequest& request, const std::string& name, const std::string& content,
                        Headers headers) {
    int status = 200;
    std::string_view body = content;
    headers.emplace_back("Accept-Ranges", "bytes");
    if (const auto range = request.headers.find("range"); range != request.headers.end()) {
        // Only the "bytes=N-" form the client sends.
        const std::size_t first = std::stoul(range->second.substr(6));
        if (first >= content.size()) {
            headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
            return hub_send_empty(fd, 416, headers);
        }
        status = 206;
        headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(content.size() - 1) + "/" +
                                                  std::to_string(content.size()));
        body.remove_prefix(first);
    }
    // The length is that of the full remaining body, taken before a drop shortens it, so the
    // client can tell that bytes are missing.
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    if (!hub_send_all(fd, hub_head_text(status, headers)) || request.method == "HEAD") return;

    HubFault fault;
    std::function<bool()> hold;
    bool drop = false;
    {
        std::lock_guard lock(mutex_);
        if (faults_.count(name)) fault = faults_[name];
        if (holds_.count(name)) hold = holds_[name];
        // A drop happens once per file until `set_fault` arms it again, so a retry after the
        // broken download can finish. HEAD requests have returned by now and do not use it up.
        drop = fault.drop_after > 0 && !dropped_[name];
        if (drop) dropped_[name] = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The head is already sent, so the client sees a response whose body does not come. After 10 s
    // the body goes out even if `hold` never returns true.
    while (hold && !hold() && std::chrono::steady_clock::now() < deadline) {
        if (!pause_or_stopped(std::chrono::milliseconds(10))) return;
    }
    // With `drop_after` 100 and a body of 250 bytes, 100 bytes follow a Content-Length of 250.
    if (drop) body = body.substr(0, std::min(body.size(), fault.drop_after));
    // A chunk of 0 means the whole body in one piece.
    const std::size_t chunk = fault.chunk ? fault.chunk : body.size();
    while (!body.empty()) {
        const auto piece = body.substr(0, chunk);
        if (!hub_send_all(fd, piece)) return;
        {
            std::lock_guard lock(mutex_);
            sent_[name] += piece.size();
        }
        body.remove_prefix(piece.size());
        // Pauses fall between pieces, with none after the last.
        if (!body.empty() && fault.pause.count() > 0 && !pause_or_stopped(fault.pause)) return;
    }
    if (drop) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace qm::test
