/*
 * Starts an engine with posix_spawnp and hands back two shared objects: a handle on the child and
 * the log tail that its output fills. The environment is built first, then the pipes, then the
 * spawn attributes, so a failure before the spawn leaves no process behind. Afterwards one
 * coroutine per pipe copies output into the tail until the pipe ends. The handle looks at an exit
 * without collecting it, and refuses to signal once the child is reaped. Group signals pass
 * through one replaceable sender behind a check of the group id.
 */
#include "engine/process/spawn.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/run_program.hpp"

extern char** environ;

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine::process {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 3> kPassedNames = {"PATH", "HOME", "LD_LIBRARY_PATH"};
// The "CUDA_" prefix also lets the host's own CUDA_VISIBLE_DEVICES through; engine_environment
// removes it again before adding the engine's list.
constexpr std::array<std::string_view, 5> kPassedPrefixes = {"CUDA_", "NVIDIA_", "NCCL_", "HF_", "TRANSFORMERS_"};
constexpr std::string_view kWorkerPrefix = "TMBR_";
constexpr std::string_view kVisibleDevices = "CUDA_VISIBLE_DEVICES";
constexpr std::size_t kDrainChunk = 4096;

// A negative id makes kill address the whole group rather than one process.
bool real_group_signal(pid_t pgid, int signal) { return ::kill(-pgid, signal) == 0; }

// Atomic, so the sender can be swapped while another thread is signalling.
std::atomic<GroupSignalSender> group_signal_sender{&real_group_signal};

// Sets the entry of `name` in `env`, replacing an earlier one in place.
void set_entry(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    std::string entry = fmt::format("{}={}", name, value);
    for (auto& existing : env) {
        // The character after the name must be '=', or a longer name would match: for HF_HOME, an
        // entry "HF_HOME_X=1" has '_' at index 7 and is left alone. The size test comes first so
        // that this index is within the entry.
        if (existing.size() > name.size() && existing.starts_with(name) && existing[name.size()] == '=') {
            existing = std::move(entry);
            return;
        }
    }
    env.push_back(std::move(entry));
}

// si_status has two meanings: the exit code when si_code is CLD_EXITED, otherwise the number of
// the signal that killed the process. Exactly one of the two fields is therefore set.
ExitStatus status_of(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

// Owns both ends of a pipe, with -1 marking an end that is closed or given away. Early returns in
// spawn_engine_process rely on the destructor to close what is left.
class PipePair {
public:
    PipePair() = default;
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;
    ~PipePair() {
        close_read();
        close_write();
    }
    // O_CLOEXEC is set as the pipe is created, so a program started at the same moment by another
    // thread cannot inherit an end. An inherited write end would keep the reader from ever seeing
    // the end of the stream.
    bool open() { return ::pipe2(fds_, O_CLOEXEC) == 0; }
    [[nodiscard]] int read_end() const { return fds_[0]; }
    [[nodiscard]] int write_end() const { return fds_[1]; }
    // Gives up ownership without closing; the caller must already have another owner for the
    // descriptor.
    int release_read() { return std::exchange(fds_[0], -1); }
    void close_read() {
        if (fds_[0] >= 0) ::close(std::exchange(fds_[0], -1));
    }
    void close_write() {
        if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
    }

private:
    int fds_[2] = {-1, -1};
};

asio::awaitable<void> drain_engine_output(asio::posix::stream_descriptor pipe, std::shared_ptr<LogTail> tail) {
    // A destructor reports the end of the stream, so the tail is told on every way out of the
    // coroutine, including an exception from append or the destruction of a suspended frame.
    struct Closed {
        LogTail& tail;
        ~Closed() { tail.stream_closed(); }
    } closed{*tail};
    std::array<char, kDrainChunk> buffer{};
    for (;;) {
        // as_tuple delivers errors as values, so the end of the pipe ends the loop instead of
        // throwing. Bytes that arrive are appended before the error is looked at.
        const auto [error, count] =
            co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (count > 0) tail->append(std::string_view(buffer.data(), count));
        if (error) co_return;
    }
}

}  // namespace

bool is_passed_host_variable(std::string_view name) {
    for (const auto passed : kPassedNames) {
        if (name == passed) return true;
    }
    for (const auto prefix : kPassedPrefixes) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

std::vector<std::string> host_environment() {
    std::vector<std::string> entries;
    // environ itself can be null, for example after clearenv, and then the list is empty.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

std::vector<std::string> engine_environment(std::span<const std::string> host, const ProcessSpawnParams& params) {
    std::vector<std::string> env;
    for (const auto& entry : host) {
        const auto equals = entry.find('=');
        // Entries without '=' or with an empty name are skipped, since they have no name to check.
        if (equals == std::string::npos || equals == 0) continue;
        const std::string_view name = std::string_view(entry).substr(0, equals);
        if (is_passed_host_variable(name)) set_entry(env, name, std::string_view(entry).substr(equals + 1));
    }
    // These pairs are not held to the list of passed host names, and they win over host values:
    // HF_HOME=/a from the host and HF_HOME=/b here leave one entry, HF_HOME=/b, in the host
    // entry's place.
    for (const auto& [key, value] : params.env) {
        if (key.starts_with(kWorkerPrefix) || key.empty()) continue;
        set_entry(env, key, value);
    }
    // Drops a value from the host or from the pairs, so that the one added below is the sole
    // entry. It is added even when the list is empty, because CUDA takes an unset variable to mean
    // all devices.
    std::erase_if(env, [](const std::string& entry) {
        return entry.starts_with(kVisibleDevices) && entry.size() > kVisibleDevices.size() &&
               entry[kVisibleDevices.size()] == '=';
    });
    env.push_back(fmt::format("{}={}", kVisibleDevices, params.cuda_visible_devices));
    return env;
}

std::string describe_exit(const ExitStatus& status) {
    if (status.code) return fmt::format("exit status: {}", *status.code);
    if (status.signal) {
        const char* abbreviation = ::sigabbrev_np(*status.signal);
        // Gives "KILL" for signal 9, hence "signal: SIGKILL". It returns null for signals without
        // an abbreviation, such as real-time ones, which are printed as numbers.
        if (abbreviation != nullptr) return fmt::format("signal: SIG{}", abbreviation);
        return fmt::format("signal: {}", *status.signal);
    }
    return "exit status: unknown";
}

// With kill(-pgid), 1 would become -1 and reach every process the worker may signal, 0 would mean
// the worker's own group, and so would its own group id.
bool is_signallable_group(pid_t pgid) { return pgid > 1 && pgid != ::getpgrp(); }

GroupSignalSender set_group_signal_sender(GroupSignalSender sender) {
    return group_signal_sender.exchange(sender != nullptr ? sender : &real_group_signal);
}

bool signal_process_group(pid_t pgid, int signal) {
    if (!is_signallable_group(pgid)) return false;
    return group_signal_sender.load()(pgid, signal);
}

EngineChild::~EngineChild() {
    // An exited child is reaped so that it does not stay a zombie; a running
    // one is left alone.
    if (!reaped_ && pid_ > 0) {
        siginfo_t info{};
        (void)::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    }
}

std::expected<std::optional<ExitStatus>, std::error_code> EngineChild::peek_exit() const {
    if (reaped_ || pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    siginfo_t info{};
    for (;;) {
        // WNOWAIT leaves the exited child waitable, so its process id stays reserved and reap can
        // still collect the status.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed si_pid tells
    // the two apart, which is why info is cleared before the call.
    if (info.si_pid == 0) return std::nullopt;
    return status_of(info);
}

bool EngineChild::signal_group(int signal) const {
    if (reaped_ || pid_ <= 0) return false;
    // The child was spawned as leader of a new group, so its process id is also the group id.
    return signal_process_group(pid_, signal);
}

std::expected<ExitStatus, std::error_code> EngineChild::reap() {
    if (reaped_ || pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (info.si_pid == 0) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    // From here the kernel may give the id to another process, so signal_group and peek_exit
    // refuse to use it.
    reaped_ = true;
    return status_of(info);
}

std::expected<SpawnedEngine, ProcessRuntimeError> spawn_engine_process(const ProcessSpawnParams& params,
                                                                       const asio::any_io_executor& executor) {
    const auto os_error = [](int code) { return ProcessRuntimeError::spawn(std::error_code(code, std::generic_category())); };

    std::vector<std::string> words;
    words.push_back(params.program);
    words.insert(words.end(), params.args.begin(), params.args.end());
    // Refused as the kernel refuses an argument it cannot take.
    if (util::any_holds_nul(words, params.env)) return std::unexpected(os_error(EINVAL));
    std::vector<char*> argv;
    // argv and envp point into the strings of words and env, so neither vector may change between
    // here and the spawn.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<std::string> env = engine_environment(host_environment(), params);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    PipePair out;
    PipePair err;
    if (!out.open() || !err.open()) return std::unexpected(os_error(errno));

    posix_spawnattr_t attributes;
    if (int code = ::posix_spawnattr_init(&attributes); code != 0) return std::unexpected(os_error(code));
    struct Cleanup {
        posix_spawnattr_t* attributes;
        ~Cleanup() { ::posix_spawnattr_destroy(attributes); }
    } cleanup{&attributes};

    // Every signal back to its default (the worker ignores SIGPIPE, for one),
    // nothing blocked, a group of its own.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    int code = ::posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Group 0 means a new group whose id is the child's own process id; signal_group depends on
    // that.
    if (code == 0) code = ::posix_spawnattr_setpgroup(&attributes, 0);
    if (code == 0) code = ::posix_spawnattr_setsigdefault(&attributes, &all);
    if (code == 0) code = ::posix_spawnattr_setsigmask(&attributes, &none);
    // Nothing else of the worker's descriptors reaches the engine.
    util::ChildFileActions actions;
    actions.stream(out.write_end(), STDOUT_FILENO).stream(err.write_end(), STDERR_FILENO);
    const posix_spawn_file_actions_t* file_actions = actions.get();
    // The first failing step keeps its code, and the later ones are skipped.
    if (code == 0) code = actions.error();
    if (code != 0) return std::unexpected(os_error(code));

    pid_t pid = 0;
    // The posix_spawn functions return the error code rather than setting errno.
    code = ::posix_spawnp(&pid, params.program.c_str(), file_actions, &attributes, argv.data(), envp.data());
    if (code != 0) return std::unexpected(os_error(code));
    // The worker's copies of the write ends must go, or the readers would never see the end of the
    // pipe after the engine exits.
    out.close_write();
    err.close_write();

    SpawnedEngine spawned{std::make_shared<EngineChild>(pid), std::make_shared<LogTail>()};
    for (PipePair* pipe : {&out, &err}) {
        asio::posix::stream_descriptor descriptor(executor);
        boost::system::error_code assign_error;
        // After a successful assign the descriptor owns the file descriptor, so the pipe has to
        // release it or it would be closed twice.
        descriptor.assign(pipe->read_end(), assign_error);
        if (assign_error) continue;
        (void)pipe->release_read();
        // Counted before the reader starts, so that its stream_closed cannot come first.
        spawned.log_tail->stream_opened();
        asio::co_spawn(asio::make_strand(executor), drain_engine_output(std::move(descriptor), spawned.log_tail), asio::detached);
    }
    return spawned;
}

}  // namespace tamber_worker::engine::process
