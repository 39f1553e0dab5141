/*
 * Forks a child that runs a callable, reports success as one byte on a pipe, then blocks reading a
 * second pipe so that what it opened stays open. The constructor returns after that byte or end of
 * file, and release() closes the other pipe's write end, which ends the child's wait, before
 * reaping it. The path constructor sends the node lock through the same handshake.
 */
#include "lock_holder.hpp"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "node/node_lock.hpp"

namespace tamber_worker::testing {

LockHolder::LockHolder(const std::function<bool()>& take, uid_t user) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // The child stands in for a worker: the lock's refusal names a holder
        // by its program when that is not one.
        ::prctl(PR_SET_NAME, "tamber-worker");
        // The group ids change first, because a process that has given up root may no longer set
        // them.
        const bool switched = user == 0 || (::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0);
        const char answer = switched && take() ? 'y' : 'n';
        (void)::write(ready[1], &answer, 1);
        char ignored;
        (void)::read(release[0], &ignored, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char answer = 'n';
    // End of file, from a child that died before answering, counts as a refusal.
    if (::read(ready[0], &answer, 1) != 1) answer = 'n';
    ::close(ready[0]);
    holds_ = answer == 'y';
    release_fd_ = release[1];
}

LockHolder::LockHolder(const std::filesystem::path& path, uid_t user, const std::filesystem::path& legacy_path)
    : LockHolder(
          [&] {
              // Kept by the child until it exits.
              static std::optional<node::NodeLock> held;
              auto lock = node::acquire_node_lock(path, legacy_path);
              if (lock) held.emplace(std::move(*lock));
              // Moving out of the optional's value leaves the optional engaged, so this still
              // reports success.
              return lock.has_value();
          },
          user) {}

LockHolder::~LockHolder() { release(); }

void LockHolder::release() {
    if (release_fd_ < 0) return;
    ::close(release_fd_);
    // Marks the child as reaped, so the destructor may follow an explicit release().
    release_fd_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

bool take_previous_release_lock(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    // With the mask cleared, a newly created file gets exactly 0644.
    const mode_t mask = ::umask(0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    ::umask(mask);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    const std::string line = std::to_string(::getpid()) + "\n";
    return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
}

}  // namespace tamber_worker::testing
