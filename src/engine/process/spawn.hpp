// Starting an engine process: a child in a process group of its own, with an
// environment built from scratch (a few host variables, the recipe's pairs,
// the GPU list last), default signal dispositions, and its standard output
// and standard error drained into a `LogTail`. Also the child handle and the
// one place that signals an engine's process group.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>

#include "engine/process/error.hpp"
#include "engine/process/log_tail.hpp"

namespace tamber_worker::engine::process {

// How an engine process is started; kept so that a restart starts it the same way.
struct ProcessSpawnParams {
    std::string program;
    std::vector<std::string> args;
    // In order; a later pair overrides an earlier one with the same key.
    std::vector<std::pair<std::string, std::string>> env;
    // "0,2"; empty for none.
    std::string cuda_visible_devices;

    bool operator==(const ProcessSpawnParams&) const = default;
};

// Host variables an engine may see: exactly these names, or these prefixes.
[[nodiscard]] bool is_passed_host_variable(std::string_view name);

// The engine's whole environment as "NAME=value" entries: the passed host
// variables of `host` (entries as in `environ`), then the pairs (keys
// beginning with "TMBR_" dropped), then CUDA_VISIBLE_DEVICES.
[[nodiscard]] std::vector<std::string> engine_environment(std::span<const std::string> host,
                                                          const ProcessSpawnParams& params);

// The worker's own environment entries.
[[nodiscard]] std::vector<std::string> host_environment();

// How a process ended.
struct ExitStatus {
    // The exit code of a normal exit.
    std::optional<int> code;
    // The signal that ended it.
    std::optional<int> signal;

    bool operator==(const ExitStatus&) const = default;
};

// "exit status: 1", or "signal: SIGKILL".
[[nodiscard]] std::string describe_exit(const ExitStatus& status);

// Whether a process group may be signalled at all: a group id above 1 that is
// not the worker's own group.
[[nodiscard]] bool is_signallable_group(pid_t pgid);

// The last step of every group signal; tests put a recording one in place.
using GroupSignalSender = bool (*)(pid_t pgid, int signal);
// Installs `sender` (nullptr: the real kill) and returns the previous one.
GroupSignalSender set_group_signal_sender(GroupSignalSender sender);

// Signals the whole group when `is_signallable_group` allows it; errors (a
// group that is gone) are ignored. False when nothing was sent.
bool signal_process_group(pid_t pgid, int signal);

// An engine process started by this worker. It leads its own process group.
// Its exit is observed without reaping it, so that while the handle holds an
// unreaped child its process id, and with it the group id, cannot be taken by
// another process: signals to the group reach the engine's group and no other.
// Dropping the handle neither kills nor waits for the process (an exited one
// is reaped).
class EngineChild {
public:
    explicit EngineChild(pid_t pid) : pid_(pid) {}
    ~EngineChild();
    EngineChild(const EngineChild&) = delete;
    EngineChild& operator=(const EngineChild&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The exit of the process, observed without reaping it; none while it
    // runs; an error when it cannot be queried (e.g. already reaped).
    [[nodiscard]] std::expected<std::optional<ExitStatus>, std::error_code> peek_exit() const;
    // Signals the engine's group, only while the child is not reaped.
    bool signal_group(int signal) const;
    // Reaps an exited child and returns how it ended; an error when it has
    // not exited or was reaped already.
    [[nodiscard]] std::expected<ExitStatus, std::error_code> reap();
    [[nodiscard]] bool reaped() const { return reaped_; }

private:
    pid_t pid_;
    bool reaped_ = false;
};

struct SpawnedEngine {
    std::shared_ptr<EngineChild> child;
    std::shared_ptr<LogTail> log_tail;
};

// Starts the process and, on `executor`, one reader per output pipe that
// appends to the new log tail until the pipe ends. Synchronous: nothing is awaited.
[[nodiscard]] std::expected<SpawnedEngine, ProcessRuntimeError> spawn_engine_process(
    const ProcessSpawnParams& params, const boost::asio::any_io_executor& executor);

}  // namespace tamber_worker::engine::process
