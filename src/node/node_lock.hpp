// The node lock: at most one worker runs on a host. An exclusive, non-blocking
// flock on one fixed file, held from start-up until the process exits; the file
// names the holder's process id. A handover replacement starts without it and
// its keeper task takes it once the old generation has exited.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "node/handover.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::node {

// The process's hold on the node lock: the path and a slot with the locked
// descriptor, shared by its copies. The last copy to go closes the descriptor
// and so releases the lock.
class NodeLock {
public:
    // A lock with an empty slot (a replacement's, until its keeper fills it).
    explicit NodeLock(std::filesystem::path path);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Whether the slot holds a locked descriptor.
    [[nodiscard]] bool is_held() const;

    // Moves the descriptor of `other`'s slot into this one, closing whatever
    // this one held. Each slot is locked on its own, never both at once.
    void take_over(NodeLock& other);

private:
    struct Slot;
    friend std::expected<NodeLock, core::WorkerError> acquire_node_lock(const std::filesystem::path& path);

    std::filesystem::path path_;
    std::shared_ptr<Slot> slot_;
};

// "/run/lock/tamber-worker.lock".
[[nodiscard]] std::filesystem::path node_lock_path();

// Opens (creating it), locks, checks and stamps the lock file. Never waits:
// `NodeLockHeld` when another open file description holds it, `NodeLockAcquire`
// for every other failure. An entry at the name that another user owns would
// keep every worker from starting: run as root, the worker removes it once it
// knows no process holds it (logging one warning) and creates the file afresh,
// never through a link; otherwise the error names the file to remove.
[[nodiscard]] std::expected<NodeLock, core::WorkerError> acquire_node_lock(const std::filesystem::path& path);

// Whether this process is the live holder of the lock at the fixed path
// (or at `path`): the file names this process and a probe lock would block.
[[nodiscard]] bool owns_node_lock();
[[nodiscard]] bool owns_node_lock(const std::filesystem::path& path);

// The keeper task of a handover replacement: polls for the lock every 100 ms,
// moves it into `process_lock`, hands systemd's main-process role to this
// process and completes the handover record, then ends. Any failure to take the
// lock other than "held" ends the process with status 70.
boost::asio::awaitable<void> run_node_lock_keeper(std::filesystem::path path, NodeLock process_lock);
boost::asio::awaitable<void> run_node_lock_keeper(std::filesystem::path path, NodeLock process_lock,
                                                  node::ReplacementHandover& handover, node::HandoverSignals& signals);

}  // namespace tamber_worker::node
