// Another local user stopping the processes of its own that the worker made
// for it: the children of one process (the worker, or the test process
// itself) that run as that user are sent SIGSTOP by that user, as it may
// signal any process of its own. A thread looks for such children every few
// milliseconds and stops each one once; the fixture's end sends SIGCONT to
// every one it stopped that is still there, so nothing stays held past a test.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

// The state letter and the parent of the process `pid` (/proc/<pid>/stat),
// or state 0 when it is gone.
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

// The children of `parent` that run as `uid` and have not ended.
inline std::vector<pid_t> children_as(pid_t parent, uid_t uid) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const ProcessEntry process = process_entry(static_cast<pid_t>(pid));
        if (process.parent == parent && process.uid == uid && process.state != 0 && process.state != 'Z' &&
            process.state != 'X') {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return found;
}

// Sends `signal` to `pid` as `uid` (a forked child that takes that user's
// ids first): what that user itself could do. True when the kernel let it.
inline bool signal_as_user(uid_t uid, pid_t pid, int signal) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
            ::_exit(2);
        }
        ::_exit(::kill(pid, signal) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class UserStopsItsChildren {
public:
    UserStopsItsChildren(pid_t parent, uid_t user) : parent_(parent), user_(user), watcher_([this] { watch(); }) {}
    UserStopsItsChildren(const UserStopsItsChildren&) = delete;
    UserStopsItsChildren& operator=(const UserStopsItsChildren&) = delete;
    ~UserStopsItsChildren() {
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        watcher_.join();
        for (const pid_t pid : stopped_) {
            if (process_entry(pid).parent == parent_) ::kill(pid, SIGCONT);
        }
    }

    // The children stopped so far.
    std::vector<pid_t> stopped() const {
        const std::lock_guard lock(mutex_);
        return {stopped_.begin(), stopped_.end()};
    }
    // Until `count` children were stopped; false on time-out.
    bool wait_stopped(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return stopped_.size() >= count; });
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!ending_) {
            lock.unlock();
            for (const pid_t pid : children_as(parent_, user_)) {
                if (stopped_pids_.contains(pid) || !signal_as_user(user_, pid, SIGSTOP)) continue;
                stopped_pids_.insert(pid);
                {
                    const std::lock_guard added(mutex_);
                    stopped_.push_back(pid);
                }
                changed_.notify_all();
            }
            lock.lock();
            changed_.wait_for(lock, std::chrono::milliseconds(2), [this] { return ending_; });
        }
    }

    const pid_t parent_;
    const uid_t user_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ending_ = false;
    std::vector<pid_t> stopped_;
    std::set<pid_t> stopped_pids_;  // the watcher's own copy
    std::thread watcher_;
};

}  // namespace tamber_worker::testing
