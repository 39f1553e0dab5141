// A child process that takes the node lock at a path and keeps it until released.
#pragma once

#include <filesystem>

#include <sys/types.h>

namespace tamber_worker::testing {

class LockHolder {
public:
    // Forks; returns once the child has tried to take the lock, as `user`
    // when given (root otherwise).
    explicit LockHolder(const std::filesystem::path& path, uid_t user = 0);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool holds() const { return holds_; }
    // Lets the child exit (releasing the lock) and reaps it.
    void release();

private:
    pid_t pid_ = -1;
    bool holds_ = false;
    int release_fd_ = -1;
};

}  // namespace tamber_worker::testing
