// The earlier releases' lock file in the shared /run/lock, taken by the holder
// of the node lock. Any user may create entries there, so nothing is judged by
// name alone: an entry is opened without following it and judged by its
// descriptor, and replacing it is one atomic exchange with a file this process
// has already created, locked and stamped. The exchange leaves the displaced
// entry under a unique name beside the lock's; if it turns out to be one that
// must stay (root's file that a process of root's holds), it is exchanged back.
// What cannot serve as a lock file (another user's entry, root's file that
// another user holds or that has other links) is moved aside, never stamped.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "node/node_lock_file.hpp"
#include "node/path_trust.hpp"
#include "util/log.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::node::lock_file {

namespace {

const log::Target legacy_lock_logger{"tamber_worker::node_lock"};

// Each round that finds the name changed hands starts again; a name that keeps
// changing means someone is racing the worker for it.
constexpr int kLegacyRounds = 8;

bool same_inode(const struct stat& left, const struct stat& right) {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// The folder of the legacy file and the names in it.
struct LegacyPlace {
    std::filesystem::path path;
    util::UniqueFd folder;
    std::string name;
    // Where a displaced entry ends up: unique to this process and moment.
    std::string aside_name;

    [[nodiscard]] std::filesystem::path aside_path() const { return path.parent_path() / aside_name; }
};

// What sits at the legacy name: nothing, or its status read through a
// descriptor that does not follow it.
struct Entry {
    bool present = false;
    struct stat status {};
};

std::expected<Entry, core::WorkerError> look_at(const LegacyPlace& place) {
    const util::UniqueFd fd(::openat(place.folder.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    Entry entry;
    if (!fd.valid()) {
        if (errno == ENOENT) return entry;
        return std::unexpected(acquire_error(place.path, util::last_system_error()));
    }
    if (::fstat(fd.get(), &entry.status) != 0) return std::unexpected(acquire_error(place.path, util::last_system_error()));
    entry.present = true;
    return entry;
}

// A file of ours, created under the aside name, locked and stamped: what an
// exchange puts at the legacy name.
std::expected<util::UniqueFd, core::WorkerError> prepare_replacement(const LegacyPlace& place) {
    util::UniqueFd fd(::openat(place.folder.get(), place.aside_name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.valid()) return std::unexpected(acquire_error(place.aside_path(), util::last_system_error()));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(acquire_error(place.aside_path(), util::last_system_error()));
    }
    return finish(place.aside_path(), std::move(fd));
}

// Root's (or our own) regular file that a process of root's holds, or one
// this process cannot see (a worker in another PID namespace, as likely as
// not): another worker's lock, never to be moved.
// The refusal for the legacy file held: it names the holding program
// when that is not a worker (a worker of an earlier release has the same
// name), so that the operator knows what to end.
core::WorkerError legacy_held_error(const std::filesystem::path& path, const FlockHolder& holder) {
    core::WorkerError error = held_error(path, holder);
    if (holder.kind == FlockHolder::Kind::Process && holder.pid != ::getpid() && !holder.command.empty() &&
        holder.command != "tamber-worker") {
        error.program = holder.command;
    }
    return error;
}

bool held_by_a_worker(const struct stat& status, const FlockHolder& holder) {
    if (!ours(status.st_uid) || !S_ISREG(status.st_mode)) return false;
    return holder.kind == FlockHolder::Kind::Unknown || (holder.kind == FlockHolder::Kind::Process && holder.root);
}

// Root's (or our own) regular file nobody holds, with no other name a user
// could reach it by: a lock file to take as it is.
bool takeable(const struct stat& status, const FlockHolder& holder) {
    return ours(status.st_uid) && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
           holder.kind == FlockHolder::Kind::None;
}

// Whether the entry must stay where it is.
bool must_stay(const struct stat& status, const FlockHolder& holder) {
    return held_by_a_worker(status, holder) || takeable(status, holder);
}

void warn_moved_aside(const LegacyPlace& place, const struct stat& status, const FlockHolder& holder) {
    legacy_lock_logger.warn(kMovedAside,
                            {{"path", place.path.string()},
                             {"moved_to", place.aside_path().string()},
                             {"kind", std::string(entry_kind(status.st_mode))},
                             {"owner", user_text(status.st_uid)},
                             {"links", static_cast<std::uint64_t>(status.st_nlink)},
                             {"holder", holder.describe()}});
}

// The result of one round: the locked file, a failure, or another round.
struct Round {
    std::optional<std::expected<util::UniqueFd, core::WorkerError>> result;
};

Round done(std::expected<util::UniqueFd, core::WorkerError> result) { return {std::move(result)}; }
Round again() { return {}; }

core::WorkerError move_error(const LegacyPlace& place, const struct stat& status, const std::error_code& error) {
    return acquire_error(place.path, fmt::format("cannot move aside the {} of {}: {}; remove {} to let the worker start",
                                                 entry_kind(status.st_mode), user_text(status.st_uid), error.message(),
                                                 place.path.string()));
}

// Puts `replacement` (at the aside name) at the legacy name in place of the
// entry judged to go, and checks what came out: its holder is looked for
// again, since it may have changed hands since the look.
Round exchange(const LegacyPlace& place, const Entry& judged, util::UniqueFd& replacement) {
    const int folder = place.folder.get();
    const int flags = judged.present ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(folder, place.aside_name.c_str(), folder, place.name.c_str(), static_cast<unsigned>(flags)) != 0) {
        // Gone, or taken, since the look: look again.
        if (errno == ENOENT || errno == EEXIST) return again();
        const std::error_code error = util::last_system_error();
        return done(std::unexpected(move_error(place, judged.status, error)));
    }
    if (!judged.present) return done(std::move(replacement));
    struct stat displaced {};
    if (::fstatat(folder, place.aside_name.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) != 0) {
        // Its owner took it away meanwhile; ours is in place.
        return done(std::move(replacement));
    }
    const FlockHolder displaced_holder = find_flock_holder(displaced);
    if (must_stay(displaced, displaced_holder)) {
        // Swapped in between the look and the exchange: put it back.
        if (::renameat2(folder, place.aside_name.c_str(), folder, place.name.c_str(), RENAME_EXCHANGE) != 0) {
            return done(std::unexpected(acquire_error(place.path, util::last_system_error())));
        }
        // Ours is back under the aside name, for the next round.
        return again();
    }
    warn_moved_aside(place, displaced, displaced_holder);
    return done(std::move(replacement));
}

// Takes root's own regular file at the name, or says why not.
Round take_existing(const LegacyPlace& place, const Entry& judged) {
    util::UniqueFd fd(::openat(place.folder.get(), place.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!fd.valid() && errno == EACCES && judged.status.st_uid != ::geteuid()) {
        // A worker without root after one of root's: root's file stays in its
        // way until root removes it.
        return done(std::unexpected(in_the_way(
            place.path, place.path,
            fmt::format("the file belongs to {} and a worker running as uid {} cannot open it",
                        user_text(judged.status.st_uid), ::geteuid()))));
    }
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0) {
        return errno == ENOENT ? again() : done(std::unexpected(acquire_error(place.path, util::last_system_error())));
    }
    if (!same_inode(opened, judged.status)) return again();
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return done(std::unexpected(acquire_error(place.path, util::last_system_error())));
        // Locked since the look: judge it again, unless the kernel lists no
        // lock on it (its holder is in a PID namespace this one cannot see).
        const FlockHolder holder = find_flock_holder(opened);
        if (holder.kind == FlockHolder::Kind::None) {
            return done(std::unexpected(held_error(place.path, {.kind = FlockHolder::Kind::Unknown})));
        }
        return again();
    }
    struct stat named {};
    if (::fstatat(place.folder.get(), place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_inode(named, opened) || ::fstat(fd.get(), &opened) != 0 || opened.st_nlink != 1) {
        // Renamed, or linked elsewhere, since the look.
        return again();
    }
    return done(finish(place.path, std::move(fd)));
}

Round legacy_round(const LegacyPlace& place, util::UniqueFd& replacement) {
    auto judged = look_at(place);
    if (!judged) return done(std::unexpected(std::move(judged.error())));
    FlockHolder holder;
    if (judged->present) {
        const struct stat& status = judged->status;
        holder = find_flock_holder(status);
        // Without root nothing held can be moved aside, and a holder of
        // root's cannot even be looked at: held is held.
        if (::geteuid() != 0 && holder.kind != FlockHolder::Kind::None) {
            return done(std::unexpected(legacy_held_error(place.path, holder)));
        }
        // Root's own entry that is no file is the operator's.
        if (ours(status.st_uid) && !S_ISREG(status.st_mode)) {
            return done(std::unexpected(in_the_way(place.path, place.path, "lock inode is not a regular file")));
        }
        if (held_by_a_worker(status, holder)) return done(std::unexpected(legacy_held_error(place.path, holder)));
        if (takeable(status, holder)) return take_existing(place, *judged);
    }
    if (!replacement.valid()) {
        auto prepared = prepare_replacement(place);
        if (!prepared) return done(std::unexpected(std::move(prepared.error())));
        replacement = std::move(*prepared);
    }
    return exchange(place, *judged, replacement);
}

// Whether nobody but root (or this user) can rename or remove what root made
// in the folder (held by `fd`): its owner's, and sticky when others may write
// it, judged as every folder on a trusted path is.
bool folder_is_safe(int fd, const std::filesystem::path& folder, const struct stat& status) {
    return ours(status.st_uid) &&
           (!others_may_write(fd, status, ::geteuid(), folder.string()) || (status.st_mode & S_ISVTX) != 0);
}

std::string folder_text(const std::filesystem::path& folder, const struct stat& status) {
    return fmt::format("{} (mode {:04o}, owner {}) lets other users rename or remove what is in it",
                       folder.string(), status.st_mode & 07777, user_text(status.st_uid));
}

// Removes what earlier starts left under the aside names that is plainly
// root's own: a regular file of root's nobody holds (a replacement file a
// killed worker left, or root's file moved aside). Another user's entries
// stay theirs. The walk is bounded: users may fill the folder with names.
void remove_own_leftovers(const LegacyPlace& place) {
    constexpr int kMostEntries = 4096;
    const int fd = ::fcntl(place.folder.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        ::close(fd);
        return;
    }
    const std::string prefix = place.name + ".moved-aside.";
    int seen = 0;
    for (const dirent* entry = nullptr; seen < kMostEntries && (entry = ::readdir(folder)) != nullptr; ++seen) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix) || name == place.aside_name) continue;
        struct stat status {};
        if (::fstatat(place.folder.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // In a sticky folder nobody else can swap root's file at that name
        // between this look and the removal.
        if (status.st_uid != 0 || !S_ISREG(status.st_mode)) continue;
        if (find_flock_holder(status).kind != FlockHolder::Kind::None) continue;
        ::unlinkat(place.folder.get(), entry->d_name, 0);
    }
    ::closedir(folder);
}

}  // namespace

std::string_view entry_kind(mode_t mode) {
    if (S_ISREG(mode)) return "file";
    if (S_ISDIR(mode)) return "folder";
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISFIFO(mode)) return "FIFO";
    return "device";
}

std::string unique_aside_name(const std::string& name) {
    std::random_device random;
    return fmt::format("{}.moved-aside.{:08x}{:08x}", name, random(), random());
}

std::expected<util::UniqueFd, core::WorkerError> take_legacy(const std::filesystem::path& path) {
    if (!path.has_parent_path()) return std::unexpected(acquire_error(path, "node lock path has no parent directory"));
    std::error_code create_error;
    const bool made = std::filesystem::create_directories(path.parent_path(), create_error);
    if (create_error) return std::unexpected(acquire_error(path, create_error));
    LegacyPlace place{.path = path,
                      .folder = util::UniqueFd(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                      .name = path.filename().string(),
                      .aside_name = unique_aside_name(path.filename().string())};
    if (!place.folder.valid()) return std::unexpected(acquire_error(path, util::last_system_error()));
    // Made here, it is made as the distribution makes /run/lock: everyone's, sticky.
    if (made && ::fchmod(place.folder.get(), 01777) != 0) {
        return std::unexpected(acquire_error(path, util::last_system_error()));
    }
    struct stat folder_status {};
    if (::fstat(place.folder.get(), &folder_status) != 0) {
        return std::unexpected(acquire_error(path, util::last_system_error()));
    }
    if (!folder_is_safe(place.folder.get(), path.parent_path(), folder_status)) {
        const std::string text = folder_text(path.parent_path(), folder_status);
        // It is the only lock a worker without root has.
        if (::geteuid() != 0) return std::unexpected(acquire_error(path, text));
        // Any lock there could be renamed away under its holder: it would keep
        // no earlier release out, and taking it would let one keep this out.
        legacy_lock_logger.warn("the earlier releases' lock file is skipped: its folder is not safe",
                                {{"path", path.string()}, {"reason", text}});
        return util::UniqueFd();
    }

    // Created on the first round that needs it; left at the aside name (and
    // removed there) when a round ends otherwise.
    util::UniqueFd replacement;
    std::optional<std::expected<util::UniqueFd, core::WorkerError>> result;
    for (int round = 0; round < kLegacyRounds && !result; ++round) result = legacy_round(place, replacement).result;
    if (replacement.valid() && !(result && *result && (*result)->get() == replacement.get())) {
        // Ours, under a name only root may change in the sticky /run/lock.
        struct stat named {};
        struct stat held {};
        if (::fstatat(place.folder.get(), place.aside_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstat(replacement.get(), &held) == 0 && same_inode(named, held)) {
            ::unlinkat(place.folder.get(), place.aside_name.c_str(), 0);
        }
    }
    if (!result) return std::unexpected(acquire_error(path, "the lock file kept changing hands while it was being taken"));
    if (*result && ::geteuid() == 0) remove_own_leftovers(place);
    return std::move(*result);
}

}  // namespace tamber_worker::node::lock_file
