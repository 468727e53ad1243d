#pragma once

#include "captions/caption_format.h"
#include "captions/recording_timeline.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Caption files of the transcript's recordings, one at a time or all on one time line.
namespace qm::captions {

struct RecordingInfo {
    std::uint64_t number = 0;  // 1 = the first recording of this run
    std::string stem;         // file name stem: the local date and time its capture began
    std::int64_t length_ms = 0;  // its audio, start of capture to stop (to now while it runs)
};

// A final of the transcript with its place on its recording's time line.
struct PlacedFinal {
    std::uint64_t recording = 0;
    TimeRange span;
    std::string text;
};

// Which recordings an export covers: the last one (the default), one by number, or all of
// them one after another.
struct RecordingChoice {
    enum class Kind { last, one, all } kind = Kind::last;
    std::uint64_t number = 0;
};

// "all" or a number from 1; an absent value is the last recording. nullopt for anything else.
std::optional<RecordingChoice> parse_recording_choice(std::optional<std::string_view> value);

struct CaptionFile {
    std::string body;
    std::string filename;  // "<stem>.srt", "<stem>_all.vtt", "captions.txt" before any recording
};

struct ExportResult {
    std::optional<CaptionFile> file;
    std::string error;  // why there is no file: a recording that does not exist
};

// `finals` may come in any order: each recording's are put in the order of their audio.
ExportResult export_captions(CaptionFormat format, RecordingChoice choice,
                             const std::vector<RecordingInfo>& recordings,
                             const std::vector<PlacedFinal>& finals);

// "2024-05-01_14-03-07": a local date and time as a file name stem.
std::string file_stem(std::chrono::system_clock::time_point when);

}  // namespace qm::captions
