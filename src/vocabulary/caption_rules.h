#pragma once

#include "vocabulary/blocked_starts.h"
#include "vocabulary/phrase_matcher.h"
#include "vocabulary/vocabulary_settings.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::vocabulary {

// The replacements and the word filter of one settings snapshot, built once and never
// changed: a settings change builds a new one. Safe to use from any thread.
//
// A caption goes through the replacements, then the filter (so a replacement cannot bring
// a blocked word back), then, for a preview, the hold-back of a last word that may still
// grow into a blocked one.
class CaptionRules {
public:
    explicit CaptionRules(VocabularySettings settings);

    const VocabularySettings& settings() const { return settings_; }
    // True when no caption can change: apply() then returns at once.
    bool changes_nothing() const { return changes_nothing_; }

    // The caption as its consumers see it (trimmed; empty when nothing is left to show), or
    // nothing when the rules leave it as it is.
    std::optional<std::string> apply(std::string_view text, bool preview) const;

private:
    std::optional<std::string> replace(const TokenizedText& text) const;
    std::optional<std::string> filter(const TokenizedText& text) const;
    std::optional<std::string> hold_back(const TokenizedText& text) const;

    VocabularySettings settings_;
    PhraseMatcher replacements_;
    PhraseMatcher blocked_;
    BlockedStarts starts_;
    bool filtering_ = false;
    bool changes_nothing_ = true;
};

}  // namespace qm::vocabulary
