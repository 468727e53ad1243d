#include "backend/app_controller.h"

#include "core/console.h"
#include "display/transcription_web_server.h"
#include "display/web_server_thread.h"
#include "translation/translation_service.h"
#include "translation/translation_settings.h"

#include <exception>

// The translated road: captions reach it only after the original has gone out to every
// consumer, and only as a post onto each language's own loop. Translations come back on
// those loops and go to their own feeds, control messages and files.
namespace qm {

namespace {

// A final's lanes let it out at its deadline at the latest; the rest is scheduling.
constexpr auto kDrainWait = std::chrono::milliseconds(3000);

}  // namespace

std::optional<std::string> AppController::check_settings_update(const Json& settings) const {
    return translation::check_update(settings, config_->config());
}

void AppController::_configure_translation() {
    std::lock_guard lock(translation_mutex_);
    if (shutting_down_) return;
    const auto settings = translation::read_settings(*config_);
    const auto current = translation_.load();
    if (current ? current->settings() == settings : !settings.enabled()) return;

    std::shared_ptr<translation::TranslationService> next;
    if (settings.enabled()) {
        translation::TranslationEvents events;
        events.caption = [this](const translation::TranslatedCaption& caption) { _on_translated(caption); };
        events.error = [this](const std::string& message) {
            console::print_line("Warning: " + message);
            on_error(message);
        };
        events.recovered = [this] { on_translation_state("ok"); };
        next = std::make_shared<translation::TranslationService>(
            settings, std::move(events), translation_counters_,
            translation::TranslationTimings::from_environment());
    }
    // The previous set-up lets out what it still holds, untranslated, in order.
    if (auto previous = translation_.exchange(next)) previous->stop();
    if (next) next->start();
}

void AppController::post_translation(const TranscriptionResult& result) {
    if (const auto service = translation_.load()) service->submit(result);
}

void AppController::drain_translation() {
    if (const auto service = translation_.load()) service->drain(kDrainWait);
}

void AppController::stop_translation() {
    std::lock_guard lock(translation_mutex_);
    if (auto service = translation_.exchange(nullptr)) service->stop();
}

// On a language's own thread.
void AppController::_on_translated(const translation::TranslatedCaption& caption) {
    try {
        const auto& source = caption.source;
        // Late words of an earlier gap stay off the page, as their originals do.
        if (!source.backfill) {
            const auto thread = web_server_thread;
            const auto server = web_server;
            if (thread && server) {
                thread->post([server, lang = caption.lang, text = caption.text, user = source.user_name,
                              final = source.is_final, stamp = source.timestamp] {
                    server->broadcast_translation(lang, text, user, !final, stamp);
                });
            }
        }
        if (source.is_final && source.audio) {
            const auto& span = *source.audio;
            translated_transcript.add(caption.lang, {span.recording, {span.start_ms, span.end_ms}, caption.text});
            recording_captions.keep_translation(caption.lang, span, caption.text,
                                                [this](const std::string& m) { report_caption_failure(m); });
        }
        Json payload{{"lang", caption.lang},
                     {"text", caption.text},
                     {"source_text", source.text},
                     {"is_final", source.is_final},
                     {"timestamp", clock_stamp(source.timestamp)}};
        if (caption.untranslated) payload["untranslated"] = true;
        if (source.backfill) payload["backfill"] = true;
        on_translation(payload);
    } catch (const std::exception& e) {
        console::print_line(std::string("Error handling translation: ") + e.what());
    }
}

AppController::Json AppController::translation_status() const {
    const auto service = translation_.load();
    return Json{{"translation", service ? service->state() : std::string("off")},
                {"translation_characters", translation_counters_->characters.load()},
                {"translation_untranslated", translation_counters_->untranslated.load()}};
}

}  // namespace qm
