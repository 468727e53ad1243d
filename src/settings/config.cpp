/*
 * Keeps the settings as one JSON tree in memory, backed by a YAML file. The constructor prepares
 * the directories, clears leftovers of dead processes and loads the file, or creates it from
 * defaults when it is missing. Readers walk the tree by dot path and get copies; set() and
 * update() change a copy, write it to disk, swap it in and then tell the watcher. mutex_ guards
 * the tree, the warnings and the watcher, and the methods ending in _locked expect the caller to
 * hold it.
 */
#include "settings/config.h"

#include "core/font_types.h"
#include "core/text.h"
#include "settings/yaml_io.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qm {
namespace fs = std::filesystem;
using Json = Config::Value;

namespace {

// The maker's release server; users may point updates.gitea_url elsewhere.
constexpr const char* kDefaultGiteaUrl = "https://git.quillmere.example";

// A save writes "<settings file>.tmp-<pid>" and renames it over the settings file.
constexpr const char* kTemporaryInfix = ".tmp-";

// Empty segments are kept: "a..b" gives "a", "", "b", and an empty path gives one empty segment.
// The result therefore has at least one element, which assign() relies on when it takes the last.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const auto dot = path.find('.', start);
        segments.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return segments;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno still holds the reason the open failed, so the caller can tell a missing file from
        // a forbidden one.
        throw std::system_error(errno, std::generic_category(),
                                "Cannot read settings file " + path.string());
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Loads a settings document; an empty or "falsy" document is an empty tree. A setting the
// reader leaves out is named in `warnings`.
Json load_document(const fs::path& path, std::vector<std::string>& warnings) {
    Json doc;
    try {
        auto document = yaml_io::parse_settings(read_file(path));
        doc = std::move(document.tree);
        for (const auto& ignored : document.ignored)
            warnings.push_back("Warning: Invalid setting ignored, its default applies: " + ignored);
    } catch (const std::system_error&) {
        // system_error is itself a std::exception. Without this handler the one below would turn a
        // read failure into "Invalid settings file" and lose its error code.
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error("Invalid settings file " + path.string() + ": " + e.what());
    }
    if (doc.is_object()) return doc;
    // Null, false, 0, an empty text and an empty list all pass as "no settings yet".
    if (!truthy(doc)) return Json::object();
    // A list, text or number at the top cannot hold settings; never overwrite it.
    throw std::runtime_error("Settings file " + path.string() +
                             " does not hold a map of settings");
}

fs::path program_dir() {
    // Linux exposes the running program as this link; if it cannot be read, the working directory
    // stands in.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

// Reads errno, so a caller that cleans up first must put the failing call's value back.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
    throw SettingsWriteError(errno, std::generic_category(), what + " " + path.string());
}

// Writes through a temporary file in the same directory and a rename, so a crash or a full
// disk never leaves a half-written settings file. New files are owner-only; an existing
// file keeps its permissions.
void write_atomically(const fs::path& path, const std::string& text) {
    mode_t mode = 0600;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        // A rename needs write permission on the directory only, so without this check a file the
        // user made read-only would still be replaced.
        if (::access(path.c_str(), W_OK) != 0) throw_errno("Cannot write settings file", path);
        // Keeps the permission bits with setuid, setgid and sticky, and drops the file type bits.
        mode = st.st_mode & 07777;
    }
    fs::path tmp = path;
    tmp += kTemporaryInfix + std::to_string(::getpid());
    // Opened owner-only, so the settings are not readable by others while being written; the final
    // mode comes just before the rename. O_TRUNC empties a leftover that carries the same process
    // id.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("Cannot write settings file", tmp);
    auto fail = [&](const char* what) {
        // close and unlink may overwrite errno, so the original reason is saved across them.
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = err;
        throw_errno(what, path);
    };
    std::size_t done = 0;
    // write may take only part of the text: of 10 bytes it may accept 4, and the next turn then
    // sends the remaining 6. A call interrupted by a signal is repeated.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write settings file");
        }
        done += static_cast<std::size_t>(n);
    }
    // fchmod sets the exact mode, which the umask could have narrowed at open. fsync comes before
    // the rename, so the settings file's name does not come to point at data that has not reached
    // the disk.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) fail("Cannot write settings file");
    // close can report a late write error. The descriptor must not be closed a second time, so
    // this path does not go through fail().
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        throw_errno("Cannot write settings file", path);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        throw_errno("Cannot replace settings file", path);
    }
}

}  // namespace

// Decides by emptiness or zero, not by meaning: the text "false" is truthy because it is not
// empty, while 0, 0.0, "" and {} are not.
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

fs::path Config::user_dir() {
    const char* home = std::getenv("HOME");
    // An empty HOME is treated like an unset one; otherwise the directory would become relative to
    // wherever the process was started.
    if (home && *home) return fs::path(home) / ".quillmere";
    // A process started with a cleared environment still has a home: the account's.
    std::vector<char> buffer(16384);
    struct passwd entry{};
    struct passwd* found = nullptr;
    // The strings in entry point into buffer, so pw_dir is valid only while buffer lives. A return
    // of 0 with found still null means the account has no entry.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return fs::path(found->pw_dir) / ".quillmere";
    }
    throw std::runtime_error("Cannot find the home directory: HOME is not set");
}

Config::Config(std::optional<fs::path> config_path) {
    app_dir_ = user_dir();
    fs::create_directories(app_dir_);
    fonts_dir_ = app_dir_ / "fonts";
    fs::create_directories(fonts_dir_);
    // Made absolute once, so a later change of working directory does not redirect saves, and
    // parent_path() names a real directory for the cleanup.
    config_path_ = config_path ? fs::absolute(*config_path) : app_dir_ / "config.yaml";
    // Runs before load(), which may itself write a temporary file.
    remove_stale_temporaries();
    load();
}

// A save killed between creating its temporary file and the rename leaves that file behind,
// one per crash. Only files of our own naming whose process is gone are removed: a live one
// may be saving right now.
void Config::remove_stale_temporaries() const {
    const std::string prefix = config_path_.filename().string() + kTemporaryInfix;
    std::error_code ec;
    // With the error code overload a missing directory gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(config_path_.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size();
        pid_t pid = 0;
        const auto [end, parsed] = std::from_chars(first, last, pid);
        // The whole rest of the name must be a positive number: "config.yaml.tmp-4123" qualifies,
        // "config.yaml.tmp-4123.bak" does not. Zero and negative values must not reach kill, where
        // they address process groups.
        if (parsed != std::errc() || end != last || pid <= 0) continue;
        // Signal 0 only tests whether the process exists. ESRCH alone proves it gone; EPERM means
        // it lives under another user, so its file stays.
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        // symlink_status does not follow links, so a link or directory with a matching name is
        // left alone.
        if (!fs::is_regular_file(entry.symlink_status(ec))) continue;
        fs::remove(entry.path(), ec);
    }
}

Json Config::_get_default_config() {
    // The JSON library reads a braced list as an object only if each element is a pair starting
    // with a string. One entry of another shape would turn its whole level into an array, so an
    // empty list is spelled Json::array().
    return Json{
        {"user", {{"name", "User"}, {"id", ""}}},
        {"audio", {{"input_device", "default"}, {"sample_rate", 16000}, {"chunk_duration", 3.0}}},
        {"noise_suppression", {{"enabled", true}, {"strength", 0.7}, {"method", "noisereduce"}}},
        {"transcription",
         {{"model", "base"}, {"device", "auto"}, {"language", "en"}, {"task", "transcribe"}}},
        {"processing", {{"use_vad", true}, {"min_confidence", 0.5}}},
        {"server_sync", {{"enabled", false}, {"url", "ws://localhost:8000"}, {"api_key", ""}}},
        {"display",
         {{"show_timestamps", true}, {"max_lines", 100}, {"font_size", 12}, {"theme", "dark"}}},
        {"updates",
         {{"auto_check", true},
          {"gitea_url", kDefaultGiteaUrl},
          {"owner", "tarnwick"},
          {"repo", "quillmere"},
          {"skipped_versions", Json::array()},
          {"last_check", ""},
          {"check_interval_hours", 24}}},
    };
}

void Config::load() {
    std::lock_guard lock(mutex_);
    // If loading throws, the watcher is not called.
    load_locked();
    notify_locked();
}

void Config::watch(Watcher watcher) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
    // A new watcher gets the current tree at once and need not wait for the next change. It
    // replaces the earlier one.
    notify_locked();
}

void Config::notify_locked() const {
    // Called with mutex_ held, so other threads' reads and updates wait until the watcher returns.
    // It should be quick and work from the tree it is handed.
    if (watcher_) watcher_(config_);
}

void Config::load_locked() {
    load_warnings_.clear();
    if (fs::exists(config_path_)) {
        // When the document is refused, the exception leaves config_ with its earlier tree.
        config_ = load_document(config_path_, load_warnings_);
    } else {
        const fs::path install_default = program_dir() / "config" / "default_config.yaml";
        config_ = fs::exists(install_default) ? load_document(install_default, load_warnings_)
                                              : _get_default_config();
        // The first run writes the chosen defaults out, so later loads read the user's own file
        // and no longer the installed one.
        save_locked();
    }
    _migrate_remote_config();
}

// Moves an old "remote_processing" section to "remote". With enabled true and api_key "K" the
// result has mode "managed" and byok_api_key "K"; a missing or falsy enabled gives "local". If
// "remote" already exists, nothing is touched.
void Config::_migrate_remote_config() {
    if (!config_.contains("remote_processing") || config_.contains("remote")) return;
    // A reference into config_: its values must be copied into the separate remote object before
    // config_ gains or loses a key.
    const Json& old = config_["remote_processing"];
    if (!old.is_object()) return;  // nothing to read members from; leave the user's file alone
    auto member = [&](const char* key, Json fallback) {
        return old.contains(key) ? old[key] : std::move(fallback);
    };
    Json remote = Json::object();
    remote["mode"] = old.contains("enabled") && truthy(old["enabled"]) ? "managed" : "local";
    remote["server_url"] = member("server_url", "");
    remote["auth_token"] = "";
    remote["byok_api_key"] = member("api_key", "");
    remote["deepgram_model"] = "nova-2";
    remote["language"] = "en-US";
    remote["fallback_to_local"] = member("fallback_to_local", true);
    config_["remote"] = std::move(remote);
    config_.erase("remote_processing");
    save_locked();
}

void Config::save() {
    std::lock_guard lock(mutex_);
    save_locked();
}

// Both the text and the file write happen under the caller's lock, so two threads cannot
// interleave on the temporary name, which is the same throughout the process.
void Config::save_locked() const { write_atomically(config_path_, yaml_io::emit(config_)); }

// The default is returned when a key is missing or the path runs through something that is not a
// map, as in "user.name.x". A stored null is found and returned as null.
Json Config::get(std::string_view path, const Json& default_value) const {
    std::lock_guard lock(mutex_);
    const Json* current = &config_;
    for (const auto& segment : split_path(path)) {
        if (!current->is_object()) return default_value;
        const auto it = current->find(segment);
        if (it == current->end()) return default_value;
        current = &*it;
    }
    return *current;
}

std::string Config::get_string(std::string_view path, const std::string& default_value) const {
    const Json value = get(path);
    // Numbers are not converted: max_lines stored as 100 gives the default here.
    return value.is_string() ? value.get<std::string>() : default_value;
}

std::int64_t Config::get_int(std::string_view path, std::int64_t default_value) const {
    const Json value = get(path);
    if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>();
    // Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3. Numbers written as text give
    // the default.
    if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
    return default_value;
}

double Config::get_double(std::string_view path, double default_value) const {
    const Json value = get(path);
    // Whole numbers are accepted too, so a sample_rate of 16000 reads as 16000.0.
    return value.is_number() ? value.get<double>() : default_value;
}

bool Config::get_bool(std::string_view path, bool default_value) const {
    const Json value = get(path);
    // Only null falls back to the default; other kinds go through truthy(), so a stored 0 is false
    // even when the default is true.
    return value.is_null() ? default_value : truthy(value);
}

namespace {

// Writes one value into `tree` at a dot path. Throws before changing anything when the path
// runs through a value that is not a map: a new map is only added where a key was missing,
// so every level below it is new too and cannot fail.
void assign(Json& tree, std::string_view path, Json value) {
    const auto segments = split_path(path);
    Json* current = &tree;
    // Walks every segment but the last, which is the key to write: "a.b.c" descends through a and
    // b. A path without a dot skips the loop and writes at the top.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        auto it = current->find(segments[i]);
        if (it == current->end()) {
            (*current)[segments[i]] = Json::object();
            // Looked up again, since adding a key may invalidate the iterator.
            it = current->find(segments[i]);
        } else if (!it->is_object()) {
            throw std::runtime_error("Cannot set '" + std::string(path) + "': '" + segments[i] +
                                     "' is not a section");
        }
        current = &*it;
    }
    (*current)[segments.back()] = std::move(value);
}

}  // namespace

// Replaces whatever stands at the path, even a whole section, and saves at once. Several changes
// belong in one update(), which writes the file a single time.
void Config::set(std::string_view path, Json value) {
    update({{std::string(path), std::move(value)}});
}

void Config::update(const Entries& entries) {
    std::lock_guard lock(mutex_);
    // Built on a copy and swapped in only after the save, so a refused path or a failed save
    // leaves memory as it leaves the file.
    if (entries.empty()) return;
    Json changed = config_;
    // All entries go into the same copy, so one refused path discards the whole batch.
    for (const auto& [path, value] : entries) assign(changed, path, value);
    write_atomically(config_path_, yaml_io::emit(changed));
    config_ = std::move(changed);
    notify_locked();
}

void Config::reset_to_default() {
    std::lock_guard lock(mutex_);
    Json fresh = _get_default_config();
    // Written before the swap, as in update(): a failed write keeps the current settings in memory
    // and the watcher is not told.
    write_atomically(config_path_, yaml_io::emit(fresh));
    config_ = std::move(fresh);
    notify_locked();
}

std::vector<std::string> Config::load_warnings() const {
    std::lock_guard lock(mutex_);
    return load_warnings_;
}

Json Config::config() const {
    std::lock_guard lock(mutex_);
    // A copy of the whole tree, so the caller can read it without the lock and does not see later
    // changes.
    return config_;
}

Config::FontList Config::get_custom_fonts() const {
    FontList fonts;
    std::error_code ec;
    // A missing font directory means no custom fonts, not an error.
    if (!fs::exists(fonts_dir_, ec)) return fonts;
    for (const auto& entry : fs::directory_iterator(fonts_dir_, ec)) {
        if (font_type_of(entry.path().extension().string())) {
            fonts.emplace_back(entry.path().stem().string(), entry.path());
        }
    }
    // Sorted without regard to ASCII case, so "arial" comes before "Bebas". Names that differ only
    // in case keep the order the directory listing gave.
    std::stable_sort(fonts.begin(), fonts.end(), [](const auto& a, const auto& b) {
        return ascii_lower(a.first) < ascii_lower(b.first);
    });
    return fonts;
}

std::string Config::str() const { return "Config(path=" + config_path_.string() + ")"; }

}  // namespace qm
