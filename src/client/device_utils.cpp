/*
 * Reports the CPU as the sole compute device: `set_device` refuses each request, so both device
 * getters keep returning the initial "cpu", and the compute type is fixed at "int8".
 */
#include "client/device_utils.h"

// Placeholder until device discovery lands.
namespace qm {
DeviceManager::DeviceManager(std::shared_ptr<ComputeDeviceProbe> probe) : probe_(std::move(probe)) {}
std::vector<std::pair<std::string, std::string>> DeviceManager::get_device_info() const { return {{"cpu", "CPU"}}; }
bool DeviceManager::set_device(const std::string&) { return false; }
std::string DeviceManager::get_device() const { return current_device_; }
std::string DeviceManager::get_device_for_whisper() const { return current_device_; }
std::string DeviceManager::get_compute_type() const { return "int8"; }
}  // namespace qm
