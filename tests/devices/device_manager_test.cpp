/*
 * Checks how the device manager turns a probe's answers into a device list, labels and a
 * selection, and how the controller lists devices from the same kind of probe. A fake probe with
 * fixed answers takes the place of real hardware, so each combination of CUDA and MPS can be tried
 * on one machine. The manager tests first read the initial state, then call set_device and read
 * the state again.
 */
#include "recognition/device_manager.h"

#include "backend/app_controller.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qm {
namespace {

class FakeProbe : public ComputeDeviceProbe {
public:
    FakeProbe(bool cuda, bool mps, bool name_fails = false) : cuda_(cuda), mps_(mps), name_fails_(name_fails) {}
    bool cuda_available() override { return cuda_; }
    std::string cuda_device_name() override {
        // CUDA still counts as available when this throws: the third row below expects the label
        // "CUDA GPU" without a name, and "auto" still picks cuda.
        if (name_fails_) throw std::runtime_error("driver gone");
        return "RTX 4090";
    }
    bool mps_available() override { return mps_; }

private:
    bool cuda_, mps_, name_fails_;
};

using Info = std::vector<std::pair<std::string, std::string>>;

TEST(DeviceManagerTest, ProbeDecidesDevicesLabelsAndAutoSelection) {
    struct Case {
        bool cuda, mps, name_fails;
        Info info;
        std::string text;
        std::string auto_device, whisper_device, compute_type;
    };
    // With both GPUs present "auto" takes cuda before mps. In the row with only mps, the selected
    // device is mps, yet the device for whisper is cpu and the compute type int8.
    const std::vector<Case> cases = {
        {false, false, false, {{"cpu", "CPU"}}, "DeviceManager(current=cpu, available=['cpu'])", "cpu", "cpu", "int8"},
        {true, false, false, {{"cpu", "CPU"}, {"cuda", "CUDA GPU: RTX 4090"}},
         "DeviceManager(current=cpu, available=['cpu', 'cuda'])", "cuda", "cuda", "float16"},
        {true, false, true, {{"cpu", "CPU"}, {"cuda", "CUDA GPU"}},
         "DeviceManager(current=cpu, available=['cpu', 'cuda'])", "cuda", "cuda", "float16"},
        {false, true, false, {{"cpu", "CPU"}, {"mps", "Apple Silicon GPU (MPS)"}},
         "DeviceManager(current=cpu, available=['cpu', 'mps'])", "mps", "cpu", "int8"},
        {true, true, false, {{"cpu", "CPU"}, {"cuda", "CUDA GPU: RTX 4090"}, {"mps", "Apple Silicon GPU (MPS)"}},
         "DeviceManager(current=cpu, available=['cpu', 'cuda', 'mps'])", "cuda", "cuda", "float16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DeviceManager manager(std::make_shared<FakeProbe>(c.cuda, c.mps, c.name_fails));
        // Whatever the probe finds, the manager begins on cpu with int8, so the expected texts say
        // current=cpu even in the GPU rows. These checks have to come before set_device("auto").
        EXPECT_EQ(manager.get_device(), "cpu");
        EXPECT_EQ(manager.get_device_info(), c.info);
        EXPECT_EQ(manager.str(), c.text);
        EXPECT_EQ(manager.is_gpu_available(), c.cuda || c.mps);
        EXPECT_EQ(manager.get_compute_type(), "int8");
        EXPECT_TRUE(manager.set_device("auto"));
        EXPECT_EQ(manager.get_device(), c.auto_device);
        EXPECT_EQ(manager.get_device_for_whisper(), c.whisper_device);
        EXPECT_EQ(manager.get_compute_type(), c.compute_type);
    }
}

TEST(DeviceManagerTest, UnavailableDeviceIsRefusedAndSelectionKept) {
    DeviceManager manager(std::make_shared<FakeProbe>(false, true));
    EXPECT_FALSE(manager.set_device("cuda"));
    EXPECT_EQ(manager.get_device(), "cpu");
    EXPECT_TRUE(manager.set_device("mps"));
    // An unknown name is refused like an absent device. Selecting mps first shows that a refusal
    // keeps the current choice and does not fall back to cpu.
    EXPECT_FALSE(manager.set_device("tpu"));
    EXPECT_EQ(manager.get_device(), "mps");
    EXPECT_TRUE(manager.set_device("cpu"));
    EXPECT_EQ(manager.get_device(), "cpu");
}

TEST(ComputeDevicesTest, AutoFirstThenManagerOrCloud) {
    test::TempHome home;
    auto config = std::make_shared<Config>();
    {
        // Built without a probe, the controller is cloud-only and offers the cloud entry in place
        // of the manager's devices.
        AppController cloud_only(config);
        EXPECT_TRUE(cloud_only.is_cloud_only);
        EXPECT_EQ(cloud_only.get_compute_devices().dump(),
                  R"j([{"id":"auto","name":"Auto-detect"},{"id":"cloud","name":"Cloud (Deepgram)"}])j");
    }
    {
        AppController with_probe(config, std::make_shared<FakeProbe>(false, false));
        EXPECT_EQ(with_probe.get_compute_devices().dump(),
                  R"j([{"id":"auto","name":"Auto-detect"},{"id":"cpu","name":"CPU"}])j");
    }
    {
        AppController with_gpu(config, std::make_shared<FakeProbe>(true, true));
        EXPECT_EQ(with_gpu.get_compute_devices().dump(),
                  R"j([{"id":"auto","name":"Auto-detect"},{"id":"cpu","name":"CPU"},)j"
                  R"j({"id":"cuda","name":"CUDA GPU: RTX 4090"},{"id":"mps","name":"Apple Silicon GPU (MPS)"}])j");
    }
}

}  // namespace
}  // namespace qm
