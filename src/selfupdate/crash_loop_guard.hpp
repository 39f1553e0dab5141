// The crash-loop guard: a freshly self-updated executable that keeps dying at
// start-up is replaced by the backup the update kept, so that the service
// manager's next start runs the previous version again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "selfupdate/update_marker.hpp"

namespace tamber_worker::selfupdate {

// Starts counted while the marker is fresh: this many within the window is a crash loop.
inline constexpr std::size_t kCrashLoopStarts = 3;
inline constexpr std::uint64_t kCrashLoopWindowMs = 120'000;

struct CrashLoopGuardOptions {
    std::filesystem::path state_dir = default_state_dir();
    // Where the running executable lies (its backup sits beside it).
    std::function<std::expected<std::filesystem::path, std::error_code>()> executable = current_exe_path;
    // Milliseconds since the Unix epoch.
    std::function<std::uint64_t()> now_ms;
};

struct CrashLoopVerdict {
    // False only after the backup really replaced the executable.
    bool proceed = true;
    // The fresh update whose probation watchdog this start runs.
    std::optional<std::uint64_t> probation_updated_at_ms;

    bool operator==(const CrashLoopVerdict&) const = default;
};

// Counts this start in a fresh marker and rolls back a crash loop. Blocking
// (a few small file operations). When the backup cannot be put back the marker
// says "rollback_failed" (never "rolled_back"), an ERROR is logged and the
// start goes on with the current executable.
[[nodiscard]] CrashLoopVerdict check_crash_loop(const CrashLoopGuardOptions& options = {});

// `check_crash_loop`, then the probation watchdog on `executor` when the update
// is still fresh. True: start-up may go on; false: the caller ends the process
// with status 70 so that the restored executable is started.
[[nodiscard]] bool rollback_crash_loop(const boost::asio::any_io_executor& executor,
                                       boost::asio::thread_pool& blocking,
                                       const CrashLoopGuardOptions& options = {});

}  // namespace tamber_worker::selfupdate
