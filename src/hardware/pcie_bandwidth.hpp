// Host-to-device and device-to-host copy bandwidth of chosen GPUs, measured in
// the worker's own process through the CUDA driver library loaded at run
// time, with the PCIe link seen while the link is busy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "gpu/backend.hpp"
#include "util/json.hpp"

namespace tamber_worker::hardware {

inline constexpr std::uint64_t kBandwidthCopyBytes = 268435456;
inline constexpr int kWarmupCopies = 3;
inline constexpr int kTimedCopies = 20;
// More GPU memory in use than this (MiB) means something else runs on the GPU.
inline constexpr std::uint64_t kUnderLoadVramMib = 1024;
inline constexpr std::string_view kCudaLibrary = "libcuda.so.1";

struct SelectedGpu {
    std::uint64_t index = 0;
    std::string pci_bus_id;

    bool operator==(const SelectedGpu&) const = default;
};

struct BandwidthResult {
    std::optional<double> h2d_gbps;
    std::optional<double> d2h_gbps;
    std::optional<std::string> error;
    std::uint64_t gpu = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> link_under_load;
};

// For each index in order, the first details record with it; an index
// without one is left out, a repeated one selected again.
[[nodiscard]] std::vector<SelectedGpu> select_gpus(std::span<const gpu::GpuDetails> details,
                                                   std::span<const std::uint64_t> indices);
// The given indices whose GPU uses more than 1024 MiB.
[[nodiscard]] std::set<std::uint64_t> gpus_under_load(std::span<const gpu::GpuDetails> details,
                                                      std::span<const std::uint64_t> indices);
// The key that matches a GPU's bus id with the driver's device address.
[[nodiscard]] std::string cuda_bus_id_key(std::string_view bus_id);
// GB/s with one decimal for the timed bytes moved in `elapsed_seconds`.
[[nodiscard]] double bandwidth_gbps(double elapsed_seconds);

using LinkProbe = std::function<std::optional<gpu::PcieLink>(std::uint32_t)>;

// Measures the GPUs one after another; a failure of the whole measurement
// (library, entry points, driver start) is its text.
[[nodiscard]] std::expected<std::vector<BandwidthResult>, std::string> measure_bandwidth_libcuda(
    const std::vector<SelectedGpu>& selected, const LinkProbe& link_probe,
    const std::string& library = std::string(kCudaLibrary));

// The measurement as a job on the blocking pool; measurements of the whole
// process run one at a time, since two at once would halve each other's rates.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<BandwidthResult>, std::string>> measure_pcie_bandwidth(
    boost::asio::thread_pool& pool, std::vector<SelectedGpu> selected, std::shared_ptr<const gpu::GpuBackend> backend,
    std::string library = std::string(kCudaLibrary));

// The reply of cmd:pcie_bandwidth; failures are carried in its "error".
[[nodiscard]] boost::asio::awaitable<json::Value> pcie_bandwidth_reply(boost::asio::thread_pool& pool,
                                                                       const json::Value& payload,
                                                                       std::shared_ptr<const gpu::GpuBackend> backend,
                                                                       std::string library = std::string(kCudaLibrary));

}  // namespace tamber_worker::hardware
