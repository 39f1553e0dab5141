/*
 * Starts a child with posix_spawnp, collects its two outputs through pipes and waits for its exit.
 * `run_program` prepares the arguments, environment, file actions and signal attributes first, and
 * closes its own write ends right after the spawn, since end of file arrives only once no process
 * holds them. A poll loop drains both pipes, and the child is reaped after that. Failures up to
 * the spawn return an error text; a child that ran and failed gives `success` false along with its
 * output.
 */
#include "util/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>

extern char** environ;

namespace tamber_worker::util {

namespace {

// Both ends of a pipe, -1 for one that is not open or already closed. The early returns of
// `run_program` rely on the destructor to close the rest.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

}  // namespace

ChildEnvironment::ChildEnvironment(const std::map<std::string, std::string>& extra) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const auto name = variable.substr(0, variable.find('='));
        // An inherited variable that `extra` also sets is left out here, so the child does not see
        // the name twice.
        if (!extra.contains(std::string(name))) entries_.emplace_back(variable);
    }
    for (const auto& [name, value] : extra) entries_.push_back(name + "=" + value);
    // Pointers are taken after the last entry is in: growth of `entries_` moves the strings, and a
    // short string can keep its characters inside itself. The null pointer marks the end of the
    // block.
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

ChildSpawnAttributes::ChildSpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    // Without these flags the spawn would ignore both signal sets.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

ChildSpawnAttributes::~ChildSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

ChildFileActions::ChildFileActions() { error_ = posix_spawn_file_actions_init(&actions_); }

ChildFileActions::~ChildFileActions() { posix_spawn_file_actions_destroy(&actions_); }

ChildFileActions& ChildFileActions::empty_input() {
    // After a first error the later calls add nothing, so a whole chain can be built and `error()`
    // checked once at its end.
    if (error_ == 0) error_ = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    return *this;
}

ChildFileActions& ChildFileActions::stream(int fd, int target) {
    if (error_ == 0) error_ = posix_spawn_file_actions_adddup2(&actions_, fd, target);
    return *this;
}

const posix_spawn_file_actions_t* ChildFileActions::get() {
    // Has to be the last action, as they run in the order added: an earlier close would take away
    // the pipe ends that `stream` duplicates. `closed_` keeps a second `get()` from adding it
    // again.
    if (!closed_ && error_ == 0) error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    closed_ = true;
    return &actions_;
}

std::expected<ProgramOutput, std::string> run_program(const std::vector<std::string>& arguments,
                                                      const std::map<std::string, std::string>& extra_env) {
    if (arguments.empty()) return std::unexpected(std::string("no program to run"));
    if (any_holds_nul(arguments, extra_env)) {
        return std::unexpected(std::string("an argument or environment variable holds a NUL byte"));
    }
    // posix_spawnp wants non-const `char*`, so the texts are copied; the copy must stay unchanged
    // while `argv` points into it.
    std::vector<std::string> argv_text = arguments;
    std::vector<char*> argv;
    for (auto& argument : argv_text) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const ChildEnvironment environment(extra_env);

    Pipe out;
    Pipe err;
    int fds[2];
    // Close-on-exec also keeps these ends out of programs that other threads start meanwhile,
    // which could otherwise hold a write end open and delay the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    out.read = fds[0];
    out.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    err.read = fds[0];
    err.write = fds[1];

    ChildFileActions actions;
    actions.empty_input().stream(out.write, STDOUT_FILENO).stream(err.write, STDERR_FILENO);
    const ChildSpawnAttributes attributes;
    pid_t pid = 0;
    const posix_spawn_file_actions_t* file_actions = actions.get();
    // posix_spawnp returns its error number rather than setting errno, so an error from the file
    // actions can share its path.
    const int spawned = actions.error() != 0
                            ? actions.error()
                            : ::posix_spawnp(&pid, argv[0], file_actions, attributes.get(), argv.data(), environment.envp());
    ::close(std::exchange(out.write, -1));
    ::close(std::exchange(err.write, -1));
    if (spawned != 0) return std::unexpected(std::string(std::strerror(spawned)));

    ProgramOutput output;
    std::array<pollfd, 2> watched{{{out.read, POLLIN, 0}, {err.read, POLLIN, 0}}};
    std::array<char, 8192> buffer{};
    int open_streams = 2;
    while (open_streams > 0) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            // poll also reports a hang-up or an error nobody asked for; the read then yields the
            // bytes left and finally 0.
            if (watched[i].fd < 0 || watched[i].revents == 0) continue;
            const ssize_t got = ::read(watched[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                (i == 0 ? output.out : output.err).append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll skips negative descriptors, so the entry can stay and index 0 still means
                // standard output.
                watched[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and counts as failed.
    output.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return output;
}

}  // namespace tamber_worker::util
