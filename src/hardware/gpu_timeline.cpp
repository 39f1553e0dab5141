/*
 * Samples the GPUs on each tick, turns changes of state into immediate events and batches the
 * samples into a periodic timeline message. `tick` drives it: device error check, GPU sampling,
 * engine metrics pass, then the send when the tick count is due. The remembered error, throttle
 * flags and temperature bands exist so that an event goes out on a change rather than on each
 * reading. The two sample buffers grow from tick to tick and are emptied when a timeline is built.
 * The object has no locking, and its ticks are awaited one after another by the task that owns it.
 */
#include "hardware/gpu_timeline.hpp"

#include <cmath>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/gpu_claims.hpp"
#include "gpu/backend.hpp"
#include "gpu/backend_error_log.hpp"
#include "node/host_facts.hpp"
#include "protocol/envelope.hpp"
#include "router/events.hpp"

namespace tamber_worker::hardware {

namespace asio = boost::asio;

std::string_view temperature_band_name(TemperatureBand band) {
    switch (band) {
        case TemperatureBand::Hot:
            return "hot";
        case TemperatureBand::Critical:
            return "critical";
        case TemperatureBand::Normal:
            break;
    }
    return "normal";
}

// The gap between entry and exit limits stops a reading that hovers near a limit from sending an
// event each tick. At 78 a Normal GPU stays Normal and a Hot one stays Hot; at 88 a Critical one
// stays Critical, though a Hot one would not rise.
TemperatureBand next_temperature_band(TemperatureBand current, double t) {
    if (std::isnan(t)) return current;
    switch (current) {
        case TemperatureBand::Critical:
            // A large fall skips a band: from Critical, 85 gives Hot, but 70 goes straight to
            // Normal.
            if (t < 87.0) return t < 77.0 ? TemperatureBand::Normal : TemperatureBand::Hot;
            return TemperatureBand::Critical;
        case TemperatureBand::Hot:
            if (t >= 90.0) return TemperatureBand::Critical;
            return t < 77.0 ? TemperatureBand::Normal : TemperatureBand::Hot;
        case TemperatureBand::Normal:
            break;
    }
    if (t >= 90.0) return TemperatureBand::Critical;
    return t >= 80.0 ? TemperatureBand::Hot : TemperatureBand::Normal;
}

std::set<std::uint32_t> held_gpu_indices() { return engine::process_gpu_claims().claimed(); }

json::Value timeline_sample_value(const TimelineSample& sample) {
    json::Value value = json::Value::object();
    value["ts"] = sample.ts;
    value["gpuIndex"] = sample.gpu_index;
    // JSON has no NaN or infinity, so floating-point readings that are not finite are written as
    // null.
    value["util"] = protocol::finite_or_null(sample.util);
    value["utilMem"] = protocol::finite_or_null(sample.util_mem);
    value["vramUsed"] = sample.vram_used;
    value["ours"] = sample.ours;
    value["temp"] = protocol::finite_or_null(sample.temp);
    value["power"] = protocol::finite_or_null(sample.power);
    value["powerLimit"] = protocol::finite_or_null(sample.power_limit);
    value["clockSm"] = sample.clock_sm ? json::Value(*sample.clock_sm) : json::Value(nullptr);
    value["throttleBits"] = sample.throttle_bits;
    return value;
}

// `gpuIndex` is always written, null for an event about the whole device, while the optional
// details appear only when set. `at` is the time of sending, so it can be slightly later than the
// `ts` of samples from the same tick.
void send_gpu_event(const router::ModuleContext& context, const GpuEvent& event) {
    json::Value payload = json::Value::object();
    payload["nodeId"] = context.node_id;
    payload["gpuIndex"] = event.gpu_index ? json::Value(*event.gpu_index) : json::Value(nullptr);
    payload["kind"] = event.kind;
    if (event.reasons) payload["reasons"] = *event.reasons;
    if (event.band) payload["band"] = *event.band;
    if (event.temp) payload["temp"] = protocol::finite_or_null(*event.temp);
    if (event.error) payload["error"] = *event.error;
    payload["at"] = protocol::unix_now_ms();
    router::send_event(context.outbound, std::string(kGpuEventType), std::move(payload));
}

GpuTimeline::GpuTimeline(EngineMetricsPass metrics_pass, std::filesystem::path meminfo_path)
    : metrics_pass_(std::move(metrics_pass)), meminfo_path_(std::move(meminfo_path)) {}

void GpuTimeline::check_device_error(const router::ModuleContext& context) {
    std::optional<std::string> current;
    // Having no backend counts as no error here, so `current` stays empty.
    if (context.gpu) {
        const auto count = context.gpu->device_count();
        if (!count) current = count.error();
    }
    // The log says it once per process; every session's timeline still reports it.
    gpu::log_backend_error_change(current);
    // Compares the text, not just whether there is an error: a different message sends a new
    // "gpu_error" with no "gpu_error_cleared" between them. The remembered value starts empty, so
    // a session that begins without an error sends nothing.
    if (current == last_device_error_) return;
    if (current) {
        send_gpu_event(context, {.kind = "gpu_error", .error = *current});
    } else {
        send_gpu_event(context, {.kind = "gpu_error_cleared"});
    }
    last_device_error_ = std::move(current);
}

void GpuTimeline::sample_gpus(const router::ModuleContext& context, std::int64_t ts) {
    if (!context.gpu) return;
    auto sampled = context.gpu->sample_gpus();
    // A failed or empty read leaves the throttle flags and bands as they were, so the next good
    // read is compared with the last known state.
    if (!sampled || sampled->empty()) return;
    const auto held = held_gpu_indices();

    std::vector<std::uint32_t> indices;
    for (const auto& stat : *sampled) indices.push_back(stat.index);
    // Keyed by GPU index, so the throttle readings need not come in the order of the samples or
    // cover all of them.
    std::map<std::uint32_t, gpu::GpuThrottleState> readings;
    if (auto throttle = context.gpu->throttle_state(indices)) {
        for (auto& reading : *throttle) readings.insert_or_assign(reading.index, std::move(reading));
    }

    for (const auto& stat : *sampled) {
        const auto reading = readings.find(stat.index);
        const std::vector<std::string> reasons =
            reading == readings.end() ? std::vector<std::string>{} : reading->second.reasons;
        const auto reading_clock =
            reading == readings.end() ? std::nullopt : reading->second.clock_sm_mhz;

        const bool throttling = !reasons.empty();
        const auto flag = throttling_.find(stat.index);
        // A GPU missing from the map counts as not throttling: its first reading sends
        // "throttle_start" if it has reasons and nothing otherwise. Only the change between none
        // and some matters, so a different set of reasons during throttling sends no event but
        // still shows in the sample's `throttle_bits`.
        if (flag == throttling_.end() ? throttling : flag->second != throttling) {
            send_gpu_event(context, {.gpu_index = stat.index,
                                     .kind = throttling ? "throttle_start" : "throttle_end",
                                     .reasons = reasons});
            throttling_[stat.index] = throttling;
        }

        const auto band_entry = bands_.find(stat.index);
        // An unseen GPU starts as Normal, so a first reading of 85 sends a "hot" event at once.
        const TemperatureBand band = band_entry == bands_.end() ? TemperatureBand::Normal : band_entry->second;
        const TemperatureBand next = next_temperature_band(band, stat.temperature);
        if (next != band) {
            send_gpu_event(context, {.gpu_index = stat.index,
                                     .kind = "temp_band",
                                     .band = std::string(temperature_band_name(next)),
                                     .temp = stat.temperature});
            bands_[stat.index] = next;
        }

        // Stored on each successful read, whether or not an event went out. The clock from the
        // throttle reading is preferred, with the GPU sample's own clock as the fallback.
        samples_.push_back(TimelineSample{
            .ts = ts,
            .gpu_index = stat.index,
            .util = stat.utilization,
            .util_mem = stat.utilization_memory,
            .vram_used = stat.vram_used,
            .ours = held.contains(stat.index),
            .temp = stat.temperature,
            .power = stat.power_draw,
            .power_limit = stat.power_limit,
            .clock_sm = reading_clock ? reading_clock : stat.clock_sm_mhz,
            .throttle_bits = protocol::throttle_reason_bits(reasons),
        });
    }
}

void GpuTimeline::send_timeline(const router::ModuleContext& context) {
    const node::MemoryGb memory = node::read_meminfo_gb(meminfo_path_);
    // Reduces the samples to distinct indices in ascending order: twelve ticks of two GPUs give 24
    // samples but one health query for two GPUs.
    std::set<std::uint32_t> distinct;
    for (const auto& sample : samples_) distinct.insert(sample.gpu_index);
    const std::vector<std::uint32_t> indices(distinct.begin(), distinct.end());
    std::vector<gpu::GpuHealth> health;
    if (context.gpu && !indices.empty()) {
        // A failed health read does not hold the timeline back; the "health" key is simply left
        // out.
        if (auto read = context.gpu->health(indices)) health = std::move(*read);
    }
    const std::int64_t sampled_at = protocol::unix_now_ms();
    // Empties both buffers before the payload is built, so a failure below cannot make the same
    // samples pile up into the next timeline.
    const auto samples = std::exchange(samples_, {});
    const auto engine_samples = std::exchange(engine_samples_, {});

    json::Value payload = json::Value::object();
    try {
        payload["nodeId"] = context.node_id;
        json::Value sample_values = json::Value::array();
        for (const auto& sample : samples) sample_values.push_back(timeline_sample_value(sample));
        payload["samples"] = std::move(sample_values);
        payload["engineSamples"] = json::write(engine_samples);
        if (!health.empty()) payload["health"] = json::write(health);
        payload["ramUsedGb"] = protocol::finite_or_null(memory.used);
        payload["ramFreeGb"] = protocol::finite_or_null(memory.free);
        payload["resourcesSampledAt"] = sampled_at;
    } catch (...) {
        return;  // what cannot be written is dropped with the collected data
    }
    router::send_event(context.outbound, std::string(kGpuTimelineType), std::move(payload));
}

asio::awaitable<void> GpuTimeline::tick(const router::ModuleContext& context) {
    // Counting before the test makes the twelfth tick the first one due. As the first tick runs at
    // once, that is 55 seconds after the start with the default period.
    ++ticks_;
    // Read once and shared by the GPU samples and the engine pass, so both kinds of sample from
    // one tick carry the same timestamp.
    const std::int64_t ts = protocol::unix_now_ms();
    check_device_error(context);
    sample_gpus(context, ts);
    if (metrics_pass_) {
        // GPU events are already queued by now, so slow engines do not delay them. `context` is
        // used again after this suspension, so the caller must keep it alive; `send_gpu_timeline`
        // does so through its shared pointer.
        auto engine = co_await metrics_pass_(ts);
        engine_samples_.insert(engine_samples_.end(), std::make_move_iterator(engine.begin()),
                               std::make_move_iterator(engine.end()));
    }
    // With nothing collected no message is sent, and the next chance comes twelve ticks later.
    if (ticks_ % kTicksPerTimeline == 0 && (!samples_.empty() || !engine_samples_.empty())) send_timeline(context);
}

asio::awaitable<void> send_gpu_timeline(std::shared_ptr<const router::ModuleContext> context,
                                        EngineMetricsPass metrics_pass, std::chrono::steady_clock::duration period) {
    // Belongs to this task, so a new task starts with no remembered state and reports a present
    // error, throttling or high temperature again.
    GpuTimeline timeline(std::move(metrics_pass));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        co_await timeline.tick(*context);
        // With a period of 5 seconds, a first tick that takes 7 makes the second start at once,
        // two seconds late; the third is still due at 10.
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tamber_worker::hardware
