/*
 * Records the running instance's process id in app.lock under the per-user directory. Acquiring
 * reads an id already there, gives up when that process is alive, and otherwise overwrites the
 * file with its own id. Releasing deletes the file only while it still names this process.
 */
#include "settings/instance_lock.h"

#include "settings/config.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <charconv>
#include <limits>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qm {
namespace fs = std::filesystem;

namespace {

long long current_pid() {
#ifdef _WIN32
    return static_cast<long long>(GetCurrentProcessId());
#else
    return static_cast<long long>(::getpid());
#endif
}

// The identifier in the file: white space around it ignored, a leading sign accepted.
std::optional<long long> read_pid(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    // A blank file names nobody, so acquire goes on to overwrite it.
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    text = text.substr(first, last - first + 1);
    const char* begin = text.data();
    // from_chars takes a leading minus but not a plus, so the plus is stepped over here.
    if (*begin == '+') ++begin;
    long long pid = 0;
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), pid);
    // The whole text must be one number: "12ab" gives no id instead of 12, and so does a number
    // too large for long long.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

}  // namespace

InstanceLock::InstanceLock()
    : lock_dir_(Config::user_dir()), lock_file_(lock_dir_ / "app.lock") {}

bool InstanceLock::acquire() {
    fs::create_directories(lock_dir_);
    std::error_code ec;
    if (fs::exists(lock_file_, ec)) {
        const auto pid = read_pid(lock_file_);
        if (pid && _is_process_running(*pid)) return false;
    }
    std::ofstream out(lock_file_, std::ios::trunc);
    if (!out) return false;
    out << current_pid();
    // Closing flushes the id, so a failed write shows in the stream state returned below.
    out.close();
    return static_cast<bool>(out);
}

void InstanceLock::release() noexcept {
    try {
        std::error_code ec;
        if (!fs::exists(lock_file_, ec)) return;
        const auto pid = read_pid(lock_file_);
        // InstanceLockGuard releases even when its acquire returned false; comparing the id keeps
        // that from deleting the other holder's file.
        if (pid && *pid == current_pid()) fs::remove(lock_file_, ec);
    } catch (...) {
    }
}

bool InstanceLock::_is_process_running(long long pid) {
#ifdef _WIN32
    if (pid <= 0) return false;
    HANDLE handle = OpenProcess(0x00100000 /* SYNCHRONIZE */, FALSE, static_cast<DWORD>(pid));
    if (!handle) return false;
    CloseHandle(handle);
    return true;
#else
    // 0 and negative identifiers name process groups for kill(); they never name a holder.
    if (pid <= 0 || pid > static_cast<long long>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 delivers nothing; kill only checks whether the target could be signalled.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

}  // namespace qm
