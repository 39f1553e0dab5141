/*
 * Sends GPU and engine statistics and answers the monitor commands. Tasks from spawn_tasks are
 * handed to the caller, while the live statistics stream belongs to the module, which starts and
 * stops it by command. The handle of that stream is guarded by live_mutex_, as commands and the
 * destructor all touch it. The Xid event job and the crash diagnostic command share one event
 * store, filled on one side and read on the other. Loops notice the end of a session through the
 * closed outbound queue.
 */
#include "hardware/monitor_module.hpp"

#include <array>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/metrics_targets.hpp"
#include "hardware/engine_metrics.hpp"
#include "gpu/backend.hpp"
#include "router/events.hpp"
#include "util/blocking.hpp"

namespace tamber_worker::hardware {

namespace asio = boost::asio;

namespace {

// Must stay equal to the names compared in handle_monitor_command.
constexpr std::array<std::string_view, 3> kMonitorCommands = {
    "cmd:gpu_live_start",
    "cmd:gpu_live_stop",
    "cmd:gpu_crash_diagnostic",
};

json::Value single_flag(const char* key, bool value) {
    json::Value reply = json::Value::object();
    reply[key] = value;
    return reply;
}

}  // namespace

// Builds one statistics message. With no backend or a failed sample the record list is empty, but
// the message is still built and carries the engine samples.
json::Value gpu_stats_payload(const router::ModuleContext& context) {
    std::vector<gpu::GpuStat> records;
    if (context.gpu) {
        if (auto sampled = context.gpu->sample_gpus()) records = std::move(*sampled);
    }
    // Read once for the whole message, so all records are marked against the same set of held
    // GPUs.
    const auto held = held_gpu_indices();
    std::vector<std::uint32_t> indices;
    for (auto& record : records) {
        record.ours = held.contains(record.index);
        indices.push_back(record.index);
    }
    if (context.gpu && !records.empty()) {
        // Throttle readings are an extra: if they fail, the records go out without them.
        if (auto readings = context.gpu->throttle_state(indices)) merge_throttle_readings(records, *readings, true);
    }
    json::Value payload = json::Value::object();
    payload["nodeId"] = context.node_id;
    protocol::serialize_gpu_stats_field(payload, records);
    protocol::serialize_engine_samples_field(payload, engine::process_engine_metrics_records().samples());
    return payload;
}

// The context is taken as a shared pointer by value, so the coroutine frame keeps it alive across
// its waits.
asio::awaitable<void> send_gpu_stats(std::shared_ptr<const router::ModuleContext> context,
                                     std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    // Tested once per round, so after the queue closes the loop ends at its next tick at the
    // latest. The first message goes out without waiting.
    while (!context->outbound.is_closed()) {
        router::send_event(context->outbound, std::string(kGpuStatsType), gpu_stats_payload(*context));
        // Advances the planned time and not the current one, so sampling time does not add up:
        // with a 1 s period and 200 ms of work the wait is 800 ms. After a round longer than the
        // period the timer fires at once until the schedule is caught up.
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

MonitorModule::MonitorModule(MonitorSettings settings) : settings_(std::move(settings)) {}

MonitorModule::~MonitorModule() {
    // The live stream is not a session task: it would end at its next tick
    // once the queue closes, but a module that goes away stops it now.
    std::lock_guard lock(live_mutex_);
    // The handle is empty if the stream was never started or has been stopped by command.
    if (live_task_.valid()) live_task_.abort();
}

std::span<const std::string_view> MonitorModule::commands() const { return kMonitorCommands; }

router::CommandResult MonitorModule::handle_monitor_command(std::string_view type, const json::Value& payload,
                                                            const router::ModuleContext& context) {
    if (type == "cmd:gpu_live_start") {
        std::lock_guard lock(live_mutex_);
        // A second start replaces the running stream, so the module does not send the statistics
        // twice.
        if (live_task_.valid()) live_task_.abort();
        // The task outlives this call, so it gets shared ownership of the context and not the
        // reference.
        live_task_ = core::spawn_task(context.executor, "gpu live statistics",
                                      send_gpu_stats(context.to_arc(), settings_.stats_period));
        return single_flag("started", true);
    }
    if (type == "cmd:gpu_live_stop") {
        std::lock_guard lock(live_mutex_);
        // Noted before the handle is cleared, as it becomes the reply: a second stop in a row
        // answers false.
        const bool running = live_task_.valid();
        if (running) live_task_.abort();
        live_task_ = core::TaskHandle{};
        return single_flag("stopped", running);
    }
    if (type == "cmd:gpu_crash_diagnostic") return gpu_crash_diagnostic(payload, context, *xid_events_);
    return std::unexpected(router::CommandError::capability_unavailable(fmt::format("monitor owns no command {}", type)));
}

asio::awaitable<router::CommandResult> MonitorModule::handle(std::string type, json::Value payload,
                                                             const router::ModuleContext& context) {
    co_return handle_monitor_command(type, payload, context);
}

// The returned handles pass to the caller. The live stream is not among them, because it exists
// only on request.
std::vector<core::TaskHandle> MonitorModule::spawn_tasks(std::shared_ptr<const router::ModuleContext> context) {
    std::vector<core::TaskHandle> tasks;
    tasks.push_back(core::spawn_task(context->executor, "heartbeat", send_heartbeat(context, settings_.heartbeat_period)));
    tasks.push_back(core::spawn_task(context->executor, "error reports",
                                     send_error_reports(context, settings_.error_report_period)));
    // The metrics pass comes from the settings, so the timeline does not name a concrete function.
    tasks.push_back(core::spawn_task(context->executor, "gpu timeline",
                                     send_gpu_timeline(context, settings_.metrics_pass, settings_.timeline_period)));
    // A blocking job: the session's end reaches it through the closed queue.
    auto xid_job = [context, ring = xid_events_, library = settings_.xid_library] {
        // Works on captured copies and not on the module, so it does not reach back into its
        // members.
        run_xid_event_loop(context, ring, library);
    };
    // The pool and the job are parameters because this lambda is a coroutine: captures would live
    // in the temporary closure, which is gone once the statement ends, while parameters are kept
    // in the coroutine frame.
    tasks.push_back(core::spawn_task(
        context->executor, "xid events",
        [](asio::thread_pool& pool, auto job) -> asio::awaitable<void> {
            // Runs the loop on the blocking pool so that it does not hold up the executor's
            // threads.
            co_await util::run_blocking(pool, std::move(job));
        }(context->blocking.get(), std::move(xid_job))));
    return tasks;
}

router::Capability MonitorModule::describe(const router::ModuleContext& context) const {
    if (!context.gpu) return {.name = "monitor", .available = false, .detail = "no GPU backend"};
    const auto count = context.gpu->device_count();
    if (!count) return {.name = "monitor", .available = false, .detail = count.error()};
    // A count of zero is still reported as available, with "0 GPU(s)" as the detail.
    return {.name = "monitor", .available = true, .detail = fmt::format("{} GPU(s)", *count)};
}

std::unique_ptr<router::Module> make_monitor_module() {
    MonitorSettings settings;
    // Set here and not left to the default; the other settings keep theirs.
    settings.metrics_pass = run_engine_metrics_pass;
    return std::make_unique<MonitorModule>(std::move(settings));
}

}  // namespace tamber_worker::hardware
