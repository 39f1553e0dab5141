// The node lock: at most one worker runs on a host. An exclusive, non-blocking
// flock on a file that only root can reach (mode 0600 in a folder of root's,
// mode 0700, whose parent only root may write, or is sticky so that nobody
// else may rename or remove what root made in it), held from start-up until the
// process exits; the file names the holder's process id. Since no other user
// can create, rename or open anything there, nothing another user does can give
// the lock to two workers or keep it from the one that starts.
//
// Beside it the worker also holds the lock file of earlier releases in the
// shared /run/lock, so that a worker of an earlier release (one started by
// hand, or the replacement of a handover to it) finds the host taken, and a
// replacement of this release waits for an earlier release's worker to exit.
// Only the holder of the node lock touches that file: an entry of another user
// there, or root's file that another user holds or that has other links, is
// moved aside. A /run/lock whose entries others may rename (not root's, or
// writable by others and not sticky) has its file skipped with a warning.
//
// A handover replacement starts without the lock and its keeper task takes it
// once the old generation has exited.
//
// A worker without root cannot make root's folder and holds only the file of
// earlier releases; since others may rename that, it watches that the file it
// holds is still at its name.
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
// descriptors (the node lock's and the earlier releases' file), shared by its
// copies. The last copy to go closes them and so releases the locks.
class NodeLock {
public:
    struct Slot;

    // A lock with an empty slot (a replacement's, until its keeper fills it).
    explicit NodeLock(std::filesystem::path path);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Whether the slot holds a locked descriptor.
    [[nodiscard]] bool is_held() const;
    // The file the slot's descriptor locks (the node lock, or the legacy file
    // for a worker without root); empty while nothing is held.
    [[nodiscard]] std::filesystem::path held_path() const;
    // Whether the slot holds a descriptor of the file now at `held_path()`
    // and that file names this process.
    [[nodiscard]] bool owns() const;

    // Moves the descriptors of `other`'s slot into this one, closing whatever
    // this one held. Each slot is locked on its own, never both at once.
    void take_over(NodeLock& other);

private:
    friend boost::asio::awaitable<void> run_node_lock_watch(NodeLock lock);
    friend std::expected<NodeLock, core::WorkerError> acquire_node_lock(const std::filesystem::path& path,
                                                                        const std::filesystem::path& legacy_path);

    std::filesystem::path path_;
    std::shared_ptr<Slot> slot_;
};

// "/run/tamber-worker/node.lock".
[[nodiscard]] std::filesystem::path node_lock_path();
// "/run/lock/tamber-worker.lock": the lock file of earlier releases.
[[nodiscard]] std::filesystem::path legacy_node_lock_path();

// Takes the node lock at `path` (its folder is created 0700 when absent; the
// folder's parent must be root's and not writable by other users, or sticky,
// and then another user's entry at the folder's name is moved aside), then,
// when `legacy_path` is not empty, the earlier releases' lock file there.
// Never waits: `NodeLockHeld` naming the holder's pid ("unknown" when it is
// hidden in another PID namespace) when a process of root's holds either,
// `NodeLockAcquire` for every other failure. An entry at the legacy name that
// another user owns (file, folder, link, socket, FIFO), or root's file there
// that another user holds or that has other links, is moved aside to a
// unique name beside it, with one warning naming it, its owner and its
// holder; root's files left under such names by earlier starts are removed
// once nobody holds them. A worker without root takes only the legacy file
// (when given), as earlier releases did, and refuses a folder where it could
// be renamed away.
[[nodiscard]] std::expected<NodeLock, core::WorkerError> acquire_node_lock(
    const std::filesystem::path& path, const std::filesystem::path& legacy_path = {});

// Whether one of this process's NodeLocks owns the file it holds (see
// NodeLock::owns): the check of the self-update and its handover.
[[nodiscard]] bool owns_node_lock();
// Whether this process is the live holder of the lock at `path`: the file
// names this process and a probe lock would block.
[[nodiscard]] bool owns_node_lock(const std::filesystem::path& path);

// For a worker without root (whose file others may rename): checks every
// second that the file `lock` holds is still at its name; once it is not, logs
// one ERROR naming what is there now and ends the process with status 75, as
// another worker may by then hold the host. Ends at once for root, whose file
// is in root's own folder. Keeps no copy of the lock: the watch never delays
// its release.
boost::asio::awaitable<void> run_node_lock_watch(NodeLock lock);

// The keeper task of a handover replacement: polls for the lock (and the
// legacy file, when given) every 100 ms, moves it into `process_lock`, hands
// systemd's main-process role to this process and completes the handover
// record, then ends. Any failure to take the lock other than "held" ends the
// process with status 70.
boost::asio::awaitable<void> run_node_lock_keeper(std::filesystem::path path, std::filesystem::path legacy_path,
                                                  NodeLock process_lock);
boost::asio::awaitable<void> run_node_lock_keeper(std::filesystem::path path, std::filesystem::path legacy_path,
                                                  NodeLock process_lock, node::ReplacementHandover& handover,
                                                  node::HandoverSignals& signals);

}  // namespace tamber_worker::node
