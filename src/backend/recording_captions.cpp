#include "backend/recording_captions.h"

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
    const auto now = std::chrono::steady_clock::now();
    const std::string stem = captions::file_stem(std::chrono::system_clock::now());
    const bool save = truthy(config.get("captions.save_files", false));
    const auto directory = save ? caption_directory(config) : std::filesystem::path();

    std::optional<std::string> failure;
    std::unique_ptr<captions::LiveCaptionFiles> previous;
    {
        std::lock_guard lock(mutex_);
        recordings_.push_back({stem, now, std::nullopt});
        timeline_.emplace(now);
        previous = std::move(files_);  // a recording that never saw its end
        if (save) {
            auto opened = captions::LiveCaptionFiles::open(directory, stem);
            files_ = std::move(opened.files);
            if (!files_) failure = failure_text(opened.error);
        }
    }
    previous.reset();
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
            if (auto error = files_->add({range.start_ms, range.end_ms, final_result.text}))
                failure = failure_text(*error);
        }
    }
    if (failure && report) report(*failure);
    return kept;
}

void RecordingCaptions::end(const Report& report) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        if (recordings_.empty()) return;
        if (!recordings_.back().stop) recordings_.back().stop = std::chrono::steady_clock::now();
        timeline_.reset();
        if (files_) {
            if (auto error = files_->finish()) failure = failure_text(*error);
            files_.reset();
        }
    }
    if (failure && report) report(*failure);
}

std::vector<captions::RecordingInfo> RecordingCaptions::recordings() const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    std::vector<captions::RecordingInfo> out;
    for (std::size_t i = 0; i < recordings_.size(); ++i) {
        const auto& r = recordings_[i];
        const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(
            r.stop.value_or(now) - r.capture_start);
        out.push_back({i + 1, r.stem, length.count()});
    }
    return out;
}

std::vector<captions::PlacedFinal> placed_finals(const std::vector<TranscriptionResult>& transcript) {
    std::vector<captions::PlacedFinal> out;
    for (const auto& result : transcript) {
        if (!result.audio) continue;
        const auto& span = *result.audio;
        out.push_back({span.recording, {span.start_ms, span.end_ms}, result.text});
    }
    return out;
}

}  // namespace qm
