#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qm {

// The settings file could not be written; code() holds the system's reason (ENOSPC when
// the disk is full). Whatever was being changed was not applied.
class SettingsWriteError : public std::system_error {
public:
    using std::system_error::system_error;
};

// The per-user settings store: a tree of maps kept in memory, read by dot path with a
// caller's default, written back to a YAML file after every change. Every operation holds
// one mutex, so concurrent readers see a whole tree and saves never interleave.
class Config {
public:
    using Value = nlohmann::ordered_json;
    using FontList = std::vector<std::pair<std::string, std::filesystem::path>>;

    // Creates ~/.quillmere and its fonts directory and loads the settings file (or the given
    // one). Throws on a directory that cannot be made or a file that cannot be read or parsed.
    explicit Config(std::optional<std::filesystem::path> config_path = std::nullopt);

    void load();
    void save();

    // The value at a dot path, or `default_value` when the path leads nowhere. A copy.
    Value get(std::string_view path, const Value& default_value = nullptr) const;

    // Typed reads. A present value of another type yields the default (numbers convert).
    std::string get_string(std::string_view path, const std::string& default_value) const;
    std::int64_t get_int(std::string_view path, std::int64_t default_value) const;
    double get_double(std::string_view path, double default_value) const;
    bool get_bool(std::string_view path, bool default_value) const;

    // Stores the value and saves at once. Throws std::runtime_error, leaving tree and file
    // untouched, when the path runs through a value that is not a map or the save fails.
    void set(std::string_view path, Value value);

    // Stores every (dot path, value) pair in order and saves once. All or nothing: when a
    // path runs through a value that is not a map, or the save fails, it throws and the tree
    // and the file stay as they were.
    using Entries = std::vector<std::pair<std::string, Value>>;
    void update(const Entries& entries);

    void reset_to_default();

    // Called with the whole tree now and after every change (under the store's lock: it
    // must not call back into the store). One watcher; a second replaces the first.
    using Watcher = std::function<void(const Value& tree)>;
    void watch(Watcher watcher);
    FontList get_custom_fonts() const;

    // A copy of the whole tree.
    Value config() const;

    // "Warning: ..." lines for the settings the last load left out (a whole number beyond
    // 64 bits): the rest of the file applies, the defaults stand in for those.
    std::vector<std::string> load_warnings() const;

    const std::filesystem::path& app_dir() const { return app_dir_; }
    const std::filesystem::path& fonts_dir() const { return fonts_dir_; }
    const std::filesystem::path& config_path() const { return config_path_; }

    // "Config(path=...)"
    std::string str() const;

    static Value _get_default_config();

    // The per-user directory: $HOME/.quillmere.
    static std::filesystem::path user_dir();

private:
    void load_locked();
    void save_locked() const;
    void notify_locked() const;
    void _migrate_remote_config();
    void remove_stale_temporaries() const;

    mutable std::mutex mutex_;
    std::filesystem::path app_dir_;
    std::filesystem::path fonts_dir_;
    std::filesystem::path config_path_;
    Value config_ = Value::object();
    std::vector<std::string> load_warnings_;
    Watcher watcher_;
};

// Python-style truth: false, 0, "", [], {} and null are false.
bool truthy(const Config::Value& value);

}  // namespace qm
