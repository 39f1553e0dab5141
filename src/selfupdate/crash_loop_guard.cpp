#include "selfupdate/crash_loop_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/log.hpp"
#include "protocol/envelope.hpp"
#include "core/task.hpp"

namespace tamber_worker::selfupdate {

namespace {

const log::Target crash_loop_guard_logger{"tamber_worker::crash_loop_guard"};

std::uint64_t now_since_epoch_ms() {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(protocol::unix_now_ms(), 0));
}

// Keeps the starts of the window (an entry exactly at its edge, and one in the
// future, count) and adds this one.
void count_this_start(UpdateMarker& marker, std::uint64_t now) {
    std::erase_if(marker.boots, [now](std::uint64_t boot) { return boot < now && now - boot > kCrashLoopWindowMs; });
    marker.boots.push_back(now);
}

std::string rollback_reason(const UpdateMarker& marker) {
    const std::string version = marker.version.value_or("").empty() ? "(unknown)" : *marker.version;
    return fmt::format("{} restarts within {}s of update to {}", marker.boots.size(), kCrashLoopWindowMs / 1000,
                       version);
}

// The crash loop stays on record, but as a failed rollback: the current
// executable keeps running and later starts leave the marker alone.
void record_failed_rollback(const std::filesystem::path& path, UpdateMarker marker, const std::string& reason,
                            const std::string& failure) {
    marker.state = std::string(kUpdateMarkerRollbackFailed);
    marker.rolled_back = false;
    marker.rollback_reason = fmt::format("{}; the backup was not restored: {}", reason, failure);
    if (auto saved = save_update_marker(path, marker); !saved) {
        crash_loop_guard_logger.warn("cannot save the update marker after a failed rollback", {{"error", saved.error().text}});
    }
}

}  // namespace

CrashLoopVerdict check_crash_loop(const CrashLoopGuardOptions& options) {
    const std::filesystem::path path = update_marker_path(options.state_dir);
    const std::uint64_t now = options.now_ms ? options.now_ms() : now_since_epoch_ms();

    if (auto marker = load_update_marker(path); marker && marker->state == kUpdateMarkerFresh) {
        count_this_start(*marker, now);
        if (marker->boots.size() < kCrashLoopStarts) {
            (void)save_update_marker(path, *marker);
        } else {
            const std::string reason = rollback_reason(*marker);
            auto executable = options.executable();
            if (!executable) {
                const std::string failure =
                    fmt::format("cannot find the running executable: {}", executable.error().message());
                crash_loop_guard_logger.error("crash-loop rollback: cannot restore .bak", {{"error", failure}});
                record_failed_rollback(path, *marker, reason, failure);
            } else if (auto restored = restore_exe_backup(*executable); !restored) {
                // Only the restore's own look beneath the judged folder says
                // whether a backup is there.
                if (restored.error().missing) {
                    crash_loop_guard_logger.warn("crash-loop detected but no .bak to restore");
                } else {
                    crash_loop_guard_logger.error("crash-loop rollback: cannot restore .bak",
                                                  {{"error", restored.error().text}});
                }
                record_failed_rollback(path, *marker, reason, restored.error().text);
            } else {
                marker->state = std::string(kUpdateMarkerRolledBack);
                marker->rolled_back = true;
                marker->rollback_reason = reason;
                if (auto saved = save_update_marker(path, *marker); !saved) {
                    crash_loop_guard_logger.warn("cannot save the rolled-back update marker", {{"error", saved.error().text}});
                }
                crash_loop_guard_logger.warn("rolled back a crash-looping self-update; restarting", {{"reason", reason}});
                return {.proceed = false};
            }
        }
    }

    // Read again: only an update that is still fresh on disk gets its watchdog.
    if (auto marker = load_update_marker(path); marker && marker->state == kUpdateMarkerFresh) {
        return {.proceed = true, .probation_updated_at_ms = marker->updated_at_ms};
    }
    return {};
}

bool rollback_crash_loop(const boost::asio::any_io_executor& executor, boost::asio::thread_pool& blocking,
                         const CrashLoopGuardOptions& options) {
    const CrashLoopVerdict verdict = check_crash_loop(options);
    if (verdict.probation_updated_at_ms) {
        // Nobody waits for the watchdog: it ends by itself after the probation.
        (void)core::spawn_task(executor, "probation watchdog",
                         probation_watchdog(update_marker_path(options.state_dir), *verdict.probation_updated_at_ms,
                                            blocking));
    }
    return verdict.proceed;
}

}  // namespace tamber_worker::selfupdate
