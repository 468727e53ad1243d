/*
 * Keeps two caption files growing in step while a recording runs. Finals enter through `add`, pass
 * through the cue builder and reach both files through `append`; `finish` ends that stream, closes
 * the files and, if a final came late, builds them again from the stored finals. Three flags steer
 * this: `failed_` stops writing after the first error, `out_of_order_` asks for the rebuild, and
 * `finished_` makes `finish` work only once. Each error goes through `fail`, so it is returned to
 * the caller once and later calls return nullopt.
 */
#include "captions/live_caption_files.h"

#include "captions/caption_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace qm::captions {
namespace {

std::string reason(int error) { return std::strerror(error); }

// Writes the whole text and hands it to the system at once: a process killed later keeps it.
bool write_through(std::FILE* file, const std::string& text) {
    // The flush moves the bytes from the process to the kernel, which outlives the process; it
    // does not force them to disk, as `replace_file` does with fsync.
    return std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
}

// Writes `body` beside `path` and renames it over `path`: a reader (or a crash) sees the old
// file or the new one, never a part.
std::optional<std::string> replace_file(const std::filesystem::path& path, const std::string& body) {
    // The same directory means the same file system, which rename needs to swap the file in one
    // step.
    auto aside = path;
    aside += ".part";
    std::FILE* file = std::fopen(aside.c_str(), "wb");
    if (!file) return reason(errno);
    // fsync comes before the rename, so the final name never points at data that is not yet on
    // disk. The error is saved next because fclose may change errno.
    bool written = write_through(file, body) && ::fsync(::fileno(file)) == 0;
    int error = written ? 0 : errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    std::error_code ec;
    if (written && std::rename(aside.c_str(), path.c_str()) == 0) return std::nullopt;
    if (written) error = errno;
    std::filesystem::remove(aside, ec);
    return reason(error);
}

}  // namespace

LiveCaptionFiles::Opened LiveCaptionFiles::open(const std::filesystem::path& dir,
                                                const std::string& stem) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return {nullptr, "cannot create " + dir.string() + ": " + ec.message()};
    for (int attempt = 1; attempt <= 100; ++attempt) {
        // With the stem "talk" the names tried are "talk", "talk_2" and so on up to "talk_100".
        const std::string name = attempt == 1 ? stem : stem + "_" + std::to_string(attempt);
        const auto srt_path = dir / (name + ".srt");
        const auto vtt_path = dir / (name + ".vtt");
        // "x": only a file that did not exist, so an earlier recording is never overwritten.
        File srt(std::fopen(srt_path.c_str(), "wbx"));
        if (!srt) {
            // If either name is taken, both files move on to the next number, so a pair always
            // shares one name.
            if (errno == EEXIST) continue;
            return {nullptr, "cannot write " + srt_path.string() + ": " + reason(errno)};
        }
        File vtt(std::fopen(vtt_path.c_str(), "wbx"));
        if (!vtt) {
            // Saved first, because closing and removing the SRT file may overwrite errno. The
            // removal keeps a lone SRT file from staying behind under a number that is given up.
            const int error = errno;
            srt.reset();
            std::filesystem::remove(srt_path, ec);
            if (error == EEXIST) continue;
            return {nullptr, "cannot write " + vtt_path.string() + ": " + reason(error)};
        }
        if (!write_through(vtt.get(), vtt_header()))
            return {nullptr, "cannot write " + vtt_path.string() + ": " + reason(errno)};
        // The constructor is private, so std::make_unique could not call it.
        return {std::unique_ptr<LiveCaptionFiles>(new LiveCaptionFiles(
                    srt_path, std::move(srt), vtt_path, std::move(vtt))),
                ""};
    }
    return {nullptr, "cannot find a free file name for " + (dir / stem).string()};
}

LiveCaptionFiles::LiveCaptionFiles(std::filesystem::path srt_path, File srt,
                                   std::filesystem::path vtt_path, File vtt)
    : srt_path_(std::move(srt_path)), srt_(std::move(srt)), vtt_path_(std::move(vtt_path)),
      vtt_(std::move(vtt)) {}

LiveCaptionFiles::~LiveCaptionFiles() { finish(); }

std::optional<std::string> LiveCaptionFiles::add(const TimedText& final_result) {
    if (failed_ || finished_) return std::nullopt;
    finals_.push_back(final_result);
    // An equal start still counts as in order. With starts 1000, 5000, 3000, the third is only
    // stored, and a later 6000 is appended again, as `latest_start_ms_` is still 5000.
    if (final_result.start_ms < latest_start_ms_) {
        out_of_order_ = true;  // left to the rewrite at the end
        return std::nullopt;
    }
    latest_start_ms_ = final_result.start_ms;
    for (const auto& cue : builder_.add(final_result)) {
        if (auto failure = append(cue)) return failure;
    }
    return std::nullopt;
}

std::optional<std::string> LiveCaptionFiles::finish() {
    if (finished_) return std::nullopt;
    // Set before the work, so the destructor's call after an explicit `finish` does nothing.
    finished_ = true;
    std::optional<std::string> failure;
    // The builder's held cue is not needed when the rewrite will produce all cues from `finals_`.
    if (!failed_ && !out_of_order_) {
        if (auto last = builder_.finish()) failure = append(*last);
    }
    // The append handles must be closed before the rewrite renames new files over their paths. A
    // failed close sets `failed_`, which also skips the rewrite.
    if (auto closing = close_files(); closing && !failure) failure = closing;
    if (!failed_ && out_of_order_) failure = rewrite();
    return failure;
}

std::optional<std::string> LiveCaptionFiles::close_files() {
    // Closing flushes nothing new; a failure to close still counts.
    std::optional<std::string> failure;
    // `release` gives up ownership so that FileCloser does not close the file again. `!failed_` is
    // tested last: the file is closed even after an earlier failure, but only the first failure is
    // reported.
    if (srt_ && std::fclose(srt_.release()) != 0 && !failed_)
        failure = fail("cannot write " + srt_path_.string() + ": " + reason(errno));
    if (vtt_ && std::fclose(vtt_.release()) != 0 && !failed_)
        failure = fail("cannot write " + vtt_path_.string() + ": " + reason(errno));
    return failure;
}

std::optional<std::string> LiveCaptionFiles::rewrite() {
    // Stable, so finals with the same start keep the order in which they arrived.
    std::stable_sort(finals_.begin(), finals_.end(),
                     [](const TimedText& a, const TimedText& b) { return a.start_ms < b.start_ms; });
    const auto cues = build_cues(finals_);
    // The list holds both finished texts before the loop starts, so no file is replaced until both
    // are built.
    for (const auto& [path, body] : {std::pair{&srt_path_, write_srt(cues)},
                                     std::pair{&vtt_path_, write_vtt(cues)}}) {
        if (auto error = replace_file(*path, body)) return fail("cannot write " + path->string() + ": " + *error);
    }
    return std::nullopt;
}

std::optional<std::string> LiveCaptionFiles::append(const Cue& cue) {
    if (!write_through(srt_.get(), srt_cue(next_number_, cue)))
        return fail("cannot write " + srt_path_.string() + ": " + reason(errno));
    if (!write_through(vtt_.get(), vtt_cue(cue)))
        return fail("cannot write " + vtt_path_.string() + ": " + reason(errno));
    // Only SRT cues carry the number. It rises after both writes succeed, so the numbers run 1, 2,
    // 3 without a gap.
    ++next_number_;
    return std::nullopt;
}

std::optional<std::string> LiveCaptionFiles::fail(const std::string& text) {
    failed_ = true;
    return text;
}

}  // namespace qm::captions
