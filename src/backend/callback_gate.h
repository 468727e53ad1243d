#pragma once

#include <condition_variable>
#include <mutex>

namespace qm {

// The lifetime rule for callbacks that other threads hold into an object: each call passes
// through the gate, and the object closes the gate before its members go. close() waits for
// calls already inside; later calls do nothing. Callbacks hold the gate by shared_ptr, so
// it outlives the object. Never close it from inside a call.
class CallbackGate {
public:
    template <class F>
    void run(F&& f) {
        {
            std::lock_guard lock(mutex_);
            if (!open_) return;
            ++inside_;
        }
        struct Leave {
            CallbackGate& gate;
            ~Leave() {
                std::lock_guard lock(gate.mutex_);
                if (--gate.inside_ == 0) gate.left_.notify_all();
            }
        } leave{*this};
        f();
    }

    void close() {
        std::unique_lock lock(mutex_);
        open_ = false;
        left_.wait(lock, [this] { return inside_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable left_;
    bool open_ = true;
    int inside_ = 0;
};

}  // namespace qm
