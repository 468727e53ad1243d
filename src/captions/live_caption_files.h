#pragma once

#include "captions/cue_builder.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::captions {

// The SRT and WebVTT files of one recording, written while it runs: each cue is appended
// and flushed as soon as it is settled (CueBuilder holds back only the latest), so a crash
// leaves two valid files that lack at most that cue. `finish` writes it and closes both.
//
// Appending keeps a file in time order only while finals come in time order. A final that
// starts before the latest one taken (words transcribed late, after a lost connection) is
// not appended: cues never go back in time nor overlap in a file being written. `finish`
// then replaces both files, each at once (written aside, then renamed), with every final of
// the recording in time order, so the completed files miss nothing.
// Not thread-safe: its owner serialises the calls.
class LiveCaptionFiles {
public:
    struct Opened {
        std::unique_ptr<LiveCaptionFiles> files;  // null on failure
        std::string error;
    };
    // Creates `dir` when missing and opens "<stem>.srt" and "<stem>.vtt" there, new files
    // only: "<stem>_2" and so on when a name is taken.
    static Opened open(const std::filesystem::path& dir, const std::string& stem);

    ~LiveCaptionFiles();  // finishes, failures ignored
    LiveCaptionFiles(const LiveCaptionFiles&) = delete;
    LiveCaptionFiles& operator=(const LiveCaptionFiles&) = delete;

    // The failure's text, or nullopt. After a failure nothing more is written.
    std::optional<std::string> add(const TimedText& final_result);
    std::optional<std::string> finish();

    const std::filesystem::path& srt_path() const { return srt_path_; }
    const std::filesystem::path& vtt_path() const { return vtt_path_; }

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    LiveCaptionFiles(std::filesystem::path srt_path, File srt, std::filesystem::path vtt_path, File vtt);
    std::optional<std::string> append(const Cue& cue);
    std::optional<std::string> fail(const std::string& text);
    std::optional<std::string> close_files();
    // Both files written anew from every final, in time order.
    std::optional<std::string> rewrite();

    std::filesystem::path srt_path_;
    File srt_;
    std::filesystem::path vtt_path_;
    File vtt_;
    CueBuilder builder_;
    std::vector<TimedText> finals_;       // every final given, for a rewrite
    std::int64_t latest_start_ms_ = 0;    // of the latest final appended
    bool out_of_order_ = false;           // a final was held out of the appended files
    std::size_t next_number_ = 1;
    bool failed_ = false;
    bool finished_ = false;
};

}  // namespace qm::captions
