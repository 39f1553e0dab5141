/*
 * Opens one repository folder of the hub and does its later work through descriptors, so a path
 * that is swapped meanwhile cannot redirect it. Opening refuses links and folders that fail the
 * owner check, then records the folder's identity next to a private copy of the hub descriptor.
 * Snapshots, blobs and refs are reached from the folder's descriptor, while the marker, the name
 * check and removal go through the hub's. Removing a weight group runs in two passes: links first,
 * then the blobs that no remaining snapshot entry leads to.
 */
#include "cache/repository.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cache/cache_copy.hpp"
#include "cache/folder_listing.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/staging_area.hpp"
#include "protocol/repo_id.hpp"
#include "util/atomic_file.hpp"
#include "util/saturating.hpp"
#include "util/system_text.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::cache {

namespace {

namespace fs = std::filesystem;

using HeldInodes = std::set<std::pair<dev_t, ino_t>>;

// Attempts of one open beneath the folder while renames race it; each takes
// microseconds.
constexpr int kRenameRetries = 256;
// Deep enough for any real model tree; deeper nesting is not walked.
constexpr unsigned kGroupWalkDepth = 128;

// Has to be called before any other system call can overwrite `errno`.
std::error_code held_errno_code() { return {errno, std::generic_category()}; }

// The folder `name` of the held folder `dir`, a folder itself (a link there is refused).
util::UniqueFd open_held_folder(int dir, const char* name) {
    // On failure `errno` is still that of the open; callers read it to tell a missing folder
    // (ENOENT) from other errors.
    return util::UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in the held folder `dir` ("." and ".." left out).
std::vector<std::string> held_folder_names(int dir) {
    // The names are gathered before the caller acts on them, so callers can unlink entries while
    // looping over the result.
    std::vector<std::string> names;
    (void)visit_folder(dir, [&names](std::string_view name, unsigned char) {
        names.emplace_back(name);
        return Listing::Continue;
    });
    return names;
}

// Writes `content` whole as the file `name` of the held folder `dir`: a new
// file under a random name, synced, renamed over the name.
std::expected<void, std::error_code> write_whole_at(int dir, const std::string& name, std::string_view content) {
    std::random_device random;
    // The leading dot and the random part give a name such as `.main.0123abcd89ef4567.tmp`. With
    // O_EXCL a clash is an error and never overwrites an existing file.
    const std::string temporary = fmt::format(".{}.{:08x}{:08x}.tmp", name, random(), random());
    const util::UniqueFd file(
        ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file.valid()) return std::unexpected(held_errno_code());
    // The content is synced before the rename, so the final name does not come to stand for data
    // that has yet to reach the disk. Readers see either the old file or the whole new one.
    if (!util::write_all(file.get(), content) || ::fsync(file.get()) != 0 ||
        ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        // Taken before the cleanup below, whose unlink could replace the `errno` that is to be
        // reported.
        const std::error_code error = held_errno_code();
        (void)::unlinkat(dir, temporary.c_str(), 0);
        return std::unexpected(error);
    }
    (void)::fsync(dir);
    return {};
}

std::int64_t status_modified_ms(const struct stat& status) {
    // Times before the epoch count as 0, the oldest value. Otherwise 12 s and 345,678,901 ns
    // become 12,345 ms.
    if (status.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
}

bool is_group_weight_name(std::string_view name) {
    // Only ASCII letters are folded, independent of the locale: `Model.GGUF` passes, while
    // `MMPROJ-model.gguf` is turned down by its prefix.
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return lower.ends_with(".gguf") && !lower.starts_with("mmproj");
}

// Removes, below the held folder `dir` (at `relative` inside a snapshot), the
// GGUF weight files of the group `key`, each from its folder's descriptor: a
// folder is entered only when it is one itself (a link to a folder is never
// walked, a link to a file counts as a file), so a folder exchanged for a
// link meanwhile cannot lead a removal out. Each removed link that led to a
// blob of `blobs` names that blob in `orphans`; folders left empty go too.
std::expected<void, std::string> remove_group_files(int dir, const std::string& relative, unsigned depth,
                                                    const std::string& key, int blobs, GroupRemoval& removal,
                                                    std::vector<std::string>& orphans) {
    if (depth > kGroupWalkDepth) return {};
    for (const std::string& name : held_folder_names(dir)) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat info {};
        // This is the entry's own status, not that of a link's target. An entry that vanished
        // since the listing is skipped.
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            const util::UniqueFd below = open_held_folder(dir, name.c_str());
            if (!below.valid()) continue;
            // The count runs on across the whole walk, so a difference after the recursion means
            // that this subtree lost a file. A folder that was empty beforehand is therefore kept,
            // and the folder removal simply fails while anything else is left inside.
            const std::size_t before = removal.files;
            if (auto done = remove_group_files(below.get(), path, depth + 1, key, blobs, removal, orphans); !done) {
                return done;
            }
            // Left empty by this removal: removed too.
            if (removal.files != before) (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
            continue;
        }
        struct stat target {};
        const bool followed = ::fstatat(dir, name.c_str(), &target, 0) == 0;
        // A link whose target is missing has `followed` false and goes on to the name check, so a
        // dangling weight link can still be removed; it just names no blob.
        if (S_ISLNK(info.st_mode) && followed && S_ISDIR(target.st_mode)) continue;
        // The key is compared with a value made from the path inside the snapshot, subfolders
        // included, not from the bare file name.
        if (!is_group_weight_name(name) || gguf_shard_base_name(path) != key) continue;
        if (S_ISLNK(info.st_mode) && followed && blobs >= 0) {
            // The blob it leads to, when that is an entry of the blobs folder.
            std::string text(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(dir, name.c_str(), text.data(), text.size());
            struct stat blob {};
            if (length > 0) {
                text.resize(static_cast<std::size_t>(length));
                // Only the last component of the link text is used: `../../blobs/abc` gives `abc`.
                // That entry of the blobs folder must also have the device and inode the link
                // resolves to, so a link leading elsewhere cannot condemn a blob that merely has
                // the same name.
                const std::string blob_name = fs::path(text).filename().native();
                if (!blob_name.empty() && ::fstatat(blobs, blob_name.c_str(), &blob, AT_SYMLINK_NOFOLLOW) == 0 &&
                    blob.st_dev == target.st_dev && blob.st_ino == target.st_ino) {
                    orphans.push_back(blob_name);
                }
            }
        }
        // A file that someone else removed in the meantime is no error, since the wanted state is
        // reached.
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(fmt::format("cached_files_delete_failed: {}", held_errno_code().message()));
        }
        // For a link this is the size of the link itself. The bytes of its blob are added by
        // `remove_gguf_group` once the blob is really deleted.
        removal.freed = util::saturating_add(removal.freed, static_cast<std::uint64_t>(info.st_size));
        ++removal.files;
    }
    return {};
}

// The files the entries below the held folder `dir` lead to (links to files
// followed, real folders entered once): the blobs the snapshots still use.
void collect_referenced_files(int dir, unsigned depth, HeldInodes& seen_dirs, HeldInodes& files) {
    if (depth > kGroupWalkDepth) return;
    for (const std::string& name : held_folder_names(dir)) {
        struct stat own {};
        if (::fstatat(dir, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(own.st_mode)) {
            const util::UniqueFd below = open_held_folder(dir, name.c_str());
            struct stat status {};
            if (!below.valid() || ::fstat(below.get(), &status) != 0) continue;
            // Folders are told apart by device and inode, so one that is reachable twice is walked
            // only once.
            if (seen_dirs.emplace(status.st_dev, status.st_ino).second) {
                collect_referenced_files(below.get(), depth + 1, seen_dirs, files);
            }
            continue;
        }
        struct stat target {};
        // Here links are followed: what matters is the file an entry ends at, whatever the link's
        // text says. Dangling links and links to folders contribute nothing, while a regular file
        // in a snapshot counts with its own inode.
        if (::fstatat(dir, name.c_str(), &target, 0) != 0 || S_ISDIR(target.st_mode)) continue;
        files.emplace(target.st_dev, target.st_ino);
    }
}

RepositoryRefusal repository_refusal(RepositoryRefusal::Kind kind, std::string text, std::error_code error = {}) {
    return {kind, std::move(text), error};
}

}  // namespace

std::expected<std::optional<Repository>, RepositoryRefusal> Repository::open(int hub, std::string_view name,
                                                                            const fs::path& hub_path) {
    const std::string own(name);
    const fs::path path = hub_path / own;
    util::UniqueFd fd = open_held_folder(hub, own.c_str());
    if (!fd.valid()) {
        // Kept at once, because the status call below may change `errno` before the message is
        // built.
        const int error = errno;
        // A missing repository is an empty result, not a refusal.
        if (error == ENOENT) return std::nullopt;
        struct stat status {};
        // A failed open alone does not tell a link from a plain file here, so the entry's own
        // status picks the wording. Both cases are refused.
        if (error == ELOOP || error == ENOTDIR) {
            const bool link = ::fstatat(hub, own.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
            return std::unexpected(repository_refusal(RepositoryRefusal::Kind::NotFolder,
                                           link ? fmt::format("{} is a symbolic link, not a repository folder; it "
                                                              "is not followed",
                                                              path.string())
                                                : fmt::format("{} is not a repository folder", path.string())));
        }
        return std::unexpected(repository_refusal(RepositoryRefusal::Kind::Unreadable,
                                                  fmt::format("cannot open {}: {}", path.string(), util::system_text(error)),
                                                  std::error_code(error, std::generic_category())));
    }
    // Judged from the descriptor opened: the folder held is the one judged.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return std::unexpected(repository_refusal(RepositoryRefusal::Kind::Unreadable,
                                                  fmt::format("cannot read {}: {}", path.string(), util::system_text(errno)),
                                                  held_errno_code()));
    }
    if (!workers_entry_in(hub, status)) {
        return std::unexpected(repository_refusal(RepositoryRefusal::Kind::Foreign,
                                       fmt::format("{} belongs to {}, not to the worker's user; it is left as it is",
                                                   path.string(), owner_text(status.st_uid))));
    }
    // The object gets its own duplicate of the hub descriptor, so it stays usable after the caller
    // closes the one passed in.
    util::UniqueFd hub_copy(::fcntl(hub, F_DUPFD_CLOEXEC, 0));
    if (!hub_copy.valid()) {
        return std::unexpected(repository_refusal(RepositoryRefusal::Kind::Unreadable,
                                                  fmt::format("cannot hold {}: {}", hub_path.string(), util::system_text(errno)),
                                                  held_errno_code()));
    }
    // The identity comes from the same status that was just judged; `still_named` and `remove`
    // later compare the name against it.
    return Repository(std::move(hub_copy), std::move(fd), EntryIdentity::of(status), own, path);
}

std::expected<std::optional<Repository>, RepositoryRefusal> Repository::open(const fs::path& hub_path,
                                                                            std::string_view name) {
    auto hub = open_folder_nofollow(hub_path);
    if (!hub) {
        // A hub that does not exist holds no repository, so this too is an empty result. Any other
        // failure to open it is reported.
        if (hub.error().error == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(repository_refusal(RepositoryRefusal::Kind::Unreadable, hub.error().display(), hub.error().error));
    }
    return open(hub->get(), name, hub_path);
}

std::expected<std::optional<Repository>, RepositoryRefusal> Repository::open_dir(const fs::path& repo_dir) {
    return open(repo_dir.parent_path(), repo_dir.filename().native());
}

std::expected<Repository, RepositoryRefusal> Repository::make(const fs::path& hub_path, std::string_view name) {
    auto hub = open_folder_nofollow(hub_path);
    if (!hub) return std::unexpected(repository_refusal(RepositoryRefusal::Kind::Unreadable, hub.error().display(), hub.error().error));
    const std::string own(name);
    // An existing entry is accepted at this point, whatever it is; the open below then refuses a
    // link, a plain file or a folder that fails the owner check.
    if (::mkdirat(hub->get(), own.c_str(), 0755) != 0 && errno != EEXIST) {
        const int error = errno;
        return std::unexpected(repository_refusal(
            RepositoryRefusal::Kind::Unreadable,
            fmt::format("cannot make {}: {}", (hub_path / own).string(), util::system_text(error)),
            std::error_code(error, std::generic_category())));
    }
    auto opened = open(hub->get(), name, hub_path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) {
        // Made, then removed by someone else at once: no repository to publish into.
        return std::unexpected(repository_refusal(RepositoryRefusal::Kind::Unreadable,
                                                  fmt::format("{} vanished as it was made", (hub_path / own).string()),
                                                  std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    return std::move(**opened);
}

std::expected<util::UniqueFd, std::error_code> Repository::open_beneath(std::string_view relative, int flags) const {
    const std::string path(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
    // The kernel refuses any step that would leave the repository folder, be it an absolute link
    // or a surplus `..`, and does not pass through the magic links of /proc. A snapshot link such
    // as `../../blobs/abc` still resolves, as it stays beneath the folder.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // A rename anywhere on the file system while a ".." (the snapshot's links
    // into blobs/) is resolved makes the kernel ask for a retry instead of
    // risking a wrong answer; a host that stages models renames constantly.
    for (int attempt = 0; attempt < kRenameRetries; ++attempt) {
        const long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
        if (fd >= 0) return util::UniqueFd(static_cast<int>(fd));
        // Only the kernel's request for a retry loops. Other errors end the loop at once, and
        // after 256 attempts the caller receives EAGAIN itself.
        if (errno != EAGAIN) break;
    }
    return std::unexpected(held_errno_code());
}

std::optional<struct stat> Repository::status_beneath(std::string_view relative, bool follow) const {
    // O_PATH obtains a status without opening the content, so read permission on the file is not
    // needed. Together with O_NOFOLLOW it yields a descriptor of the link itself, which is how the
    // link's own status is reported.
    const auto opened = open_beneath(relative, O_PATH | (follow ? 0 : O_NOFOLLOW));
    struct stat status {};
    if (!opened || ::fstat(opened->get(), &status) != 0) return std::nullopt;
    return status;
}

// The path leads to the held folder even after a rename, but only within this process and only
// while this object keeps the descriptor open.
fs::path Repository::held_path() const { return fs::path("/proc/self/fd") / std::to_string(fd_.get()); }

std::optional<std::string> Repository::revision() const { return resolve_ref_revision_at(fd()); }

bool Repository::has_snapshot(std::string_view revision) const {
    const util::UniqueFd snapshots = open_held_folder(fd(), "snapshots");
    if (!snapshots.valid()) return false;
    const std::string name(revision);
    struct stat status {};
    // A link under the revision's name does not count as a snapshot; it has to be a real folder.
    return ::fstatat(snapshots.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

bool Repository::has_resolved_snapshot() const {
    const auto resolved = revision();
    return resolved && has_snapshot(*resolved);
}

std::vector<std::string> Repository::snapshot_names() const {
    std::vector<std::string> names;
    const util::UniqueFd snapshots = open_held_folder(fd(), "snapshots");
    if (!snapshots.valid()) return names;
    for (std::string& name : held_folder_names(snapshots.get())) {
        struct stat status {};
        if (::fstatat(snapshots.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

bool Repository::marked() const { return workers_marker_at(hub_fd(), name_); }

bool Repository::still_named() const {
    struct stat status {};
    // Comparing identities catches a folder that was moved away and replaced by another of the
    // same name, which a mere existence check would miss.
    return ::fstatat(hub_fd(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           EntryIdentity::of(status) == identity_;
}

void Repository::touch() const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Both the access and the modification time are set to whole seconds, and a clock before the
    // epoch gives 0.
    const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    const std::array<timespec, 2> times{timespec{static_cast<time_t>(seconds), 0},
                                        timespec{static_cast<time_t>(seconds), 0}};
    (void)::futimens(fd(), times.data());
}

std::expected<void, std::string> Repository::write_marker(std::string_view record) const {
    return write_ownership_marker_at(hub_fd(), name_, record);
}

void Repository::remove_marker() const { remove_workers_marker_at(hub_fd(), name_); }

std::expected<void, std::error_code> Repository::repair_main_ref() const {
    // A ref that already leads to an existing snapshot is left untouched, even when another
    // snapshot is newer.
    if (const auto resolved = revision(); resolved && has_snapshot(*resolved)) return {};
    // Links among the snapshots are never chosen: one could point anywhere.
    std::optional<std::pair<std::string, std::int64_t>> latest;
    if (const util::UniqueFd snapshots = open_held_folder(fd(), "snapshots"); snapshots.valid()) {
        for (const std::string& name : held_folder_names(snapshots.get())) {
            struct stat status {};
            if (::fstatat(snapshots.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) {
                continue;
            }
            // The strict comparison keeps the first one listed on a tie: with times 1000, 3000 and
            // 3000 ms the second snapshot wins.
            if (!latest || status_modified_ms(status) > latest->second) latest.emplace(name, status_modified_ms(status));
        }
    }
    util::UniqueFd refs = open_held_folder(fd(), "refs");
    if (!refs.valid()) {
        if (errno != ENOENT) return std::unexpected(held_errno_code());
        // With neither a refs folder nor a snapshot there is nothing to point at, so no empty refs
        // folder is made.
        if (!latest) return {};
        // Another process may make the folder first, which is accepted. It is then opened without
        // following links, so a link put there is still refused.
        if (::mkdirat(fd(), "refs", 0755) != 0 && errno != EEXIST) return std::unexpected(held_errno_code());
        refs = open_held_folder(fd(), "refs");
        if (!refs.valid()) return std::unexpected(held_errno_code());
    }
    // Without any snapshot a remaining `main` would name a revision that is not there, so it is
    // removed; one that is already gone is fine.
    if (!latest) {
        if (::unlinkat(refs.get(), "main", 0) != 0 && errno != ENOENT) return std::unexpected(held_errno_code());
        return {};
    }
    return write_whole_at(refs.get(), "main", latest->first);
}

std::expected<void, CopyError> Repository::remove_snapshot(std::string_view revision) const {
    const util::UniqueFd snapshots = open_held_folder(fd(), "snapshots");
    if (!snapshots.valid()) {
        // No snapshots folder means that the revision is already absent, which counts as success.
        if (errno == ENOENT) return {};
        return std::unexpected(CopyError{CopyError::Kind::Context, fmt::format("cannot open {}/snapshots", path_.string()),
                                         held_errno_code()});
    }
    auto removed = remove_tree_at(snapshots.get(), revision, path_ / "snapshots" / std::string(revision));
    if (!removed) return std::unexpected(std::move(removed.error()));
    return {};
}

std::expected<GroupRemoval, std::string> Repository::remove_gguf_group(std::string_view key) const {
    GroupRemoval removal;
    const std::string group(key);
    const util::UniqueFd snapshots = open_held_folder(fd(), "snapshots");
    const util::UniqueFd blobs = open_held_folder(fd(), "blobs");
    // Blobs that removed links led to; removed once nothing references them.
    std::vector<std::string> orphans;
    // A missing snapshots folder gives an empty list, so the result reports zero files and zero
    // bytes.
    for (const std::string& name : snapshots.valid() ? held_folder_names(snapshots.get()) : std::vector<std::string>{}) {
        const util::UniqueFd snapshot = open_held_folder(snapshots.get(), name.c_str());
        if (!snapshot.valid()) continue;
        // The first failed deletion ends the whole removal; what was removed before it stays
        // removed, and its counts are not returned. After a success the snapshot folder itself
        // goes too if nothing is left in it.
        if (auto done = remove_group_files(snapshot.get(), "", 0, group, blobs.get(), removal, orphans); !done) {
            return std::unexpected(std::move(done.error()));
        }
        (void)::unlinkat(snapshots.get(), name.c_str(), AT_REMOVEDIR);
    }
    // Without a removed link that led into the blobs folder there is no blob to consider, and the
    // second walk is spared.
    if (orphans.empty() || !blobs.valid()) return removal;
    HeldInodes seen_dirs;
    // Filled only after all matching links are gone, so it holds just what the remaining entries
    // use. A blob shared with a file outside the group is found here and survives.
    HeldInodes referenced;
    if (snapshots.valid()) {
        // Listed afresh from the folder's start.
        const util::UniqueFd again = open_held_folder(fd(), "snapshots");
        if (again.valid()) collect_referenced_files(again.get(), 0, seen_dirs, referenced);
    }
    for (const std::string& blob : orphans) {
        struct stat info {};
        // Several snapshots may have named the same blob, which then appears more than once in the
        // list. The first pass deletes it, and the next finds no entry and moves on, so a
        // 4,000-byte blob listed twice adds 4,000 to the total, not 8,000.
        if (::fstatat(blobs.get(), blob.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            referenced.contains({info.st_dev, info.st_ino})) {
            continue;
        }
        if (::unlinkat(blobs.get(), blob.c_str(), 0) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(fmt::format("cached_files_delete_failed: {}", held_errno_code().message()));
        }
        removal.freed = util::saturating_add(removal.freed, static_cast<std::uint64_t>(info.st_size));
    }
    return removal;
}

// The caller owns the duplicate and may keep it after this object is gone. Both descriptors share
// one open folder, including its read position.
util::UniqueFd Repository::carry() const { return util::UniqueFd(::fcntl(fd(), F_DUPFD_CLOEXEC, 0)); }

std::expected<RemovedTree, CopyError> Repository::remove(const StagingArea* area) const {
    // Checked first so that a folder put under this name since opening is refused rather than
    // deleted. The recorded identity is also handed to the removal at the end.
    if (!still_named()) {
        return std::unexpected(CopyError{
            CopyError::Kind::Text,
            fmt::format("refusing to remove {}: the name no longer holds the repository folder that was judged",
                        path_.string()),
            {}});
    }
    // Moved into the root's private area only while the name still holds the
    // very folder judged, and removed there; without an area, beside itself.
    // The caller's area when it holds one (never the hub's name again), else
    // the one the root's walk from `/` settles: the hub held here was opened
    // by the caller's path, with no judgement before. Either serves only
    // when its hub is the very hub held.
    std::shared_ptr<StagingArea> settled;
    // Failing to find an area is no error here: the pointer stays null and the removal goes on
    // without one. `settled` has to live until the end of the function, because `area` then points
    // into it.
    if (area == nullptr) {
        if (auto found = staging_area_of(path_)) {
            settled = std::move(*found);
            area = settled.get();
        }
    }
    // An area of a different hub is dropped, and so is one whose hub, or the hub held here, gives
    // no status.
    struct stat held {};
    struct stat area_hub {};
    if (area != nullptr && (::fstat(hub_fd(), &held) != 0 || ::fstat(area->hub_fd(), &area_hub) != 0 ||
                            EntryIdentity::of(held) != EntryIdentity::of(area_hub))) {
        area = nullptr;
    }
    return remove_judged_at(hub_fd(), name_, identity_, area, path_);
}

}  // namespace tamber_worker::cache
