#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// The compute-device probe (GPU runtime). This build has no GPU runtime: its probe
// (cpu_only_probe) reports neither CUDA nor MPS, so the on-device engine runs on the CPU.
class ComputeDeviceProbe {
public:
    virtual ~ComputeDeviceProbe() = default;
    virtual bool cuda_available() = 0;
    virtual std::string cuda_device_name() = 0;  // may throw
    virtual bool mps_available() = 0;            // a probe without MPS support answers false
};

std::shared_ptr<ComputeDeviceProbe> cpu_only_probe();

// Picks the compute device for an on-device engine. The available devices are fixed when
// the manager is built; only the selection changes, during engine loading.
class DeviceManager {
public:
    explicit DeviceManager(std::shared_ptr<ComputeDeviceProbe> probe);

    // (id, label) for each available device, in order; asks the probe for the CUDA name.
    std::vector<std::pair<std::string, std::string>> get_device_info() const;
    // "auto" picks cuda, then mps, then cpu; an available id is taken; anything else is
    // refused (false) and the selection kept.
    bool set_device(const std::string& device);
    std::string get_device() const;
    bool is_gpu_available() const;
    // The on-device engine cannot use MPS: it gets "cpu" instead.
    std::string get_device_for_whisper() const;
    std::string get_compute_type() const;
    // DeviceManager(current=cpu, available=['cpu', 'cuda'])
    std::string str() const;

    const std::vector<std::string>& available_devices() const { return available_devices_; }

private:
    bool has(const std::string& device) const;

    std::shared_ptr<ComputeDeviceProbe> probe_;
    std::vector<std::string> available_devices_{"cpu"};
    std::string current_device_ = "cpu";
};

}  // namespace qm
