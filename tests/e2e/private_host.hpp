// A private host for end-to-end tests: a mount and network namespace made by
// `unshare --mount --net` and scripts/private-host, with empty tmpfs mounts over
// /etc/tamber, /var/lib/tamber and /run and only loopback as network.
//
// A holder process keeps the namespaces alive; every process a test starts
// joins both of them, so the real worker binary uses its fixed paths for real
// and nothing reaches the host's files or network. The test process itself
// stays outside: it reaches the private files through /proc/<holder>/root and
// the private loopback from a thread that has joined the network namespace
// (sockets, and an in-process test controller made there, belong to it).
//
// Processes are started with a parent-death signal, so that nothing outlives a
// test process that crashes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace tamber_worker::e2e {

using namespace std::chrono_literals;

// The wait for what must happen: generous, since a sanitized worker starts
// slowly on a busy two-core machine, and a pass never waits it out.
inline constexpr std::chrono::milliseconds kWait = 60s;

// How a started process ended.
struct Exit {
    int code = -1;   // the exit status, or -1 when a signal ended it
    int signal = 0;  // that signal
};

// A process running inside a private host, its output captured as it comes.
class Process {
public:
    ~Process();  // kills the process if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

    // Waits until standard output (or error) contains the text; false on time-out
    // or when the process closed the stream first.
    bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout = kWait) const;
    bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout = kWait) const;

    void send_signal(int signal) const;
    // How it ended, once it has ended and closed its output; none on time-out.
    std::optional<Exit> wait_exit(std::chrono::milliseconds timeout = kWait);

private:
    friend class PrivateHost;
    Process(pid_t pid, int out_fd, int err_fd);
    void read_output(int out_fd, int err_fd);
    bool wait_for(bool error_stream, std::string_view text, std::chrono::milliseconds timeout) const;

    pid_t pid_;
    std::optional<Exit> exit_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool streams_closed_ = false;
    std::thread reader_;
};

class PrivateHost {
public:
    // Fails with the reason when namespaces cannot be made here (no permission).
    static std::expected<std::unique_ptr<PrivateHost>, std::string> create();
    ~PrivateHost();
    PrivateHost(const PrivateHost&) = delete;
    PrivateHost& operator=(const PrivateHost&) = delete;

    // An absolute path of the private host as the test process reaches it.
    std::filesystem::path path(std::string_view inside) const;
    void write_file(std::string_view inside, std::string_view contents, std::filesystem::perms mode =
                                                                            std::filesystem::perms(0644)) const;
    std::optional<std::string> read_file(std::string_view inside) const;

    // Starts a program inside with exactly this environment (PATH added when absent).
    std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& env) const;

    // Runs the function on a thread that has joined the private network, and
    // returns its result.
    template <class Function>
    auto in_network(Function function) const -> decltype(function()) {
        using Result = decltype(function());
        std::optional<Result> result;
        std::exception_ptr failure;
        std::thread thread([&] {
            try {
                join_network();
                result.emplace(function());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        thread.join();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }

    // One HTTP GET over the private loopback: the whole response, or none when
    // nothing answered.
    std::optional<std::string> http_get(std::uint16_t port, std::string_view target = "/") const;

private:
    PrivateHost() = default;
    void join_network() const;

    std::unique_ptr<Process> holder_;
    int holder_input_ = -1;  // closing it ends the holder
    int network_fd_ = -1;
    int mount_fd_ = -1;
};

}  // namespace tamber_worker::e2e
