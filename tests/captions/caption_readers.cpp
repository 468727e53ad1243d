/*
 * Runs ffprobe and a Node script over caption files and turns what they print into ReadCue lists
 * that tests can compare. Each child process is waited for first; then its output lines are joined
 * and parsed as JSON. ffprobe prints cue text as a hex dump, which is decoded back to bytes, while
 * the script delivers text directly. An ffprobe failure is only returned to the caller as nullopt,
 * whereas a failed script run is also recorded as a test failure and gives an empty list.
 */
#include "caption_readers.h"

#include "support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>

namespace qm::test {
namespace {

std::string stdout_of(ChildProcess& process, std::chrono::milliseconds timeout, const std::string& what) {
    const auto status = process.wait_exit(timeout);
    std::string out;
    for (const auto& line : process.lines()) out += line + "\n";
    // A time-out leaves the status empty, which also compares unequal to 0, so both kinds of
    // failure end here.
    if (status != 0) {
        ADD_FAILURE() << what << " ended with " << (status ? std::to_string(*status) : "a time-out")
                      << "\n" << process.stderr_text();
        return "";
    }
    return out;
}

// Returns -1 for anything but a lower-case hex digit, which lets the caller skip the spaces
// between groups.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// ffprobe's hex dump: "\n00000000: 48c3 a920 ...  ascii\n": 8 digits of offset, ": ",
// then 40 columns of hex groups, then the ASCII column.
std::string undump(const std::string& dump) {
    std::string bytes;
    std::size_t at = 0;
    while ((at = dump.find(": ", at)) != std::string::npos) {
        // Eight groups of four digits and a space make 40 columns, or 16 bytes. Reading further
        // would take letters such as "a" in the ASCII column for hex digits.
        const std::size_t end = std::min(dump.size(), at + 2 + 40);
        int high = -1;
        for (std::size_t i = at + 2; i < end && dump[i] != '\n'; ++i) {
            const int v = hex_value(dump[i]);
            if (v < 0) continue;
            if (high < 0) {
                high = v;
            } else {
                // "48" gives 4 * 16 + 8 = 72, the letter H.
                bytes += static_cast<char>(high * 16 + v);
                high = -1;
            }
        }
        // Moving to the line's end first keeps a ": " in the ASCII column from being taken for the
        // end of an offset.
        at = dump.find('\n', at);
        if (at == std::string::npos) break;
    }
    return bytes;
}

}  // namespace

std::optional<std::vector<ReadCue>> ffmpeg_cues(const std::filesystem::path& file) {
    ChildProcess probe("/usr/bin/ffprobe",
                       {"-v", "error", "-show_packets", "-show_data", "-of", "json", file.string()});
    const auto status = probe.wait_exit(std::chrono::seconds(60));
    if (status != 0) return std::nullopt;
    std::string out;
    for (const auto& line : probe.lines()) out += line + "\n";
    const auto listing = nlohmann::json::parse(out);
    std::vector<ReadCue> cues;
    // A file that was read but lists no packets gives an empty list, distinct from the nullopt of
    // a failed run.
    if (!listing.contains("packets")) return cues;
    // Subtitle streams count in milliseconds (time base 1/1000).
    for (const auto& packet : listing["packets"]) {
        ReadCue cue;
        cue.start_ms = packet.at("pts").get<std::int64_t>();
        // A packet carries a start and a length: 500 and 1000 give an end of 1500.
        cue.end_ms = cue.start_ms + packet.at("duration").get<std::int64_t>();
        cue.text = undump(packet.value("data", ""));
        cues.push_back(std::move(cue));
    }
    return cues;
}

std::vector<std::optional<std::vector<ReadCue>>> chromium_cues(
    const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> args{std::string(QM_SOURCE_DIR) + "/tests/browser/vtt_reader.mjs"};
    for (const auto& file : files) args.push_back(file.string());
    ChildProcess node("/usr/bin/node", args);
    const std::string out = stdout_of(node, std::chrono::seconds(120), "the WebVTT reader");
    std::vector<std::optional<std::vector<ReadCue>>> result;
    // The failure is already recorded; the empty result then fails the caller's size check.
    if (out.empty()) return result;
    for (const auto& file_cues : nlohmann::json::parse(out)) {
        // A refused file keeps its place as nullopt, so results stay in step with the files passed
        // in.
        if (file_cues.is_null()) {
            result.emplace_back(std::nullopt);
            continue;
        }
        std::vector<ReadCue> cues;
        for (const auto& c : file_cues)
            cues.push_back({c.at("start_ms").get<std::int64_t>(), c.at("end_ms").get<std::int64_t>(),
                            c.at("text").get<std::string>(), c.at("html_text").get<std::string>()});
        result.emplace_back(std::move(cues));
    }
    return result;
}

}  // namespace qm::test
