#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::model_store {

// One repository's folder in the hub's cache layout, shared with the user's other tools:
//   models--<owner>--<name>/blobs/<etag>            the files' contents
//   models--<owner>--<name>/snapshots/<commit>/<file> relative links into blobs
//   models--<owner>--<name>/refs/main               the commit of the main branch
//   models--<owner>--<name>/.no_exist/<commit>/<file> files the hub does not have
//   .locks/models--<owner>--<name>/<etag>.lock      one lock per blob
// The repository id and every etag, commit and file name are checked before they get here.
class HubCache {
public:
    HubCache(std::filesystem::path root, const std::string& repo);

    const std::filesystem::path& repo_dir() const { return repo_dir_; }
    std::filesystem::path blob_path(const std::string& etag) const;
    std::filesystem::path incomplete_path(const std::string& etag) const;
    std::filesystem::path lock_path(const std::string& etag) const;
    std::filesystem::path snapshot_dir(const std::string& commit) const;

    // The commit refs/main names, if it names a safe one.
    std::optional<std::string> main_commit() const;
    void set_main_commit(const std::string& commit) const;

    // True when the snapshot holds the file (its link reaching a blob) or records it missing.
    bool has_file(const std::string& commit, const std::string& file) const;
    bool known_missing(const std::string& commit, const std::string& file) const;
    void mark_missing(const std::string& commit, const std::string& file) const;
    // snapshots/<commit>/<file> → ../../blobs/<etag>, replacing any older link at once.
    void link_snapshot_file(const std::string& commit, const std::string& file,
                            const std::string& etag) const;

    void create_dirs() const;

private:
    std::filesystem::path root_;
    std::filesystem::path repo_dir_;
    std::filesystem::path locks_dir_;
};

// A commit or etag that is safe as one file name: 1 to 128 of [A-Za-z0-9_-].
bool safe_cache_name(const std::string& name);

// Writes `content` to a temporary file beside `target` and renames it into place, so that a
// reader sees the old file or the new one, never a part. Throws FetchError (local, disk_full).
void replace_file(const std::filesystem::path& target, const std::string& content);

}  // namespace qm::model_store
