#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Independent readers of caption files, run as child processes: ffmpeg's demuxers (through
// ffprobe's packet listing) for SRT and WebVTT, and Chromium's WebVTT parser (a <track> read
// through the TextTrack API, tests/browser/vtt_reader.mjs).
namespace qm::test {

struct ReadCue {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;       // the cue's text as stored in the file, lines joined by "\n"
    std::string html_text;  // Chromium only: the text its rendering shows (references resolved)

    bool operator==(const ReadCue&) const = default;
};

// The cues ffmpeg reads from an SRT or WebVTT file; nullopt when ffprobe refuses the file.
std::optional<std::vector<ReadCue>> ffmpeg_cues(const std::filesystem::path& file);

// The cues Chromium reads from each WebVTT file, in order; nullopt for a file it refuses.
std::vector<std::optional<std::vector<ReadCue>>> chromium_cues(
    const std::vector<std::filesystem::path>& files);

}  // namespace qm::test
