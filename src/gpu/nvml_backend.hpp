// The GPU backend over the NVIDIA management library (NVML).
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/backend.hpp"
#include "gpu/nvml_library.hpp"

namespace tamber_worker::gpu {

// The file the backend opens; the loader searches its usual path for it.
inline constexpr std::string_view kNvmlLibraryName = "libnvidia-ml.so.1";

class NvmlBackend final : public GpuBackend {
public:
    // Opens and initialises the library. Never fails: without a usable
    // library the backend keeps the reason and every call that needs the
    // library fails with it.
    NvmlBackend();
    // The same with another library file (tests load a stand-in this way).
    explicit NvmlBackend(const std::string& library_path);
    // Shuts the library down when it was initialised.
    ~NvmlBackend() override;

    NvmlBackend(const NvmlBackend&) = delete;
    NvmlBackend& operator=(const NvmlBackend&) = delete;

    // "NVML init failed: …" when initialisation failed.
    [[nodiscard]] const std::optional<std::string>& init_error() const { return init_error_; }

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] GpuResult<std::uint32_t> device_count() const override;
    [[nodiscard]] std::optional<std::string> driver_version() const override;
    [[nodiscard]] GpuResult<std::vector<GpuStat>> sample_gpus() const override;
    [[nodiscard]] GpuResult<std::vector<GpuInfo>> inventory() const override;
    [[nodiscard]] GpuResult<std::vector<GpuThrottleState>> throttle_state(
        std::span<const std::uint32_t> indices) const override;
    [[nodiscard]] GpuResult<std::vector<GpuHealth>> health(std::span<const std::uint32_t> indices) const override;
    [[nodiscard]] GpuResult<std::vector<GpuDetails>> details() const override;
    [[nodiscard]] std::optional<PcieLink> pcie_link(std::uint32_t index) const override;

    [[nodiscard]] std::optional<GpuControlState> control_state(std::uint32_t index) const override;
    [[nodiscard]] std::expected<void, std::string> set_persistence_mode(std::uint32_t index, bool enabled) const override;
    [[nodiscard]] std::expected<void, std::string> lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                                   std::uint32_t max_mhz) const override;
    [[nodiscard]] std::expected<void, std::string> reset_gpu_clocks(std::uint32_t index) const override;
    [[nodiscard]] std::expected<void, std::string> set_power_limit(std::uint32_t index, std::uint32_t watts) const override;

private:
    // The initialised library, or the reason there is none.
    [[nodiscard]] GpuResult<const nvml::Library*> nvml() const;

    // The opened device, or the reason (no library, or the index failed).
    [[nodiscard]] GpuResult<std::pair<const nvml::Library*, nvml::Device>> open(std::uint32_t index) const;

    std::optional<std::string> init_error_;
    std::unique_ptr<nvml::Library> library_;
    // The clock locks this process set (min, max MHz by index): NVML does not
    // report a lock back.
    mutable std::mutex locked_clocks_mutex_;
    mutable std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> locked_clocks_;
};

// The memory library is a second, process-wide copy of NVML used for nothing
// but memory queries. It is chosen from `candidates` in order: the first file
// that opens is kept only when it exports what the memory query needs and
// initialises; otherwise there is none. Exposed for tests; the backend uses
// the process's copy, opened once on first use from "libnvidia-ml.so", then
// "libnvidia-ml.so.1".
[[nodiscard]] std::unique_ptr<nvml::Library> open_memory_library(std::span<const std::string> candidates);

// Rounding rules of the records, exposed for tests.
// Total memory in GiB to one decimal, halves away from zero.
[[nodiscard]] double vram_gb(std::uint64_t total_bytes);
// Milliwatts as watts to one decimal, halves away from zero.
[[nodiscard]] double watts_to_one_decimal(std::uint64_t milliwatts);
// The nominal (marketed) memory size nearest to the total, in GiB.
[[nodiscard]] double nominal_memory_gb(std::uint64_t total_bytes);

}  // namespace tamber_worker::gpu
