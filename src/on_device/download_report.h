#pragma once

#include "on_device/model_backend.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace qm::on_device {

// "Downloading speech model base: 34% (98 of 290 MB)", from the progress of each file of
// the model, at most once per `every`.
class DownloadReport {
public:
    using Report = std::function<void(const std::string&)>;

    DownloadReport(std::string model, Report report,
                   std::chrono::milliseconds every = std::chrono::milliseconds(500));

    void update(const ModelBackend::Progress& progress);

    static std::string message(const std::string& model, std::uint64_t done, std::uint64_t total);

private:
    std::string model_;
    Report report_;
    std::chrono::milliseconds every_;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> files_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace qm::on_device
