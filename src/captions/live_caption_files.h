#pragma once

#include "captions/cue_builder.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::captions {

// The SRT and WebVTT files of one recording, written while it runs: the cues a final
// settles are appended in one write as soon as they are (CueBuilder holds back only the
// latest), so a crash leaves two valid files that lack at most that cue. `finish` writes it
// and closes both.
//
// A file always ends on a whole cue: a write that fails part-way (a full disk) is cut back
// to the end of the last whole cue. The files then lack cues; while the recording runs they
// are written anew from every final, at most every few seconds, until that succeeds (space
// has returned), and appending goes on from there. `finish` also writes them anew.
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
    // How long after a failed write (or a failed repair) the files are written anew.
    static constexpr std::chrono::milliseconds kRepairInterval{5000};

    // Creates `dir` when missing and opens "<stem>.srt" and "<stem>.vtt" there, new files
    // only: "<stem>_2" and so on when a name is taken.
    static Opened open(const std::filesystem::path& dir, const std::string& stem,
                       std::chrono::milliseconds repair_interval = kRepairInterval);

    ~LiveCaptionFiles();  // finishes, failures ignored
    LiveCaptionFiles(const LiveCaptionFiles&) = delete;
    LiveCaptionFiles& operator=(const LiveCaptionFiles&) = delete;

    // The failure's text, or nullopt. A failure is told once; the files are repaired later
    // (see above).
    std::optional<std::string> add(const TimedText& final_result);
    std::optional<std::string> finish();

    const std::filesystem::path& srt_path() const { return srt_.path; }
    const std::filesystem::path& vtt_path() const { return vtt_.path; }

private:
    // One file open for appending, and how much of it ends on a whole cue.
    struct LiveFile {
        std::filesystem::path path;
        int fd = -1;
        long long whole = 0;
    };

    LiveCaptionFiles(LiveFile srt, LiveFile vtt, std::chrono::milliseconds repair_interval);
    std::optional<std::string> append(const std::vector<Cue>& cues);
    std::optional<std::string> repair();
    void close_files();
    // Both files written anew from every final, in time order; `whole_recording` includes
    // the held-back cue (the end), otherwise the builder goes on from the files' state.
    std::optional<std::string> rewrite(bool whole_recording);

    LiveFile srt_;
    LiveFile vtt_;
    CueBuilder builder_;
    std::vector<TimedText> finals_;       // every final given, for a rewrite
    std::int64_t latest_start_ms_ = 0;    // of the latest final appended
    bool out_of_order_ = false;           // a final was held out of the appended files
    std::size_t next_number_ = 1;
    std::chrono::milliseconds repair_interval_;
    bool damaged_ = false;                // a write failed: the files lack cues
    std::chrono::steady_clock::time_point last_attempt_{};
    bool finished_ = false;
};

}  // namespace qm::captions
