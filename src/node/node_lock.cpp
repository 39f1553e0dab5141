/*
 * Lets one worker at a time run on a host, by an exclusive flock on a checked file stamped with
 * the holder's process id. `acquire_node_lock` takes the node lock and then the legacy file;
 * without root, the legacy file alone if one is given. The descriptors live in a shared `Slot`,
 * and a registry of weak slots answers ownership questions for the whole process. During a
 * replacement, the keeper polls until the old generation lets go, moves the lock into the
 * process's slot and completes the handover. Without root, the watch ends a worker whose file was
 * moved from its name.
 */
#include "node/node_lock.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/config.hpp"
#include "core/exit_status.hpp"
#include "core/runtime.hpp"
#include "node/node_lock_file.hpp"
#include "node/path_trust.hpp"
#include "util/log.hpp"
#include "util/system_text.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::node {

namespace {

namespace asio = boost::asio;

const log::Target node_lock_logger{"tamber_worker::node_lock"};

constexpr mode_t kFolderMode = 0700;

// A write may take only part of the text, so the loop goes on with the rest. A result of zero
// counts as failure, as repeating it could loop for ever.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// An empty file gives an empty text, while a failed read or an overlong file gives nothing. The
// size is tested before each read: 4096 bytes are still returned, since the next read finds the
// end, but 4097 bytes end the loop.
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

// Inode numbers are unique only within one file system, so the device has to match as well.
bool same_inode(const struct stat& left, const struct stat& right) {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// Whether the file `fd` is open on is the one at `path` (not followed).
bool still_at_name(int fd, const std::filesystem::path& path) {
    struct stat opened {};
    struct stat named {};
    // The open descriptor keeps its inode in existence, so a new file at the name cannot have been
    // given the same number. A failed look counts as no longer there.
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && same_inode(opened, named);
}

// Whether the lock file `fd` is open on names this process.
bool names_this_process(int fd) {
    char buffer[64];
    // `pread` leaves the file offset alone, which duplicates of the descriptor share. An empty
    // file, as between truncation and stamping, names nobody.
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, 0);
    if (count <= 0) return false;
    const std::optional<std::uint64_t> pid =
        core::parse_decimal(core::trim_whitespace(std::string_view(buffer, static_cast<std::size_t>(count))),
                            0xFFFFFFFFu);
    return pid && *pid == static_cast<std::uint64_t>(::getpid());
}

// Renames the entry at `name` aside only while it is still `owner`'s: with
// this thread's file-system user switched to the owner (which drops the
// capability to override the sticky bit), the kernel refuses to move anything
// that is root's, such as a folder a racing worker has made there meanwhile.
std::error_code rename_aside_if_owned_by(int folder, const std::string& name, const std::string& aside, uid_t owner) {
    // The call returns the earlier file-system user, which is put back below whether or not the
    // rename worked.
    const auto previous = static_cast<uid_t>(::syscall(SYS_setfsuid, owner));
    // RENAME_NOREPLACE makes the move fail if the aside name is taken, instead of overwriting what
    // is there.
    const int renamed = ::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE);
    // Taken before the user is switched back, because that call could change errno.
    const std::error_code error = renamed == 0 ? std::error_code() : util::last_system_error();
    ::syscall(SYS_setfsuid, previous);
    return error;
}

// In a sticky folder that others may write (a /run mounted 1777), what
// another user put at the lock folder's name is moved aside, as at the
// earlier releases' name; root's own entries there are left to be used or
// refused. Once root's folder is in place no other user can move it.
std::expected<void, core::WorkerError> clear_shared_name(int parent, const std::filesystem::path& folder,
                                                         const std::filesystem::path& path) {
    using lock_file::acquire_error;
    // Bounds the contest with other processes. Clearing a foreign entry without interference takes
    // three rounds: move it aside, create the folder, then see that it is ours.
    constexpr int kRounds = 8;
    const std::string name = folder.filename().string();
    for (int round = 0; round < kRounds; ++round) {
        struct stat entry {};
        if (::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return std::unexpected(acquire_error(path, util::last_system_error()));
            // EEXIST means that somebody else created an entry first. Either way the next round
            // looks at the owner, so having called mkdir is never taken as proof of ownership.
            if (::mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
                return std::unexpected(acquire_error(path, util::last_system_error()));
            }
            continue;
        }
        // Only the owner is judged here. A file or link of our own also passes and is refused when
        // `open_lock_folder` opens it as a folder.
        if (lock_file::ours(entry.st_uid)) return {};
        const std::string aside = lock_file::unique_aside_name(name);
        // Without root nothing of another user's can be moved.
        const std::error_code error = ::geteuid() == 0 ? rename_aside_if_owned_by(parent, name, aside, entry.st_uid)
                                                       : std::make_error_code(std::errc::operation_not_permitted);
        if (error) {
            // Gone, or someone else's, since the look: look again.
            const bool changed = error == std::errc::no_such_file_or_directory ||
                                 (::geteuid() == 0 && error == std::errc::operation_not_permitted);
            // For a worker without root the permission error is final: it was set above without
            // trying a rename, so looking again would change nothing.
            if (changed) continue;
            return std::unexpected(acquire_error(
                path, fmt::format("cannot move aside the {} of {} at {}: {}; remove it to let the worker start",
                                  lock_file::entry_kind(entry.st_mode), user_text(entry.st_uid), folder.string(),
                                  error.message())));
        }
        struct stat moved {};
        // Looks again under the new name, as the entry may have been swapped between the first
        // look and the rename. The earlier status serves if this look fails.
        if (::fstatat(parent, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0) moved = entry;
        node_lock_logger.warn(lock_file::kMovedAside, {{"path", folder.string()},
                                                       {"moved_to", (folder.parent_path() / aside).string()},
                                                       {"kind", std::string(lock_file::entry_kind(moved.st_mode))},
                                                       {"owner", user_text(moved.st_uid)},
                                                       {"links", static_cast<std::uint64_t>(moved.st_nlink)},
                                                       {"holder", find_flock_holder(moved).describe()}});
    }
    // Reached when no round found an entry of our own, for example because others kept putting
    // theirs at the name.
    return std::unexpected(acquire_error(path, fmt::format("{} kept changing hands while the lock was being taken",
                                                           folder.string())));
}

// The lock's folder, opened: created 0700 when absent, never through a link.
// Its parent must be one that no other user may write, or sticky: else they
// could put their own folder (or anything else) at its name, or rename ours.
std::expected<util::UniqueFd, core::WorkerError> open_lock_folder(const std::filesystem::path& path) {
    using lock_file::acquire_error;
    const std::filesystem::path folder = path.parent_path();
    // A one-part folder such as `run` in `run/node.lock` has no parent part, so the current
    // directory is used. For /run/tamber-worker/node.lock the parent is /run.
    const std::filesystem::path parent = folder.has_parent_path() ? folder.parent_path() : ".";
    std::error_code create_error;
    // Creates the parents only. The lock folder itself is made further down by `mkdirat`, which
    // gives it its mode from the start.
    std::filesystem::create_directories(parent, create_error);
    if (create_error) return std::unexpected(acquire_error(path, create_error));
    // The later steps work relative to this descriptor, so they act on the directory checked here
    // even if its path comes to lead elsewhere.
    util::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!parent_fd.valid() || ::fstat(parent_fd.get(), &status) != 0) {
        return std::unexpected(acquire_error(path, util::last_system_error()));
    }
    // Who else may write it is judged as every folder on a trusted path is
    // (a group of root's is no other writer; an ACL entry is).
    const bool shared = others_may_write(parent_fd.get(), status, ::geteuid(), parent.string()).has_value();
    // A directory's owner may rename entries in it even when it is sticky, so the owner is checked
    // before the sticky bit can count for anything.
    if (!lock_file::ours(status.st_uid)) {
        return std::unexpected(acquire_error(
            path, fmt::format("{} belongs to {}; the node lock needs a folder that only root may change: "
                              "`chown root {}`",
                              parent.string(), user_text(status.st_uid), parent.string())));
    }
    // The sticky bit limits renaming and removal to the owner of the entry, the owner of the
    // directory and privileged processes.
    if (shared && (status.st_mode & S_ISVTX) == 0) {
        return std::unexpected(acquire_error(
            path, fmt::format("{} may be written by other users (mode {:04o}) and is not sticky; the node lock "
                              "needs a folder that only root may change: `chmod +t {}` (as the distribution makes "
                              "it) or `chmod go-w {}`",
                              parent.string(), status.st_mode & 07777, parent.string(), parent.string())));
    }
    // With a parent that others cannot write, nothing is moved aside; a foreign folder found there
    // is refused by the owner check below.
    if (shared) {
        if (auto cleared = clear_shared_name(parent_fd.get(), folder, path); !cleared) {
            return std::unexpected(std::move(cleared.error()));
        }
    }
    const std::string name = folder.filename().string();
    // An existing entry is the usual case after the step above or an earlier run. What it is and
    // whose it is gets decided on the opened descriptor.
    if (::mkdirat(parent_fd.get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        return std::unexpected(acquire_error(path, util::last_system_error()));
    }
    // O_NOFOLLOW and O_DIRECTORY make the open fail on a link or a plain file, which the next test
    // reports as an entry to remove.
    util::UniqueFd folder_fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd.valid() && (errno == ENOTDIR || errno == ELOOP)) {
        return std::unexpected(lock_file::in_the_way(path, folder, util::last_system_error().message()));
    }
    // `status` is reused here: from this point on it describes the lock folder, not its parent.
    if (!folder_fd.valid() || ::fstat(folder_fd.get(), &status) != 0) {
        return std::unexpected(acquire_error(path, util::last_system_error()));
    }
    if (!lock_file::ours(status.st_uid)) {
        return std::unexpected(lock_file::in_the_way(
            path, folder, fmt::format("lock folder {} belongs to {}", folder.string(), user_text(status.st_uid))));
    }
    // Covers a folder left with other bits, and a umask that took some away at creation. The call
    // is skipped when the mode is already 0700.
    if ((status.st_mode & 07777) != kFolderMode && ::fchmod(folder_fd.get(), kFolderMode) != 0) {
        return std::unexpected(acquire_error(path, util::last_system_error()));
    }
    return folder_fd;
}

// Opens (creating it 0600), locks, checks and stamps the lock file.
std::expected<util::UniqueFd, core::WorkerError> take_lock_file(const std::filesystem::path& path) {
    // A bare file name is refused: without a folder part there is no folder to check.
    if (!path.has_parent_path()) {
        return std::unexpected(lock_file::acquire_error(path, "node lock path has no parent directory"));
    }
    auto folder = open_lock_folder(path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // There is no O_TRUNC because the lock is not held yet, and truncating would wipe the stamp of
    // a running holder. O_NONBLOCK keeps the open from waiting on a special file, which
    // `check_inode` refuses later.
    util::UniqueFd fd(::openat(folder->get(), path.filename().c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, lock_file::kFileMode));
    if (!fd.valid() && (errno == ELOOP || errno == EISDIR)) {
        return std::unexpected(lock_file::in_the_way(path, path, util::last_system_error().message()));
    }
    if (!fd.valid()) return std::unexpected(lock_file::acquire_error(path, util::last_system_error()));
    // Does not wait: a held lock is reported at once, and the keeper does its own polling.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(lock_file::acquire_error(path, util::last_system_error()));
        struct stat status {};
        // The holder is looked up by the inode of the file just opened, so the message can name
        // its process id.
        const FlockHolder holder = ::fstat(fd.get(), &status) == 0 ? find_flock_holder(status) : FlockHolder{};
        return std::unexpected(lock_file::held_error(path, holder));
    }
    // Mode and stamp are changed only once the flock is held, so a worker that loses the race
    // leaves the holder's file untouched.
    return lock_file::finish(path, std::move(fd));
}

}  // namespace

namespace lock_file {

core::WorkerError acquire_error(const std::filesystem::path& path, const std::string& text) {
    return core::WorkerError::node_lock_acquire(path.string(), text);
}

// Adds advice to the errors a user can act on. The switch compares plain error numbers, so it
// expects codes that carry errno values.
core::WorkerError acquire_error(const std::filesystem::path& path, const std::error_code& error) {
    // What the system refused, with what makes the place serve: the lock
    // lives on /run, a file system the system mounts writable for root.
    const std::filesystem::path folder = path.parent_path();
    switch (error.value()) {
        case EROFS:
            // The advice names the folder's parent as the thing to remount: for
            // /run/tamber-worker/node.lock that is /run.
            return acquire_error(
                path, fmt::format("{}: {} is on a read-only file system; the node lock needs it writable (/run is a "
                                  "tmpfs the system mounts writable): remount it read-write (`mount -o remount,rw "
                                  "{}`), or find what mounted it read-only",
                                  error.message(), folder.string(), folder.parent_path().string()));
        case ENOTDIR:
        case EEXIST:
            return acquire_error(path, fmt::format("{}: an entry on the path to {} is a file where a folder belongs; "
                                                   "remove it",
                                                   error.message(), folder.string()));
        case EACCES:
        case EPERM:
            return acquire_error(path, fmt::format("{}: the worker's user may not write {}; run the worker as root",
                                                   error.message(), folder.string()));
        default: return acquire_error(path, error.message());
    }
}

core::WorkerError in_the_way(const std::filesystem::path& path, const std::filesystem::path& entry,
                             const std::string& text) {
    return acquire_error(path, fmt::format("{}; remove {} to let the worker start", text, entry.string()));
}

core::WorkerError held_error(const std::filesystem::path& path, const FlockHolder& holder) {
    core::WorkerError error = core::WorkerError::node_lock_held(path.string());
    // The display names the holder's pid from here.
    error.io_text = holder.kind == FlockHolder::Kind::Process ? std::to_string(holder.pid) : "unknown";
    return error;
}

// For a root worker both tests say the same. Without root, entries of root's and of the worker's
// own user are accepted.
bool ours(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Works on the descriptor, so the file that is checked is the one that is locked, whatever happens
// to the name.
std::expected<void, core::WorkerError> check_inode(const std::filesystem::path& path, int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(acquire_error(path, util::last_system_error()));
    if (!S_ISREG(status.st_mode)) return std::unexpected(lock_file::in_the_way(path, path, "lock inode is not a regular file"));
    // A count of 0 means the file was removed between open and lock: the flock would then sit on a
    // nameless file while another worker locks a new one. Above 1, the same inode is also
    // reachable by another name.
    if (status.st_nlink != 1) {
        return std::unexpected(lock_file::in_the_way(path, path, "lock inode must have exactly one filesystem link"));
    }
    if (!ours(status.st_uid)) {
        return std::unexpected(lock_file::in_the_way(path, path, fmt::format("lock inode must be owned by root or the current "
                                                                  "user; it belongs to {}",
                                                                  user_text(status.st_uid))));
    }
    // Nobody else may open it: another user's open description could hold a
    // flock on it once this process lets go.
    if ((status.st_mode & 07777) != kFileMode && ::fchmod(fd, kFileMode) != 0) {
        return std::unexpected(acquire_error(path, util::last_system_error()));
    }
    return {};
}

std::error_code stamp_process_id(int locked_fd) {
    // The duplicate shares the open file, and with it the flock, so closing it does not release
    // the lock while `locked_fd` is open. The minimum of 3 keeps it off the standard stream
    // numbers.
    const int fd = ::fcntl(locked_fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return util::last_system_error();
    std::error_code error;
    const std::string line = fmt::format("{}\n", ::getpid());
    // Truncation comes first because a shorter id would leave the old tail: "99\n" written over
    // "12345\n" would read "99\n45\n". The rewind is needed as the offset is shared and may not be
    // at the start.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !write_all(fd, line)) {
        error = util::last_system_error();
    } else {
        int status = 0;
        // Syncing is part of taking the lock: if it fails, `finish` returns an error and no lock
        // is handed out.
        do {
            status = ::fdatasync(fd);
        } while (status != 0 && errno == EINTR);
        if (status != 0) error = util::last_system_error();
    }
    ::close(fd);
    return error;
}

// The checks come before the stamp, so nothing is written to a file that is not regular, has extra
// links or belongs to another user. `fd` is owned here, so a failure closes it and gives up the
// flock.
std::expected<util::UniqueFd, core::WorkerError> finish(const std::filesystem::path& path, util::UniqueFd fd) {
    if (auto checked = check_inode(path, fd.get()); !checked) return std::unexpected(std::move(checked.error()));
    if (const std::error_code error = stamp_process_id(fd.get())) return std::unexpected(acquire_error(path, error));
    return fd;
}

}  // namespace lock_file

// The state behind a `NodeLock`, shared so that the lock can be moved in or out while others keep
// pointing at the same slot. `mutex` guards the other members. An invalid `fd` means that no lock
// is held.
struct NodeLock::Slot {
    std::mutex mutex;
    util::UniqueFd fd;
    // Set only when the legacy file was taken besides the node lock; when it is the sole lock, its
    // descriptor is in `fd`.
    util::UniqueFd legacy_fd;
    // The file `fd` locks: the node lock, or the legacy file for a worker
    // without root.
    std::filesystem::path held_path;

    // Whether `fd` is still the file at `held_path` and names this process.
    [[nodiscard]] bool owns() {
        // Held through all the checks, so `take_over` cannot move the descriptor out between them.
        // A caller must not already hold the mutex.
        const std::lock_guard lock(mutex);
        return fd.valid() && still_at_name(fd.get(), held_path) && names_this_process(fd.get());
    }
};

namespace {

// Every slot of this process, for the owner checks that have no NodeLock at
// hand (the self-update's). Slots are few and live long.
struct SlotRegistry {
    std::mutex mutex;
    // Weak pointers, so being listed here does not keep a lock held after its last `NodeLock` is
    // gone.
    std::vector<std::weak_ptr<NodeLock::Slot>> slots;
};

SlotRegistry& slot_registry() {
    // Built on first use, and the language makes that first use thread-safe.
    static SlotRegistry registry;
    return registry;
}

}  // namespace

NodeLock::NodeLock(std::filesystem::path path) : path_(std::move(path)), slot_(std::make_shared<Slot>()) {
    SlotRegistry& registry = slot_registry();
    const std::lock_guard lock(registry.mutex);
    // Expired entries are dropped on each registration, which keeps the list from growing with
    // every lock ever made.
    std::erase_if(registry.slots, [](const std::weak_ptr<Slot>& slot) { return slot.expired(); });
    registry.slots.push_back(slot_);
}

// Tells only whether a descriptor is held; `owns` also asks whether the file is still at its name
// and carries our process id.
bool NodeLock::is_held() const {
    const std::lock_guard lock(slot_->mutex);
    return slot_->fd.valid();
}

std::filesystem::path NodeLock::held_path() const {
    const std::lock_guard lock(slot_->mutex);
    return slot_->held_path;
}

bool NodeLock::owns() const { return slot_->owns(); }

// Moves the lock without letting go of it: between the two slots the descriptors sit in local
// variables, so the flock stays in force. The receiving slot remains the same object, so whoever
// shares it sees the new lock.
void NodeLock::take_over(NodeLock& other) {
    util::UniqueFd fd;
    util::UniqueFd legacy_fd;
    std::filesystem::path held_path;
    {
        // This mutex is released before the other is taken. Holding both could deadlock two
        // opposite transfers, and would lock one mutex twice if `other` shared this slot.
        const std::lock_guard lock(other.slot_->mutex);
        fd = std::move(other.slot_->fd);
        legacy_fd = std::move(other.slot_->legacy_fd);
        held_path = std::move(other.slot_->held_path);
    }
    const std::lock_guard lock(slot_->mutex);
    slot_->fd = std::move(fd);
    slot_->legacy_fd = std::move(legacy_fd);
    slot_->held_path = std::move(held_path);
}

std::filesystem::path node_lock_path() { return "/run/tamber-worker/node.lock"; }

std::filesystem::path legacy_node_lock_path() { return "/run/lock/tamber-worker.lock"; }

std::expected<NodeLock, core::WorkerError> acquire_node_lock(const std::filesystem::path& path,
                                                             const std::filesystem::path& legacy_path) {
    // With an empty legacy path, a worker without root takes the lock at `path` by the same steps
    // as root.
    if (::geteuid() != 0 && !legacy_path.empty()) {
        // Without root the worker cannot make root's folder: it keeps to the
        // legacy file, as earlier releases did. That excludes its own user's
        // workers; a root worker moves it aside as another user's.
        auto legacy = lock_file::take_legacy(legacy_path);
        if (!legacy) return std::unexpected(std::move(legacy.error()));
        NodeLock lock(legacy_path);
        lock.slot_->fd = std::move(*legacy);
        lock.slot_->held_path = legacy_path;
        return lock;
    }
    // The node lock comes first; if it is held by another worker, the legacy file is not touched
    // at all.
    auto fd = take_lock_file(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    // Under the node lock: no other worker of this release touches the
    // legacy file meanwhile.
    util::UniqueFd legacy_fd;
    if (!legacy_path.empty()) {
        auto legacy = lock_file::take_legacy(legacy_path);
        // Returning here also closes `fd`, so the node lock is given up again: the caller gets
        // both locks or neither.
        if (!legacy) return std::unexpected(std::move(legacy.error()));
        legacy_fd = std::move(*legacy);
    }
    NodeLock lock(path);
    lock.slot_->fd = std::move(*fd);
    lock.slot_->legacy_fd = std::move(legacy_fd);
    lock.slot_->held_path = path;
    return lock;
}

// Collects strong pointers under the registry's mutex and runs the checks after releasing it. File
// access therefore does not block registration, and the registry and slot mutexes are not held
// together.
bool owns_node_lock() {
    std::vector<std::shared_ptr<NodeLock::Slot>> slots;
    {
        SlotRegistry& registry = slot_registry();
        const std::lock_guard lock(registry.mutex);
        for (const auto& slot : registry.slots) {
            if (auto live = slot.lock()) slots.push_back(std::move(live));
        }
    }
    return std::any_of(slots.begin(), slots.end(), [](const auto& slot) { return slot->owns(); });
}

bool owns_node_lock(const std::filesystem::path& path) {
    // A fresh open has its own lock state, so the flock test below conflicts even with a lock held
    // by this very process. That conflict is the sign being looked for.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Wrapped in a lambda so that every early return still reaches the single `close` below.
    const auto answer = [fd] {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return false;
        const uid_t euid = ::geteuid();
        // Without root, a stamp counts only in a file of the worker's own user, as another user
        // could write any id into theirs.
        if (euid != 0 && status.st_uid != euid) return false;
        const std::optional<std::string> content = read_small_file(fd);
        if (!content) return false;
        const std::optional<std::uint64_t> pid = core::parse_decimal(core::trim_whitespace(*content), 0xFFFFFFFFu);
        if (!pid || *pid != static_cast<std::uint64_t>(::getpid())) return false;
        // Our stamp alone proves nothing: the lock must also be held by a live descriptor.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
            // Getting the lock means that nobody held it, so the stamp was left over; the lock
            // taken for the test is released at once.
            return false;
        }
        // EWOULDBLOCK says that someone holds the flock, and the stamp checked above says it is
        // this process. Other errors count as not owned.
        return errno == EWOULDBLOCK;
    }();
    ::close(fd);
    return answer;
}

asio::awaitable<void> run_node_lock_watch(NodeLock lock) {
    // The watch is for a worker without root, whose legacy file a root worker may move aside.
    if (::geteuid() == 0) co_return;
    const std::weak_ptr<NodeLock::Slot> watched = lock.slot_;
    // Drops this coroutine's own share, since the watch would otherwise keep the lock held for
    // ever. `lock` has no slot after this and must not be used again.
    lock.slot_.reset();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        // The strong pointer lasts for one round only, so during the wait the slot can go away;
        // the watch then ends.
        const std::shared_ptr<NodeLock::Slot> slot = watched.lock();
        if (!slot) co_return;
        std::filesystem::path held_path;
        {
            const std::lock_guard guard(slot->mutex);
            // An empty slot is not an error: a replacement has one until the keeper moves the lock
            // in, and the watch just waits on.
            if (!slot->fd.valid() || still_at_name(slot->fd.get(), slot->held_path)) continue;
            held_path = slot->held_path;
        }
        struct stat named {};
        // A new file at the name may belong to the worker that took over, so its kind and holder
        // go into the log. The name may also be empty by now.
        const bool present = ::lstat(held_path.c_str(), &named) == 0;
        node_lock_logger.error("the node lock file this worker holds was moved away from its name; another worker "
                               "may now hold the host, so this one ends",
                               {{"path", held_path.string()},
                                {"now_there", present ? std::string(lock_file::entry_kind(named.st_mode)) : "nothing"},
                                {"holder", present ? find_flock_holder(named).describe() : "none"}});
        // The flock held here stays on the moved file and no longer keeps out a worker that locks
        // a new one at the name, so carrying on could mean two workers.
        core::end_process(core::kExitNodeLockHeld);
    }
}

// Supplies the handover and signals of the running process; the longer overload takes them as
// arguments.
asio::awaitable<void> run_node_lock_keeper(std::filesystem::path path, std::filesystem::path legacy_path,
                                           NodeLock process_lock) {
    co_await run_node_lock_keeper(std::move(path), std::move(legacy_path), std::move(process_lock),
                                  node::process_replacement_handover(), node::handover_signals());
}

// `handover` and `signals` are references kept across suspensions, so both must outlive the
// coroutine.
asio::awaitable<void> run_node_lock_keeper(std::filesystem::path path, std::filesystem::path legacy_path,
                                           NodeLock process_lock, node::ReplacementHandover& handover,
                                           node::HandoverSignals& signals) {
    asio::steady_timer poll_timer(co_await asio::this_coro::executor);
    while (true) {
        // Each round starts from nothing. If the node lock is free but the legacy file is still
        // held, the node lock is released again before the next try.
        std::expected<NodeLock, core::WorkerError> acquired = acquire_node_lock(path, legacy_path);
        if (acquired) {
            // Fills the slot behind `process_lock`, so every holder of that slot counts as owner
            // from here on.
            process_lock.take_over(*acquired);
            break;
        }
        // Only a lock held by another worker is worth waiting for. Any other failure ends the
        // process with the restart status.
        if (acquired.error().kind != core::WorkerError::Kind::NodeLockHeld) {
            node_lock_logger.error("replacement could not acquire the node lock after old generation exit",
                         {{"error", acquired.error().display()}});
            core::end_process(core::kExitRestart);
        }
        // The old generation keeps the lock (or, from an earlier release, the
        // legacy file) until it exits.
        poll_timer.expires_after(std::chrono::milliseconds(100));
        co_await poll_timer.async_wait(asio::use_awaitable);
    }

    // Runs only after the lock is held, so systemd is not pointed at a process still waiting for
    // it. A failure is logged and the handover goes on.
    if (auto transferred = handover.transfer_systemd_main_pid(static_cast<std::uint32_t>(::getpid())); !transferred) {
        node_lock_logger.error("replacement acquired the node lock but could not refresh systemd MainPID",
                     {{"error", transferred.error().display()}});
    }
    // The completion signal is set only after the record has been advanced. If that fails, the
    // worker keeps the lock and the signal stays unset.
    if (auto completed = handover.advance_replacement_handover(node::HandoverState::Complete); completed) {
        signals.set(node::REPLACEMENT_HANDOVER_COMPLETE, true);
    } else {
        node_lock_logger.error("replacement owns the node lock but could not complete its handover record",
                     {{"error", completed.error().display()}});
    }
}

}  // namespace tamber_worker::node
