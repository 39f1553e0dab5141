/*
 * Collects XID events from the NVIDIA management library into a bounded ring and builds the crash
 * diagnostic from that ring and fresh GPU readings. The event loop is the writer and the
 * diagnostic a reader; the ring's mutex is what lets them run on different threads. The diagnostic
 * needs a GPU backend and a successful sample, while throttle state, health, driver version and
 * boot id are extras whose failure leaves the reply usable.
 */
#include "hardware/xid_events.hpp"

#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "gpu/nvml_library.hpp"
#include "protocol/envelope.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::hardware {

namespace {

// Upper bound on one wait, and so on how long the loop takes to see that the session's queue has
// closed.
constexpr unsigned int kEventWaitMs = 1000;

// The GPUs a crash diagnostic asks about: the whole-number elements of
// "gpuIds" from 0 to 2^32-1, in order; anything else is passed over.
std::vector<std::uint32_t> selected_gpus(const json::Value& payload) {
    std::vector<std::uint32_t> selection;
    if (!payload.is_object() || !payload.contains("gpuIds") || !payload["gpuIds"].is_array()) return selection;
    for (const auto& element : payload["gpuIds"]) {
        // A non-negative number may be stored as unsigned or as signed, so both forms are
        // accepted. For [1, -2, "3", 4294967296] the result is [1]: the last value is one above
        // the 32-bit limit and would wrap to 0 if it were cast unchecked.
        if (element.is_number_unsigned()) {
            const auto value = element.get<std::uint64_t>();
            if (value <= std::numeric_limits<std::uint32_t>::max()) selection.push_back(static_cast<std::uint32_t>(value));
        } else if (element.is_number_integer() && element.get<std::int64_t>() >= 0) {
            const auto value = element.get<std::int64_t>();
            if (value <= std::numeric_limits<std::uint32_t>::max()) selection.push_back(static_cast<std::uint32_t>(value));
        }
    }
    return selection;
}

// A file that can't be opened and one holding only white space both give nullopt, so the caller
// never reports an empty boot id.
std::optional<std::string> read_boot_id(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    const std::string content = text.str();
    const auto trimmed = util::trim_white_space(content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

json::Value xid_event_value(const XidEvent& event) {
    json::Value value = json::Value::object();
    value["gpuIndex"] = event.gpu_index;
    value["code"] = event.code;
    value["at"] = event.at;
    return value;
}

void XidEventRing::append(XidEvent event) {
    std::lock_guard lock(mutex_);
    // The push comes first and trimming second: the 257th event makes the ring 257 long for a
    // moment, then the oldest is dropped.
    events_.push_back(event);
    while (events_.size() > kXidRingCapacity) events_.pop_front();
}

std::vector<XidEvent> XidEventRing::since(std::int64_t cutoff_ms, const std::set<std::uint32_t>& gpus) const {
    std::lock_guard lock(mutex_);
    std::vector<XidEvent> recent;
    // Scans the whole ring instead of stopping at the first old event, because events are stored
    // in order of arrival and a wall clock set back can make a later one carry an earlier time.
    for (const auto& event : events_) {
        if (event.at >= cutoff_ms && (gpus.empty() || gpus.contains(event.gpu_index))) recent.push_back(event);
    }
    return recent;
}

void run_xid_event_loop(std::shared_ptr<const router::ModuleContext> context, std::shared_ptr<XidEventRing> ring,
                        const std::string& library_path) {
    // Failures during setup end the job without an error to the caller; the ring then just stays
    // as it was.
    auto opened = gpu::nvml::Library::open(library_path);
    if (!opened) return;
    const gpu::nvml::Library& library = **opened;
    if (!library.nvmlInit_v2()) return;

    gpu::nvml::EventSet set = nullptr;
    unsigned int count = 0;
    if (!library.nvmlEventSetCreate(&set)) {
        (void)library.nvmlShutdown();
        return;
    }
    // From here on each way out must go through this, so that the event set is freed before the
    // library is shut down.
    const auto finish = [&] {
        (void)library.nvmlEventSetFree(set);
        (void)library.nvmlShutdown();
    };
    if (!library.nvmlDeviceGetCount_v2(&count)) return finish();

    std::size_t registered = 0;
    for (unsigned int index = 0; index < count; ++index) {
        gpu::nvml::Device device = nullptr;
        // A GPU that can't be opened or queried, or that lacks XID events, is skipped so the
        // others can still be watched. This differs from a refused registration below, which ends
        // the job.
        if (!library.nvmlDeviceGetHandleByIndex_v2(index, &device)) continue;
        unsigned long long supported = 0;
        if (!library.nvmlDeviceGetSupportedEventTypes(device, &supported)) continue;
        if ((supported & gpu::nvml::kEventTypeXidCriticalError) == 0) continue;
        // One refused registration and the session collects nothing.
        if (!library.nvmlDeviceRegisterEvents(device, gpu::nvml::kEventTypeXidCriticalError, set)) return finish();
        ++registered;
    }
    // With nothing registered, no wait could ever deliver an event.
    if (registered == 0) return finish();

    while (!context->outbound.is_closed()) {
        gpu::nvml::EventData data{};
        // The raw return code is needed here because a timeout is the normal result of a quiet
        // second and must be told apart from a real failure. An empty result ends the loop as
        // well.
        const auto code = library.nvmlEventSetWait_v2.return_code(set, &data, kEventWaitMs);
        if (!code) break;
        if (*code == gpu::nvml::kErrorTimeout) continue;
        if (*code != gpu::nvml::kSuccess) break;
        // Events of another type, should the set deliver one, are not stored.
        if ((data.event_type & gpu::nvml::kEventTypeXidCriticalError) == 0) continue;
        unsigned int index = 0;
        // The event names its GPU by handle, while the ring and the diagnostic use indices. If the
        // handle can't be turned into an index, the event is dropped, as it could not be matched
        // to a GPU.
        if (!library.nvmlDeviceGetIndex(data.device, &index)) continue;
        // The braces fill the fields by position: code, time, index. The time is that of receipt,
        // not one given by the driver.
        ring->append(XidEvent{data.event_data, protocol::unix_now_ms(), index});
    }
    finish();
}

void merge_throttle_readings(std::vector<gpu::GpuStat>& records, const std::vector<gpu::GpuThrottleState>& readings,
                             bool positive_only) {
    // The map holds pointers into `readings`, which is not changed while they are in use.
    std::map<std::uint32_t, const gpu::GpuThrottleState*> by_index;
    for (const auto& reading : readings) by_index.insert_or_assign(reading.index, &reading);
    for (auto& record : records) {
        const auto found = by_index.find(record.index);
        // A GPU without a reading keeps what it had from sampling.
        if (found == by_index.end()) continue;
        const gpu::GpuThrottleState& reading = *found->second;
        record.throttle_reasons = reading.reasons;
        // A reading without a clock must not wipe out the value that sampling gave.
        if (reading.clock_sm_mhz) record.clock_sm_mhz = reading.clock_sm_mhz;
        // With `positive_only`, a reading time of 0 leaves the record's earlier time in place;
        // without it, 0 is copied too.
        if (!positive_only || reading.at > 0) record.throttle_at = reading.at;
    }
}

router::CommandResult gpu_crash_diagnostic(const json::Value& payload, const router::ModuleContext& context,
                                           const XidEventRing& ring, const std::filesystem::path& boot_id_path) {
    if (!context.gpu) return std::unexpected(router::CommandError::message("no GPU backend"));
    const auto selection = selected_gpus(payload);
    // An empty set means all GPUs. That is the case when "gpuIds" is missing, and also when none
    // of its elements was usable.
    const std::set<std::uint32_t> selected(selection.begin(), selection.end());

    auto sampled = context.gpu->sample_gpus();
    if (!sampled) return std::unexpected(router::CommandError::message(sampled.error()));
    std::vector<gpu::GpuStat> records;
    for (auto& record : *sampled) {
        // Records are moved out of the sample, which is not read again.
        if (selected.empty() || selected.contains(record.index)) records.push_back(std::move(record));
    }
    // Throttle state and health are asked only for GPUs that were sampled, not for each one
    // selected.
    std::vector<std::uint32_t> indices;
    for (const auto& record : records) indices.push_back(record.index);
    if (auto readings = context.gpu->throttle_state(indices)) merge_throttle_readings(records, *readings, false);

    // The events of the GPUs asked about, even one that no longer answers
    // sampling (a GPU that fell off the bus is what a crash report is for).
    const auto events = ring.since(protocol::unix_now_ms() - kCrashDiagnosticWindowMs, selected);
    // Taken after sampling and the throttle readings but before health, so it marks the end of the
    // sampling step.
    const std::int64_t sampled_at = protocol::unix_now_ms();
    std::vector<gpu::GpuHealth> health;
    if (auto read = context.gpu->health(indices)) health = std::move(*read);
    const auto driver_version = context.gpu->driver_version();
    const auto boot_id = read_boot_id(boot_id_path);

    // An exception while the reply is put together becomes an error result instead of leaving the
    // function.
    try {
        json::Value reply = json::Value::object();
        reply["sampledAt"] = sampled_at;
        reply["gpus"] = json::write(records);
        reply["health"] = json::write(health);
        json::Value xid = json::Value::array();
        for (const auto& event : events) xid.push_back(xid_event_value(event));
        reply["xidEvents"] = std::move(xid);
        if (driver_version) reply["driverVersion"] = *driver_version;
        if (boot_id) reply["bootId"] = *boot_id;
        return reply;
    } catch (const std::exception& error) {
        return std::unexpected(router::CommandError::message(error.what()));
    }
}

}  // namespace tamber_worker::hardware
