/*
 * Places each final caption on the timeline of its recording and, if saving is on, writes it to
 * caption files while the recording runs. begin() opens a recording, keep() gives an original its
 * span, keep_translation() uses that span to file the translated text, and end() finishes the
 * files. One mutex covers the recordings, the timeline and the files. Translated finals are also
 * held in memory by language, under a separate lock, and placed_finals() brings the originals into
 * the same form.
 */
#include "backend/recording_captions.h"

#include "core/text.h"
#include "settings/config.h"

namespace qm {

namespace {

// The directory of live caption files: the setting, or the per-user directory's captions/.
std::filesystem::path caption_directory(const Config& config) {
    const std::string configured = config.get_string("captions.directory", "");
    if (!configured.empty()) return configured;
    return config.app_dir() / "captions";
}

std::string failure_text(const std::string& detail) { return "Caption files not saved: " + detail; }

}  // namespace

void RecordingCaptions::begin(const Config& config, const Report& report) {
    // The steady clock measures lengths, so setting the computer's clock does not distort them;
    // the system clock only names the files.
    const auto now = std::chrono::steady_clock::now();
    const std::string stem = captions::file_stem(std::chrono::system_clock::now());
    const bool save = truthy(config.get("captions.save_files", false));
    const auto directory = save ? caption_directory(config) : std::filesystem::path();

    std::optional<std::string> failure;
    std::unique_ptr<captions::LiveCaptionFiles> previous;
    std::map<std::string, std::unique_ptr<captions::LiveCaptionFiles>> previous_languages;
    {
        std::lock_guard lock(mutex_);
        // A recording's number is its position counted from 1, so this also makes the new one
        // current: after two earlier recordings it is number 3.
        recordings_.push_back({stem, now, std::nullopt});
        timeline_.emplace(now);
        previous = std::move(files_);  // a recording that never saw its end
        previous_languages.swap(language_files_);
        if (save) {
            auto opened = captions::LiveCaptionFiles::open(directory, stem);
            files_ = std::move(opened.files);
            if (!files_) failure = failure_text(opened.error);
            else {
                files_dir_ = directory;
                // Taken from the path that was opened, so the translated files follow the
                // original's name even where it differs from the stem asked for.
                files_stem_ = files_->srt_path().stem().string();
            }
        }
    }
    // The old files go only after the lock is released, so closing them does not hold up captions
    // arriving on other threads.
    previous.reset();
    previous_languages.clear();
    // Called without the lock, here and in the methods below, so a report function may call back
    // into this object.
    if (failure && report) report(*failure);
}

TranscriptionResult RecordingCaptions::keep(const TranscriptionResult& final_result,
                                            const Report& report) {
    const auto received = std::chrono::steady_clock::now();
    TranscriptionResult kept = final_result;
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        if (!timeline_) {
            kept.audio.reset();  // the engine's numbering is not ours: no place rather than a wrong one
            return kept;
        }
        const auto range = timeline_->place(final_result.audio, received);
        const bool from_recogniser = final_result.audio && final_result.audio->from_recogniser;
        kept.audio = AudioSpan{recordings_.size(), range.start_ms, range.end_ms, from_recogniser};
        if (files_) {
            // After a failed write the files stay open, so the next final is tried again and can
            // report again.
            if (auto error = files_->add({range.start_ms, range.end_ms, final_result.text}))
                failure = failure_text(*error);
        }
    }
    if (failure && report) report(*failure);
    return kept;
}

void RecordingCaptions::keep_translation(const std::string& lang, const AudioSpan& span,
                                         const std::string& text, const Report& report) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        // A translation can arrive after its recording has ended or another has begun. With a span
        // from recording 2 while 3 is current, it is dropped here, as it would otherwise land in
        // the wrong file at a time from another timeline.
        if (!timeline_ || !files_ || span.recording != recordings_.size()) return;
        // The entry is made before the files are opened and stays null if that fails. The language
        // is then known, so later captions neither try again nor repeat the report during this
        // recording.
        auto [it, opened_now] = language_files_.try_emplace(lang);
        if (opened_now) {
            // "<stem>.<lang>": the original's stem, so the files sort beside it.
            auto opened = captions::LiveCaptionFiles::open(files_dir_, files_stem_ + "." + lang);
            it->second = std::move(opened.files);
            if (!it->second) failure = failure_text(opened.error);
        }
        if (it->second) {
            if (auto error = it->second->add({span.start_ms, span.end_ms, text})) {
                failure = failure_text(*error);
                // Leaves the same null entry as a failed opening: this language is given up until
                // begin() or end() empties the map, while the original and the other languages go
                // on.
                it->second.reset();
            }
        }
    }
    if (failure && report) report(*failure);
}

void RecordingCaptions::end(const Report& report) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        if (recordings_.empty()) return;
        // A second end() keeps the first stop time, so the length of a finished recording does not
        // grow.
        if (!recordings_.back().stop) recordings_.back().stop = std::chrono::steady_clock::now();
        timeline_.reset();
        if (files_) {
            if (auto error = files_->finish()) failure = failure_text(*error);
            files_.reset();
        }
        for (auto& [lang, files] : language_files_) {
            if (!files) continue;
            // Every open language is finished even after an error, but only the first failure is
            // reported, with one from the original files taking precedence.
            if (auto error = files->finish(); error && !failure) failure = failure_text(*error);
        }
        language_files_.clear();
    }
    if (failure && report) report(*failure);
}

std::vector<captions::RecordingInfo> RecordingCaptions::recordings() const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    std::vector<captions::RecordingInfo> out;
    for (std::size_t i = 0; i < recordings_.size(); ++i) {
        const auto& r = recordings_[i];
        // A recording without a stop time is measured up to now: one begun 2.5 seconds ago gives
        // 2500.
        const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(
            r.stop.value_or(now) - r.capture_start);
        out.push_back({i + 1, r.stem, length.count()});
    }
    return out;
}

void TranslatedTranscript::add(const std::string& lang, captions::PlacedFinal final_result) {
    std::lock_guard lock(mutex_);
    // Keys are lower-cased here and in finals(), so "pt-BR" and "pt-br" share one list.
    by_language_[ascii_lower(lang)].push_back(std::move(final_result));
}

std::optional<std::vector<captions::PlacedFinal>> TranslatedTranscript::finals(const std::string& lang) const {
    std::lock_guard lock(mutex_);
    const auto it = by_language_.find(ascii_lower(lang));
    // Null means that nothing was added for this language since the last clear(); a list that
    // exists has at least one entry. The caller gets a copy and needs no lock to read it.
    if (it == by_language_.end()) return std::nullopt;
    return it->second;
}

void TranslatedTranscript::clear() {
    std::lock_guard lock(mutex_);
    by_language_.clear();
}

std::vector<captions::PlacedFinal> placed_finals(const std::vector<TranscriptionResult>& transcript) {
    std::vector<captions::PlacedFinal> out;
    for (const auto& result : transcript) {
        // Results that keep() received outside a recording have no span and cannot be placed, so
        // they are left out.
        if (!result.audio) continue;
        const auto& span = *result.audio;
        out.push_back({span.recording, {span.start_ms, span.end_ms}, result.text});
    }
    return out;
}

}  // namespace qm
