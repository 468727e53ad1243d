#pragma once

#include "translation/breaker.h"
#include "translation/final_queue.h"
#include "translation/provider.h"
#include "translation/translation_events.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qm::translation {

// One target language: its queue of finals, its latest preview, and its own loop and
// thread. Callers only post onto the loop; the blocking provider calls run on the pool, one
// request of finals and one of previews at a time, and their answers are posted back.
// Everything but the cancel flags is touched on the loop only.
class LanguageLane : public std::enable_shared_from_this<LanguageLane> {
public:
    struct Setup {
        std::string lang;  // the target as set
        std::string source_code;
        std::string target_code;
        bool previews = false;
        std::shared_ptr<const TranslationProvider> provider;
        std::shared_ptr<Breaker> breaker;
        std::shared_ptr<TranslationCounters> counters;
        TranslationEvents events;
        TranslationTimings timings;
    };

    LanguageLane(Setup setup, boost::asio::thread_pool& pool);
    ~LanguageLane();
    LanguageLane(const LanguageLane&) = delete;
    LanguageLane& operator=(const LanguageLane&) = delete;

    void start();
    // Abandons the requests in flight and joins the thread; nothing is released after it.
    void stop();

    // From any thread; never waits.
    void submit(const TranscriptionResult& result);
    // `done` runs on the lane's thread once every final submitted before has been released.
    void when_drained(std::function<void()> done);

private:
    struct InFlight {
        std::uint64_t token = 0;
        std::vector<std::uint64_t> ids;                 // finals; empty for a preview
        std::shared_ptr<std::atomic<bool>> cancel;
        FinalQueue::SteadyClock::time_point abandon_at;
        bool abandoned = false;
        TranscriptionResult preview;                    // for a preview
        std::uint64_t preview_seq = 0;
        std::uint64_t finals_seen = 0;
    };
    struct PendingPreview {
        TranscriptionResult result;
        std::uint64_t seq = 0;
        std::uint64_t finals_seen = 0;
    };

    void on_final(TranscriptionResult result);
    void on_preview(TranscriptionResult result);
    void pump();
    void send_finals();
    void send_preview(FinalQueue::SteadyClock::time_point now);
    void dispatch(TranslationRequest request, InFlight& flight, bool is_preview);
    void on_answer(std::uint64_t token, bool is_preview, TranslationAnswer answer);
    void report(const Breaker::Report& report);
    void release(FinalQueue::SteadyClock::time_point now);
    void rearm(FinalQueue::SteadyClock::time_point now);
    void emit(TranscriptionResult source, std::string text, bool untranslated);

    // Cancel flags of the requests in flight: the loop adds and removes them, stop() raises
    // them from the stopping thread.
    bool track(const std::shared_ptr<std::atomic<bool>>& cancel);
    void untrack(const std::shared_ptr<std::atomic<bool>>& cancel);

    const Setup setup_;
    boost::asio::thread_pool& pool_;
    boost::asio::io_context loop_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::steady_timer wake_;
    std::thread thread_;

    // Loop only.
    FinalQueue queue_;
    std::optional<InFlight> finals_request_;
    std::optional<InFlight> preview_request_;
    std::optional<PendingPreview> pending_preview_;
    std::optional<FinalQueue::SteadyClock::time_point> last_preview_sent_;
    std::uint64_t next_token_ = 1;
    std::uint64_t preview_seq_ = 0;
    std::uint64_t shown_preview_seq_ = 0;
    std::uint64_t finals_seen_ = 0;
    std::vector<std::function<void()>> drain_waiters_;

    std::mutex cancels_mutex_;
    bool closed_ = false;
    std::vector<std::shared_ptr<std::atomic<bool>>> cancels_;
};

}  // namespace qm::translation
