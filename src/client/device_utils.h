#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// The optional compute-device probe (GPU runtime). This build ships without one.
class ComputeDeviceProbe {
public:
    virtual ~ComputeDeviceProbe() = default;
    virtual bool cuda_available() = 0;
    virtual std::string cuda_device_name() = 0;  // may throw
    virtual bool mps_available() = 0;
};

// Picks the compute device for an on-device engine. (Interface; the device issue builds it.)
class DeviceManager {
public:
    explicit DeviceManager(std::shared_ptr<ComputeDeviceProbe> probe);

    std::vector<std::pair<std::string, std::string>> get_device_info() const;
    bool set_device(const std::string& device);
    std::string get_device() const;
    std::string get_device_for_whisper() const;
    std::string get_compute_type() const;

private:
    std::shared_ptr<ComputeDeviceProbe> probe_;
    std::vector<std::string> available_devices_{"cpu"};
    std::string current_device_ = "cpu";
};

}  // namespace qm
