// XID errors (the driver's numbered critical GPU faults) kept per controller
// session, and the crash diagnostic that reports them with a fresh look at the
// GPUs after a workload crashed.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gpu/backend.hpp"
#include "router/module.hpp"

namespace tamber_worker::hardware {

inline constexpr std::size_t kXidRingCapacity = 256;
// The crash diagnostic reports the XID events of this many milliseconds.
inline constexpr std::int64_t kCrashDiagnosticWindowMs = 300'000;
inline constexpr std::string_view kBootIdPath = "/proc/sys/kernel/random/boot_id";

struct XidEvent {
    std::uint64_t code = 0;
    // When the worker received it, in Unix milliseconds.
    std::int64_t at = 0;
    std::uint32_t gpu_index = 0;

    bool operator==(const XidEvent&) const = default;
};

// {"gpuIndex", "code", "at"}.
[[nodiscard]] json::Value xid_event_value(const XidEvent& event);

// The newest 256 XID events of one session, oldest first.
class XidEventRing {
public:
    void append(XidEvent event);
    // The events received at or after `cutoff_ms`, oldest first; only those of
    // `gpus` unless it is empty.
    [[nodiscard]] std::vector<XidEvent> since(std::int64_t cutoff_ms, const std::set<std::uint32_t>& gpus) const;

private:
    mutable std::mutex mutex_;
    std::deque<XidEvent> events_;
};

// A blocking job: opens its own instance of the management library, registers
// every GPU that supports it for XID errors and appends each event to `ring`
// until the session's queue closes (noticed within a second of waiting) or
// the library fails. Returns at once when nothing can be registered.
void run_xid_event_loop(std::shared_ptr<const router::ModuleContext> context, std::shared_ptr<XidEventRing> ring,
                        const std::string& library = "libnvidia-ml.so.1");

// Folds throttle readings into GPU records (a later reading of an index
// wins): reasons always, the SM clock when the reading has one, and the
// reading's time (with `positive_only`, only a time above 0).
void merge_throttle_readings(std::vector<gpu::GpuStat>& records, const std::vector<gpu::GpuThrottleState>& readings,
                             bool positive_only);

// The reply of cmd:gpu_crash_diagnostic: a fresh sample, throttle state and
// health of the selected GPUs (all when none is selected), their XID events
// of the last 5 minutes, the driver version and the boot id.
[[nodiscard]] router::CommandResult gpu_crash_diagnostic(const json::Value& payload,
                                                         const router::ModuleContext& context,
                                                         const XidEventRing& ring,
                                                         const std::filesystem::path& boot_id_path = kBootIdPath);

}  // namespace tamber_worker::hardware
