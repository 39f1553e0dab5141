#include "lock_holder.hpp"

#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "node/node_lock.hpp"

namespace tamber_worker::testing {

LockHolder::LockHolder(const std::filesystem::path& path, uid_t user) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const bool switched = user == 0 || (::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0);
        const auto lock = node::acquire_node_lock(path);
        const char answer = switched && lock ? 'y' : 'n';
        (void)::write(ready[1], &answer, 1);
        char ignored;
        (void)::read(release[0], &ignored, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char answer = 'n';
    if (::read(ready[0], &answer, 1) != 1) answer = 'n';
    ::close(ready[0]);
    holds_ = answer == 'y';
    release_fd_ = release[1];
}

LockHolder::~LockHolder() { release(); }

void LockHolder::release() {
    if (release_fd_ < 0) return;
    ::close(release_fd_);
    release_fd_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace tamber_worker::testing
