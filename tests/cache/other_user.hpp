// Running steps as the other user of the staging tests (uid 65534): a
// forked child that drops to that user with setresuid, so what it makes is
// made the way an unprivileged user on the host makes it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

// The other user racing for names while a staging runs: a forked child that
// runs as that user and repeats `step` until stopped (or, should the test
// end without stopping it, a bounded number of times). The stop comes down a
// pipe, which that user can see whatever the folders above the test allow.
class OtherUserRacer {
public:
    OtherUserRacer() = default;
    OtherUserRacer(const OtherUserRacer&) = delete;
    OtherUserRacer& operator=(const OtherUserRacer&) = delete;
    ~OtherUserRacer() { stop(); }

    void start(const std::function<void()>& step) {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        child_ = ::fork();
        if (child_ != 0) {
            ::close(ends[0]);
            stop_ = ends[1];
            return;
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ends[1]);
        (void)::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
            ::_exit(2);
        }
        // The pipe's read end answers EAGAIN until the test closes its end.
        char byte = 0;
        for (int round = 0; round < 2'000'000 && ::read(ends[0], &byte, 1) < 0 && errno == EAGAIN; ++round) step();
        ::_exit(0);
    }
    void stop() {
        if (child_ <= 0) return;
        ::close(stop_);
        stop_ = -1;
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
    }

private:
    pid_t child_ = -1;
    int stop_ = -1;
};

}  // namespace tamber_worker::foreign_staging
