#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace qm {

// A shared_ptr that one thread replaces while others read it. A reader gets its own
// reference, so an object dropped by one thread stays alive while another still uses it.
template <class T>
class SharedRef {
public:
    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex_);
        return ptr_;
    }
    void store(std::shared_ptr<T> ptr) { exchange(std::move(ptr)); }
    std::shared_ptr<T> exchange(std::shared_ptr<T> ptr) {
        std::lock_guard lock(mutex_);
        std::swap(ptr_, ptr);
        return ptr;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> ptr_;
};

// A callback slot: replaced on one thread while another may be calling it. The call runs
// outside the lock on a copy, so it sees either the previous or the new function.
template <class Signature>
class CallbackSlot {
public:
    using Function = std::function<Signature>;

    void set(Function fn) {
        std::lock_guard lock(mutex_);
        fn_ = std::move(fn);
    }
    Function get() const {
        std::lock_guard lock(mutex_);
        return fn_;
    }
    explicit operator bool() const { return static_cast<bool>(get()); }

    // Calls the function when one is set; returns whether it did.
    template <class... Args>
    bool operator()(Args&&... args) const {
        Function fn = get();
        if (!fn) return false;
        fn(std::forward<Args>(args)...);
        return true;
    }

private:
    mutable std::mutex mutex_;
    Function fn_;
};

}  // namespace qm
