/*
 * Keeps an SRT and a WebVTT file of one recording up to date while its finals arrive. A final goes
 * through the cue builder, and the cues it settles are appended to both files. Every accepted
 * final is also kept in memory, so a failed append or a final that comes late is mended by writing
 * both files anew from that list: at intervals during the recording after a failed append, or else
 * at the end. No method here takes a lock, so calls on one object must not overlap.
 */
#include "captions/live_caption_files.h"

#include "captions/caption_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace qm::captions {
namespace {

std::string reason(int error) { return std::strerror(error); }

// Writes the whole text; errno tells why when it could not.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so without this the caller would report a
            // stale error.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int open_for_append(const std::filesystem::path& path, int extra_flags) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | extra_flags, 0666);
}

// Writes `body` beside `path` and renames it over `path`: a reader (or a crash) sees the old
// file or the new one, never a part.
std::optional<std::string> replace_file(const std::filesystem::path& path, const std::string& body) {
    auto aside = path;
    aside += ".part";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return reason(errno);
    // Flushed before the rename, so that after a crash the name cannot lead to a body that never
    // reached the disk.
    bool written = write_all(fd, body) && ::fsync(fd) == 0;
    int error = written ? 0 : errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    std::error_code ec;
    if (written && std::rename(aside.c_str(), path.c_str()) == 0) return std::nullopt;
    if (written) error = errno;
    std::filesystem::remove(aside, ec);
    return reason(error);
}

// Appends `text` whole or not at all: a write that fails part-way is cut back.
std::optional<std::string> append_whole(int fd, long long& whole, const std::string& text) {
    // `whole` is the length up to the last complete append: at 100, a 50-byte text that fails
    // after 30 bytes is cut back to 100.
    if (write_all(fd, text)) {
        whole += static_cast<long long>(text.size());
        return std::nullopt;
    }
    const int error = errno;
    // Shrinking needs no space; O_APPEND puts the next write at the new end.
    if (::ftruncate(fd, whole) != 0) return reason(error) + " (and the file could not be cut back: " + reason(errno) + ")";
    return reason(error);
}

}  // namespace

LiveCaptionFiles::Opened LiveCaptionFiles::open(const std::filesystem::path& dir, const std::string& stem,
                                                std::chrono::milliseconds repair_interval) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return {nullptr, "cannot create " + dir.string() + ": " + ec.message()};
    // Tries stem, then stem_2 up to stem_100, until both names are free, so the pair shares one
    // name.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string name = attempt == 1 ? stem : stem + "_" + std::to_string(attempt);
        LiveFile srt{dir / (name + ".srt")};
        LiveFile vtt{dir / (name + ".vtt")};
        // O_EXCL: only a file that did not exist, so an earlier recording is never overwritten.
        srt.fd = open_for_append(srt.path, O_CREAT | O_EXCL);
        if (srt.fd < 0) {
            if (errno == EEXIST) continue;
            return {nullptr, "cannot write " + srt.path.string() + ": " + reason(errno)};
        }
        vtt.fd = open_for_append(vtt.path, O_CREAT | O_EXCL);
        if (vtt.fd < 0) {
            const int error = errno;
            ::close(srt.fd);
            // The pair needs both names, so the empty SRT file just made goes away before the next
            // name is tried.
            std::filesystem::remove(srt.path, ec);
            if (error == EEXIST) continue;
            return {nullptr, "cannot write " + vtt.path.string() + ": " + reason(error)};
        }
        // From here the object owns both descriptors, and its destructor closes them if the header
        // cannot be written.
        auto files = std::unique_ptr<LiveCaptionFiles>(new LiveCaptionFiles(std::move(srt), std::move(vtt), repair_interval));
        if (auto error = append_whole(files->vtt_.fd, files->vtt_.whole, vtt_header()))
            return {nullptr, "cannot write " + files->vtt_.path.string() + ": " + *error};
        return {std::move(files), ""};
    }
    return {nullptr, "cannot find a free file name for " + (dir / stem).string()};
}

LiveCaptionFiles::LiveCaptionFiles(LiveFile srt, LiveFile vtt, std::chrono::milliseconds repair_interval)
    : srt_(std::move(srt)), vtt_(std::move(vtt)), repair_interval_(repair_interval) {}

// The result of finish is dropped here; a caller that wants the failure must call finish first.
LiveCaptionFiles::~LiveCaptionFiles() { finish(); }

std::optional<std::string> LiveCaptionFiles::add(const TimedText& final_result) {
    if (finished_) return std::nullopt;
    finals_.push_back(final_result);
    // With 5000 as the latest start, a final at 3000 is only stored, while another at 5000 still
    // counts as in order.
    if (final_result.start_ms < latest_start_ms_) {
        out_of_order_ = true;  // left to the rewrite at the end
        return std::nullopt;
    }
    latest_start_ms_ = final_result.start_ms;
    if (damaged_) {
        // The final is already in finals_, so a rewrite that succeeds includes it and it must not
        // go through the builder again.
        if (std::chrono::steady_clock::now() - last_attempt_ >= repair_interval_) repair();
        return std::nullopt;  // told already
    }
    return append(builder_.add(final_result));
}

std::optional<std::string> LiveCaptionFiles::finish() {
    if (finished_) return std::nullopt;
    // Set first, so that a second call, the destructor's included, does nothing.
    finished_ = true;
    std::optional<std::string> failure;
    if (!damaged_ && !out_of_order_) {
        std::vector<Cue> last;
        if (auto cue = builder_.finish()) last.push_back(std::move(*cue));
        failure = append(last);
    }
    close_files();
    // An append that failed just above has set damaged_, so the last cue gets a second chance
    // through the rewrite.
    if (damaged_ || out_of_order_) {
        auto rewritten = rewrite(true);
        if (!failure) failure = std::move(rewritten);
    }
    return failure;
}

void LiveCaptionFiles::close_files() {
    for (LiveFile* file : {&srt_, &vtt_}) {
        if (file->fd >= 0) ::close(file->fd);
        file->fd = -1;
    }
}

std::optional<std::string> LiveCaptionFiles::rewrite(bool whole_recording) {
    // Stable, so finals with the same start keep the order they had.
    std::stable_sort(finals_.begin(), finals_.end(),
                     [](const TimedText& a, const TimedText& b) { return a.start_ms < b.start_ms; });
    CueBuilder builder;
    std::vector<Cue> cues;
    for (const auto& final_result : finals_) {
        auto settled = builder.add(final_result);
        cues.insert(cues.end(), std::make_move_iterator(settled.begin()), std::make_move_iterator(settled.end()));
    }
    // During a recording the last cue stays in the builder, because the next final may still
    // change its end.
    if (whole_recording) {
        if (auto last = builder.finish()) cues.push_back(std::move(*last));
    }
    std::optional<std::string> failure;
    for (auto& [file, body] : {std::pair{&srt_, write_srt(cues)}, std::pair{&vtt_, write_vtt(cues)}}) {
        if (auto error = replace_file(file->path, body)) {
            if (!failure) failure = "cannot write " + file->path.string() + ": " + *error;
            continue;
        }
        // The old descriptor points at the file the rename replaced.
        if (file->fd >= 0) ::close(file->fd);
        // After the rename, appends need a descriptor of the new file; at the end none is kept.
        file->fd = whole_recording ? -1 : open_for_append(file->path, 0);
        file->whole = static_cast<long long>(body.size());
        if (!whole_recording && file->fd < 0 && !failure)
            failure = "cannot write " + file->path.string() + ": " + reason(errno);
    }
    // Builder and number change only when both files are good; otherwise the next rewrite starts
    // again from finals_. With 12 cues written, the next is 13.
    if (!failure && !whole_recording) {
        builder_ = std::move(builder);
        next_number_ = cues.size() + 1;
    }
    return failure;
}

std::optional<std::string> LiveCaptionFiles::repair() {
    last_attempt_ = std::chrono::steady_clock::now();
    auto failure = rewrite(false);
    if (!failure) damaged_ = false;
    return failure;
}

std::optional<std::string> LiveCaptionFiles::append(const std::vector<Cue>& cues) {
    if (cues.empty()) return std::nullopt;
    std::string srt, vtt;
    std::size_t number = next_number_;
    for (const auto& cue : cues) {
        srt += srt_cue(number++, cue);
        vtt += vtt_cue(cue);
    }
    std::optional<std::string> failure;
    for (auto& [file, text] : {std::pair{&srt_, &srt}, std::pair{&vtt_, &vtt}}) {
        if (auto error = append_whole(file->fd, file->whole, *text); error && !failure)
            failure = "cannot write " + file->path.string() + ": " + *error;
    }
    if (failure) {
        damaged_ = true;
        last_attempt_ = std::chrono::steady_clock::now();
        return failure;
    }
    next_number_ = number;
    return std::nullopt;
}

}  // namespace qm::captions
