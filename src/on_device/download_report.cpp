/*
 * Adds up the byte counts of a model's files and passes one line of text for the whole model to
 * the callback, at a limited rate. The latest figures of each file stay in a map, and a total of 0
 * tells the text builder that the size is unknown.
 */
#include "on_device/download_report.h"

#include <cmath>

namespace qm::on_device {

DownloadReport::DownloadReport(std::string model, Report report, std::chrono::milliseconds every)
    : model_(std::move(model)), report_(std::move(report)), every_(every) {}

std::string DownloadReport::message(const std::string& model, std::uint64_t done, std::uint64_t total) {
    const auto mb = [](std::uint64_t bytes) { return std::to_string(bytes / 1000000); };
    std::string text = "Downloading speech model " + model;
    // The small files come first; a share of them would only mislead.
    if (total < 1000000) return done < 1000000 ? text + "..." : text + ": " + mb(done) + " MB";
    text += ": ";
    // Capping done at total keeps the share at 100 or below, and rounding down keeps 100% for the
    // end: 199 of 200 MB gives 99%.
    const auto percent = static_cast<int>(std::floor(100.0 * static_cast<double>(std::min(done, total)) /
                                                     static_cast<double>(total)));
    return text + std::to_string(percent) + "% (" + mb(done) + " of " + mb(total) + " MB)";
}

void DownloadReport::update(const ModelBackend::Progress& progress) {
    // Stored before the rate check, so figures from an update that reports nothing still count in
    // the next report.
    files_[progress.file] = {progress.done, progress.total};
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < every_) return;
    last_ = now;
    std::uint64_t done = 0, total = 0;
    bool known = true;
    for (const auto& [file, figures] : files_) {
        done += figures.first;
        total += figures.second;
        // One file of unknown size makes the whole total unknown, and the text then gives
        // megabytes without a percentage.
        known = known && figures.second > 0;
    }
    if (report_) report_(message(model_, done, known ? total : 0));
}

}  // namespace qm::on_device
