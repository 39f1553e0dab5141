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

#include <filesystem>
#include <string>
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

}  // namespace tamber_worker::foreign_staging
