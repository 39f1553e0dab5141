// Host facts every job file of a request carries (the locked SM clock, the
// PCIe bandwidth and link of the request's GPUs, the CPU's physical cores),
// and the environment quality of a successful run: new PCIe errors seen
// between the snapshots before and after the harness ran.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bench/result.hpp"
#include "hardware/pcie_aer.hpp"
#include "hardware/pcie_bandwidth.hpp"
#include "router/module.hpp"
#include "util/json.hpp"

namespace tamber_worker::bench {

inline constexpr std::string_view kPcieProbeVariable = "TMBR_BENCH_PCIE_PROBE";

// True only when TMBR_BENCH_PCIE_PROBE is exactly "0" (with a warning once for
// a value other than "0" and "1").
[[nodiscard]] bool pcie_probe_disabled();

struct BenchJobEnvironment {
    std::optional<std::uint32_t> locked_clock_mhz;
    std::uint32_t cpu_physical_cores = 1;
    std::optional<std::uint32_t> pcie_min_gen;
    std::optional<std::uint32_t> pcie_min_width;
    std::optional<double> pcie_bandwidth_gbps;

    bool operator==(const BenchJobEnvironment&) const = default;
};

// What the facts are read from; tests put their own in place.
struct EnvironmentSources {
    using Measure = std::function<boost::asio::awaitable<std::expected<std::vector<hardware::BandwidthResult>, std::string>>(
        std::vector<hardware::SelectedGpu>)>;
    // Empty: the CUDA measurement of the context's GPU backend.
    Measure measure;
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
};

// The request's GPU ids that can name a GPU (negative ones cannot).
[[nodiscard]] std::vector<std::uint64_t> gpu_indices(std::span<const std::int64_t> gpu_ids);

// The PCIe facts of bandwidth results: the smallest of each result's slower
// direction, and the smallest link generation and width seen under load.
void summarize_pcie_results(std::span<const hardware::BandwidthResult> results, BenchJobEnvironment& environment);

[[nodiscard]] boost::asio::awaitable<BenchJobEnvironment> gather_bench_environment(
    const router::ModuleContext& context, std::span<const std::int64_t> gpu_ids,
    const std::optional<BenchGpuTelemetry>& telemetry, EnvironmentSources sources = {});

// The AER totals of the request's GPUs (every GPU when the list is empty).
[[nodiscard]] boost::asio::awaitable<std::optional<hardware::AerTotals>> aer_snapshot(
    const router::ModuleContext& context, std::span<const std::int64_t> gpu_ids);

// The environment warnings of a successful run; extends an object `metrics`
// with them and with the PCIe error counters.
[[nodiscard]] std::vector<std::string> apply_environment_quality(json::Value& metrics,
                                                                 const std::optional<hardware::AerTotals>& before,
                                                                 const std::optional<hardware::AerTotals>& after);

}  // namespace tamber_worker::bench
