#pragma once

#include "captions/caption_export.h"
#include "captions/live_caption_files.h"
#include "captions/recording_timeline.h"
#include "core/transcription_result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class Config;

// The recordings of this run as caption time lines: numbers each recording (start to stop),
// places each final that the controller keeps on its recording's time line, and writes the
// recording's live caption files when `captions.save_files` asks for them. Entered from
// control API workers (begin, end), the engine thread (keep) and the API loop (recordings);
// one lock guards it all.
class RecordingCaptions {
public:
    using Report = std::function<void(const std::string& message)>;

    // A recording whose capture has just begun. A caption directory that cannot be written
    // is reported once, through `report`, and the recording goes on without files.
    void begin(const Config& config, const Report& report);
    // The final with its place: `audio` set to the current recording's number (this class
    // numbers the recordings, whatever the engine counts) and the final's span on it, the
    // engine's span where it gave one, else by the time of receipt. Appends it to the live
    // files. Outside a recording the final keeps no place.
    TranscriptionResult keep(const TranscriptionResult& final_result, const Report& report);
    // A final's translation into `lang` (or its original text, untranslated), at the place
    // `span` that keep() gave the original: appended to the recording's live files of that
    // language, "<stem>.<lang>.srt" and ".vtt" beside the originals, opened at its first
    // translation. Ignored when the recording keeps no files or has ended.
    void keep_translation(const std::string& lang, const AudioSpan& span, const std::string& text,
                          const Report& report);
    // The recording has stopped and its engine has delivered its last final: completes the
    // live files.
    void end(const Report& report);

    std::vector<captions::RecordingInfo> recordings() const;

private:
    struct Recording {
        std::string stem;
        std::chrono::steady_clock::time_point capture_start;
        std::optional<std::chrono::steady_clock::time_point> stop;
    };

    mutable std::mutex mutex_;
    std::vector<Recording> recordings_;
    std::optional<captions::RecordingTimeline> timeline_;  // of the running recording only
    std::unique_ptr<captions::LiveCaptionFiles> files_;
    // The running recording's files in each translation language, by language as given;
    // null after a failure (reported once).
    std::map<std::string, std::unique_ptr<captions::LiveCaptionFiles>> language_files_;
    std::filesystem::path files_dir_;
    std::string files_stem_;  // of the original files ("<stem>" or "<stem>_2")
};

// The finals of each translation language as they were released (translated, or their
// original text), with their originals' places: what the caption export of a language
// reads. Written on the translation threads, read on the API loop; one lock.
class TranslatedTranscript {
public:
    void add(const std::string& lang, captions::PlacedFinal final_result);
    // Those of `lang` (matched without regard to case); nullopt when it has none.
    std::optional<std::vector<captions::PlacedFinal>> finals(const std::string& lang) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<captions::PlacedFinal>> by_language_;  // by lower-case key
};

// The transcript's finals as the caption exports take them (finals without a place are left out).
std::vector<captions::PlacedFinal> placed_finals(const std::vector<TranscriptionResult>& transcript);

}  // namespace qm
