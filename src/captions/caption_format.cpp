/*
 * Turns cues into SRT and WebVTT text and finals into plain text, and maps formats to and from
 * their names. The whole-file writers are built from the single-cue functions, so appending cue by
 * cue gives the same bytes, provided the WebVTT header comes first and the caller numbers SRT cues
 * from 1 without gaps. No state is kept here.
 */
#include "captions/caption_format.h"

#include "captions/caption_text.h"

#include <algorithm>
#include <cstdio>

namespace qm::captions {
namespace {

// Negative times become 0. The hours are not reduced by a modulo, so they can grow past two
// digits: 3723004 ms gives 01:02:03 and 004, and 360000000 ms gives 100:00:00 and 000. The buffer
// holds even the largest 64-bit value.
std::string timestamp(std::int64_t ms, char separator) {
    ms = std::max<std::int64_t>(ms, 0);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld",
                  static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                  static_cast<long long>(ms / 1000 % 60), separator,
                  static_cast<long long>(ms % 1000));
    return buf;
}

std::string timing_line(const Cue& cue, char separator) {
    return timestamp(cue.start_ms, separator) + " --> " + timestamp(cue.end_ms, separator) + "\n";
}

}  // namespace

// The match is exact and case-sensitive, so "SRT" gives nullopt.
std::optional<CaptionFormat> parse_caption_format(std::string_view name) {
    if (name == "srt") return CaptionFormat::srt;
    if (name == "vtt") return CaptionFormat::vtt;
    if (name == "txt") return CaptionFormat::txt;
    return std::nullopt;
}

const char* extension(CaptionFormat format) {
    switch (format) {
        case CaptionFormat::srt: return "srt";
        case CaptionFormat::vtt: return "vtt";
        case CaptionFormat::txt: return "txt";
    }
    return "txt";
}

const char* media_type(CaptionFormat format) {
    switch (format) {
        case CaptionFormat::srt: return "application/x-subrip; charset=utf-8";
        case CaptionFormat::vtt: return "text/vtt; charset=utf-8";
        case CaptionFormat::txt: return "text/plain; charset=utf-8";
    }
    return "text/plain; charset=utf-8";
}

std::string srt_timestamp(std::int64_t ms) { return timestamp(ms, ','); }
std::string vtt_timestamp(std::int64_t ms) { return timestamp(ms, '.'); }

// One pass over the source means the "&" of an inserted reference is not escaped again: "a<b"
// becomes "a&lt;b". Going byte by byte is sound in UTF-8, where these three characters do not
// occur inside a longer sequence.
std::string vtt_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// The text lines go out unescaped. An empty one among them would end the cue early, since a blank
// line is the separator.
std::string srt_cue(std::size_t number, const Cue& cue) {
    std::string out = std::to_string(number) + "\n" + timing_line(cue, ',');
    for (const auto& line : cue.lines) out += line + "\n";
    return out + "\n";
}

std::string vtt_cue(const Cue& cue) {
    std::string out = timing_line(cue, '.');
    // Escaping comes after the line split, so line lengths are measured on the characters shown,
    // not on the longer references.
    for (const auto& line : cue.lines) out += vtt_escape(line) + "\n";
    return out + "\n";
}

std::string vtt_header() { return "WEBVTT\n\n"; }

std::string write_srt(const std::vector<Cue>& cues) {
    std::string out;
    for (std::size_t i = 0; i < cues.size(); ++i) out += srt_cue(i + 1, cues[i]);
    return out;
}

std::string write_vtt(const std::vector<Cue>& cues) {
    std::string out = vtt_header();
    for (const auto& cue : cues) out += vtt_cue(cue);
    return out;
}

std::string write_txt(const std::vector<TimedText>& finals) {
    std::string out;
    for (const auto& final_result : finals) {
        const std::string line = clean_caption_text(final_result.text);
        // A final that cleans to nothing leaves no empty line behind.
        if (!line.empty()) out += line + "\n";
    }
    return out;
}

}  // namespace qm::captions
