// The engine processes this worker started: the process-wide registry keyed
// by workload id ("process-<pid>"), and its mirror on disk,
// "process-workloads.json" in the runtime directory, which lets a later worker
// (after a crash, a restart or a hand-over) find the engine process groups
// left behind and stop them before it starts engines of its own.
//
// The registry's lock is held only for a few map operations, never across a
// suspension. Writers of the state file are serialised by a lock of their own,
// always taken before the registry's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/process/error.hpp"
#include "engine/process/log_tail.hpp"
#include "engine/process/spawn.hpp"
#include "router/module.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::engine::process {

inline constexpr std::string_view kStateFileName = "process-workloads.json";
inline constexpr std::string_view kEngineLoopbackHost = "127.0.0.1";

struct ProcessWorkload {
    // None once the process has exited or was stopped.
    std::shared_ptr<EngineChild> child;
    ProcessSpawnParams spawn;
    // Reported as the container name when the process dies.
    std::string name;
    std::string engine;
    std::string engine_image;
    // The state file this entry is mirrored in.
    std::filesystem::path state_path;
    // The engine's group id (its process id); none after stop or exit.
    std::optional<std::int32_t> process_group;
    // The exit code of a normal exit; none for a signal.
    std::optional<std::int32_t> exit_code;
    std::shared_ptr<LogTail> log_tail;
    // The context of the session that started it.
    std::shared_ptr<const router::ModuleContext> context;
    std::uint16_t port = 0;
    // A stop or the exit watcher has dealt with the end of the process.
    bool exit_handled = false;
};

// The process-wide registry.
class ProcessWorkloads {
public:
    // The registry, locked while the guard lives.
    class Guard {
    public:
        explicit Guard(ProcessWorkloads& owner) : lock_(owner.mutex_), entries_(owner.entries_) {}

        [[nodiscard]] ProcessWorkload* find(std::string_view workload_id);
        // Inserts or replaces the entry of `workload_id`.
        void insert(std::string workload_id, ProcessWorkload workload);
        // Removes the entry and hands it over; none when there was none.
        [[nodiscard]] std::optional<ProcessWorkload> take(std::string_view workload_id);
        [[nodiscard]] std::map<std::string, ProcessWorkload, std::less<>>& entries() { return entries_; }

    private:
        std::unique_lock<std::mutex> lock_;
        std::map<std::string, ProcessWorkload, std::less<>>& entries_;
    };

    [[nodiscard]] Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    std::map<std::string, ProcessWorkload, std::less<>> entries_;
};

[[nodiscard]] ProcessWorkloads& process_workloads();

// ---------------------------------------------------------------------------
// The state file

struct PersistedProcess {
    std::string workload_id;
    std::int32_t pgid = 0;
    std::string host = std::string(kEngineLoopbackHost);
    std::uint16_t port = 0;
    std::string engine;
    std::string engine_image;
    std::vector<std::uint32_t> gpu_ids;

    bool operator==(const PersistedProcess&) const = default;
};

struct PersistedProcessState {
    std::uint32_t supervisor_pid = 0;
    // Absent: the file counts as another worker's.
    std::optional<std::string> supervisor_instance_token;
    std::vector<PersistedProcess> workloads;

    bool operator==(const PersistedProcessState&) const = default;
};

// This worker process among every process that ran on the host:
// "<pid>:<start ticks>", or the pid and the clock in nanoseconds when the
// start time cannot be read. Computed once.
[[nodiscard]] const std::string& process_instance_token();

[[nodiscard]] std::filesystem::path process_state_path(const std::filesystem::path& directory);

// "process-workloads.tmp-<pid>" beside "process-workloads.json".
[[nodiscard]] std::filesystem::path process_state_temp_path(const std::filesystem::path& state_path);

// The file's record for the entries of `state_path` that have a process group.
[[nodiscard]] PersistedProcessState collect_process_state(const std::filesystem::path& state_path);

// Writes the state file from the registry: a temporary file beside it, synced
// and renamed over it. Blocking; serialised with every other writer.
[[nodiscard]] std::expected<void, ProcessRuntimeError> persist_process_state_now(
    const std::filesystem::path& state_path);

// The same on the pool for blocking jobs.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ProcessRuntimeError>> persist_process_state(
    std::filesystem::path state_path, boost::asio::thread_pool& blocking);

// Stops the engine process groups that an earlier worker recorded in the
// state file of `runtime_dir`, stamps their GPUs as recently used and
// rewrites the file, empty, for this worker. A file of this worker is left
// alone, a missing one is no error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ProcessRuntimeError>> reap_orphaned_process_workloads(
    std::filesystem::path runtime_dir, boost::asio::thread_pool& blocking);

// Whether the group a state file written at `written_at_ns` (wall clock, ns
// since the epoch) recorded as `pgid` is still that group: its leader is
// alive, still leads group `pgid`, and was started before the file was
// written. A process that took over the id later is not signalled.
[[nodiscard]] bool recorded_group_still_matches(std::int32_t pgid, std::int64_t written_at_ns);

}  // namespace tamber_worker::engine::process

namespace tamber_worker::json {

template <>
struct Codec<engine::process::PersistedProcess> : RecordCodec<engine::process::PersistedProcess> {
    using T = engine::process::PersistedProcess;
    static constexpr std::string_view name = "struct PersistedProcess";
    static constexpr auto fields = std::tuple{
        required("workload_id", &T::workload_id),
        required("pgid", &T::pgid),
        required("host", &T::host),
        required("port", &T::port),
        required("engine", &T::engine),
        required("engine_image", &T::engine_image),
        defaulted("gpu_ids", &T::gpu_ids),
    };
};

template <>
struct Codec<engine::process::PersistedProcessState> : RecordCodec<engine::process::PersistedProcessState> {
    using T = engine::process::PersistedProcessState;
    static constexpr std::string_view name = "struct PersistedProcessState";
    static constexpr auto fields = std::tuple{
        required("supervisor_pid", &T::supervisor_pid),
        optional("supervisor_instance_token", &T::supervisor_instance_token).omitted_when_none(),
        required("workloads", &T::workloads),
    };
};

}  // namespace tamber_worker::json
