/*
 * Works out which compute devices a probe reports and keeps one of them selected. The constructor
 * asks the probe once and stores the ids; later choices are checked against that stored list, not
 * against the hardware. What the engine is told to use is derived from the selection at the moment
 * of the call, so a device has to be set before those answers are read.
 */
#include "recognition/device_manager.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace qm {
namespace {

class CpuOnlyProbe final : public ComputeDeviceProbe {
public:
    bool cuda_available() override { return false; }
    // DeviceManager does not reach this with this probe: it asks for the name only when "cuda" is
    // listed.
    std::string cuda_device_name() override { throw std::runtime_error("no CUDA runtime in this build"); }
    bool mps_available() override { return false; }
};

}  // namespace

std::shared_ptr<ComputeDeviceProbe> cpu_only_probe() { return std::make_shared<CpuOnlyProbe>(); }

DeviceManager::DeviceManager(std::shared_ptr<ComputeDeviceProbe> probe) : probe_(std::move(probe)) {
    // The list already holds "cpu" from its member initialiser, so a probe reporting both gives
    // cpu, cuda, mps; a null probe leaves cpu alone.
    if (probe_ && probe_->cuda_available()) available_devices_.push_back("cuda");
    if (probe_ && probe_->mps_available()) available_devices_.push_back("mps");
    // The front is "cpu", so a GPU is used only after set_device selects it.
    current_device_ = available_devices_.front();
}

bool DeviceManager::has(const std::string& device) const {
    return std::find(available_devices_.begin(), available_devices_.end(), device) != available_devices_.end();
}

std::vector<std::pair<std::string, std::string>> DeviceManager::get_device_info() const {
    std::vector<std::pair<std::string, std::string>> info;
    for (const auto& device : available_devices_) {
        if (device == "cpu") {
            info.emplace_back(device, "CPU");
        } else if (device == "cuda") {
            std::string label = "CUDA GPU";
            try {
                // "cuda" is listed only if the probe exists, so probe_ is not null here.
                label += ": " + probe_->cuda_device_name();
            } catch (const std::exception&) {
                label = "CUDA GPU";
            }
            info.emplace_back(device, label);
        } else if (device == "mps") {
            info.emplace_back(device, "Apple Silicon GPU (MPS)");
        }
    }
    return info;
}

bool DeviceManager::set_device(const std::string& device) {
    if (device == "auto") {
        current_device_ = has("cuda") ? "cuda" : has("mps") ? "mps" : "cpu";
        return true;
    }
    if (!has(device)) return false;
    current_device_ = device;
    return true;
}

std::string DeviceManager::get_device() const { return current_device_; }

bool DeviceManager::is_gpu_available() const { return has("cuda") || has("mps"); }

std::string DeviceManager::get_device_for_whisper() const {
    return current_device_ == "mps" ? "cpu" : current_device_;
}

// A selection of mps gives int8, which fits the "cpu" that get_device_for_whisper substitutes for
// it.
std::string DeviceManager::get_compute_type() const { return current_device_ == "cuda" ? "float16" : "int8"; }

std::string DeviceManager::str() const {
    std::string out = "DeviceManager(current=" + current_device_ + ", available=[";
    for (std::size_t i = 0; i < available_devices_.size(); ++i) {
        out += (i ? ", '" : "'") + available_devices_[i] + "'";
    }
    return out + "])";
}

}  // namespace qm
