#include "engine/process/workloads.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/io_error.hpp"
#include "engine/gpu_claims.hpp"
#include "node/handover_record.hpp"
#include "node/trusted_file.hpp"
#include "util/atomic_file.hpp"
#include "util/blocking.hpp"
#include "util/system_text.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine::process {

namespace asio = boost::asio;

namespace {

// A state file is a few records per engine; anything near this is not ours.
constexpr std::size_t kMaxStateFileBytes = 16u << 20;
constexpr auto kReapGrace = std::chrono::milliseconds(500);
// Start times are read in clock ticks and compared with a wall-clock time
// stamp: allow for the tick, the stamp's granularity and a small step of the
// wall clock between writing and reading.
constexpr std::int64_t kStartTimeSlackNs = 5'000'000'000;

std::mutex& state_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::int64_t clock_ns(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Writes `contents` to the temporary name and renames it over `state_path`.
// `write_text` and `commit_text` are the formats of the two failures.
std::expected<void, ProcessRuntimeError> write_state_file(const std::filesystem::path& state_path,
                                                          std::string_view contents, std::string_view write_text,
                                                          std::string_view commit_text) {
    // Beneath the runtime folder as judged from `/`: a record another user
    // could write would have the next start signal process groups of their choosing.
    auto folder = node::open_trusted_folder_of(state_path, node::MakeMissing::Yes);
    if (!folder) {
        const node::TrustedWriteError& error = folder.error();
        return std::unexpected(ProcessRuntimeError::state_file(fmt::format(
            "create process state directory: {}", error.folder->missing ? os_error_text(error.error) : error.reason())));
    }
    const int dir = folder->fd.get();
    const std::string temp = process_state_temp_path(state_path).filename().string();
    const std::string name = state_path.filename().string();
    const auto fail_write = [&](const std::error_code& error) {
        return std::unexpected(ProcessRuntimeError::state_file(fmt::format(fmt::runtime(write_text), os_error_text(error))));
    };
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail_write(util::last_system_error());
    if (!util::write_all(fd, contents) || ::fsync(fd) != 0) {
        const auto error = util::last_system_error();
        ::close(fd);
        return fail_write(error);
    }
    if (::close(fd) != 0) return fail_write(util::last_system_error());
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        return std::unexpected(
            ProcessRuntimeError::state_file(fmt::format(fmt::runtime(commit_text), os_error_text(util::last_system_error()))));
    }
    (void)::fsync(dir);
    return {};
}

// Builds the record from the registry and writes it; the caller holds the
// state-file lock.
std::expected<void, ProcessRuntimeError> write_current_state(const std::filesystem::path& state_path,
                                                             std::string_view serialize_text,
                                                             std::string_view write_text,
                                                             std::string_view commit_text) {
    const PersistedProcessState state = collect_process_state(state_path);
    std::string contents;
    try {
        contents = json::dump(json::write(state));
    } catch (const std::exception& error) {
        return std::unexpected(
            ProcessRuntimeError::serialize(fmt::format(fmt::runtime(serialize_text), error.what())));
    }
    return write_state_file(state_path, contents, write_text, commit_text);
}

struct ReadState {
    std::optional<PersistedProcessState> state;  // none: no file
    std::int64_t written_at_ns = 0;
};

std::expected<ReadState, ProcessRuntimeError> read_state_file(const std::filesystem::path& path) {
    // The groups it names are signalled: read only as a trusted file, beneath
    // a runtime folder that only root or the worker's user can change.
    auto read = node::read_trusted_file(path, kMaxStateFileBytes, node::Links::Never);
    if (!read) {
        if (read.error().not_found()) return ReadState{};
        return std::unexpected(ProcessRuntimeError::state_file(fmt::format("read process state: {}", read.error().text())));
    }
    const struct stat& status = read->status;
    auto state = json::read_text<PersistedProcessState>(read->bytes);
    if (!state) {
        return std::unexpected(
            ProcessRuntimeError::state_file(fmt::format("parse process state: {}", state.error().text())));
    }
    return ReadState{std::move(*state),
                     static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

struct LeaderStat {
    std::int32_t pgrp = 0;
    std::uint64_t start_ticks = 0;
};

// The group and start time of process `pid`; none when it does not exist.
std::optional<LeaderStat> read_leader_stat(std::int32_t pid) {
    auto text = core::read_small_regular_file(fmt::format("/proc/{}/stat", pid), 4096);
    if (!text) return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    // fields[0] is the state (field 3): the group is field 5, the start time field 22.
    if (fields.size() < 20) return std::nullopt;
    LeaderStat stat;
    try {
        stat.pgrp = std::stoi(std::string(fields[2]));
        stat.start_ticks = std::stoull(std::string(fields[19]));
    } catch (...) {
        return std::nullopt;
    }
    return stat;
}

// After the first signal the leader may be gone; its group id cannot be
// reused while members of the group are left, so the group may be signalled
// again unless another process now holds the id.
bool recorded_group_still_ours(std::int32_t pgid, std::int64_t written_at_ns) {
    if (!read_leader_stat(pgid)) return true;
    return recorded_group_still_matches(pgid, written_at_ns);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry

ProcessWorkload* ProcessWorkloads::Guard::find(std::string_view workload_id) {
    const auto entry = entries_.find(workload_id);
    return entry == entries_.end() ? nullptr : &entry->second;
}

void ProcessWorkloads::Guard::insert(std::string workload_id, ProcessWorkload workload) {
    entries_.insert_or_assign(std::move(workload_id), std::move(workload));
}

std::optional<ProcessWorkload> ProcessWorkloads::Guard::take(std::string_view workload_id) {
    const auto entry = entries_.find(workload_id);
    if (entry == entries_.end()) return std::nullopt;
    ProcessWorkload workload = std::move(entry->second);
    entries_.erase(entry);
    return workload;
}

ProcessWorkloads& process_workloads() {
    // Never destroyed: its entries hold the session's context and the engines'
    // descriptors, whose executor is gone by the time static objects are
    // destroyed at exit. The engines outlive the worker anyway (the state
    // file lets the next one find them).
    static ProcessWorkloads& registry = *new ProcessWorkloads;
    return registry;
}

// ---------------------------------------------------------------------------
// State file

const std::string& process_instance_token() {
    static const std::string token = [] {
        const auto pid = static_cast<std::uint32_t>(::getpid());
        if (const auto ticks = node::read_process_start_ticks(pid)) return fmt::format("{}:{}", pid, *ticks);
        return fmt::format("{}:{}", pid, clock_ns(CLOCK_REALTIME));
    }();
    return token;
}

std::filesystem::path process_state_path(const std::filesystem::path& directory) {
    return directory / std::string(kStateFileName);
}

std::filesystem::path process_state_temp_path(const std::filesystem::path& state_path) {
    auto temp = state_path;
    temp.replace_extension(fmt::format("tmp-{}", ::getpid()));
    return temp;
}

PersistedProcessState collect_process_state(const std::filesystem::path& state_path) {
    PersistedProcessState state;
    state.supervisor_pid = static_cast<std::uint32_t>(::getpid());
    state.supervisor_instance_token = process_instance_token();
    auto registry = process_workloads().lock();
    for (const auto& [id, workload] : registry.entries()) {
        if (workload.state_path != state_path || !workload.process_group) continue;
        state.workloads.push_back(PersistedProcess{
            .workload_id = id,
            .pgid = *workload.process_group,
            .host = std::string(kEngineLoopbackHost),
            .port = workload.port,
            .engine = workload.engine,
            .engine_image = workload.engine_image,
            .gpu_ids = parse_gpu_list_text(workload.spawn.cuda_visible_devices),
        });
    }
    return state;
}

std::expected<void, ProcessRuntimeError> persist_process_state_now(const std::filesystem::path& state_path) {
    const std::lock_guard lock(state_file_mutex());
    return write_current_state(state_path, "serialize process state: {}", "write process state: {}",
                               "commit process state: {}");
}

asio::awaitable<std::expected<void, ProcessRuntimeError>> persist_process_state(std::filesystem::path state_path,
                                                                                asio::thread_pool& blocking) {
    auto job = [path = std::move(state_path)] { return persist_process_state_now(path); };
    co_return co_await util::run_blocking(blocking, std::move(job));
}

bool recorded_group_still_matches(std::int32_t pgid, std::int64_t written_at_ns) {
    if (!is_signallable_group(pgid)) return false;
    const auto leader = read_leader_stat(pgid);
    if (!leader || leader->pgrp != pgid) return false;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return false;
    const auto started_boot_ns =
        static_cast<std::int64_t>(leader->start_ticks / static_cast<std::uint64_t>(ticks_per_second)) * 1'000'000'000 +
        static_cast<std::int64_t>(leader->start_ticks % static_cast<std::uint64_t>(ticks_per_second)) * 1'000'000'000 /
            ticks_per_second;
    const auto written_boot_ns = clock_ns(CLOCK_BOOTTIME) - (clock_ns(CLOCK_REALTIME) - written_at_ns);
    return started_boot_ns <= written_boot_ns + kStartTimeSlackNs;
}

asio::awaitable<std::expected<void, ProcessRuntimeError>> reap_orphaned_process_workloads(
    std::filesystem::path runtime_dir, asio::thread_pool& blocking) {
    const auto path = process_state_path(runtime_dir);
    auto read_job = [path] { return read_state_file(path); };
    auto read = co_await util::run_blocking(blocking, std::move(read_job));
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!read->state) co_return std::expected<void, ProcessRuntimeError>{};
    const PersistedProcessState& recorded = *read->state;
    if (recorded.supervisor_instance_token == process_instance_token()) {
        co_return std::expected<void, ProcessRuntimeError>{};
    }

    // Only groups that are still the ones recorded are signalled: a group id
    // of 0 or 1, this worker's own group, or an id another process took over
    // since the file was written never are.
    std::vector<bool> signalled(recorded.workloads.size(), false);
    for (std::size_t index = 0; index < recorded.workloads.size(); ++index) {
        const auto pgid = recorded.workloads[index].pgid;
        if (recorded_group_still_matches(pgid, read->written_at_ns)) {
            signalled[index] = true;
            (void)signal_process_group(pgid, SIGTERM);
        }
    }

    asio::steady_timer grace(co_await asio::this_coro::executor);
    grace.expires_after(kReapGrace);
    co_await grace.async_wait(asio::use_awaitable);

    for (std::size_t index = 0; index < recorded.workloads.size(); ++index) {
        const auto& workload = recorded.workloads[index];
        if (signalled[index] && recorded_group_still_ours(workload.pgid, read->written_at_ns)) {
            (void)signal_process_group(workload.pgid, SIGKILL);
        }
        if (!workload.gpu_ids.empty()) process_gpu_claims().insert(workload.workload_id, workload.gpu_ids, true);
        release_gpus(workload.workload_id);
    }

    // The file is rewritten whole for this worker, with the engines it runs
    // (none, unless one was started meanwhile).
    auto clear_job = [path] {
        const std::lock_guard lock(state_file_mutex());
        return write_current_state(path, "serialize cleared process state: {}", "clear process state: {}",
                                   "clear process state: {}");
    };
    co_return co_await util::run_blocking(blocking, std::move(clear_job));
}

}  // namespace tamber_worker::engine::process
