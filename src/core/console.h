#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// Standard output carries launcher events (one JSON object per line) and plain diagnostic
// lines. Every write goes through here, under one lock, so lines never interleave and
// leave the process in the order in which they were written.
namespace qm::console {

// A plain diagnostic line ("ERROR: ...", "Warning: ...", "[Server Sync] ..."). Lines and
// events pass through the process's secret mask (core/secret_mask.h) on their way out.
void print_line(std::string_view text);

// A launcher event: one line, members in order, ", " and ": " separators, non-ASCII as
// \u escapes. Written in one write and flushed at once.
void print_event(const nlohmann::ordered_json& event);

// The line that print_event writes, without its line feed.
std::string format_event(const nlohmann::ordered_json& event);

}  // namespace qm::console
