// Running a step as the other user of the staging tests (uid 65534): a
// forked child that drops to that user with setresuid, so what it makes is
// made the way an unprivileged user on the host makes it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "cache/foreign_staging.hpp"

namespace tamber_worker::foreign_staging {

// Runs `step` as uid/gid 65534 in a child; true when it returned true.
inline bool as_other_user(const std::function<bool()>& step) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
            ::_exit(2);
        }
        ::_exit(step() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tamber_worker::foreign_staging
