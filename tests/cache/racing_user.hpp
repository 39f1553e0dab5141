// Another local user (uid 65534) racing the worker: a child process that
// drops to that user and, until it is stopped, exchanges pairs of entries
// with renameat2(RENAME_EXCHANGE) and plants links under names that went
// missing, as fast as it can.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache/foreign_staging.hpp"

namespace tamber_worker::foreign_staging {

struct RaceMoves {
    // Pairs exchanged again and again.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> exchanges;
    // Name -> target: a link planted whenever the name is free.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> plants;
};

class RacingUser {
public:
    explicit RacingUser(const RaceMoves& moves) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
            ::_exit(1);
        }
        for (;;) {
            for (const auto& [first, second] : moves.exchanges) {
                ::syscall(SYS_renameat2, AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), 2 /* RENAME_EXCHANGE */);
            }
            for (const auto& [name, target] : moves.plants) (void)::symlink(target.c_str(), name.c_str());
        }
    }
    RacingUser(const RacingUser&) = delete;
    RacingUser& operator=(const RacingUser&) = delete;
    ~RacingUser() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};

// A reader of a served file while a replace runs: looks at `file` again and
// again on a thread of its own until stopped (or destroyed), counting the
// looks that did not find it.
class ServedFileReader {
public:
    explicit ServedFileReader(std::filesystem::path file)
        : thread_([this, file = std::move(file)] {
              while (reading_) {
                  struct stat status {};
                  if (::stat(file.c_str(), &status) != 0) ++misses_;
              }
          }) {}
    ServedFileReader(const ServedFileReader&) = delete;
    ServedFileReader& operator=(const ServedFileReader&) = delete;
    ~ServedFileReader() { (void)stop(); }

    // Stops the reader; the looks that missed the file.
    int stop() {
        reading_ = false;
        if (thread_.joinable()) thread_.join();
        return misses_;
    }

private:
    std::atomic<bool> reading_{true};
    std::atomic<int> misses_{0};
    std::thread thread_;
};

}  // namespace tamber_worker::foreign_staging
