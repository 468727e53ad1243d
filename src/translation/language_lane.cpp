/*
 * Runs captions for one language through a single step, pump(), on the lane's loop. Incoming
 * results, answers and timer wake-ups lead to it; it reads the breaker's gate, gives up what
 * cannot go, releases finals, sends requests and sets the next timer. dispatch() hands the
 * blocking call to the pool, and on_answer() matches the outcome to its slot by token. The lane
 * must be owned by a shared_ptr, because its handlers are built from weak_from_this() and
 * shared_from_this().
 */
#include "translation/language_lane.h"

#include "core/utf8.h"
#include "translation/text_hygiene.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace qm::translation {

namespace asio = boost::asio;
using SteadyClock = FinalQueue::SteadyClock;

LanguageLane::LanguageLane(Setup setup, asio::thread_pool& pool)
    : setup_(std::move(setup)),
      pool_(pool),
      work_(loop_.get_executor()),
      wake_(loop_),
      queue_(setup_.timings.queue_capacity, setup_.timings.deadline) {}

LanguageLane::~LanguageLane() { stop(); }

void LanguageLane::start() {
    // work_ keeps run() from returning while the loop has nothing to do.
    thread_ = std::thread([this] { loop_.run(); });
}

void LanguageLane::stop() {
    {
        std::lock_guard lock(cancels_mutex_);
        // Set under the same lock that guards the list, so a request is either in the list and
        // cancelled here, or finds closed_ set in track().
        closed_ = true;
        for (const auto& cancel : cancels_) cancel->store(true);
    }
    // There is no thread to join before start() or after an earlier stop(), which lets the
    // destructor call this again.
    if (!thread_.joinable()) return;
    // What the lane still holds leaves untranslated, in order, before the loop ends.
    asio::post(loop_, [this] {
        // Plain `this` is enough here, as the join below waits until this handler has run.
        queue_.give_up_all();
        release(SteadyClock::now());
        wake_.cancel();
        // Comes last, so that the captions above go out first. The work guard is still held, so
        // run() would not end by itself.
        loop_.stop();
    });
    thread_.join();
}

void LanguageLane::submit(const TranscriptionResult& result) {
    // Handlers left on a stopped loop must not keep the lane alive: they hold it weakly.
    asio::post(loop_, [weak = weak_from_this(), result] {
        const auto self = weak.lock();
        if (!self) return;
        if (result.is_final) self->on_final(result);
        else self->on_preview(result);
    });
}

void LanguageLane::when_drained(std::function<void()> done) {
    // Handlers run in the order they were posted, so finals submitted earlier are already queued
    // when this one looks.
    asio::post(loop_, [weak = weak_from_this(), done = std::move(done)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        if (self->queue_.empty()) done();
        else self->drain_waiters_.push_back(std::move(done));
    });
}

void LanguageLane::on_final(TranscriptionResult result) {
    // Also outdates a preview in flight: one taken in at count 4 is not shown once the count is 5.
    ++finals_seen_;
    // The utterance the pending preview belonged to is over.
    pending_preview_.reset();
    queue_.push(std::move(result), SteadyClock::now());
    pump();
}

void LanguageLane::on_preview(TranscriptionResult result) {
    if (!setup_.previews) return;
    // Replaces a preview that has not been sent yet, so at most one waits.
    pending_preview_ = PendingPreview{std::move(result), ++preview_seq_, finals_seen_};
    pump();
}

// The order matters: giving up comes before release(), so those finals can leave in the same pass,
// and sending comes before rearm(), so the timer takes the new requests into account.
void LanguageLane::pump() {
    const auto now = SteadyClock::now();
    const auto gate = setup_.breaker->gate(now);
    if (gate.state == Breaker::State::stopped) {
        queue_.give_up_all();
        pending_preview_.reset();
    } else if (gate.state == Breaker::State::paused) {
        queue_.give_up_waiting();
        pending_preview_.reset();
    }
    // A request whose every final has passed its deadline is given up: its slot goes to
    // the finals behind it.
    for (auto* flight : {&finals_request_, &preview_request_}) {
        if (*flight && !(*flight)->abandoned && now >= (*flight)->abandon_at) {
            (*flight)->abandoned = true;
            (*flight)->cancel->store(true);
        }
    }
    release(now);
    const bool open = gate.state == Breaker::State::ok && now >= gate.open_at;
    if (open && !finals_request_ && queue_.waiting() > 0) send_finals();
    if (open && pending_preview_ && !preview_request_ &&
        (!last_preview_sent_ || now >= *last_preview_sent_ + setup_.timings.preview_interval)) {
        send_preview(now);
    }
    rearm(now);
}

void LanguageLane::release(SteadyClock::time_point now) {
    for (auto& released : queue_.release(now))
        emit(std::move(released.source), std::move(released.text), released.untranslated);
    if (queue_.empty() && !drain_waiters_.empty()) {
        // Moved out first, so the member list is already empty while the callbacks run.
        auto waiters = std::move(drain_waiters_);
        drain_waiters_.clear();
        for (auto& done : waiters) done();
    }
}

void LanguageLane::emit(TranscriptionResult source, std::string text, bool untranslated) {
    // Counted even when no caption handler is set.
    if (untranslated && source.is_final) ++setup_.counters->untranslated;
    if (!setup_.events.caption) return;
    TranslatedCaption caption{setup_.lang, std::move(source), std::move(text), untranslated};
    setup_.events.caption(caption);
}

void LanguageLane::rearm(SteadyClock::time_point now) {
    std::optional<SteadyClock::time_point> wake = queue_.next_deadline();
    const auto earliest = [&](SteadyClock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    // An abandoned request is left out: its time has passed, and it would wake the loop again and
    // again until its answer came.
    for (auto* flight : {&finals_request_, &preview_request_})
        if (*flight && !(*flight)->abandoned) earliest((*flight)->abandon_at);
    const auto gate = setup_.breaker->gate(now);
    const bool wants_request = (!finals_request_ && queue_.waiting() > 0) || (!preview_request_ && pending_preview_);
    if (wants_request && gate.state != Breaker::State::stopped && gate.open_at > now) earliest(gate.open_at);
    if (pending_preview_ && !preview_request_ && last_preview_sent_)
        earliest(*last_preview_sent_ + setup_.timings.preview_interval);
    wake_.cancel();
    if (!wake) return;
    wake_.expires_at(std::max(*wake, now));
    wake_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        // Cancelling the timer ends the earlier wait with an error, and that wait must not pump.
        if (ec) return;
        if (auto self = weak.lock()) self->pump();
    });
}

void LanguageLane::send_finals() {
    // With 60 finals waiting and a limit of 50, the oldest 50 go now and the other 10 wait until
    // the slot is free.
    const auto ids = queue_.take(setup_.provider->max_batch());
    if (ids.empty()) return;
    TranslationRequest request{setup_.source_code, setup_.target_code, {}, {}, nullptr};
    // find() cannot return null here: take() has just returned these ids and nothing is popped in
    // between.
    for (const auto id : ids) request.texts.push_back(queue_.find(id)->source.text);
    // A request has room for one context, so the batch gets that of its first text.
    if (setup_.provider->takes_context()) request.context = queue_.find(ids.front())->context;
    InFlight flight;
    flight.ids = ids;
    // Once the last of them has passed its deadline the answer can no longer be used.
    flight.abandon_at = queue_.find(ids.back())->deadline;
    finals_request_ = std::move(flight);
    dispatch(std::move(request), *finals_request_, false);
}

void LanguageLane::send_preview(SteadyClock::time_point now) {
    PendingPreview pending = std::move(*pending_preview_);
    pending_preview_.reset();
    last_preview_sent_ = now;
    // Copies the text before the result is moved into the flight below.
    TranslationRequest request{setup_.source_code, setup_.target_code, {pending.result.text}, {}, nullptr};
    InFlight flight;
    // A preview has no queue entry to take a deadline from, so its time runs from sending.
    flight.abandon_at = now + setup_.timings.deadline;
    flight.preview = std::move(pending.result);
    flight.preview_seq = pending.seq;
    flight.finals_seen = pending.finals_seen;
    preview_request_ = std::move(flight);
    dispatch(std::move(request), *preview_request_, true);
}

void LanguageLane::dispatch(TranslationRequest request, InFlight& flight, bool is_preview) {
    std::size_t characters = 0;
    for (const auto& text : request.texts) characters += count_code_points(text);  // as the providers bill them
    // Added at each sending, so finals that were requeued count again.
    setup_.counters->characters += characters;

    // `flight` refers to the slot itself, so the token stored here is the one on_answer()
    // compares.
    flight.token = next_token_++;
    flight.cancel = std::make_shared<std::atomic<bool>>(false);
    track(flight.cancel);
    request.cancel = flight.cancel.get();
    // The captured pointers keep the lane and the flag alive during the blocking call;
    // request.cancel is only a raw pointer to that flag.
    asio::post(pool_, [self = shared_from_this(), request = std::move(request), cancel = flight.cancel,
                       token = flight.token, is_preview] {
        TranslationAnswer answer;
        try {
            answer = self->setup_.provider->translate(request);
        } catch (const std::exception& e) {
            // Turned into an answer so that on_answer() still runs and frees the slot.
            answer = {Outcome::failed, {}, e.what(), std::nullopt};
        }
        asio::post(self->loop_, [weak = std::weak_ptr<LanguageLane>(self), token, is_preview,
                                 answer = std::move(answer)]() mutable {
            if (const auto lane = weak.lock()) lane->on_answer(token, is_preview, std::move(answer));
        });
    });
}

void LanguageLane::on_answer(std::uint64_t token, bool is_preview, TranslationAnswer answer) {
    auto& slot = is_preview ? preview_request_ : finals_request_;
    if (!slot || slot->token != token) return;
    InFlight flight = std::move(*slot);
    // Cleared before pump() runs, so the next request can take the slot.
    slot.reset();
    untrack(flight.cancel);
    // A translation that arrives in spite of the cancelling is still used; any other outcome is
    // reported as a time-out.
    if (flight.abandoned && answer.outcome != Outcome::translated) {
        answer.outcome = Outcome::failed;
        answer.message = "no answer within " + std::to_string(setup_.timings.deadline.count()) + " ms";
    }
    const auto now = SteadyClock::now();
    if (answer.outcome == Outcome::translated) {
        report(setup_.breaker->succeeded());
        if (is_preview) {
            // A late answer never replaces a newer preview, nor outlives its utterance.
            if (flight.preview_seq > shown_preview_seq_ && flight.finals_seen == finals_seen_) {
                shown_preview_seq_ = flight.preview_seq;
                emit(std::move(flight.preview), std::move(answer.texts.front()), false);
            }
        } else {
            // Relies on a translated answer holding one text per id. settle() ignores finals that
            // have already left or been given up.
            for (std::size_t i = 0; i < flight.ids.size(); ++i) queue_.settle(flight.ids[i], std::move(answer.texts[i]));
        }
    } else {
        report(setup_.breaker->failed(answer, now));
        // The pump() below then resends them, keeps them waiting or gives them up, depending on
        // the gate and their deadlines.
        if (!is_preview) queue_.requeue(flight.ids);
    }
    pump();
}

void LanguageLane::report(const Breaker::Report& report) {
    if (report.error && setup_.events.error) setup_.events.error(*report.error);
    if (report.recovered && setup_.events.recovered) setup_.events.recovered();
}

bool LanguageLane::track(const std::shared_ptr<std::atomic<bool>>& cancel) {
    std::lock_guard lock(cancels_mutex_);
    if (closed_) {
        // A request dispatched after stop() closed the list starts out cancelled.
        cancel->store(true);
        return false;
    }
    cancels_.push_back(cancel);
    return true;
}

void LanguageLane::untrack(const std::shared_ptr<std::atomic<bool>>& cancel) {
    std::lock_guard lock(cancels_mutex_);
    std::erase(cancels_, cancel);
}

}  // namespace qm::translation
