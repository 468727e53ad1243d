/*
 * Builds the body and file name of a caption export in memory, without writing to disk. A parsed
 * choice picks the recordings; their finals are filtered by recording number, shifted by an
 * offset, sorted by start time and handed to the writer of the requested format. Nothing is kept
 * between calls, so the order of `recordings` alone decides which one is the last and how they
 * follow each other on a joint time line.
 */
#include "captions/caption_export.h"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace qm::captions {
namespace {

// SRT and WebVTT need finals in time order here, because the cue builder pushes a late start
// forward instead of sorting. Plain text bypasses the cues, so its lines are neither wrapped nor
// timed.
std::string body_of(CaptionFormat format, const std::vector<TimedText>& finals) {
    switch (format) {
        case CaptionFormat::srt: return write_srt(build_cues(finals));
        case CaptionFormat::vtt: return write_vtt(build_cues(finals));
        case CaptionFormat::txt: return write_txt(finals);
    }
    return {};
}

std::vector<TimedText> finals_of(std::uint64_t recording, std::int64_t offset_ms,
                                 const std::vector<PlacedFinal>& finals) {
    std::vector<TimedText> out;
    for (const auto& f : finals) {
        if (f.recording != recording) continue;
        out.push_back({f.span.start_ms + offset_ms, f.span.end_ms + offset_ms, f.text});
    }
    // Audio order: words transcribed late (after a lost connection) take their place in time.
    std::stable_sort(out.begin(), out.end(),
                     [](const TimedText& a, const TimedText& b) { return a.start_ms < b.start_ms; });
    return out;
}

}  // namespace

// The whole value must be digits: "2x" fails because parsing stops before the end, "+2" and "-1"
// because from_chars takes no sign for an unsigned number, and "0" because numbering starts at 1.
// A number too large for 64 bits sets `ec` and is refused too.
std::optional<RecordingChoice> parse_recording_choice(std::optional<std::string_view> value) {
    if (!value) return RecordingChoice{};
    if (*value == "all") return RecordingChoice{RecordingChoice::Kind::all, 0};
    std::uint64_t number = 0;
    const char* end = value->data() + value->size();
    const auto [ptr, ec] = std::from_chars(value->data(), end, number);
    if (value->empty() || ec != std::errc() || ptr != end || number < 1) return std::nullopt;
    return RecordingChoice{RecordingChoice::Kind::one, number};
}

ExportResult export_captions(CaptionFormat format, RecordingChoice choice,
                             const std::vector<RecordingInfo>& recordings,
                             const std::vector<PlacedFinal>& finals) {
    const std::string ext = std::string(".") + extension(format);
    if (choice.kind == RecordingChoice::Kind::all) {
        // One time line: each recording starts where the ones before it ended, so the file
        // fits their recordings played one after another.
        std::vector<TimedText> all;
        std::int64_t offset = 0;
        for (const auto& recording : recordings) {
            auto part = finals_of(recording.number, offset, finals);
            std::int64_t length = recording.length_ms;
            // A final may end after the measured length, and the next recording must not start
            // before that. With a length of 10000 ms and a final ending at 10500, the next offset
            // is 10500. The ends in `part` are already shifted, hence the subtraction.
            for (const auto& f : part) length = std::max(length, f.end_ms - offset);
            all.insert(all.end(), part.begin(), part.end());
            offset += length;
        }
        const std::string stem = recordings.empty() ? "captions" : recordings.front().stem + "_all";
        return {CaptionFile{body_of(format, all), stem + ext}, ""};
    }
    // Without recordings the default choice still gives a file, holding just the header for WebVTT
    // and nothing for the others, while a numbered choice is an error. This return also keeps the
    // back() below valid.
    if (recordings.empty()) {
        if (choice.kind == RecordingChoice::Kind::last)
            return {CaptionFile{body_of(format, {}), "captions" + ext}, ""};
        return {std::nullopt, "No recording " + std::to_string(choice.number) +
                                  ": nothing has been recorded yet"};
    }
    const RecordingInfo* chosen = &recordings.back();
    if (choice.kind == RecordingChoice::Kind::one) {
        const auto it = std::find_if(recordings.begin(), recordings.end(),
                                     [&](const RecordingInfo& r) { return r.number == choice.number; });
        if (it == recordings.end()) {
            return {std::nullopt, "No recording " + std::to_string(choice.number) +
                                      ": recordings are numbered 1 to " +
                                      std::to_string(recordings.back().number)};
        }
        chosen = &*it;
    }
    return {CaptionFile{body_of(format, finals_of(chosen->number, 0, finals)), chosen->stem + ext}, ""};
}

// Uses the local time zone and whole seconds, so two moments within the same second give the same
// stem.
std::string file_stem(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
    return buf;
}

}  // namespace qm::captions
