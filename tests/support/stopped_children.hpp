// Another local user stopping the processes of its own that the worker made
// for it: a process of that user's (forked, with that user's ids) watches the
// children of one process (the worker, or the test process itself) and sends
// SIGSTOP to every one it may signal, that is every one running as that user,
// as soon as it sees it, as such a user may. The fixture hears of each one
// stopped, and its end sends SIGCONT to every one still there, so nothing
// stays held past a test.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tamber_worker::testing {

// The state letter, the parent and the real uid of the process `pid`, or
// state 0 when it is gone.
struct ProcessEntry {
    char state = 0;
    pid_t parent = 0;
    uid_t uid = 0;
};

inline ProcessEntry process_entry(pid_t pid) {
    ProcessEntry entry;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 1));
    fields >> entry.state >> entry.parent;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) entry.uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
    }
    return entry;
}

// The children of `parent`, as each of its threads lists them.
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return found;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream list(tasks + "/" + entry->d_name + "/children");
        for (pid_t pid = 0; list >> pid;) found.push_back(pid);
    }
    ::closedir(dir);
    return found;
}

// The children of `parent` that run as `uid` and have not ended.
inline std::vector<pid_t> children_as(pid_t parent, uid_t uid) {
    std::vector<pid_t> found;
    for (const pid_t pid : children_of(parent)) {
        const ProcessEntry process = process_entry(pid);
        if (process.uid == uid && process.state != 0 && process.state != 'Z' && process.state != 'X') {
            found.push_back(pid);
        }
    }
    return found;
}

class UserStopsItsChildren {
public:
    UserStopsItsChildren(pid_t parent, uid_t user) : parent_(parent) {
        int stop[2] = {-1, -1};
        int report[2] = {-1, -1};
        if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
        watcher_ = ::fork();
        if (watcher_ == 0) {
            ::close(stop[1]);
            ::close(report[0]);
            watch(parent, user, stop[0], report[1]);
        }
        ::close(stop[0]);
        ::close(report[1]);
        stop_ = stop[1];
        reader_ = std::thread([this, from = report[0]] { read_reports(from); });
    }
    UserStopsItsChildren(const UserStopsItsChildren&) = delete;
    UserStopsItsChildren& operator=(const UserStopsItsChildren&) = delete;
    ~UserStopsItsChildren() {
        if (stop_ >= 0) ::close(stop_);
        if (watcher_ > 0) {
            int status = 0;
            ::waitpid(watcher_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
        for (const pid_t pid : stopped_) {
            if (process_entry(pid).parent == parent_) ::kill(pid, SIGCONT);
        }
    }

    // The children stopped so far.
    std::vector<pid_t> stopped() const {
        const std::lock_guard lock(mutex_);
        return stopped_;
    }
    // Until `count` children were stopped; false on time-out.
    bool wait_stopped(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return stopped_.size() >= count; });
    }

private:
    // The user's process: until the test closes its end of `stop`, stops
    // every child of `parent` it may signal and reports its pid.
    [[noreturn]] static void watch(pid_t parent, uid_t user, int stop, int report) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, user, user, user) != 0 ||
            ::syscall(SYS_setresuid, user, user, user) != 0) {
            ::_exit(2);
        }
        (void)::fcntl(stop, F_SETFL, O_NONBLOCK);
        std::set<pid_t> done;
        char byte = 0;
        while (::read(stop, &byte, 1) < 0 && errno == EAGAIN) {
            for (const pid_t pid : children_of(parent)) {
                if (pid == ::getpid() || done.contains(pid) || ::kill(pid, SIGSTOP) != 0) continue;
                done.insert(pid);
                if (::write(report, &pid, sizeof pid) != sizeof pid) ::_exit(3);
            }
            ::usleep(200);
        }
        ::_exit(0);
    }

    void read_reports(int from) {
        pid_t pid = 0;
        while (::read(from, &pid, sizeof pid) == sizeof pid) {
            {
                const std::lock_guard lock(mutex_);
                stopped_.push_back(pid);
            }
            changed_.notify_all();
        }
        ::close(from);
    }

    const pid_t parent_;
    pid_t watcher_ = -1;
    int stop_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<pid_t> stopped_;
    std::thread reader_;
};

}  // namespace tamber_worker::testing
