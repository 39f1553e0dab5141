// Running steps as the other user of the staging tests (uid 65534): a
// forked child that drops to that user with setresuid, so what it makes is
// made the way an unprivileged user on the host makes it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>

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
// end without stopping it, a bounded number of times).
class OtherUserRacer {
public:
    explicit OtherUserRacer(std::filesystem::path stop_file) : stop_file_(std::move(stop_file)) {}
    ~OtherUserRacer() { stop(); }

    void start(const std::function<void()>& step) {
        child_ = ::fork();
        if (child_ != 0) return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
            ::_exit(2);
        }
        for (int round = 0; round < 2'000'000 && ::access(stop_file_.c_str(), F_OK) != 0; ++round) step();
        ::_exit(0);
    }
    void stop() {
        if (child_ <= 0) return;
        const int made = ::open(stop_file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (made >= 0) ::close(made);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
    }

private:
    std::filesystem::path stop_file_;
    pid_t child_ = -1;
};

}  // namespace tamber_worker::foreign_staging
