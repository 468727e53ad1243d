/*
 * Maps a repo, commit and etag to paths in the model cache and changes the entries there. Contents
 * live under blobs, named by etag; a snapshot folder per commit holds links to them, refs/main
 * names the commit in use, and .no_exist records missing files. The reference, markers and links
 * are made under a temporary name and then renamed, so a reader sees the old entry or the new one,
 * not half of one. set_main_commit needs the refs folder that create_dirs makes, while
 * mark_missing and link_snapshot_file make their own folders.
 */
#include "model_store/hub_cache.h"

#include "model_store/fetch_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace qm::model_store {
namespace {

// "org/model" becomes "models--org--model". The name must contain a slash, since replace() throws
// when find() returns npos.
std::string cache_folder_name(const std::string& repo) {
    std::string name = "models--" + repo;
    const auto slash = name.find('/');
    name.replace(slash, 1, "--");
    return name;
}

// A name no other process or thread picks at the same time, beside `target`.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) +
                                   "." + std::to_string(counter++) + ".tmp");
}

[[noreturn]] void fail_local(const std::string& what, const std::filesystem::path& path, int error) {
    const FetchFailure kind = error == ENOSPC || error == EDQUOT ? FetchFailure::disk_full : FetchFailure::local;
    throw FetchError(kind, "could not " + what + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

// Dots and slashes are refused, so an accepted name such as "a1b2c3" stays one path component and
// cannot be ".." or lead out of the cache folder.
bool safe_cache_name(const std::string& name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The two folders are built from root_, because the parameter has been moved from by then; root_
// must therefore be declared before them.
HubCache::HubCache(std::filesystem::path root, const std::string& repo)
    : root_(std::move(root)),
      repo_dir_(root_ / cache_folder_name(repo)),
      locks_dir_(root_ / ".locks" / cache_folder_name(repo)) {}

std::filesystem::path HubCache::blob_path(const std::string& etag) const { return repo_dir_ / "blobs" / etag; }

std::filesystem::path HubCache::incomplete_path(const std::string& etag) const {
    return repo_dir_ / "blobs" / (etag + ".incomplete");
}

std::filesystem::path HubCache::lock_path(const std::string& etag) const {
    return locks_dir_ / (etag + ".lock");
}

std::filesystem::path HubCache::snapshot_dir(const std::string& commit) const {
    return repo_dir_ / "snapshots" / commit;
}

void HubCache::create_dirs() const {
    for (const auto& dir : {repo_dir_ / "blobs", repo_dir_ / "snapshots", repo_dir_ / "refs", locks_dir_}) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) fail_local("create", dir, ec.value());
    }
}

std::optional<std::string> HubCache::main_commit() const {
    std::ifstream in(repo_dir_ / "refs" / "main");
    std::string commit;
    if (!in || !std::getline(in, commit)) return std::nullopt;
    while (!commit.empty() && (commit.back() == '\r' || commit.back() == ' ')) commit.pop_back();
    // An empty name, as from a blank first line, fails this check too, so callers get a
    // well-formed commit or nothing.
    if (!safe_cache_name(commit)) return std::nullopt;
    return commit;
}

void HubCache::set_main_commit(const std::string& commit) const {
    replace_file(repo_dir_ / "refs" / "main", commit);
}

// is_regular_file follows links, so a snapshot link whose blob is gone counts as not there.
bool HubCache::has_file(const std::string& commit, const std::string& file) const {
    std::error_code ec;
    return std::filesystem::is_regular_file(snapshot_dir(commit) / file, ec);
}

bool HubCache::known_missing(const std::string& commit, const std::string& file) const {
    std::error_code ec;
    return std::filesystem::exists(repo_dir_ / ".no_exist" / commit / file, ec);
}

void HubCache::mark_missing(const std::string& commit, const std::string& file) const {
    const auto dir = repo_dir_ / ".no_exist" / commit;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) fail_local("create", dir, ec.value());
    replace_file(dir / file, "");
}

void HubCache::link_snapshot_file(const std::string& commit, const std::string& file,
                                  const std::string& etag) const {
    const auto dir = snapshot_dir(commit);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) fail_local("create", dir, ec.value());
    const auto link = dir / file;
    const auto temporary = temporary_beside(link);
    // The target is relative to the link's own folder: from snapshots/abc, two steps up is the
    // repo folder. This holds for a file directly in the commit folder, not for one in a
    // subfolder.
    std::filesystem::create_symlink(std::filesystem::path("..") / ".." / "blobs" / etag, temporary, ec);
    if (ec) fail_local("create the link", temporary, ec.value());
    // rename() replaces a link another process made meanwhile: both point at the same blob.
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        // Saved first, because remove() may change errno.
        const int error = errno;
        std::filesystem::remove(temporary, ec);
        fail_local("create the link", link, error);
    }
}

void replace_file(const std::filesystem::path& target, const std::string& content) {
    const auto temporary = temporary_beside(target);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail_local("write", temporary, errno);
    std::size_t written = 0;
    int error = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns zero sets no errno, so EIO stands in for it.
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // close() can report a write error that came late, so its result counts, but an earlier error
    // is kept as the cause. After either, the rename is skipped and the old target stays.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        fail_local("write", target, error);
    }
}

}  // namespace qm::model_store
