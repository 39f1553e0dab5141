// Drives the fake NVIDIA management library (tests/support/fake_nvml): writes
// the device table it reads at initialisation and opens backends over it.
#pragma once

#include <dlfcn.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gpu/nvml_backend.hpp"
#include "support/config_fixtures.hpp"
#include "util/json.hpp"

namespace tamber_worker::gpu::testing {

// A card with every value the fake can give; tests take away or change what
// they are about.
inline json::Value full_device(const std::string& bus_id, const std::string& uuid) {
    return json::Value{
        {"name", "NVIDIA A100-SXM4-80GB"},
        {"uuid", uuid},
        {"serial", "1562720001234"},
        {"bus_id", bus_id},
        {"memory", {{"total", 85899345920ULL}, {"used", 1073741824ULL}, {"free", 84825604096ULL}}},
        {"utilization", {{"gpu", 37}, {"memory", 12}}},
        {"temperature", 41},
        {"power_usage", 123456},
        {"enforced_power_limit", 400000},
        {"power_management_limit", 350000},
        {"power_limit_constraints", {100000, 400000}},
        {"clocks", {{"graphics", 1275}, {"sm", 1410}, {"memory", 1593}}},
        {"max_clocks", {{"graphics", 1410}, {"sm", 1410}, {"memory", 1593}}},
        {"compute_capability", {8, 0}},
        {"throttle_reasons", 0},
        {"ecc", {{"corrected", 5}, {"uncorrected", 1}}},
        {"retired_pages", {{"single_bit", 3}, {"double_bit", 1}}},
        {"retired_pages_pending", 0},
        {"pcie_replay_counter", 7},
        {"pcie", {{"gen", 4}, {"width", 16}, {"max_gen", 4}, {"max_width", 16}}},
        {"fan_speed", 30},
        {"nvlinks", json::Value::array()},
    };
}

// The fake's table for this test; the variable that names it is restored
// afterwards.
class FakeNvml {
public:
    explicit FakeNvml(const json::Value& table) {
        const auto path = directory_ / "nvml.json";
        std::ofstream(path) << json::dump(table);
        env_.set("TMBR_FAKE_NVML_CONFIG", path.string());
    }

    // A table of these devices and nothing else.
    static json::Value with_devices(json::Value devices) { return json::Value{{"devices", std::move(devices)}}; }

    [[nodiscard]] std::unique_ptr<NvmlBackend> backend(const std::string& library = TMBR_FAKE_NVML) const {
        auto backend = std::make_unique<NvmlBackend>(library);
        EXPECT_EQ(backend->init_error(), std::nullopt);
        return backend;
    }

private:
    tamber_worker::testing::TempDir directory_;
    tamber_worker::testing::ScopedEnv env_;
};

// The failure text of a result, or "<success>".
template <class T>
std::string error_of(const GpuResult<T>& result) {
    return result ? std::string("<success>") : result.error();
}

// How often the loaded fake has had `entry_point` called. Only meaningful
// while a backend keeps the fake loaded.
inline unsigned fake_nvml_calls(const std::string& entry_point) {
    void* handle = dlopen(TMBR_FAKE_NVML, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return 0;
    using Calls = unsigned (*)(const char*);
    auto calls = reinterpret_cast<Calls>(dlsym(handle, "fake_nvml_calls"));
    const unsigned count = calls != nullptr ? calls(entry_point.c_str()) : 0;
    dlclose(handle);
    return count;
}

// A device's description in the loaded fake, with what the setters wrote.
inline json::Value fake_nvml_device_state(unsigned index) {
    void* handle = dlopen(TMBR_FAKE_NVML, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    using State = const char* (*)(unsigned);
    auto state = reinterpret_cast<State>(dlsym(handle, "fake_nvml_device_state"));
    const std::string text = state != nullptr ? state(index) : "";
    dlclose(handle);
    return text.empty() ? json::Value() : json::parse(text).value_or(json::Value());
}

}  // namespace tamber_worker::gpu::testing
