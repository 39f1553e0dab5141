/*
 * Starts a program with posix_spawn, feeds its standard input and collects both outputs in a
 * single poll loop, so that neither side blocks on a full pipe. run_child does the work: it wires
 * three pipes, closes the child's ends, loops until both outputs end or the time is up, then reaps
 * the child and translates its status. run_worker only puts the worker binary in front of the
 * arguments. A program that cannot be started is an exception, whereas a timeout or a signal is
 * reported in the result.
 */
#include "support/child_process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamber_worker::testing {

namespace {

// Close-on-exec leaves the child only the copies made by dup2. If it inherited the write end of
// its own input, it would never see end of file. Nothing closes the ends automatically; run_child
// does it.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_end = fds[0];
        write_end = fds[1];
    }
};

// Setting -1 marks the end as closed, which the poll loop tests, and makes a second call harmless.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    Pipe out, err, in;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read_end, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
    if (!options.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
    }

    std::vector<std::string> env_strings;
    for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
    if (!options.env.contains("PATH")) env_strings.emplace_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // posix_spawnp wants mutable strings, so the pointers refer to a copy that lives until the
    // call returns.
    std::vector<std::string> argv_copy = argv;
    std::vector<char*> args;
    for (auto& arg : argv_copy) args.push_back(arg.data());
    args.push_back(nullptr);

    pid_t pid = 0;
    const int status = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the output write ends, the loop below would never see end of file.
    close_fd(in.read_end);
    close_fd(out.write_end);
    close_fd(err.write_end);
    if (status != 0) {
        close_fd(in.write_end);
        close_fd(out.read_end);
        close_fd(err.read_end);
        // posix_spawnp returns the error number instead of setting errno.
        throw std::runtime_error(std::string("cannot start ") + argv.at(0) + ": " + std::strerror(status));
    }

    ChildResult result;
    std::string pending_input = options.stdin_text.value_or("");
    // With no input the child reads end of file at once.
    if (pending_input.empty()) close_fd(in.write_end);
    ::fcntl(in.write_end, F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    while (out.read_end >= 0 || err.read_end >= 0) {
        std::array<pollfd, 3> fds{};
        int count = 0;
        if (out.read_end >= 0) fds[count++] = {out.read_end, POLLIN, 0};
        if (err.read_end >= 0) fds[count++] = {err.read_end, POLLIN, 0};
        if (in.write_end >= 0) fds[count++] = {in.write_end, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // Waits a second at most, then the remaining time is computed again.
        const int ready = ::poll(fds.data(), count, static_cast<int>(std::min<long>(left.count(), 1000)));
        // After an interruption the zeroed revents make the loop below skip every entry.
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.write_end) {
                const ssize_t n = ::write(in.write_end, pending_input.data(), pending_input.size());
                // A write may take only part of the text; the rest waits for the next round.
                if (n > 0) pending_input.erase(0, static_cast<size_t>(n));
                if (n < 0 || pending_input.empty()) close_fd(in.write_end);
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (fds[i].fd == out.read_end) close_fd(out.read_end);
                else close_fd(err.read_end);
                continue;
            }
            (fds[i].fd == out.read_end ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        }
    }
    close_fd(in.write_end);
    close_fd(out.read_end);
    close_fd(err.read_end);

    int wait_status = 0;
    // Also reaps a child killed at the deadline, whose result then carries SIGKILL as its signal.
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wait_status)) {
        result.exit_code = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
    }
    return result;
}

ChildResult run_worker(const std::vector<std::string>& arguments, const ChildOptions& options) {
    std::vector<std::string> argv{TMBR_WORKER_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_child(argv, options);
}

ChildOptions options_with_own_environment(const std::string& marker) {
    ChildOptions options;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // Splits at the first equals sign: A=b=c gives A and b=c.
        if (equals != std::string_view::npos) options.env[std::string(text.substr(0, equals))] = text.substr(equals + 1);
    }
    options.env[marker] = "1";
    return options;
}

}  // namespace tamber_worker::testing
