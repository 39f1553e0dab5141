/*
 * Gathers host facts before a benchmark and judges afterwards whether PCIe errors appeared during
 * it. Gathering is best effort: a probe that cannot run leaves its fields empty instead of failing
 * the request. Calls into the GPU backend and the cpuinfo read are passed to the context's
 * blocking runner, so the coroutines wait without occupying their executor. For the error
 * comparison a snapshot is taken before and after the run, and both are then merged into the
 * metrics.
 */
#include "bench/environment.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/config.hpp"
#include "node/host_facts.hpp"
#include "util/blocking.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::bench {

namespace asio = boost::asio;

namespace {

// The largest 32-bit unsigned value, the ceiling for the summed count of new errors.
constexpr std::uint64_t kCounterCap = 4294967295ULL;

// The smaller operand; a NaN operand is ignored.
std::optional<double> min_ignoring_nan(std::optional<double> a, std::optional<double> b) {
    // NaN is dropped first because std::min compares with <, which is false for NaN, so the result
    // would depend on the argument order. Two NaN or empty operands give an empty result.
    if (a && std::isnan(*a)) a.reset();
    if (b && std::isnan(*b)) b.reset();
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Counts the CPUs this process may run on, not those installed: pinned to 8 of 64, it returns 8. A
// failed call or an empty set gives 1, so the result is at least 1.
std::uint32_t usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::uint32_t>(count) : 1;
}

// Fills the PCIe fields of the caller's environment, or leaves them untouched on every early
// return. All arguments are references and must stay alive until the awaitable finishes.
asio::awaitable<void> probe_pcie(const router::ModuleContext& context, std::span<const std::int64_t> gpu_ids,
                                 const EnvironmentSources& sources, BenchJobEnvironment& environment) {
    if (!context.gpu) co_return;
    auto backend = context.gpu;
    // The lambda holds its own copy of the backend handle, so the call does not depend on the
    // context reference while it runs elsewhere.
    auto read_details = [backend] { return backend->details(); };
    auto details = co_await util::run_blocking(context.blocking.get(), std::move(read_details));
    if (!details) co_return;
    const auto indices = gpu_indices(gpu_ids);
    auto selected = hardware::select_gpus(*details, indices);
    if (selected.empty()) co_return;
    // One busy GPU among the requested ones cancels the whole probe: its own traffic would share
    // the link and distort the measured bandwidth.
    if (!hardware::gpus_under_load(*details, indices).empty()) co_return;
    std::expected<std::vector<hardware::BandwidthResult>, std::string> results;
    if (sources.measure) {
        auto measuring = sources.measure(std::move(selected));
        results = co_await std::move(measuring);
    } else {
        auto measuring = hardware::measure_pcie_bandwidth(context.blocking.get(), std::move(selected), backend);
        results = co_await std::move(measuring);
    }
    if (!results) co_return;
    summarize_pcie_results(*results, environment);
}

}  // namespace

bool pcie_probe_disabled() {
    const std::string name(kPcieProbeVariable);
    core::warn_unless_word(name, core::env_var_nonempty(name.c_str()), {"0", "1"}, core::WordMatch::Exact, "1");
    const char* value = std::getenv(name.c_str());
    return value != nullptr && std::string_view(value) == "0";
}

// Order and duplicates are kept: {2, -1, 0, 2} becomes {2, 0, 2}. The sign must be tested before
// the cast, which would turn -1 into a huge index.
std::vector<std::uint64_t> gpu_indices(std::span<const std::int64_t> gpu_ids) {
    std::vector<std::uint64_t> indices;
    for (const std::int64_t id : gpu_ids) {
        if (id >= 0) indices.push_back(static_cast<std::uint64_t>(id));
    }
    return indices;
}

void summarize_pcie_results(std::span<const hardware::BandwidthResult> results, BenchJobEnvironment& environment) {
    std::optional<double> bandwidth;
    std::optional<std::uint32_t> generation;
    std::optional<std::uint32_t> width;
    for (const auto& result : results) {
        // Takes the slower direction per result, then the slowest result. With 12.5 and 11.8 for
        // one GPU and 24.0 and NaN for another, the candidates are 11.8 and 24.0, and 11.8 is
        // kept.
        if (auto slower = min_ignoring_nan(result.h2d_gbps, result.d2h_gbps)) {
            bandwidth = min_ignoring_nan(bandwidth, slower);
        }
        if (result.link_under_load) {
            const auto [gen, lanes] = *result.link_under_load;
            // Generation and width are minimised independently, so the pair need not belong to one
            // GPU: links of generation 4 with 8 lanes and generation 3 with 16 lanes give 3 and 8.
            generation = generation ? std::min(*generation, gen) : gen;
            width = width ? std::min(*width, lanes) : lanes;
        }
    }
    // All three fields are overwritten, so an empty result list clears earlier values.
    environment.pcie_bandwidth_gbps = bandwidth;
    environment.pcie_min_gen = generation;
    environment.pcie_min_width = width;
}

asio::awaitable<BenchJobEnvironment> gather_bench_environment(const router::ModuleContext& context,
                                                              std::span<const std::int64_t> gpu_ids,
                                                              const std::optional<BenchGpuTelemetry>& telemetry,
                                                              EnvironmentSources sources) {
    BenchJobEnvironment environment;
    if (telemetry) environment.locked_clock_mhz = telemetry->sm_clock_locked_mhz;
    if (!pcie_probe_disabled()) {
        auto probing = probe_pcie(context, gpu_ids, sources, environment);
        // The probe writes into the local environment by reference, so it has to be awaited before
        // the coroutine goes on or returns.
        co_await std::move(probing);
    }
    const auto cpus = usable_cpu_count();
    auto read_cores = [cpus, path = sources.cpuinfo] { return node::read_cpuinfo(cpus, path); };
    auto cpuinfo = co_await util::run_blocking(context.blocking.get(), std::move(read_cores));
    environment.cpu_physical_cores = cpuinfo.physical_cores;
    co_return environment;
}

asio::awaitable<std::optional<hardware::AerTotals>> aer_snapshot(const router::ModuleContext& context,
                                                                 std::span<const std::int64_t> gpu_ids) {
    if (!context.gpu) co_return std::nullopt;
    std::vector<std::uint32_t> indices;
    for (const std::uint64_t index : gpu_indices(gpu_ids)) {
        // Indices too large for 32 bits are dropped; a plain cast would wrap them around to a
        // different GPU.
        if (index <= std::numeric_limits<std::uint32_t>::max()) indices.push_back(static_cast<std::uint32_t>(index));
    }
    // An empty index list asks for the totals of every GPU. If the request did name GPUs but none
    // was usable, for example {-1}, passing the empty list on would report errors of GPUs outside
    // the request.
    if (indices.empty() && !gpu_ids.empty()) co_return std::nullopt;
    auto backend = context.gpu;
    auto read_totals = [backend, indices = std::move(indices)] { return hardware::aer_totals(*backend, indices); };
    co_return co_await util::run_blocking(context.blocking.get(), std::move(read_totals));
}

// Starts from the string warnings already in the metrics and returns the full list. Metrics that
// are not an object stay unmodified, and the warnings are then available through the return value
// alone.
std::vector<std::string> apply_environment_quality(json::Value& metrics,
                                                   const std::optional<hardware::AerTotals>& before,
                                                   const std::optional<hardware::AerTotals>& after) {
    std::vector<std::string> warnings;
    if (metrics.is_object()) {
        if (const auto found = metrics.find("env_warnings"); found != metrics.end() && found->is_array()) {
            for (const auto& element : *found) {
                if (element.is_string()) warnings.push_back(element.get<std::string>());
            }
        }
    }
    std::uint64_t new_errors = 0;
    bool computed = false;
    if (before && after) {
        auto add = [&](const std::optional<std::uint32_t>& old_count, const std::optional<std::uint32_t>& new_count) {
            // A counter takes part just when both snapshots have it; otherwise a first reading
            // would look like new errors.
            if (!old_count || !new_count) return;
            computed = true;
            // Growth alone counts: nonfatal going from 2 to 5 adds 3, while fatal going from 4 to
            // 0, as after a counter reset, adds nothing. The comparison also keeps the unsigned
            // subtraction from wrapping.
            if (*new_count > *old_count) new_errors = std::min(kCounterCap, new_errors + (*new_count - *old_count));
        };
        // Correctable errors are left out of the sum; they are listed among the counters below but
        // cannot raise the warning.
        add(before->nonfatal, after->nonfatal);
        add(before->fatal, after->fatal);
    }
    if (new_errors > 0 && std::ranges::find(warnings, "pcie_errors") == warnings.end()) {
        warnings.emplace_back("pcie_errors");
    }
    if (metrics.is_object()) {
        // Replaces the earlier array, which drops its non-string elements, and writes an empty
        // array when there are no warnings.
        metrics["env_warnings"] = warnings;
        if (after) {
            if (!metrics.contains("env_quality")) metrics["env_quality"] = json::Value::object();
            json::Value& quality = metrics["env_quality"];
            // An existing env_quality of another type is left as it is rather than overwritten.
            if (quality.is_object()) {
                json::Value counters = json::Value::object();
                if (after->correctable) counters["correctable"] = *after->correctable;
                if (after->nonfatal) counters["nonfatal"] = *after->nonfatal;
                if (after->fatal) counters["fatal"] = *after->fatal;
                quality["pcie_errors"] = std::move(counters);
                // A value of 0 means compared and nothing new; a missing key means no counter was
                // present in both snapshots.
                if (computed) quality["pcie_new_errors"] = new_errors;
            }
        }
    }
    return warnings;
}

}  // namespace tamber_worker::bench
