#pragma once

#include "captions/cue_builder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The caption file formats: SubRip (SRT), WebVTT and plain text. Every writer takes cues
// from CueBuilder, whose texts are already clean (no blank line, no "-->").
namespace qm::captions {

enum class CaptionFormat { srt, vtt, txt };

// "srt", "vtt" or "txt"; nullopt for anything else.
std::optional<CaptionFormat> parse_caption_format(std::string_view name);
const char* extension(CaptionFormat format);     // "srt", "vtt", "txt"
const char* media_type(CaptionFormat format);    // "application/x-subrip; charset=utf-8", ...

// HH:MM:SS,mmm (SRT) and HH:MM:SS.mmm (WebVTT); hours take more digits past 99.
std::string srt_timestamp(std::int64_t ms);
std::string vtt_timestamp(std::int64_t ms);

// WebVTT cue text: "&", "<" and ">" as character references.
std::string vtt_escape(std::string_view text);

// One cue as the format writes it, its blank separator line included. SRT numbers its cues
// from 1.
std::string srt_cue(std::size_t number, const Cue& cue);
std::string vtt_cue(const Cue& cue);
std::string vtt_header();

// Whole files.
std::string write_srt(const std::vector<Cue>& cues);
std::string write_vtt(const std::vector<Cue>& cues);
// One line per final, its text cleaned as for the cues.
std::string write_txt(const std::vector<TimedText>& finals);

}  // namespace qm::captions
