#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <random>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "nfs/transfers.hpp"
#include "nfs/walks.hpp"
#include "node/path_trust.hpp"
#include "util/blocking.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::nfs {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A file restarts from its start at most this often after the server lost
// uncommitted data.
constexpr int kUploadRestarts = 3;

enum class LocalKind { directory, symlink, regular, other };

struct LocalEntry {
    std::string name;
    // For messages: where the entry lies.
    fs::path path;
    LocalKind kind = LocalKind::other;
    std::uint64_t size = 0;
    std::string target;
};

// A local folder of the tree being seeded, held open: its entries are
// reached from this descriptor, never by a path that could lead elsewhere
// once a folder on the way was exchanged.
struct LocalFolder {
    util::UniqueFd fd;
    fs::path path;
    // The file system of the tree's top: a mount inside the tree is not crossed.
    dev_t device = 0;
    // Its path below the tree's top ("" for the top), as the seed's sources name it.
    std::string relative;
};

// One upload's walk of the local tree: bounded in entries, as the walks of
// the origin are, and ended at a stop of its pacer (a shutdown).
struct LocalWalk {
    NfsPacer* pacer = nullptr;
    std::uint64_t listed = 0;

    [[nodiscard]] NfsResult<void> next() {
        if (pacer != nullptr && pacer->stopped()) return std::unexpected(std::string("nfs origin: seed stopped"));
        if (++listed > kNfsEntryLimit) {
            return std::unexpected(fmt::format("nfs origin: the local tree has more than {} entries", kNfsEntryLimit));
        }
        return {};
    }
};

// The tree's top folder: entered without following a link, and only when no
// user but the worker's own may change it (its owner could otherwise put a
// hard link to any file the worker may read there, and the seed would copy
// that file into the shared origin).
std::expected<LocalFolder, std::string> open_local_top(const fs::path& directory) {
    // The folders on the way are opened from `/` and judged (owner, mode and
    // ACL): a link another user swaps there never leads the seed elsewhere.
    const fs::path whole = directory.lexically_normal();
    const fs::path parent_path = whole.has_relative_path() ? whole.parent_path() : whole;
    auto parent = node::open_judged_folder(parent_path, node::MakeMissing::No);
    if (!parent) {
        return std::unexpected(fmt::format("local dir {} is not the worker's own: {}: not seeded", directory.string(),
                                           parent.error().text()));
    }
    const std::string name = whole.filename().native();
    util::UniqueFd fd(::openat(parent->fd.get(), name.empty() ? "." : name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(fmt::format("read local dir {}: {}", directory.string(), std::strerror(errno)));
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0) {
        return std::unexpected(fmt::format("stat local dir {}: {}", directory.string(), std::strerror(errno)));
    }
    // (A folder its group may write is fine when that group is root's or the worker's: a umask of 002.)
    const bool group_may_change = (status.st_mode & S_IWGRP) != 0 && status.st_gid != 0 && status.st_gid != ::getegid();
    if ((status.st_uid != ::geteuid() && status.st_uid != 0) || (status.st_mode & S_IWOTH) != 0 || group_may_change) {
        return std::unexpected(fmt::format("local dir {} is not the worker's own (owner {}, mode {:o}): not seeded",
                                           directory.string(), status.st_uid, status.st_mode & 07777));
    }
    // Another user an ACL lets write could put a hard link to any file there.
    if (auto writers = node::others_may_write(fd.get(), status, ::geteuid(), directory.string())) {
        return std::unexpected(fmt::format("local dir {} is not the worker's own (owner {}, mode {:o}): {}: not seeded",
                                           directory.string(), status.st_uid, status.st_mode & 07777, writers->why));
    }
    return LocalFolder{std::move(fd), directory, status.st_dev, {}};
}

// The path of the entry `name` of `folder` below the tree's top.
std::string relative_to(const LocalFolder& folder, const std::string& name) {
    return folder.relative.empty() ? name : fmt::format("{}/{}", folder.relative, name);
}

// The folder `name` inside `parent`, entered without following a link.
std::expected<LocalFolder, std::string> open_local_child(const LocalFolder& parent, const std::string& name) {
    const fs::path path = parent.path / name;
    util::UniqueFd fd(::openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(fmt::format("read local dir {}: {}", path.string(), std::strerror(errno)));
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0) {
        return std::unexpected(fmt::format("stat local dir {}: {}", path.string(), std::strerror(errno)));
    }
    if (status.st_dev != parent.device) {
        return std::unexpected(fmt::format("local dir {} lies on another file system: not seeded", path.string()));
    }
    return LocalFolder{std::move(fd), path, parent.device, relative_to(parent, name)};
}

// The entries of a local folder in the order the file system gives them,
// none of them followed.
std::expected<std::vector<LocalEntry>, std::string> list_local(const LocalFolder& folder) {
    // fdopendir takes the descriptor it is given: list through a copy.
    const int listing = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::unexpected(fmt::format("read local dir {}: {}", folder.path.string(), std::strerror(errno)));
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        const int error = errno;
        ::close(listing);
        return std::unexpected(fmt::format("read local dir {}: {}", folder.path.string(), std::strerror(error)));
    }
    std::vector<LocalEntry> entries;
    std::string failure;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr) {
            if (errno != 0) failure = fmt::format("read local dir {}: {}", folder.path.string(), std::strerror(errno));
            break;
        }
        const std::string raw = item->d_name;
        if (raw == "." || raw == "..") continue;
        if (entries.size() >= kNfsEntryLimit) {
            failure = fmt::format("nfs origin: local dir {} has more than {} entries", folder.path.string(), kNfsEntryLimit);
            break;
        }
        LocalEntry entry;
        entry.path = folder.path / raw;
        entry.name = util::utf8_lossy(raw);
        struct stat status{};
        if (::fstatat(folder.fd.get(), raw.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            failure = fmt::format("stat local entry {}: {}", entry.path.string(), std::strerror(errno));
            break;
        }
        if (status.st_dev != folder.device) {
            failure = fmt::format("local entry {} lies on another file system: not seeded", entry.path.string());
            break;
        }
        if (S_ISDIR(status.st_mode)) {
            entry.kind = LocalKind::directory;
        } else if (S_ISLNK(status.st_mode)) {
            entry.kind = LocalKind::symlink;
            std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
            const ssize_t length = ::readlinkat(folder.fd.get(), raw.c_str(), target.data(), target.size());
            if (length < 0) {
                failure = fmt::format("read local symlink {}: {}", entry.path.string(), std::strerror(errno));
                break;
            }
            target.resize(static_cast<std::size_t>(length));
            entry.target = util::utf8_lossy(target);
        } else if (S_ISREG(status.st_mode)) {
            entry.kind = LocalKind::regular;
            entry.size = static_cast<std::uint64_t>(status.st_size);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    if (!failure.empty()) return std::unexpected(std::move(failure));
    return entries;
}

struct LocalRead {
    int error = 0;
    std::string bytes;
};

LocalRead read_local(int fd, std::uint64_t offset, std::size_t count) {
    LocalRead read;
    read.bytes.resize(count);
    for (;;) {
        const ssize_t got = ::pread(fd, read.bytes.data(), count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            read.error = errno;
            read.bytes.clear();
        } else {
            read.bytes.resize(static_cast<std::size_t>(got));
        }
        return read;
    }
}

// A local file of the tree, open, with its status read through the
// descriptor its bytes are read from.
struct LocalFile {
    util::UniqueFd fd;
    struct stat status{};
};

// The file listed, opened from its folder: still a regular file of that size.
std::expected<LocalFile, std::string> open_local_file(const LocalFolder& folder, const LocalEntry& entry) {
    LocalFile file;
    file.fd = util::UniqueFd(
        ::openat(folder.fd.get(), entry.path.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.fd.valid()) {
        return std::unexpected(fmt::format("open local file {}: {}", entry.path.string(), std::strerror(errno)));
    }
    if (::fstat(file.fd.get(), &file.status) != 0 || !S_ISREG(file.status.st_mode) ||
        file.status.st_dev != folder.device || static_cast<std::uint64_t>(file.status.st_size) != entry.size) {
        return std::unexpected(fmt::format("local file {} changed while it was seeded", entry.path.string()));
    }
    return file;
}

// The same file, neither replaced nor written since `before` was read.
bool unchanged(const struct stat& before, const struct stat& now) {
    return before.st_dev == now.st_dev && before.st_ino == now.st_ino && before.st_size == now.st_size &&
           before.st_mtim.tv_sec == now.st_mtim.tv_sec && before.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
           before.st_ctim.tv_sec == now.st_ctim.tv_sec && before.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

// Sends the local file from `start` into the remote file, block by block,
// each paced before it goes; a stop of the pacer ends it between blocks.
// When the server loses uncommitted bytes (its write verifier changed) the
// file is sent again from its start. A local file written while it was sent
// fails the upload: its recorded source no longer matches, so the next
// attempt sends it from its start.
asio::awaitable<NfsResult<void>> nfs_upload_file(LibnfsSession& session, asio::thread_pool& pool,
                                                 const LocalEntry& entry, const LocalFile& file,
                                                 const NfsFileHandle& remote, std::uint64_t start, NfsPacer* pacer) {
    const std::size_t block = std::max<std::uint32_t>(session.write_size(), 4096);
    const int fd = file.fd.get();
    std::uint64_t offset = start;
    for (int restarts = 0;;) {
        if (pacer != nullptr && pacer->stopped()) co_return std::unexpected(std::string("nfs origin: seed stopped"));
        auto read_job = [fd, offset, block] { return read_local(fd, offset, block); };
        LocalRead read = co_await util::run_blocking(pool, read_job);
        if (read.error != 0) co_return std::unexpected(fmt::format("read local file: {}", std::strerror(read.error)));
        if (read.bytes.empty()) break;
        if (pacer != nullptr) co_await pacer->acquire(read.bytes.size());
        auto outcome = co_await session.write_all(remote, offset, read.bytes);
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        if (*outcome == NfsWriteOutcome::verifier_changed) {
            if (++restarts > kUploadRestarts) {
                co_return std::unexpected(
                    fmt::format("nfs origin write: the server kept restarting while {} was sent", entry.path.string()));
            }
            offset = 0;
            continue;
        }
        offset += read.bytes.size();
    }
    auto status_job = [fd, &file] {
        struct stat now{};
        return ::fstat(fd, &now) == 0 && unchanged(file.status, now);
    };
    if (!co_await util::run_blocking(pool, status_job)) {
        co_return std::unexpected(fmt::format("local file {} changed while it was seeded", entry.path.string()));
    }
    co_return NfsResult<void>{};
}

// One regular file. What lies on the origin under its name is kept (or
// extended) only when `sources` proves it was written from this very local
// file: a file replaced or rewritten since, or one without a record, is
// written from its start, so that the origin never holds one file's bytes
// followed by another's.
asio::awaitable<NfsResult<void>> seed_regular_file(LibnfsSession& session, asio::thread_pool& pool,
                                                   const LocalFolder& folder, const LocalEntry& entry,
                                                   const NfsFileHandle& remote, NfsPacer* pacer,
                                                   NfsSeedSources* sources) {
    auto open_job = [&folder, &entry] { return open_local_file(folder, entry); };
    auto opened = co_await util::run_blocking(pool, open_job);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const LocalFile& file = *opened;
    const std::string path = relative_to(folder, entry.path.filename().string());
    auto found = co_await session.lookup(remote, entry.name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) {
        const NfsFound& existing = **found;
        const auto& attributes = existing.attributes;
        if (attributes && attributes->is(NfsEntryKind::regular) && attributes->size <= entry.size &&
            sources != nullptr && sources->proven(path, file.status)) {
            if (attributes->size == entry.size) co_return NfsResult<void>{};
            co_return co_await nfs_upload_file(session, pool, entry, file, existing.handle, attributes->size, pacer);
        }
        if (!attributes || attributes->is(NfsEntryKind::regular)) {
            if (auto removed = co_await session.remove(remote, entry.name); !removed) co_return removed;
        } else if (auto removed = co_await session.remove_tree(remote, entry.name); !removed) {
            // A directory or link where the file goes is cleared first.
            co_return removed;
        }
    }
    if (sources != nullptr) {
        if (auto recorded = sources->record(path, file.status); !recorded) co_return recorded;
    }
    auto created = co_await session.create(remote, entry.name, false);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return co_await nfs_upload_file(session, pool, entry, file, *created, 0, pacer);
}

asio::awaitable<NfsResult<void>> seed_folder(LibnfsSession& session, asio::thread_pool& pool, const LocalFolder& local,
                                             const NfsFileHandle& remote, NfsPacer* pacer, NfsSeedSources* sources,
                                             std::uint32_t depth, LocalWalk& walk) {
    if (depth > kNfsWalkDepthLimit) co_return std::unexpected("nfs origin: local tree too deep");
    auto list_job = [&local] { return list_local(local); };
    auto entries = co_await util::run_blocking(pool, list_job);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (const LocalEntry& entry : *entries) {
        if (auto counted = walk.next(); !counted) co_return counted;
        switch (entry.kind) {
            case LocalKind::other:
                // FIFOs, sockets and devices are never opened: reading one could block for good.
                co_return std::unexpected(fmt::format("unsupported local entry {}", entry.path.string()));
            case LocalKind::directory: {
                auto found = co_await session.lookup(remote, entry.name);
                if (!found) co_return std::unexpected(std::move(found.error()));
                NfsFileHandle directory;
                if (*found && (!(*found)->attributes || (*found)->attributes->is(NfsEntryKind::directory))) {
                    directory = std::move((*found)->handle);
                } else {
                    auto made = co_await session.mkdir(remote, entry.name);
                    if (!made) co_return std::unexpected(std::move(made.error()));
                    directory = std::move(*made);
                }
                auto child_job = [&local, &entry] { return open_local_child(local, entry.path.filename().string()); };
                auto child = co_await util::run_blocking(pool, child_job);
                if (!child) co_return std::unexpected(std::move(child.error()));
                auto seeded = co_await seed_folder(session, pool, *child, directory, pacer, sources, depth + 1, walk);
                if (!seeded) co_return seeded;
                break;
            }
            case LocalKind::symlink: {
                if (auto cleared = co_await session.remove_tree(remote, entry.name); !cleared) co_return cleared;
                if (auto linked = co_await session.symlink(remote, entry.name, entry.target); !linked) co_return linked;
                break;
            }
            case LocalKind::regular: {
                auto seeded = co_await seed_regular_file(session, pool, local, entry, remote, pacer, sources);
                if (!seeded) co_return seeded;
                break;
            }
        }
    }
    co_return NfsResult<void>{};
}

}  // namespace

namespace {

// An in-place replace goes no deeper: no repository is laid out this deep.
constexpr std::uint32_t kInPlaceDepthLimit = 64;

struct RemoteEntry {
    std::string name;
    bool folder = false;
};

// The entries of a remote folder by name, none followed.
asio::awaitable<NfsResult<std::vector<RemoteEntry>>> remote_entries(NfsSession& session, const NfsFileHandle& folder) {
    auto listed = co_await session.read_dir_all(folder);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    std::vector<RemoteEntry> entries;
    entries.reserve(listed->size());
    for (const NfsDirEntry& entry : *listed) {
        bool folder_kind = false;
        if (entry.attributes) {
            folder_kind = entry.attributes->is(NfsEntryKind::directory);
        } else {
            auto found = co_await session.lookup(folder, entry.name);
            if (!found) co_return std::unexpected(std::move(found.error()));
            if (!*found) continue;
            folder_kind = (*found)->attributes && (*found)->attributes->is(NfsEntryKind::directory);
        }
        entries.push_back({entry.name, folder_kind});
    }
    std::ranges::sort(entries, {}, &RemoteEntry::name);
    co_return entries;
}

const RemoteEntry* find_entry(const std::vector<RemoteEntry>& entries, const std::string& name) {
    const auto at = std::ranges::lower_bound(entries, name, {}, &RemoteEntry::name);
    return at != entries.end() && at->name == name ? &*at : nullptr;
}

// Why another user could write the remote folder with these attributes; none
// when only the worker can.
std::optional<std::string> others_may_write(const std::optional<NfsAttributes>& attributes, std::uint32_t own_uid) {
    if (!attributes) return std::string("shows no owner");
    if (!attributes->is(NfsEntryKind::directory)) return std::string("is not a folder");
    if (attributes->uid != own_uid) return fmt::format("belongs to uid {}, not to the uid the worker writes as", attributes->uid);
    if ((attributes->mode & 0002) != 0 || ((attributes->mode & 0020) != 0 && attributes->gid != 0)) {
        return fmt::format("may be written by others (mode {:o}, group {})", attributes->mode, attributes->gid);
    }
    return std::nullopt;
}

struct RemoteLeftover {
    NfsFileHandle folder;
    std::vector<std::string> names;
};

class RemoteMerge {
public:
    RemoteMerge(NfsSession& session, std::uint32_t own_uid, const std::string& display)
        : session_(session), own_uid_(own_uid), display_(display) {}

    // Every folder of `into` a folder of `from` is merged into is the worker's
    // alone: the refusal text otherwise.
    asio::awaitable<NfsResult<std::optional<std::string>>> judge(const NfsFileHandle& from, const NfsFileHandle& into,
                                                                const std::optional<NfsAttributes>& attributes,
                                                                const std::string& shown, std::uint32_t depth) {
        if (depth > kInPlaceDepthLimit) co_return refusal(fmt::format("{} is too deep", shown));
        if (auto why = others_may_write(attributes, own_uid_)) {
            // A folder below that others may write steps aside whole.
            if (depth == 0) co_return refusal(fmt::format("{} {}", shown, *why));
            co_return std::optional<std::string>{};
        }
        auto theirs = co_await remote_entries(session_, from);
        if (!theirs) co_return std::unexpected(std::move(theirs.error()));
        auto ours = co_await remote_entries(session_, into);
        if (!ours) co_return std::unexpected(std::move(ours.error()));
        for (const RemoteEntry& entry : *theirs) {
            const RemoteEntry* present = find_entry(*ours, entry.name);
            if (!entry.folder || present == nullptr || !present->folder) continue;
            auto from_child = co_await folder_at(from, entry.name);
            if (!from_child) co_return std::unexpected(std::move(from_child.error()));
            auto into_child = co_await folder_at(into, entry.name);
            if (!into_child) co_return std::unexpected(std::move(into_child.error()));
            auto judged = co_await judge(from_child->handle, into_child->handle, into_child->attributes,
                                         fmt::format("{}/{}", shown, entry.name), depth + 1);
            if (!judged || *judged) co_return judged;
        }
        co_return std::optional<std::string>{};
    }

    asio::awaitable<NfsResult<void>> merge(const NfsFileHandle& from, const NfsFileHandle& into, bool top) {
        auto theirs = co_await remote_entries(session_, from);
        if (!theirs) co_return std::unexpected(std::move(theirs.error()));
        auto ours = co_await remote_entries(session_, into);
        if (!ours) co_return std::unexpected(std::move(ours.error()));
        RemoteLeftover leftover{into, {}};
        for (const RemoteEntry& entry : *ours) {
            if (find_entry(*theirs, entry.name) == nullptr) leftover.names.push_back(entry.name);
        }
        const RemoteEntry* refs = nullptr;
        for (const RemoteEntry& entry : *theirs) {
            // Readers resolve the revision from `refs`: it goes last.
            if (top && entry.name == "refs") {
                refs = &entry;
                continue;
            }
            if (auto moved = co_await one(from, into, entry, find_entry(*ours, entry.name), leftover); !moved) {
                co_return moved;
            }
        }
        if (refs != nullptr) {
            if (auto moved = co_await one(from, into, *refs, find_entry(*ours, refs->name), leftover); !moved) {
                co_return moved;
            }
        }
        if (!leftover.names.empty()) leftovers_.push_back(std::move(leftover));
        co_return NfsResult<void>{};
    }

    // What the old copy held beyond the new one, once the new one is in.
    asio::awaitable<NfsResult<void>> remove_leftovers() {
        for (const RemoteLeftover& leftover : leftovers_) {
            for (const std::string& name : leftover.names) {
                if (auto removed = co_await session_.remove_tree(leftover.folder, name); !removed) co_return removed;
            }
        }
        co_return NfsResult<void>{};
    }

private:
    std::unexpected<std::string> missing(const std::string& name) {
        return std::unexpected(fmt::format("nfs origin: {} vanished while {} was replaced", name, display_));
    }

    asio::awaitable<NfsResult<NfsFound>> folder_at(const NfsFileHandle& parent, const std::string& name) {
        auto found = co_await session_.lookup(parent, name);
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!*found) co_return missing(name);
        co_return std::move(**found);
    }

    NfsResult<std::optional<std::string>> refusal(std::string why) const {
        return fmt::format("nfs origin: refusing to replace {} in place: {}; the copy there keeps serving", display_,
                           why);
    }

    asio::awaitable<NfsResult<void>> one(const NfsFileHandle& from, const NfsFileHandle& into, const RemoteEntry& entry,
                                         const RemoteEntry* present, RemoteLeftover& leftover) {
        if (entry.folder && present != nullptr && present->folder) {
            auto into_child = co_await folder_at(into, entry.name);
            if (!into_child) co_return std::unexpected(std::move(into_child.error()));
            // A folder another user may write is not merged into: it steps aside whole.
            if (!others_may_write(into_child->attributes, own_uid_)) {
                auto from_child = co_await folder_at(from, entry.name);
                if (!from_child) co_return std::unexpected(std::move(from_child.error()));
                co_return co_await merge(from_child->handle, into_child->handle, false);
            }
        }
        if (present != nullptr && (entry.folder || present->folder)) {
            // A folder where a file goes, the other way round, or a folder
            // others may write: the old entry steps aside inside the folder
            // only the worker writes.
            std::random_device random;
            const std::string aside = fmt::format(".tmbr-replaced-{:08x}{:08x}", random(), random());
            if (auto moved = co_await session_.rename(into, entry.name, aside); !moved) co_return moved;
            leftover.names.push_back(aside);
        }
        co_return co_await session_.move(from, entry.name, into, entry.name);
    }

    NfsSession& session_;
    std::uint32_t own_uid_;
    const std::string& display_;
    std::vector<RemoteLeftover> leftovers_;
};

}  // namespace

asio::awaitable<NfsResult<std::optional<std::string>>> nfs_replace_in_place(NfsSession& session,
                                                                           const NfsFileHandle& from,
                                                                           const NfsFound& into,
                                                                           std::uint32_t own_uid,
                                                                           const std::string& display) {
    RemoteMerge merge(session, own_uid, display);
    auto judged = co_await merge.judge(from, into.handle, into.attributes, display, 0);
    if (!judged || *judged) co_return judged;
    if (auto merged = co_await merge.merge(from, into.handle, true); !merged) {
        co_return std::unexpected(std::move(merged.error()));
    }
    if (auto removed = co_await merge.remove_leftovers(); !removed) co_return std::unexpected(std::move(removed.error()));
    co_return std::optional<std::string>{};
}

asio::awaitable<NfsResult<void>> nfs_seed_tree(LibnfsSession& session, asio::thread_pool& pool, const fs::path& local,
                                               const NfsFileHandle& remote, NfsPacer* pacer, NfsSeedSources* sources,
                                               std::uint32_t depth) {
    auto top_job = [&local] { return open_local_top(local); };
    auto top = co_await util::run_blocking(pool, top_job);
    if (!top) co_return std::unexpected(std::move(top.error()));
    LocalWalk walk{pacer};
    co_return co_await seed_folder(session, pool, *top, remote, pacer, sources, depth, walk);
}

}  // namespace tamber_worker::nfs
