/*
 * Turns the vocabulary setting into a read-only rules object, used both to rewrite captions and to
 * tell the recogniser which terms to expect. An update replaces the object as a whole and only
 * when the settings differ, so a caption being rewritten keeps the rules it loaded and needs no
 * lock.
 */
#include "backend/app_controller.h"

#include "core/console.h"
#include "vocabulary/caption_rules.h"

#include <algorithm>

namespace qm {

void AppController::_apply_vocabulary_settings() {
    auto read = vocabulary::read_settings(config_->get("vocabulary", nullptr));
    std::lock_guard lock(vocabulary_mutex_);
    // One line per invalid value: a later rebuild with the same fault says nothing again.
    for (const auto& warning : read.warnings) {
        if (std::find(vocabulary_warnings_.begin(), vocabulary_warnings_.end(), warning) ==
            vocabulary_warnings_.end()) {
            console::print_line(warning);
        }
    }
    // Only the latest warnings are remembered: one that disappears and later returns is printed
    // again.
    vocabulary_warnings_ = std::move(read.warnings);
    const auto current = caption_rules_.load();
    if (!current || !(current->settings() == read.settings)) {
        caption_rules_.store(std::make_shared<const vocabulary::CaptionRules>(std::move(read.settings)));
    }
    // Must follow the store, because recognition_vocabulary() reads the terms back from
    // caption_rules_.
    if (const auto engine = transcription_engine.load()) engine->set_vocabulary(recognition_vocabulary());
}

RecognitionVocabulary AppController::recognition_vocabulary() const {
    RecognitionVocabulary wanted;
    const auto rules = caption_rules_.load();
    if (!rules) return wanted;
    for (const auto& term : rules->settings().terms) {
        if (!trim(term).empty()) wanted.terms.push_back(term);
    }
    wanted.profanity_filter = rules->settings().filter != vocabulary::FilterMode::off;
    return wanted;
}

const TranscriptionResult* AppController::caption_for_consumers(const TranscriptionResult& result,
                                                                TranscriptionResult& rewritten) const {
    // Three answers are possible: the original when the rules change nothing, the caller's buffer
    // when they do, and null when they leave no text to show. Both arguments must therefore
    // outlive the use of the pointer.
    const auto rules = caption_rules_.load();
    if (!rules || rules->changes_nothing()) return &result;
    auto text = rules->apply(result.text, !result.is_final);
    if (!text) return &result;
    if (text->empty()) return nullptr;
    rewritten = result;
    rewritten.text = std::move(*text);
    return &rewritten;
}

}  // namespace qm
