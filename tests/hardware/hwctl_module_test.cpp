/*
 * Drives the hardware control command handler against a fake NVML library with three GPUs, and
 * checks both the JSON replies and the state the fake devices end up in. The fixture builds the
 * fake, takes a backend from it, and tests pass a command type and payload through run(). The
 * three GPUs differ on purpose, so the same payload can succeed on one index and be refused or
 * reduced on another. What a command writes stays in the fake for later commands of the same test,
 * so the order of case rows matters where device state is checked afterwards.
 */
#include "hardware/hwctl_module.hpp"

#include <gtest/gtest.h>

#include "gpu/fake_nvml.hpp"
#include "gpu/privilege.hpp"
#include "support/config_fixtures.hpp"

namespace tamber_worker::hardware {
namespace {

using gpu::testing::FakeNvml;
using gpu::testing::fake_nvml_device_state;
using gpu::testing::full_device;

class Hwctl : public ::testing::Test {
protected:
    Hwctl() {
        // GPU 1 has a model name with no known bench clock, so the bench target works on it only
        // when the payload brings its own mhz or watts.
        auto unknown_model = full_device("00000000:3C:00.0", "GPU-b");
        unknown_model["name"] = "Tesla X9";
        // GPU 2 has no power limit constraints, so the max target has no upper limit to raise the
        // power to and leaves powerW null.
        auto limits_unreadable = full_device("00000000:3D:00.0", "GPU-c");
        limits_unreadable.erase("power_limit_constraints");
        nvml_ = std::make_unique<FakeNvml>(FakeNvml::with_devices(
            json::Value::array({full_device("00000000:3B:00.0", "GPU-a"), unknown_model, limits_unreadable})));
        backend_ = nvml_->backend();
        // A runtime set in the surrounding environment could turn writes into refusals, so the
        // fixture starts with the variable absent; the refusal test sets it itself.
        env_.unset("TMBR_ENGINE_RUNTIME");
    }

    router::CommandResult run(std::string_view type, const json::Value& payload) {
        return HwctlModule::handle_hwctl_command(type, payload, *backend_);
    }

    // What a failed step appends: the reason writes may not work here.
    std::string hint() const {
        // Asked for at check time because the answer depends on where the tests run. With no
        // blocker the suffix is empty, and the ends_with checks then hold for whatever text came
        // back.
        const auto blocker = gpu::nvml_write_blocker(*backend_);
        return blocker ? " \u2014 " + *blocker : "";
    }

    testing::ScopedEnv env_;
    std::unique_ptr<FakeNvml> nvml_;
    // Declared after the fake, so on teardown the backend is destroyed before the library object
    // it was made from.
    std::unique_ptr<gpu::NvmlBackend> backend_;
};

TEST_F(Hwctl, HostNvidiaBuildsTheSettingsOfEachTarget) {
    // Builds the expected settings with absent values as explicit nulls rather than missing keys,
    // so the equality check also fails if the reply drops a key.
    const auto applied = [](bool reset, std::optional<std::uint32_t> min, std::optional<std::uint32_t> max,
                            std::optional<std::uint32_t> power) {
        return json::Value{{"reset", reset},
                           {"lockMinMhz", min ? json::Value(*min) : json::Value(nullptr)},
                           {"lockMaxMhz", max ? json::Value(*max) : json::Value(nullptr)},
                           {"powerW", power ? json::Value(*power) : json::Value(nullptr)}};
    };
    // Precedence and limits, row by row: mhz 1349.5 rounds to 1350 and locks both ends, maxMhz
    // alone locks 0 to 1500, and mhz 1400 wins over maxMhz 1500. On GPU 0, 1000 W is cut to 400
    // and 50 W raised to 100, its two power limits. The unlock target ignores the mhz sent with
    // it.
    const struct {
        json::Value payload;
        json::Value applied;
    } cases[] = {
        {{{"gpuIndex", 0}, {"target", "bench"}}, applied(false, 1200, 1200, std::nullopt)},
        {{{"gpuIndex", 1}, {"target", "bench"}, {"watts", 250}}, applied(false, std::nullopt, std::nullopt, 250)},
        {{{"gpuIndex", 1}, {"target", "bench"}, {"mhz", 1349.5}}, applied(false, 1350, 1350, std::nullopt)},
        {{{"gpuIndex", 1}, {"maxMhz", 1500}}, applied(false, 0, 1500, std::nullopt)},
        {{{"gpuIndex", 1}, {"mhz", 1400}, {"maxMhz", 1500}}, applied(false, 1400, 1400, std::nullopt)},
        {{{"gpuIndex", 0}, {"watts", 1000}}, applied(false, std::nullopt, std::nullopt, 400)},
        {{{"gpuIndex", 0}, {"watts", 50}}, applied(false, std::nullopt, std::nullopt, 100)},
        {{{"gpuIndex", 0}, {"target", "max"}}, applied(true, std::nullopt, std::nullopt, 400)},
        {{{"gpuIndex", 2}, {"target", "max"}}, applied(true, std::nullopt, std::nullopt, std::nullopt)},
        {{{"gpuIndex", 0}, {"target", "unlock"}, {"mhz", 900}}, applied(true, std::nullopt, std::nullopt, std::nullopt)},
    };
    // Nothing is reset between rows, so the device checks after the loop see the sum of all
    // writes; a new or moved row can change what they should expect.
    for (const auto& c : cases) {
        const auto reply = run("cmd:host_nvidia", c.payload);
        ASSERT_TRUE(reply) << c.payload << ": " << reply.error().display();
        EXPECT_EQ(*reply, (json::Value{{"ok", true}, {"gpuIndex", c.payload["gpuIndex"]}, {"applied", c.applied}}))
            << c.payload;
    }
    // GPU 1 was first locked to 1350, then to 0 through 1500, then to 1400, and the last lock
    // replaces the earlier ones.
    EXPECT_EQ(fake_nvml_device_state(1)["locked_clocks"], json::Value({1400, 1400}));
    EXPECT_EQ(fake_nvml_device_state(1)["persistence_mode"], 1);
    EXPECT_FALSE(fake_nvml_device_state(0).contains("locked_clocks")) << "the last command unlocked GPU 0";
    // The fake stores milliwatts: the max row set 400 W, which is 400000. The unlock row that
    // follows carries no power value, so the limit stays.
    EXPECT_EQ(fake_nvml_device_state(0)["power_management_limit"], 400000);
}

TEST_F(Hwctl, HostNvidiaRefusalsCarryTheirTexts) {
    // An index must be a non-negative number that fits 32 bits. 4294967296 is one past that range
    // and would wrap to GPU 0 if it were merely cut down. Zero and negative watts count as no
    // setting, so they end in the same text as an unknown model, even though GPU 0's model is
    // known.
    const struct {
        json::Value payload;
        std::string error;
    } cases[] = {
        {{{"gpuIndex", "0"}}, "bad payload: gpuIndex is required"},
        {{{"gpuIndex", -1}}, "bad payload: gpuIndex is required"},
        {{{"gpuIndex", 4294967296ull}, {"mhz", 900}}, "bad payload: gpuIndex is required"},
        {{{"gpuIndex", 0}, {"target", "fast"}}, "bad payload: unknown target: fast"},
        {{{"gpuIndex", 1}, {"target", "bench"}}, "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
        {{{"gpuIndex", 0}, {"watts", 0}}, "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
        {{{"gpuIndex", 0}, {"watts", -5}}, "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
    };
    for (const auto& c : cases) {
        const auto reply = run("cmd:host_nvidia", c.payload);
        ASSERT_FALSE(reply) << c.payload;
        EXPECT_EQ(reply.error().display(), c.error) << c.payload;
    }
    // The value is upper case here and still selects the process runtime.
    env_.set("TMBR_ENGINE_RUNTIME", "PROCESS");
    EXPECT_EQ(run("cmd:host_nvidia", {{"gpuIndex", 0}, {"mhz", 900}}).error().display(),
              "capability unavailable: hwctl writes unavailable in process runtime");
    // Refused even with an empty caps list, so the runtime check belongs to the command and does
    // not wait for a cap to apply.
    EXPECT_EQ(run("cmd:apply_throttles", {{"caps", json::Value::array()}}).error().display(),
              "capability unavailable: hwctl writes unavailable in process runtime");
    EXPECT_TRUE(run("cmd:gpu_details", nullptr)) << "details answer in the process runtime too";
}

TEST_F(Hwctl, ApplyThrottlesGoesOnPastAFailedGpu) {
    EXPECT_EQ(run("cmd:apply_throttles", {{"caps", "all"}}).error().display(), "bad payload: caps must be an array");
    // The first cap works, the second has no gpuIndex and appears in neither count, and the third
    // names a GPU that does not exist. That gives one applied and one failed out of three entries.
    const auto reply = run("cmd:apply_throttles",
                           {{"caps", {{{"gpuIndex", 0}, {"maxMhz", 1200}}, {{"maxMhz", 900}}, {{"gpuIndex", 7}}}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["applied"], 1);
    ASSERT_EQ((*reply)["failed"].size(), 1u);
    EXPECT_EQ((*reply)["failed"][0]["gpuIndex"], 7);
    const auto error = (*reply)["failed"][0]["error"].get<std::string>();
    // The failing cap has no maxMhz, which asks for a reset of the clocks, so the reset is the
    // step named in the error.
    EXPECT_TRUE(error.starts_with("could not reset locked clocks: ")) << error;
    EXPECT_TRUE(error.ends_with(hint())) << error;
    EXPECT_EQ(fake_nvml_device_state(0)["locked_clocks"], json::Value({0, 1200}));
}

TEST_F(Hwctl, AFailedStepNamesItselfAndWhyWritesMayNotWork) {
    auto refusing = full_device("00000000:3B:00.0", "GPU-a");
    // Maps an NVML function name to the code the fake returns from it, so just this one step
    // fails.
    refusing["fail"] = {{"nvmlDeviceSetPersistenceMode", 4}};
    // Assigning straight away would construct the new fake while the old one still exists, and the
    // old one's teardown would then run after the new one's setup. Resetting first keeps the two
    // apart.
    nvml_.reset();
    nvml_ = std::make_unique<FakeNvml>(FakeNvml::with_devices(json::Value::array({refusing})));
    // The fixture's backend came from the fake that was just destroyed, so a new one is needed
    // before the command runs.
    backend_ = nvml_->backend();
    const auto reply = run("cmd:host_nvidia", {{"gpuIndex", 0}, {"target", "bench"}});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().display().starts_with("could not enable persistence mode: ")) << reply.error().display();
    EXPECT_TRUE(reply.error().display().ends_with(hint()));
}

TEST_F(Hwctl, GpuDetailsKeepTheirKeyOrder) {
    const auto reply = run("cmd:gpu_details", nullptr);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 3u);
    // Collected in iteration order and compared as a list, so a key that moved fails the test just
    // as a missing or extra one does.
    std::vector<std::string> keys;
    for (const auto& [key, value] : (*reply)[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "index", "name", "pci_bus_id", "serial", "vram_total", "vram_used", "vram_free",
                        "vram_physical_gb", "utilization", "temperature", "power_draw", "power_limit",
                        "power_max_limit", "clock_graphics_mhz", "clock_graphics_max_mhz", "clock_memory_mhz",
                        "clock_memory_max_mhz", "compute_capability", "pcie_gen", "pcie_gen_max", "pcie_width",
                        "pcie_width_max", "fan_speed", "power_min_limit", "interconnect_peers"}));
    EXPECT_EQ((*reply)[0]["name"], "NVIDIA A100-SXM4-80GB");
}

}  // namespace
}  // namespace tamber_worker::hardware
