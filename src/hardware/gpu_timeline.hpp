// The monitor's main task: every 5 seconds it samples the GPUs, reports state
// changes at once as GPU events (device errors, throttling, temperature bands),
// runs an engine metrics pass and keeps every sample; every twelfth tick it
// sends what it collected as one GPU timeline with the host's memory figures
// and the GPUs' health counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/telemetry.hpp"
#include "router/module.hpp"

namespace tamber_worker::hardware {

inline constexpr std::string_view kGpuEventType = "worker:gpu_event";
inline constexpr std::string_view kGpuTimelineType = "worker:gpu_timeline";
inline constexpr std::chrono::seconds kTimelineTickPeriod{5};
// A timeline leaves every this many ticks.
inline constexpr std::uint32_t kTicksPerTimeline = 12;

enum class TemperatureBand { Normal, Hot, Critical };

[[nodiscard]] std::string_view temperature_band_name(TemperatureBand band);

// The band after a reading of `temperature` (°C) in band `current`; a NaN
// reading keeps the band. Entering takes 80 (hot) or 90 (critical); leaving
// takes below 87 (critical) or below 77 (hot).
[[nodiscard]] TemperatureBand next_temperature_band(TemperatureBand current, double temperature);

// The GPUs held by this worker's workloads, including workloads ended within
// the last 60 seconds; older ended claims are pruned on the way.
[[nodiscard]] std::set<std::uint32_t> held_gpu_indices();

// One GPU at one tick.
struct TimelineSample {
    std::int64_t ts = 0;
    std::uint32_t gpu_index = 0;
    double util = 0;
    double util_mem = 0;
    std::uint64_t vram_used = 0;
    bool ours = false;
    double temp = 0;
    double power = 0;
    double power_limit = 0;
    std::optional<std::uint32_t> clock_sm;
    std::uint64_t throttle_bits = 0;
};

[[nodiscard]] json::Value timeline_sample_value(const TimelineSample& sample);

// An event about one GPU, or about the device as a whole (no index).
struct GpuEvent {
    std::optional<std::uint32_t> gpu_index;
    std::string kind;
    std::optional<std::vector<std::string>> reasons;
    std::optional<std::string> band;
    std::optional<double> temp;
    std::optional<std::string> error;
};

// Queues a "worker:gpu_event" by the emit rule (never waits).
void send_gpu_event(const router::ModuleContext& context, const GpuEvent& event);

// One engine metrics pass at a tick's time; gives the samples it took.
using EngineMetricsPass = std::function<boost::asio::awaitable<std::vector<protocol::EngineSample>>(std::int64_t)>;

// What the task remembers between ticks; one per task, never persisted.
class GpuTimeline {
public:
    explicit GpuTimeline(EngineMetricsPass metrics_pass = {},
                         std::filesystem::path meminfo_path = "/proc/meminfo");

    // One tick: device error check, per-GPU events and samples, the engine
    // metrics pass, and on every twelfth tick the timeline message.
    [[nodiscard]] boost::asio::awaitable<void> tick(const router::ModuleContext& context);

    [[nodiscard]] std::size_t pending_samples() const { return samples_.size(); }

private:
    void check_device_error(const router::ModuleContext& context);
    void sample_gpus(const router::ModuleContext& context, std::int64_t ts);
    void send_timeline(const router::ModuleContext& context);

    EngineMetricsPass metrics_pass_;
    std::filesystem::path meminfo_path_;
    std::optional<std::string> last_device_error_;
    std::map<std::uint32_t, bool> throttling_;
    std::map<std::uint32_t, TemperatureBand> bands_;
    std::vector<TimelineSample> samples_;
    std::vector<protocol::EngineSample> engine_samples_;
    std::uint32_t ticks_ = 0;
};

// The task body: a tick at once, then one every `period` on a fixed schedule
// (late ticks fire back to back), until the session aborts it.
[[nodiscard]] boost::asio::awaitable<void> send_gpu_timeline(std::shared_ptr<const router::ModuleContext> context,
                                                             EngineMetricsPass metrics_pass = {},
                                                             std::chrono::steady_clock::duration period =
                                                                 kTimelineTickPeriod);

}  // namespace tamber_worker::hardware
