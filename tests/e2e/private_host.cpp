/*
 * Runs child programs in a network and a mount namespace kept alive by one holder process, and
 * captures what they print. create() starts the holder, waits for its "ready" and opens its two
 * namespace descriptors; start() then forks children that join both before exec. Each child's
 * output pipes go to a Process, whose reader thread appends to shared strings under a mutex while
 * callers wait on a condition variable. Files are reached through the holder's /proc entry, so it
 * has to stay alive while paths are used.
 */
#include "e2e/private_host.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tamber_worker::e2e {

namespace {

constexpr std::string_view kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec keeps pipe ends out of the programs started here. A stray copy of the holder's
    // input write end would keep the holder from ever seeing end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(fmt::format("pipe2: {}", std::strerror(errno)));
    return {fds[0], fds[1]};
}

// Resets the descriptor to -1, so closing twice does nothing. create() relies on this when it
// closes the holder's input before the destructor does.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The program's file: as given when it names a path, else found on PATH (here,
// before the fork, where searching may allocate).
std::string resolve_program(const std::string& program, std::string_view path) {
    // A name with a slash is not checked here; a relative one is resolved from "/", where the
    // child stands at the exec.
    if (program.find('/') != std::string::npos) return program;
    std::size_t start = 0;
    while (start <= path.size()) {
        // A missing colon gives npos, which min turns into the end of the string. For "/bin:/usr"
        // the first pass ends at 4 and the next starts at 5; the second ends at 9, and start
        // becomes 10, past the size, which stops the loop.
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = fmt::format("{}/{}", path.substr(start, end - start), program);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    throw std::runtime_error(fmt::format("{} not found on PATH", program));
}

// out and err are the read ends of the child's pipes. They belong to the caller, which hands them
// to a Process to close.
struct Spawned {
    pid_t pid;
    int out;
    int err;
};

// fork + exec, joining the given namespaces in the child first. The child
// only makes system calls between the fork and the exec.
Spawned spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
              int input, int network_fd, int mount_fd) {
    // The child gets only these variables plus a default PATH; nothing is inherited from the
    // test's own environment. The program is looked up in the caller's file system but executed
    // after the mount namespace is joined, so it must exist at the same path in both.
    std::map<std::string, std::string> env = environment;
    env.try_emplace("PATH", std::string(kDefaultPath));
    const std::string program = resolve_program(argv.at(0), env.at("PATH"));

    // All strings and pointer arrays are built before the fork, because allocating in the child
    // could deadlock on a lock that another thread held. The pointers refer into env_strings and
    // argv_copy, which must stay unchanged until the exec.
    std::vector<std::string> env_strings;
    for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    std::vector<char*> args;
    for (auto& argument : argv_copy) args.push_back(argument.data());
    args.push_back(nullptr);

    Pipe out = make_pipe();
    Pipe err = make_pipe();
    int null_input = -1;
    if (input < 0) {
        null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        input = null_input;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Setup failures end the child with 126 and a failed exec with 127. Neither throws in the
        // parent; they show up as the exit code from wait_exit().
        if (network_fd >= 0 && ::setns(network_fd, CLONE_NEWNET) != 0) ::_exit(126);
        if (mount_fd >= 0 && ::setns(mount_fd, CLONE_NEWNS) != 0) ::_exit(126);
        if (::chdir("/") != 0) ::_exit(126);
        // Nothing outlives the test: the child dies with the thread that started it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl call, no death signal would ever come; a changed
        // parent pid reveals that case.
        if (::getppid() != parent) ::_exit(126);
        // A group of its own, so that whatever it starts goes with it.
        ::setpgid(0, 0);
        // The signal mask survives an exec, so signals blocked in the calling thread would stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(input, 0);
        ::dup2(out.write_end, 1);
        ::dup2(err.write_end, 2);
        ::execve(program.c_str(), args.data(), envp.data());
        ::_exit(127);
    }
    // Saved at once, since the closes below may overwrite errno.
    const int fork_error = errno;
    close_fd(null_input);
    // The parent must drop its write ends, or the reader would never see end of file after the
    // child exits.
    close_fd(out.write_end);
    close_fd(err.write_end);
    if (pid < 0) {
        close_fd(out.read_end);
        close_fd(err.read_end);
        throw std::runtime_error(fmt::format("fork: {}", std::strerror(fork_error)));
    }
    return {pid, out.read_end, err.read_end};
}

}  // namespace

// ---- Process

Process::Process(pid_t pid, int out_fd, int err_fd) : pid_(pid) {
    reader_ = std::thread([this, out_fd, err_fd] { read_output(out_fd, err_fd); });
}

Process::~Process() {
    // Once wait_exit() has reaped the child its pid may be reused, so it is signalled only while
    // exit_ is unset. The second kill covers a child that has not yet reached setpgid.
    if (!exit_) {
        // The whole group: a child left behind would keep the output pipes
        // open and the reader waiting for ever.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    reader_.join();
}

// Drains both pipes until each ends, so a child never blocks on a full pipe while the test is busy
// elsewhere. An interrupted poll leaves the zeroed revents alone, and the loop simply goes round
// again.
void Process::read_output(int out_fd, int err_fd) {
    std::array<int, 2> fds{out_fd, err_fd};
    while (fds[0] >= 0 || fds[1] >= 0) {
        std::array<pollfd, 2> ready{};
        int count = 0;
        for (int fd : fds) {
            if (fd >= 0) ready[count++] = {fd, POLLIN, 0};
        }
        if (::poll(ready.data(), count, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < count; ++i) {
            if (ready[i].revents == 0) continue;
            char buffer[16384];
            const ssize_t n = ::read(ready[i].fd, buffer, sizeof buffer);
            const bool is_out = ready[i].fd == fds[0];
            if (n <= 0) {
                close_fd(is_out ? fds[0] : fds[1]);
                continue;
            }
            std::lock_guard lock(mutex_);
            (is_out ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    }
    close_fd(fds[0]);
    close_fd(fds[1]);
    std::lock_guard lock(mutex_);
    streams_closed_ = true;
    changed_.notify_all();
}

std::string Process::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

// Searches everything captured so far, so text printed before the call matches at once. Closed
// streams also end the wait, which is why the text is looked up once more for the result.
bool Process::wait_for(bool error_stream, std::string_view text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        const std::string& stream = error_stream ? err_ : out_;
        return stream.find(text) != std::string::npos || streams_closed_;
    }) && (error_stream ? err_ : out_).find(text) != std::string::npos;
}

bool Process::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) const {
    return wait_for(false, text, timeout);
}

bool Process::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) const {
    return wait_for(true, text, timeout);
}

void Process::send_signal(int signal) const {
    if (!exit_) ::kill(pid_, signal);
}

// Polls without blocking and checks the deadline after waitpid, so a zero timeout still looks
// once. The result is kept for later calls, as a child can be reaped only once. exit_ is not
// guarded by mutex_, so use this and send_signal() from one thread.
std::optional<Exit> Process::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_) return exit_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A normal exit with status 3 gives {3, 0}; death by signal 9 gives {-1, 9}.
            exit_ = WIFEXITED(status) ? Exit{WEXITSTATUS(status), 0} : Exit{-1, WTERMSIG(status)};
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    // The last output may still be in the pipes.
    std::unique_lock lock(mutex_);
    // Allows at least two seconds even when the deadline is nearly spent, yet stays bounded,
    // because a surviving grandchild can hold the pipes open.
    changed_.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() + 2s),
                        [&] { return streams_closed_; });
    return exit_;
}

// ---- PrivateHost

std::expected<std::unique_ptr<PrivateHost>, std::string> PrivateHost::create() {
    std::unique_ptr<PrivateHost> host(new PrivateHost());
    Pipe input = make_pipe();
    const std::vector<std::string> argv{"unshare", "--mount", "--net", "--",
                                        std::string(TMBR_SOURCE_DIR) + "/scripts/private-host",
                                        "sh", "-c", "echo ready; exec cat >/dev/null"};
    const Spawned holder = spawn(argv, {}, input.read_end, -1, -1);
    close_fd(input.read_end);
    host->holder_input_ = input.write_end;
    host->holder_.reset(new Process(holder.pid, holder.out, holder.err));
    // The shell prints this only after unshare has switched namespaces; opening the /proc entries
    // sooner could yield the test's own.
    if (!host->holder_->wait_for_out("ready\n", 30s)) {
        // Ending the input lets the holder exit, and waiting for that collects its whole error
        // text for the message.
        close_fd(host->holder_input_);
        host->holder_->wait_exit(10s);
        return std::unexpected(fmt::format("cannot make a private host: {}", host->holder_->err()));
    }
    const std::string ns = fmt::format("/proc/{}/ns/", holder.pid);
    host->network_fd_ = ::open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
    host->mount_fd_ = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (host->network_fd_ < 0 || host->mount_fd_ < 0) {
        return std::unexpected(fmt::format("cannot open the namespaces of {}: {}", holder.pid, std::strerror(errno)));
    }
    return host;
}

PrivateHost::~PrivateHost() {
    // End of input ends the holder, and with it the namespaces once the
    // processes started in them are gone.
    close_fd(holder_input_);
    // If the holder is still running after this, its Process destructor kills it.
    if (holder_) holder_->wait_exit(10s);
    close_fd(network_fd_);
    close_fd(mount_fd_);
}

// The inside path must start with a slash: with holder pid 4242, "/etc/x" becomes
// "/proc/4242/root/etc/x".
std::filesystem::path PrivateHost::path(std::string_view inside) const {
    return fmt::format("/proc/{}/root{}", holder_->pid(), inside);
}

void PrivateHost::write_file(std::string_view inside, std::string_view contents, std::filesystem::perms mode) const {
    const std::filesystem::path target = path(inside);
    std::filesystem::create_directories(target.parent_path());
    {
        std::ofstream stream(target, std::ios::binary | std::ios::trunc);
        stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!stream) throw std::runtime_error(fmt::format("cannot write {}", target.string()));
    }
    // Set explicitly after writing, so the umask does not alter the requested mode.
    std::filesystem::permissions(target, mode);
}

// An empty file gives an empty string; nullopt means the file could not be opened.
std::optional<std::string> PrivateHost::read_file(std::string_view inside) const {
    std::ifstream stream(path(inside), std::ios::binary);
    if (!stream) return std::nullopt;
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

std::unique_ptr<Process> PrivateHost::start(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env) const {
    const Spawned spawned = spawn(argv, env, -1, network_fd_, mount_fd_);
    return std::unique_ptr<Process>(new Process(spawned.pid, spawned.out, spawned.err));
}

// Moves only the calling thread, and nothing here moves it back.
void PrivateHost::join_network() const {
    if (::setns(network_fd_, CLONE_NEWNET) != 0) {
        throw std::runtime_error(fmt::format("cannot join the private network: {}", std::strerror(errno)));
    }
}

// Returns the raw response, status line and headers included, read until the server closes the
// connection or a single receive waits five seconds. A server that accepts but stays silent gives
// an empty string; a failed connect or send gives nullopt.
std::optional<std::string> PrivateHost::http_get(std::uint16_t port, std::string_view target) const {
    return in_network([&]() -> std::optional<std::string> {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        const timeval limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::optional<std::string> response;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                response.emplace();
                char buffer[4096];
                ssize_t n = 0;
                while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) response->append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        return response;
    });
}

}  // namespace tamber_worker::e2e
