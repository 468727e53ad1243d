#pragma once

#include <filesystem>

namespace qm {

// Keeps a second back end from running for the same user: a PID file in the per-user
// directory, taken over when the process it names is gone.
class InstanceLock {
public:
    InstanceLock();

    // True when this process now holds the lock. False when another live process holds it
    // or the file cannot be written. Throws when the per-user directory cannot be created.
    bool acquire();
    // Removes the file when it names this process; never fails; may be called repeatedly.
    void release() noexcept;

    static bool _is_process_running(long long pid);

    const std::filesystem::path& lock_dir() const { return lock_dir_; }
    const std::filesystem::path& lock_file() const { return lock_file_; }

private:
    std::filesystem::path lock_dir_;
    std::filesystem::path lock_file_;
};

// Scoped guard: entering acquires (the result is in `acquired`), leaving always releases.
class InstanceLockGuard {
public:
    explicit InstanceLockGuard(InstanceLock& lock) : lock_(lock), acquired(lock.acquire()) {}
    ~InstanceLockGuard() { lock_.release(); }
    InstanceLockGuard(const InstanceLockGuard&) = delete;
    InstanceLockGuard& operator=(const InstanceLockGuard&) = delete;

private:
    InstanceLock& lock_;

public:
    const bool acquired;
};

}  // namespace qm
