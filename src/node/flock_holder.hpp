// Who holds a flock on a file: what the node lock names when it cannot take a
// file, and what tells another user's lock from a worker's.
#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace tamber_worker::node {

struct FlockHolder {
    enum class Kind {
        // No lock on the file at all.
        None,
        // Locked, but by no process this one can see (another PID namespace).
        Unknown,
        Process,
    };
    Kind kind = Kind::None;
    pid_t pid = 0;
    // Process: whether its real and effective users are both root.
    bool root = false;
    // Process: its effective user.
    uid_t uid = 0;
    // Process: its command name as the kernel keeps it ("tamber-worker",
    // "flock"); empty when it cannot be read.
    std::string command;

    // "pid 1234 of root (uid 0)", "unknown" or "none".
    [[nodiscard]] std::string describe() const;
};

// The process holding a flock on the file `status` describes (its device and
// inode): the one /proc/locks names when it still has the locked file open,
// else the first process whose open files carry the lock (the locker may have
// exited and left the file to a child); without root, whose view of other
// users' open files is closed, the live locker /proc/locks names. Never fails:
// what cannot be read counts as not found.
[[nodiscard]] FlockHolder find_flock_holder(const struct stat& status);

// "alice (uid 1000)", or "uid 1000" for a user without a name.
[[nodiscard]] std::string user_text(uid_t user);

}  // namespace tamber_worker::node
