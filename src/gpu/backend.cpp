#include "gpu/backend.hpp"

namespace tamber_worker::gpu {

namespace {

// Stands in until the NVML backend lands: behaves as a host without a driver.
class UnavailableBackend final : public GpuBackend {
public:
    std::string name() const override { return "nvidia"; }
    GpuResult<std::uint32_t> device_count() const override { return fail<std::uint32_t>(); }
    std::optional<std::string> driver_version() const override { return std::nullopt; }
    GpuResult<std::vector<GpuStat>> sample_gpus() const override { return fail<std::vector<GpuStat>>(); }
    GpuResult<std::vector<GpuInfo>> inventory() const override { return fail<std::vector<GpuInfo>>(); }
    GpuResult<std::vector<GpuThrottleState>> throttle_state(std::span<const std::uint32_t>) const override {
        return fail<std::vector<GpuThrottleState>>();
    }
    GpuResult<std::vector<GpuHealth>> health(std::span<const std::uint32_t>) const override {
        return fail<std::vector<GpuHealth>>();
    }
    GpuResult<std::vector<GpuDetails>> details() const override { return fail<std::vector<GpuDetails>>(); }
    std::optional<PcieLink> pcie_link(std::uint32_t) const override { return std::nullopt; }

private:
    template <class T>
    static GpuResult<T> fail() {
        return std::unexpected(std::string("NVML init failed: library not loaded"));
    }
};

}  // namespace

std::shared_ptr<GpuBackend> make_gpu_backend() { return std::make_shared<UnavailableBackend>(); }

}  // namespace tamber_worker::gpu
