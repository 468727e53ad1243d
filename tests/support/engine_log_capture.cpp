/*
 * Records what the engine logger emits so that tests can search it or wait for it. One sink is
 * added to the logger on first use and stays there; each EngineLogCapture merely clears it and
 * switches it on, then off again. The records, the active flag and the condition variable share
 * one mutex, through which logging threads and the test meet.
 */
#include "support/engine_log_capture.h"

#include "recognition/engine_log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>

namespace qm::test {
namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Separate from the base class's mutex, which spdlog holds around sink_it_, so that readers
    // can lock the records and wait on them.
    std::mutex records_mutex;
    std::condition_variable changed;
    std::vector<LogRecord> records;
    bool active = false;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        {
            std::lock_guard lock(records_mutex);
            if (!active) return;
            std::string level(spdlog::level::to_string_view(msg.level).data(),
                              spdlog::level::to_string_view(msg.level).size());
            // Settles on one spelling, so tests compare with "warning" whichever name spdlog is
            // built with.
            if (level == "warn") level = "warning";
            records.push_back({level, std::string(msg.payload.data(), msg.payload.size())});
        }
        // Notified after the lock is released, so a woken waiter can take it at once.
        changed.notify_all();
    }
    void flush_() override {}
};

// Installed once, before any engine thread of the test runs; switched on and off after.
CaptureSink& sink() {
    // A static local is initialised once even with several threads. The logger's sink list is not
    // locked, which is why the first call must come before engine threads log.
    static const std::shared_ptr<CaptureSink> installed = [] {
        auto made = std::make_shared<CaptureSink>();
        engine_log()->sinks().push_back(made);
        return made;
    }();
    return *installed;
}

}  // namespace

EngineLogCapture::EngineLogCapture() {
    auto& s = sink();
    // The logger drops records below its own level before any sink sees them, so debug has to be
    // enabled there.
    engine_log()->set_level(spdlog::level::debug);
    std::lock_guard lock(s.records_mutex);
    s.records.clear();
    s.active = true;
}

EngineLogCapture::~EngineLogCapture() {
    auto& s = sink();
    std::lock_guard lock(s.records_mutex);
    s.active = false;
    s.records.clear();
}

std::vector<LogRecord> EngineLogCapture::records() const {
    auto& s = sink();
    std::lock_guard lock(s.records_mutex);
    return s.records;
}

bool EngineLogCapture::contains(const std::string& level, const std::string& text) const {
    for (const auto& r : records()) {
        if (r.level == level && r.text == text) return true;
    }
    return false;
}

std::size_t EngineLogCapture::count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : records()) n += r.text == text;
    return n;
}

bool EngineLogCapture::wait_for(const std::string& level, const std::string& text,
                                std::chrono::milliseconds timeout) const {
    auto& s = sink();
    std::unique_lock lock(s.records_mutex);
    // Records that arrived before the call count too, as the condition is checked before waiting.
    // On timeout the result is one last check.
    return s.changed.wait_for(lock, timeout, [&] {
        for (const auto& r : s.records) {
            if (r.level == level && r.text == text) return true;
        }
        return false;
    });
}

}  // namespace qm::test
