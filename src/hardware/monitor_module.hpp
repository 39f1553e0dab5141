// The "monitor" module: starts a session's monitoring tasks (heartbeat, error
// reports, GPU timeline, XID events), switches the live GPU statistics stream
// on and off, and answers the GPU crash diagnostic.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/task.hpp"
#include "hardware/error_reports.hpp"
#include "hardware/gpu_timeline.hpp"
#include "hardware/heartbeat.hpp"
#include "hardware/xid_events.hpp"
#include "router/module.hpp"

namespace tamber_worker::hardware {

inline constexpr std::string_view kGpuStatsType = "worker:gpu_stats";
inline constexpr std::chrono::seconds kGpuStatsPeriod{2};

// What the module's tasks use; tests shorten the periods and name the
// management library the XID loop opens.
struct MonitorSettings {
    std::string xid_library = "libnvidia-ml.so.1";
    std::chrono::steady_clock::duration heartbeat_period = kHeartbeatPeriod;
    std::chrono::steady_clock::duration error_report_period = kErrorReportPeriod;
    std::chrono::steady_clock::duration timeline_period = kTimelineTickPeriod;
    std::chrono::steady_clock::duration stats_period = kGpuStatsPeriod;
    // The engine metrics pass of every timeline tick; none: no engine samples.
    EngineMetricsPass metrics_pass;
};

// The payload of one live statistics message: every GPU's sample with the
// held GPUs marked and the throttle readings folded in, and the latest engine
// samples in workload id order.
[[nodiscard]] json::Value gpu_stats_payload(const router::ModuleContext& context);

// The live statistics task: a message at once, then one every `period`,
// until the session's queue closes (or the task is aborted).
[[nodiscard]] boost::asio::awaitable<void> send_gpu_stats(std::shared_ptr<const router::ModuleContext> context,
                                                          std::chrono::steady_clock::duration period = kGpuStatsPeriod);

class MonitorModule final : public router::Module {
public:
    explicit MonitorModule(MonitorSettings settings = {});
    ~MonitorModule() override;

    [[nodiscard]] std::string_view name() const override { return "monitor"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override;
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                                      const router::ModuleContext& context) override;
    [[nodiscard]] std::vector<core::TaskHandle> spawn_tasks(std::shared_ptr<const router::ModuleContext> context) override;
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;

    // Carries out one of the module's commands; never waits.
    [[nodiscard]] router::CommandResult handle_monitor_command(std::string_view type, const json::Value& payload,
                                                               const router::ModuleContext& context);

private:
    MonitorSettings settings_;
    std::shared_ptr<XidEventRing> xid_events_ = std::make_shared<XidEventRing>();
    std::mutex live_mutex_;
    core::TaskHandle live_task_;
};

[[nodiscard]] std::unique_ptr<router::Module> make_monitor_module();

}  // namespace tamber_worker::hardware
