// The one interface through which the worker reads the host's GPUs, and the
// records it answers with. Start-up creates one backend per process and every
// session, monitor task and hardware command shares it; all operations are
// synchronous (callers put them on the pool for blocking jobs) and safe to call
// from any thread at once.
//
// The writing operations (persistence, clock locks, power limit) and the
// control-state query join this interface with GPU clock and power control.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/telemetry.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::gpu {

// A GPU index is the driver's device index, 0 to count - 1. The backend keeps
// no list of devices: every call counts and opens the devices it needs anew,
// so an index means what the driver says it means at the time of the call.

// One live sample of a GPU (the telemetry record; `ours`, `throttle_reasons`
// and `throttle_at` are left for the monitor to fill).
using GpuStat = protocol::GpuStat;
// The error and retirement counters of a GPU; a counter the driver does not
// give is none.
using GpuHealth = protocol::GpuHealth;

// One entry of the GPU inventory the session announces. The backend always
// fills `gpu_uuid_kind` and `nvlink_peers`; they are optional because the
// announcement's form allows them to be missing.
struct GpuInfo {
    std::uint32_t index = 0;
    std::string name;
    // The driver's domain:bus:device.function form.
    std::optional<std::string> pci_bus_id;
    std::optional<std::string> gpu_uuid;
    // "mig" for a MIG instance, else "physical".
    std::optional<std::string> gpu_uuid_kind;
    // The physical card a MIG instance lives on.
    std::optional<std::string> parent_gpu_uuid;
    // Total memory in GiB to one decimal.
    double vram_gb = 0;
    // Indices of the GPUs this one reaches over NVLink, ascending.
    std::optional<std::vector<std::uint32_t>> nvlink_peers;
    std::string vendor = "nvidia";
    // "major.minor", for example "8.0".
    std::optional<std::string> compute_capability;
    // Maximum SM clock.
    std::optional<std::uint32_t> clock_max_mhz;
    // Highest power limit the card accepts, in watts to one decimal.
    std::optional<double> power_max_limit_w;
};

// The clock throttle reasons active on one GPU at the time of the call.
struct GpuThrottleState {
    std::uint32_t index = 0;
    // Reason names in the controller's order; empty when none is active.
    std::vector<std::string> reasons;
    std::optional<std::uint32_t> clock_sm_mhz;
    // Milliseconds since the Unix epoch; the same for every entry of one call.
    std::int64_t at = 0;
};

// Everything the hardware commands report about one GPU. A value the driver
// cannot give takes the default written beside it instead of failing the call.
struct GpuDetails {
    std::uint32_t index = 0;
    std::string name = "NVIDIA GPU";
    std::string pci_bus_id;  // ""
    std::string serial;      // ""
    std::uint64_t vram_total = 0;  // MiB
    std::uint64_t vram_used = 0;   // MiB
    std::uint64_t vram_free = 0;   // MiB
    // The card's nominal memory size (the nearest marketed size).
    double vram_physical_gb = 0;
    std::int64_t utilization = 0;
    std::int64_t temperature = 0;
    // Watts to one decimal.
    double power_draw = 0;
    double power_limit = 0;
    double power_max_limit = 0;
    double power_min_limit = 0;
    std::uint32_t clock_graphics_mhz = 0;
    std::uint32_t clock_graphics_max_mhz = 0;
    std::uint32_t clock_memory_mhz = 0;
    std::uint32_t clock_memory_max_mhz = 0;
    std::string compute_capability;  // ""
    // PCIe link generation and width as decimal text; "" when unknown.
    std::string pcie_gen;
    std::string pcie_gen_max;
    std::string pcie_width;
    std::string pcie_width_max;
    // Fan 0, percent.
    std::optional<std::uint32_t> fan_speed;
    std::vector<std::uint32_t> interconnect_peers;
};

// The current PCIe link of one GPU.
struct PcieLink {
    std::uint32_t generation = 0;
    std::uint32_t width = 0;

    bool operator==(const PcieLink&) const = default;
};

// What can be changed on a GPU and what is set, as the benchmark pipeline
// reports it with a run.
struct GpuControlState {
    std::string driver_version;
    // The graphics applications clock, else this process's own lock when its
    // minimum and maximum are the same (and not 0).
    std::optional<std::uint32_t> sm_clock_locked_mhz;
    std::optional<std::uint32_t> mem_clock_locked_mhz;
    // Watts to one decimal; 0 when unreadable.
    double power_limit_w = 0;
    double power_max_limit_w = 0;
    std::uint32_t sm_clock_max_mhz = 0;
    bool nvlink_present = false;

    bool operator==(const GpuControlState&) const = default;
};

// A failure is the driver's (or the loader's) text for it.
template <class T>
using GpuResult = std::expected<T, std::string>;

class GpuBackend {
public:
    virtual ~GpuBackend() = default;

    // The vendor, "nvidia".
    [[nodiscard]] virtual std::string name() const = 0;
    [[nodiscard]] virtual GpuResult<std::uint32_t> device_count() const = 0;
    // None when the driver cannot say (or there is no driver).
    [[nodiscard]] virtual std::optional<std::string> driver_version() const = 0;
    // One sample per GPU in index order; a GPU whose memory, utilisation,
    // temperature or power cannot be read fails the whole call.
    [[nodiscard]] virtual GpuResult<std::vector<GpuStat>> sample_gpus() const = 0;
    // One entry per GPU in index order; fails only when counting, opening a
    // GPU or reading its memory fails.
    [[nodiscard]] virtual GpuResult<std::vector<GpuInfo>> inventory() const = 0;
    // One entry per requested index, in request order.
    [[nodiscard]] virtual GpuResult<std::vector<GpuThrottleState>> throttle_state(
        std::span<const std::uint32_t> indices) const = 0;
    // One entry per requested index, in request order.
    [[nodiscard]] virtual GpuResult<std::vector<GpuHealth>> health(std::span<const std::uint32_t> indices) const = 0;
    // One entry per GPU in index order.
    [[nodiscard]] virtual GpuResult<std::vector<GpuDetails>> details() const = 0;
    // None when there is no driver or the link cannot be read.
    [[nodiscard]] virtual std::optional<PcieLink> pcie_link(std::uint32_t index) const = 0;

    // The control side. A backend that cannot write refuses every change;
    // none when the GPU cannot be opened.
    [[nodiscard]] virtual std::optional<GpuControlState> control_state(std::uint32_t index) const;
    [[nodiscard]] virtual std::expected<void, std::string> set_persistence_mode(std::uint32_t index, bool enabled) const;
    // Locks the graphics clock into [min, max] MHz (values passed unchanged).
    [[nodiscard]] virtual std::expected<void, std::string> lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                                           std::uint32_t max_mhz) const;
    [[nodiscard]] virtual std::expected<void, std::string> reset_gpu_clocks(std::uint32_t index) const;
    // Sets the power limit and checks that the card enforces it (within 2 W).
    [[nodiscard]] virtual std::expected<void, std::string> set_power_limit(std::uint32_t index, std::uint32_t watts) const;
};

// The process's backend over the NVIDIA management library. Never null: when
// the library cannot be loaded or initialised the backend still exists and
// every call that needs the library fails with "NVML init failed: …".
[[nodiscard]] std::shared_ptr<GpuBackend> make_gpu_backend();

}  // namespace tamber_worker::gpu

namespace tamber_worker::json {

// The control state under the keys of the benchmark result's "gpuTelemetry".
template <>
struct Codec<gpu::GpuControlState> : RecordCodec<gpu::GpuControlState> {
    using T = gpu::GpuControlState;
    static constexpr std::string_view name = "struct GpuControlState";
    static constexpr auto fields = std::tuple{
        required("driverVersion", &T::driver_version),
        optional("smClockLockedMhz", &T::sm_clock_locked_mhz).omitted_when_none(),
        optional("memClockLockedMhz", &T::mem_clock_locked_mhz).omitted_when_none(),
        required("powerLimitW", &T::power_limit_w),
        required("powerMaxLimitW", &T::power_max_limit_w),
        required("smClockMaxMhz", &T::sm_clock_max_mhz),
        required("nvlinkPresent", &T::nvlink_present),
    };
};

// The inventory entry as the session announces it ("worker:gpu_inventory").
template <>
struct Codec<gpu::GpuInfo> : RecordCodec<gpu::GpuInfo> {
    using T = gpu::GpuInfo;
    static constexpr std::string_view name = "struct GpuInfo";
    static constexpr auto fields = std::tuple{
        required("index", &T::index),
        required("name", &T::name),
        optional("pci_bus_id", &T::pci_bus_id).omitted_when_none(),
        optional("gpu_uuid", &T::gpu_uuid).omitted_when_none(),
        optional("gpu_uuid_kind", &T::gpu_uuid_kind).omitted_when_none(),
        optional("parent_gpu_uuid", &T::parent_gpu_uuid),
        required("vram_gb", &T::vram_gb).write_with(&protocol::finite_or_null),
        optional("nvlink_peers", &T::nvlink_peers),
        required("vendor", &T::vendor),
        optional("compute_capability", &T::compute_capability),
        optional("clock_max_mhz", &T::clock_max_mhz).omitted_when_none(),
        optional("power_max_limit_w", &T::power_max_limit_w)
            .omitted_when_none()
            .write_with(&protocol::optional_finite_or_null),
    };
};

}  // namespace tamber_worker::json
