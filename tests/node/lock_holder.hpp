// A child process that takes a lock (or plants an entry) and keeps it until released.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <optional>

#include <sys/types.h>

#include <fmt/format.h>

namespace tamber_worker::testing {

class LockHolder {
public:
    // Forks; returns once the child has run `take`, as `user` when given
    // (root otherwise). The child keeps what `take` opened until released.
    LockHolder(const std::function<bool()>& take, uid_t user = 0);
    // The node lock at `path` (and the legacy file, when given).
    explicit LockHolder(const std::filesystem::path& path, uid_t user = 0,
                        const std::filesystem::path& legacy_path = {});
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

// What a worker of an earlier release did: open the file (creating it 0644),
// flock it without waiting and write its process id. The descriptor stays open.
bool take_previous_release_lock(const std::filesystem::path& path);

// What a lock file holds: the holder's pid and a newline.
inline std::string pid_line(pid_t pid) { return fmt::format("{}\n", pid); }

// The refusal of a worker that finds the lock at `path` held by `holder`.
inline std::string held_text(const std::filesystem::path& path, pid_t holder) {
    return fmt::format("another tamber-worker process is already running (pid {}, node lock: {})", holder,
                       path.string());
}

}  // namespace tamber_worker::testing
