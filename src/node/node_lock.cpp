#include "node/node_lock.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.hpp"
#include "core/exit_status.hpp"
#include "core/runtime.hpp"
#include "util/log.hpp"
#include "util/system_text.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::node {

namespace {

namespace asio = boost::asio;

const log::Target node_lock_logger{"tamber_worker::node_lock"};

constexpr mode_t kLockMode = 0644;

bool permission_denied(int error) { return error == EACCES || error == EPERM; }

core::WorkerError acquire_error(const std::filesystem::path& path, const std::string& text) {
    return core::WorkerError::node_lock_acquire(path.string(), text);
}

core::WorkerError acquire_error(const std::filesystem::path& path, const std::error_code& error) {
    return acquire_error(path, error.message());
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Rewrites the file with this process's id through a duplicate of the locked
// descriptor. Returns the error of the first failing step, if any.
std::error_code stamp_process_id(int locked_fd) {
    const int fd = ::fcntl(locked_fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return util::last_system_error();
    std::error_code error;
    const std::string line = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !write_all(fd, line)) {
        error = util::last_system_error();
    } else {
        int status = 0;
        do {
            status = ::fdatasync(fd);
        } while (status != 0 && errno == EINTR);
        if (status != 0) error = util::last_system_error();
    }
    ::close(fd);
    return error;
}

// The inode checks of a lock file whose owner is root or us: a regular file
// with one link, mode 0644 (repaired when it is not).
std::expected<void, core::WorkerError> check_lock_inode(const std::filesystem::path& path, int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(acquire_error(path, util::last_system_error()));
    if (!S_ISREG(status.st_mode)) return std::unexpected(acquire_error(path, "lock inode is not a regular file"));
    if (status.st_nlink != 1) {
        return std::unexpected(acquire_error(path, "lock inode must have exactly one filesystem link"));
    }
    if ((status.st_mode & 0777) != kLockMode) {
        if (::fchmod(fd, kLockMode) != 0) return std::unexpected(acquire_error(path, util::last_system_error()));
        if (::fstat(fd, &status) != 0) return std::unexpected(acquire_error(path, util::last_system_error()));
        if ((status.st_mode & 0777) != kLockMode) {
            return std::unexpected(acquire_error(path, "lock inode mode must be 0644"));
        }
    }
    return {};
}

// Neither root nor this process's user: a file any local user may have left.
bool foreign_owner(uid_t owner) { return owner != 0 && owner != ::geteuid(); }

// "alice (uid 1000)", or "uid 1000" for a user without a name.
std::string owner_text(uid_t owner) {
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return fmt::format("{} (uid {})", found->pw_name, owner);
    }
    return fmt::format("uid {}", owner);
}

// Whether the name still refers to the inode behind `fd`.
bool names_inode(const std::filesystem::path& path, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// What one attempt at the lock came to: the locked file, a failure, or a
// reason to try again (`Again`: the name changed hands meanwhile; `Replaced`:
// another user's entry went, and the next attempt creates the file afresh).
struct Attempt {
    enum class Kind { Taken, Failed, Again, Replaced };
    Kind kind = Kind::Failed;
    util::UniqueFd fd;
    core::WorkerError error;

    static Attempt taken(util::UniqueFd fd) { return {Kind::Taken, std::move(fd), {}}; }
    static Attempt failed(core::WorkerError error) { return {Kind::Failed, {}, std::move(error)}; }
    static Attempt again(Kind kind) { return {kind, {}, {}}; }
};

// Refuses an entry of another user that this worker cannot replace, naming the
// file that has to go.
core::WorkerError foreign_refusal(const std::filesystem::path& path, uid_t owner) {
    return acquire_error(path, fmt::format("lock inode must be owned by root or the current user; it belongs to {}: "
                                           "remove {} to let the worker start",
                                           owner_text(owner), path.string()));
}

// Removes an entry of another user at the lock name; nobody holds a lock on it
// (the caller holds one itself, or it cannot carry one). Only a worker running
// as root may take the name from another user.
std::expected<void, core::WorkerError> remove_foreign_entry(const std::filesystem::path& path, uid_t owner) {
    if (::geteuid() != 0) return std::unexpected(foreign_refusal(path, owner));
    if (::unlink(path.c_str()) != 0) {
        return std::unexpected(acquire_error(path, fmt::format("cannot remove the lock file of {}: {}; remove {}",
                                                               owner_text(owner), util::last_system_error().message(),
                                                               path.string())));
    }
    node_lock_logger.warn("removed a node lock file that another user owns; creating it afresh",
                          {{"path", path.string()}, {"owner", owner_text(owner)}});
    return {};
}

std::optional<std::string> read_small_file(int fd) {
    std::string text;
    char buffer[256];
    while (text.size() <= 4096) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    // Far longer than a process id: not a stamp of ours.
    return std::nullopt;
}

struct OpenedLockFile {
    util::UniqueFd fd;
    // False when only a read-only descriptor could be had.
    bool writable = true;
};

// Opens the lock file: created when absent (only created, when `fresh`), never
// through a link. A FIFO planted at the name must not hang the open.
OpenedLockFile open_lock_file(const std::filesystem::path& path, bool fresh) {
    const int create = fresh ? O_CREAT | O_EXCL : O_CREAT;
    OpenedLockFile opened{util::UniqueFd(::open(path.c_str(), O_RDWR | create | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kLockMode))};
    if (!opened.fd.valid() && !fresh && permission_denied(errno)) {
        opened.writable = false;
        opened.fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    }
    return opened;
}

// Removes another user's entry, or says why it stays.
Attempt replace_foreign_entry(const std::filesystem::path& path, uid_t owner) {
    auto removed = remove_foreign_entry(path, owner);
    if (!removed) return Attempt::failed(std::move(removed.error()));
    return Attempt::again(Attempt::Kind::Replaced);
}

// One attempt: open, lock, check and stamp the file at the name.
Attempt attempt_node_lock(const std::filesystem::path& path, bool fresh) {
    auto [fd, writable] = open_lock_file(path, fresh);
    if (!fd.valid()) {
        const int open_error = errno;
        if (fresh && open_error == EEXIST) return Attempt::again(Attempt::Kind::Again);
        // Another user's entry that cannot be opened: a link, which no worker
        // locks through, may go; a folder is the operator's to remove. A
        // regular file goes only once it is locked (below).
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) == 0 && foreign_owner(entry.st_uid)) {
            if (!S_ISREG(entry.st_mode) && !S_ISDIR(entry.st_mode)) return replace_foreign_entry(path, entry.st_uid);
            if (S_ISDIR(entry.st_mode) || ::geteuid() != 0) return Attempt::failed(foreign_refusal(path, entry.st_uid));
        }
        return Attempt::failed(acquire_error(path, std::error_code(open_error, std::generic_category())));
    }
    // From here the lock is released on every failure by closing the descriptor.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return Attempt::failed(errno == EWOULDBLOCK ? core::WorkerError::node_lock_held(path.string())
                                                    : acquire_error(path, util::last_system_error()));
    }
    // A file unlinked or replaced between the open and the lock is no lock at all.
    if (!names_inode(path, fd.get())) return Attempt::again(Attempt::Kind::Again);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Attempt::failed(acquire_error(path, util::last_system_error()));
    // Locked by us, so no live worker holds it: the name may go. Checked
    // before the mode repair, which must never touch someone else's file.
    if (foreign_owner(status.st_uid)) return replace_foreign_entry(path, status.st_uid);
    if (auto checked = check_lock_inode(path, fd.get()); !checked) return Attempt::failed(std::move(checked.error()));

    // A descriptor opened read-only cannot carry the stamp: keep the lock
    // without one (owns_node_lock then answers false), as on a denied write.
    if (writable) {
        const std::error_code stamp_error = stamp_process_id(fd.get());
        if (stamp_error && !permission_denied(stamp_error.value())) {
            return Attempt::failed(acquire_error(path, stamp_error));
        }
    }
    return Attempt::taken(std::move(fd));
}

// Each round that finds the name changed hands starts again; a name that keeps
// changing means someone is racing the worker for it.
constexpr int kLockAttempts = 8;

}  // namespace

struct NodeLock::Slot {
    std::mutex mutex;
    int fd = -1;

    ~Slot() {
        if (fd >= 0) ::close(fd);
    }
};

NodeLock::NodeLock(std::filesystem::path path) : path_(std::move(path)), slot_(std::make_shared<Slot>()) {}

bool NodeLock::is_held() const {
    const std::lock_guard lock(slot_->mutex);
    return slot_->fd >= 0;
}

void NodeLock::take_over(NodeLock& other) {
    int fd = -1;
    {
        const std::lock_guard lock(other.slot_->mutex);
        fd = std::exchange(other.slot_->fd, -1);
    }
    const std::lock_guard lock(slot_->mutex);
    if (slot_->fd >= 0) ::close(slot_->fd);
    slot_->fd = fd;
}

std::filesystem::path node_lock_path() { return "/run/lock/tamber-worker.lock"; }

std::expected<NodeLock, core::WorkerError> acquire_node_lock(const std::filesystem::path& path) {
    if (!path.has_parent_path()) {
        return std::unexpected(acquire_error(path, "node lock path has no parent directory"));
    }
    std::error_code create_error;
    std::filesystem::create_directories(path.parent_path(), create_error);
    if (create_error) return std::unexpected(acquire_error(path, create_error));

    bool fresh = false;
    for (int round = 0; round < kLockAttempts; ++round) {
        Attempt attempt = attempt_node_lock(path, fresh);
        switch (attempt.kind) {
            case Attempt::Kind::Taken: {
                NodeLock lock(path);
                lock.slot_->fd = attempt.fd.release();
                return lock;
            }
            case Attempt::Kind::Failed: return std::unexpected(std::move(attempt.error));
            case Attempt::Kind::Again: fresh = false; break;
            case Attempt::Kind::Replaced: fresh = true; break;
        }
    }
    return std::unexpected(acquire_error(path, "the lock file kept changing hands while it was being taken"));
}

bool owns_node_lock() { return owns_node_lock(node_lock_path()); }

bool owns_node_lock(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const auto answer = [fd] {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return false;
        const uid_t euid = ::geteuid();
        if (euid != 0 && status.st_uid != euid) return false;
        const std::optional<std::string> content = read_small_file(fd);
        if (!content) return false;
        const std::optional<std::uint64_t> pid = core::parse_decimal(core::trim_whitespace(*content), 0xFFFFFFFFu);
        if (!pid || *pid != static_cast<std::uint64_t>(::getpid())) return false;
        // Our stamp alone proves nothing: the lock must also be held by a live descriptor.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
            return false;
        }
        return errno == EWOULDBLOCK;
    }();
    ::close(fd);
    return answer;
}

asio::awaitable<void> run_node_lock_keeper(std::filesystem::path path, NodeLock process_lock) {
    co_await run_node_lock_keeper(std::move(path), std::move(process_lock), node::process_replacement_handover(),
                                  node::handover_signals());
}

asio::awaitable<void> run_node_lock_keeper(std::filesystem::path path, NodeLock process_lock,
                                           node::ReplacementHandover& handover, node::HandoverSignals& signals) {
    asio::steady_timer poll_timer(co_await asio::this_coro::executor);
    while (true) {
        std::expected<NodeLock, core::WorkerError> acquired = acquire_node_lock(path);
        if (acquired) {
            process_lock.take_over(*acquired);
            break;
        }
        if (acquired.error().kind != core::WorkerError::Kind::NodeLockHeld) {
            node_lock_logger.error("replacement could not acquire the node lock after old generation exit",
                         {{"error", acquired.error().display()}});
            core::end_process(core::kExitRestart);
        }
        // The old generation keeps the lock until it exits.
        poll_timer.expires_after(std::chrono::milliseconds(100));
        co_await poll_timer.async_wait(asio::use_awaitable);
    }

    if (auto transferred = handover.transfer_systemd_main_pid(static_cast<std::uint32_t>(::getpid())); !transferred) {
        node_lock_logger.error("replacement acquired the node lock but could not refresh systemd MainPID",
                     {{"error", transferred.error().display()}});
    }
    if (auto completed = handover.advance_replacement_handover(node::HandoverState::Complete); completed) {
        signals.set(node::REPLACEMENT_HANDOVER_COMPLETE, true);
    } else {
        node_lock_logger.error("replacement owns the node lock but could not complete its handover record",
                     {{"error", completed.error().display()}});
    }
}

}  // namespace tamber_worker::node
