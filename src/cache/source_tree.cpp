/*
 * Walks a repository's folder tree through held descriptors and gathers its folders, files, links
 * and sizes. A walk starts from one of the SourceFolder openers, which records the mount of the
 * folder it opened; each folder entered below it is opened by name from its parent's descriptor,
 * without following a link, and must lie on that same mount. Listings can be charged to a
 * SourceWalk, which ends the walk on a stop, an entry or time limit, or a spent scan allowance.
 * The shape read this way then lets files_below resolve links from memory, without going back to
 * the disk.
 */
#include "cache/source_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "cache/folder_listing.hpp"
#include "cache/hub_layout.hpp"
#include "protocol/repo_id.hpp"
#include "util/saturating.hpp"

namespace tamber_worker::cache {

namespace {

// Two failures are kept apart: `refusal` is a verdict on what the tree holds, `unreadable` is a
// system call that failed and takes its errno along.
CopyError refusal(std::string text) { return CopyError::refusal(std::move(text)); }
CopyError unreadable(std::string text, int error) { return CopyError::read_failure(std::move(text), error); }

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

CopyError cannot_open(const fs::path& path, int error) {
    return unreadable(fmt::format("cannot open {}: {}", path.string(), system_text(error)), error);
}

// The repository itself in texts.
std::string named(const std::string& path) { return path.empty() ? std::string("the repository folder") : path; }

// What a walk needs of an entry's status, with the mount it lies on where
// the kernel says.
struct EntryStatus {
    // The file type bits are included, so the S_IS* tests work on it.
    mode_t mode = 0;
    std::uint64_t size = 0;
    ino_t inode = 0;
    // The device is filled in each time; the mount id stays empty unless the kernel reported one.
    MountIdentity mount;
};

// With an empty name and AT_EMPTY_PATH this describes `dir` itself; with a name and
// AT_SYMLINK_NOFOLLOW it describes the entry, a link included. The error is the bare errno, for
// the caller to word.
std::expected<EntryStatus, int> status_of(int dir, const char* name, int flags) {
    struct statx status {};
    if (::statx(dir, name, flags, STATX_TYPE | STATX_SIZE | STATX_INO | STATX_MNT_ID, &status) != 0) {
        return std::unexpected(errno);
    }
    EntryStatus found{.mode = status.stx_mode,
                      .size = status.stx_size,
                      .inode = status.stx_ino,
                      .mount = {.device = makedev(status.stx_dev_major, status.stx_dev_minor), .mount = std::nullopt}};
    // statx may succeed without filling in every field asked for, so the mask it returns decides
    // whether the mount id means anything.
    if ((status.stx_mask & STATX_MNT_ID) != 0) found.mount.mount = status.stx_mnt_id;
    return found;
}

// FIFOs, sockets and devices fall through to Other.
EntryKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::Folder;
    if (S_ISLNK(mode)) return EntryKind::Link;
    if (S_ISREG(mode)) return EntryKind::File;
    return EntryKind::Other;
}

// Opens `name` below `parent` as a folder without following a link; the
// error names `shown` and says what stood in the way.
std::expected<util::UniqueFd, CopyError> open_folder_at(int parent, const char* name, std::string_view what,
                                                        const std::string& shown) {
    // O_NOFOLLOW guards the last component alone, so `name` has to be a single component for the
    // no-link rule to hold.
    util::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    // Saved first, because the fstatat below may overwrite errno.
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
        // O_DIRECTORY answers ENOTDIR for a link too: which of the two it is.
        struct stat status {};
        // This second look only picks the wording: if it fails, the text says "not a folder", and
        // the entry is refused either way.
        const bool link = error == ELOOP || (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                             S_ISLNK(status.st_mode));
        return std::unexpected(refusal(
            fmt::format("refusing {} {}: {}", what, shown, link ? "it is a symbolic link" : "it is not a folder")));
    }
    return std::unexpected(unreadable(fmt::format("cannot open {} {}: {}", what, shown, system_text(error)), error));
}

}  // namespace

CopyError unsupported_entry(std::string_view display_path) {
    return refusal(fmt::format("unsupported entry {}: only directories, regular files and symbolic links are copied",
                               display_path));
}

// Opens in three steps so that only the root above the hub may be reached through links. For
// /data/hub/models--a--b, /data is opened as it leads, then `hub` and `models--a--b` are each
// opened from the descriptor before, a link at either being refused.
std::expected<SourceFolder, CopyError> SourceFolder::open_repository(const fs::path& repo) {
    fs::path normal = repo.lexically_normal();
    // A trailing slash leaves an empty last component: "/data/hub/m/" has to become "/data/hub/m"
    // before the names are split off.
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    const fs::path hub = normal.parent_path();
    const std::string repo_name = normal.filename().native();
    if (repo_name.empty() || repo_name == "." || repo_name == ".." || hub.filename().empty() ||
        hub.filename() == "." || hub.filename() == "..") {
        // No hub folder above it to judge: the path as it leads.
        return open_root(repo);
    }
    // The operator's configured root may be reached through links.
    const fs::path root = hub.parent_path();
    // For a relative path such as "hub/m" the root is empty and stands for the working folder.
    const util::UniqueFd root_fd(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return std::unexpected(cannot_open(root, errno));
    auto hub_fd = open_folder_at(root_fd.get(), hub.filename().c_str(), "hub folder", hub.string());
    if (!hub_fd) return std::unexpected(std::move(hub_fd.error()));
    auto repo_fd = open_folder_at(hub_fd->get(), repo_name.c_str(), "repository folder", normal.string());
    if (!repo_fd) return std::unexpected(std::move(repo_fd.error()));
    return opened(std::move(*repo_fd), normal.native());
}

// `hub` is borrowed and stays the caller's. `shown` is never opened: it goes into messages and
// becomes the top path that `display` puts before names.
std::expected<SourceFolder, CopyError> SourceFolder::open_repository_at(int hub, std::string_view name,
                                                                       const fs::path& shown) {
    const std::string own(name);
    auto repo_fd = open_folder_at(hub, own.c_str(), "repository folder", shown.string());
    if (!repo_fd) return std::unexpected(std::move(repo_fd.error()));
    return opened(std::move(*repo_fd), shown.native());
}

// Links are followed here, the last component included. A path such as /proc/self/fd/N, which
// leads to a folder already held, is itself a link and would fail with O_NOFOLLOW.
std::expected<SourceFolder, CopyError> SourceFolder::open_root(const fs::path& root) {
    util::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(cannot_open(root, errno));
    return opened(std::move(fd), root.native());
}

// Judges the last component alone: links in the path to the parent are followed, but a link in
// place of the folder itself is refused. A path without a usable last name, such as "." or "/", is
// opened as it leads.
std::expected<SourceFolder, CopyError> SourceFolder::open_own(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    const std::string name = normal.filename().native();
    if (name.empty() || name == "." || name == "..") return open_root(folder);
    const fs::path parent = normal.parent_path();
    const util::UniqueFd parent_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) return std::unexpected(cannot_open(parent, errno));
    auto fd = open_folder_at(parent_fd.get(), name.c_str(), "folder", normal.string());
    if (!fd) return std::unexpected(std::move(fd.error()));
    return opened(std::move(*fd), normal.native());
}

// Takes over the descriptor and makes its folder the top of a tree: depth 0, an empty relative
// path, and its mount as the one that later entries are compared with. Folders opened below share
// this Top by pointer.
std::expected<SourceFolder, CopyError> SourceFolder::opened(util::UniqueFd fd, std::string top_path) {
    const auto status = status_of(fd.get(), "", AT_EMPTY_PATH);
    if (!status) return std::unexpected(unreadable(fmt::format("cannot read {}: {}", top_path, system_text(status.error())),
                                                   status.error()));
    auto top = std::make_shared<Top>();
    top->path = std::move(top_path);
    top->mount = status->mount;
    return SourceFolder(std::move(fd), {}, 0, std::move(top));
}

const std::string& SourceFolder::top() const { return top_->path; }

// Compared with the top's mount and not the parent's; as a folder on another mount is refused on
// entry, the two agree throughout a walk.
bool SourceFolder::same_file_system(const MountIdentity& mount) const { return same_mount(mount, top_->mount); }

// None when the descriptor's status cannot be read, which a caller must tell apart from an
// identity lacking just its mount id.
std::optional<MountIdentity> mount_identity(int fd) {
    const auto status = status_of(fd, "", AT_EMPTY_PATH);
    if (!status) return std::nullopt;
    return status->mount;
}

// When either side lacks a mount id the device alone decides. On one device, mounts 30 and 41
// differ, while 30 and an unknown one count as the same.
bool same_mount(const MountIdentity& first, const MountIdentity& second) {
    // A bind mount of the same file system keeps its device: only the mount
    // tells it apart, where the kernel says (an old one does not).
    return first.device == second.device && (!first.mount || !second.mount || *first.mount == *second.mount);
}

CopyError SourceFolder::other_file_system(std::string_view name) const {
    return refusal(fmt::format("refusing {}: it lies on another file system than the repository (a mount inside it)",
                               display(name)));
}

// The path is relative to the top and has no leading slash: "config.json" at the top,
// "snapshots/abc" below `snapshots`. These strings are the keys of a TreeShape, so their form must
// stay the same wherever they are built.
std::string SourceFolder::child(std::string_view name) const {
    if (path_.empty()) return std::string(name);
    std::string path;
    path.reserve(path_.size() + 1 + name.size());
    path.append(path_).append(1, '/').append(name);
    return path;
}

std::string SourceFolder::display(std::string_view name) const { return fmt::format("{}/{}", top_->path, child(name)); }

// Enters a folder of this one and returns a handle with its own descriptor, one level deeper. The
// depth, the kind and the mount are all judged before the caller gets to list it.
std::expected<SourceFolder, CopyError> SourceFolder::folder(std::string_view name) const {
    std::string path = child(name);
    // The top has depth 0, so a folder at exactly kCopyDepthLimit is still opened and the next one
    // down is refused. As the recursive walks keep one descriptor open per level, this also bounds
    // how many they hold and how deep they recurse.
    if (depth_ + 1 > kCopyDepthLimit) {
        return std::unexpected(refusal(fmt::format("source tree too deep: {} lies more than {} folders below the repository",
                                                   path, kCopyDepthLimit)));
    }
    const std::string own(name);
    util::UniqueFd fd(::openat(fd_.get(), own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        // A link or a file at the name fails the open instead of being entered. Other errors, such
        // as ENOENT for a folder that has vanished, are reported as read failures.
        if (error == ELOOP || error == ENOTDIR) {
            return std::unexpected(refusal(fmt::format(
                "refusing {}: it is no longer a folder (a link or a file took its place while the repository was read)",
                path)));
        }
        return std::unexpected(unreadable(fmt::format("cannot open folder {}: {}", path, system_text(error)), error));
    }
    const auto status = status_of(fd.get(), "", AT_EMPTY_PATH);
    if (!status) {
        return std::unexpected(
            unreadable(fmt::format("cannot read folder {}: {}", path, system_text(status.error())), status.error()));
    }
    // The mount is read from the opened descriptor, so the folder judged is the one that will be
    // listed, even if the name changes meanwhile.
    if (!same_file_system(status->mount)) return std::unexpected(other_file_system(name));
    return SourceFolder(std::move(fd), std::move(path), depth_ + 1, top_);
}

// Opens first and judges afterwards, on the descriptor, so the status returned belongs to the very
// file the caller will read.
std::expected<SourceFile, CopyError> SourceFolder::file(std::string_view name) const {
    const std::string own(name);
    SourceFile opened;
    // The name may hold something other than a file by now: O_NONBLOCK keeps a FIFO without a
    // writer from blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling
    // one. The S_ISREG check below then turns such entries away.
    opened.fd.reset(::openat(fd_.get(), own.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened.fd.valid()) {
        const int error = errno;
        if (error == ELOOP) {
            return std::unexpected(refusal(fmt::format(
                "refusing {}: a symbolic link took the place of a file while the repository was read", child(name))));
        }
        return std::unexpected(unreadable(fmt::format("cannot open file {}: {}", child(name), system_text(error)), error));
    }
    if (::fstat(opened.fd.get(), &opened.status) != 0) {
        const int error = errno;
        return std::unexpected(unreadable(fmt::format("cannot read file {}: {}", child(name), system_text(error)), error));
    }
    if (!S_ISREG(opened.status.st_mode)) return std::unexpected(unsupported_entry(display(name)));
    // fstat does not tell the mount, so a second status is taken to catch a file bind-mounted over
    // the name.
    const auto status = status_of(opened.fd.get(), "", AT_EMPTY_PATH);
    if (!status) {
        return std::unexpected(unreadable(
            fmt::format("cannot read file {}: {}", child(name), system_text(status.error())), status.error()));
    }
    if (!same_file_system(status->mount)) return std::unexpected(other_file_system(name));
    return opened;
}

std::expected<std::string, CopyError> SourceFolder::link(std::string_view name) const {
    const std::string own(name);
    // Read into a buffer and kept at its own length: a shape holds every
    // target of its tree, and a string cut from a full-size buffer would keep
    // that whole buffer per link.
    std::array<char, kLinkTargetLimit + 1> buffer;
    // readlinkat neither ends the text with a null nor reports that it cut it. The buffer is one
    // byte larger than the limit, so a target that is too long comes back with kLinkTargetLimit +
    // 1 bytes and can be recognised by its length.
    const ssize_t length = ::readlinkat(fd_.get(), own.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
        const int error = errno;
        // EINVAL is how readlink answers for an entry that exists but is not a link.
        if (error == EINVAL) {
            return std::unexpected(refusal(fmt::format(
                "refusing {}: it is no longer a symbolic link (something else took its place while the repository was read)",
                child(name))));
        }
        return std::unexpected(unreadable(fmt::format("cannot read symbolic link {}: {}", child(name), system_text(error)), error));
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Lists the folder whole before returning, in listing order. With a `walk`, each entry is charged
// to it; without one, no limit or stop applies. On a failure the entries found so far are dropped.
std::expected<std::vector<SourceEntry>, CopyError> SourceFolder::entries(SourceWalk* walk) const {
    std::vector<SourceEntry> found;
    // The visitor can only say stop or continue, so its reason for stopping is kept here and
    // returned once the listing has ended.
    std::optional<CopyError> failure;
    const auto listed = visit_folder(fd_.get(), [&](std::string_view name, unsigned char type) {
        if (walk != nullptr) {
            // Charged before the entry is kept, so the entry limit also bounds the memory that a
            // single huge folder can take.
            if (auto next = walk->next(*this); !next) {
                failure = std::move(next.error());
                return Listing::Stop;
            }
        }
        EntryKind kind = EntryKind::Other;
        switch (type) {
            case DT_DIR:
                kind = EntryKind::Folder;
                break;
            case DT_LNK:
                kind = EntryKind::Link;
                break;
            case DT_REG:
                kind = EntryKind::File;
                break;
            // Some file systems do not give the type in the listing; the entry's own status is
            // then read, without following a link.
            case DT_UNKNOWN: {
                const std::string own(name);
                const auto status = status_of(fd_.get(), own.c_str(), AT_SYMLINK_NOFOLLOW);
                if (!status) {
                    failure = unreadable(fmt::format("cannot read {}: {}", child(name), system_text(status.error())),
                                         status.error());
                    return Listing::Stop;
                }
                kind = kind_of_mode(status->mode);
                break;
            }
            default:
                break;
        }
        found.push_back({std::string(name), kind});
        return Listing::Continue;
    });
    if (!listed) {
        return std::unexpected(
            unreadable(fmt::format("cannot list {}: {}", named(path_), system_text(listed.error())), listed.error()));
    }
    if (failure) return std::unexpected(std::move(*failure));
    return found;
}

namespace {
// These words are the one mark by which `refused_by_scan` knows this refusal, so the message in
// SourceWalk::next has to be built from them.
constexpr std::string_view kScanSpent = "the scan has read its limit of";
}  // namespace

// True for a tree turned away because the shared scan allowance was spent, as opposed to one
// refused for what it holds or for its own entry limit.
bool refused_by_scan(const CopyError& error) {
    return error.refused() && error.text.find(kScanSpent) != std::string::npos;
}

// Charges one entry to the walk. A stop is looked at first, so a cancelled walk is reported as
// cancelled even when it is also past a limit. `past_limit_` is set on the other failures, for
// `ended` to tell later.
std::expected<void, CopyError> SourceWalk::next(const SourceFolder& folder) {
    if (stopped()) return std::unexpected(CopyError{CopyError::Kind::Cancelled, {}, {}});
    const auto now = std::chrono::steady_clock::now();
    // The time limit runs from the first entry listed, not from when the walk was made.
    if (!started_) started_ = now;
    auto refused = [this](std::string text) {
        past_limit_ = true;
        return std::unexpected(refusal(std::move(text)));
    };
    // With a limit of 3, the third entry passes and the fourth is refused.
    if (++listed_ > bounds_.entry_limit) {
        return refused(fmt::format("refusing {}: the tree holds more than {} entries", folder.top(), bounds_.entry_limit));
    }
    if (now - *started_ > bounds_.time_limit) {
        // Out of time is no verdict on the tree: a later attempt may read it.
        past_limit_ = true;
        // The current entry is already counted but was not read, hence `listed_ - 1`.
        CopyError late = CopyError::refusal(
            fmt::format("cannot read {} within {} s ({} entries read); a later attempt continues", folder.top(),
                        std::chrono::duration_cast<std::chrono::seconds>(bounds_.time_limit).count(), listed_ - 1));
        late.cause = CopyError::Cause::Transient;
        return std::unexpected(std::move(late));
    }
    if (bounds_.scan != nullptr) {
        // The allowance shared by a scan's trees can refuse a tree only at its first entry. Later
        // entries are taken without a check here, so a tree once begun is held to its own limits
        // and not cut off halfway by the scan's.
        if (listed_ > 1) {
            bounds_.scan->take();
        } else if (!bounds_.scan->begin()) {
            return refused(fmt::format("refusing {}: {} {} entries in all its trees", folder.top(), kScanSpent,
                                       bounds_.scan->limit()));
        }
    }
    return {};
}

// Tells a walk that must end from a folder that merely could not be read, a difference
// `bytes_below` relies on. The stop is asked again because a cancellation leaves `past_limit_`
// unset.
bool SourceWalk::ended() const { return past_limit_ || stopped(); }

namespace {
std::atomic<bool> walks_stopped_for_shutdown{false};
}  // namespace

// The flag covers the whole process and stays set until this is called with false.
void stop_walks_for_shutdown(bool stopping) { walks_stopped_for_shutdown.store(stopping); }

// Relaxed order is enough: the flag hands over no other data, and a walk that sees it slightly
// late just reads a few entries more.
bool stopping_for_shutdown() { return walks_stopped_for_shutdown.load(std::memory_order_relaxed); }

bool SourceWalk::stopped() const {
    // The two flags come first as they are cheap; the caller's callback runs only when neither is
    // set.
    return stopping_for_shutdown() || (bounds_.stop != nullptr && bounds_.stop->load(std::memory_order_relaxed)) ||
           (bounds_.cancelled && bounds_.cancelled());
}

namespace {

using InodeSet = std::set<std::pair<dev_t, ino_t>>;

// One walk of a tree gathering its shape, and with `sizes` the length of
// every regular file by path (and with `seen` its bytes, inode by inode).
struct ShapeWalk {
    SourceWalk walk;
    TreeShape shape;
    // Borrowed from the caller; when null, no file's status is read at all.
    std::map<std::string, std::uint64_t>* sizes = nullptr;
    // Device and inode together, since an inode number is unique only within its device. It has an
    // effect only when `sizes` is set too, as bytes are summed where sizes are read.
    InodeSet* seen = nullptr;
    std::uint64_t bytes = 0;
    // Only these links are read and kept; none: every one.
    const LinkNames* kept_links = nullptr;
    std::uint64_t links_left_out = 0;
    // Anything but a folder, a regular file or a link is refused as listed.
    bool refuse_other = false;
};

// Reads one folder and recurses into those below, adding to the one `read` shared by all levels.
// The first error ends the whole walk and leaves in `read` what was gathered until then.
std::expected<void, CopyError> read_shape_at(const SourceFolder& dir, ShapeWalk& read) {
    auto entries = dir.entries(&read.walk);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const SourceEntry& entry : *entries) {
        std::string path = dir.child(entry.name);
        switch (entry.kind) {
            case EntryKind::Folder: {
                auto below = dir.folder(entry.name);
                if (!below) return std::unexpected(std::move(below.error()));
                read.shape.directories.insert(std::move(path));
                if (auto done = read_shape_at(*below, read); !done) return done;
                break;
            }
            case EntryKind::Link: {
                // The filter is asked with the entry's bare name, not its path. A null pointer and
                // an empty function both keep all links, and the target of a link left out is
                // never read.
                if (read.kept_links != nullptr && *read.kept_links && !(*read.kept_links)(entry.name)) {
                    ++read.links_left_out;
                    break;
                }
                auto target = dir.link(entry.name);
                if (!target) return std::unexpected(std::move(target.error()));
                read.shape.links.emplace(std::move(path), std::move(*target));
                break;
            }
            case EntryKind::File:
                if (read.sizes != nullptr) {
                    const auto status = status_of(dir.fd(), entry.name.c_str(), AT_SYMLINK_NOFOLLOW);
                    // A file that vanished or changed kind since the listing gets no size but is
                    // still entered among the shape's files, so a path there may be missing from
                    // `sizes`.
                    if (status && S_ISREG(status->mode)) {
                        // A file mounted over the name is not the tree's.
                        if (!dir.same_file_system(status->mount)) {
                            return std::unexpected(dir.other_file_system(entry.name));
                        }
                        (*read.sizes)[path] = status->size;
                        // Hard links share an inode: two names of one 10-byte file each get a size
                        // of 10, while `bytes` grows by 10 once.
                        if (read.seen != nullptr && read.seen->emplace(status->mount.device, status->inode).second) {
                            read.bytes = util::saturating_add(read.bytes, status->size);
                        }
                    }
                }
                read.shape.files.insert(std::move(path));
                break;
            case EntryKind::Other:
                // Where such entries are tolerated they are kept as files, without a size.
                if (read.refuse_other) return std::unexpected(unsupported_entry(dir.display(entry.name)));
                read.shape.files.insert(std::move(path));
                break;
        }
    }
    return {};
}

// Folders that cannot be read or lie elsewhere are left out; only the
// walk's own bounds end it.
std::expected<std::uint64_t, CopyError> bytes_below(const SourceFolder& dir, SourceWalk& walk, InodeSet& seen,
                                                    unsigned depth_limit) {
    auto entries = dir.entries(&walk);
    if (!entries) {
        // If the walk itself is over, its error has to go up; otherwise this folder counts as 0
        // bytes and the sum goes on with its siblings.
        if (walk.ended()) return std::unexpected(std::move(entries.error()));
        return 0;
    }
    std::uint64_t total = 0;
    for (const SourceEntry& entry : *entries) {
        if (entry.kind == EntryKind::Folder) {
            // With a limit of 0 and a folder opened as a top, only the files directly in it are
            // counted; a limit of 1 adds those of its direct subfolders.
            if (dir.depth() >= depth_limit) continue;
            auto below = dir.folder(entry.name);
            if (!below) continue;
            auto bytes = bytes_below(*below, walk, seen, depth_limit);
            // An error from below can only mean that the walk has ended, so it is passed on and
            // not skipped.
            if (!bytes) return bytes;
            total = util::saturating_add(total, *bytes);
        } else if (entry.kind == EntryKind::File) {
            const auto status = status_of(dir.fd(), entry.name.c_str(), AT_SYMLINK_NOFOLLOW);
            if (!status || !S_ISREG(status->mode) || !dir.same_file_system(status->mount)) continue;
            if (seen.emplace(status->mount.device, status->inode).second) total = util::saturating_add(total, status->size);
        }
    }
    return total;
}

}  // namespace

// On an error `sizes` may already hold part of the tree, so the caller must not take it as
// complete.
std::expected<TreeShape, CopyError> read_tree_shape(const SourceFolder& root, std::map<std::string, std::uint64_t>* sizes,
                                                    const WalkBounds& bounds) {
    ShapeWalk read{.walk = SourceWalk(bounds), .shape = {}, .sizes = sizes};
    if (auto done = read_shape_at(root, read); !done) return std::unexpected(std::move(done.error()));
    return std::move(read.shape);
}

// Differs from `read_tree_shape` in one rule: a FIFO, socket or device anywhere refuses the whole
// tree, where the other lists it as a file.
std::expected<TreeShape, CopyError> read_copied_shape(const SourceFolder& root,
                                                     std::map<std::string, std::uint64_t>* sizes,
                                                     const WalkBounds& bounds) {
    ShapeWalk read{.walk = SourceWalk(bounds), .shape = {}, .sizes = sizes, .refuse_other = true};
    if (auto done = read_shape_at(root, read); !done) return std::unexpected(std::move(done.error()));
    return std::move(read.shape);
}

std::expected<TreeRead, CopyError> read_tree(const SourceFolder& root, const WalkBounds& bounds,
                                             const LinkNames& kept_links) {
    // The walk writes through a pointer to `tree.sizes`, so `tree` must stay where it is until the
    // walk is done.
    TreeRead tree;
    InodeSet seen;
    ShapeWalk read{
        .walk = SourceWalk(bounds), .shape = {}, .sizes = &tree.sizes, .seen = &seen, .kept_links = &kept_links};
    if (auto done = read_shape_at(root, read); !done) return std::unexpected(std::move(done.error()));
    tree.shape = std::move(read.shape);
    tree.bytes = read.bytes;
    tree.links_left_out = read.links_left_out;
    return tree;
}

std::expected<TreeShape, CopyError> read_tree_shape(const fs::path& root, const WalkBounds& bounds) {
    auto opened = SourceFolder::open_root(root);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return read_tree_shape(*opened, nullptr, bounds);
}

// Each failure on the way gives none, without saying which step it was.
std::optional<std::string> read_ref_revision(const SourceFolder& repo) {
    auto refs = repo.folder("refs");
    if (!refs) return std::nullopt;
    auto entries = refs->entries();
    if (!entries) return std::nullopt;
    std::vector<std::string> names;
    // Names are passed on whatever their kind. If the chosen one is a link or a folder, `file`
    // refuses it below and the answer is none; no other ref is tried in its place.
    for (SourceEntry& entry : *entries) names.push_back(std::move(entry.name));
    const auto chosen = protocol::chosen_ref_name(std::move(names));
    if (!chosen) return std::nullopt;
    auto file = refs->file(*chosen);
    // The size is checked before reading, so an oversized file under refs is not read.
    if (!file || static_cast<std::uint64_t>(file->status.st_size) > kRefFileLimit) return std::nullopt;
    return read_ref_file_revision(file->fd.get());
}

// The set of inodes seen lasts for one call: a file with two names in this tree counts once, but
// one shared with another tree counts in the sums of both.
std::expected<std::uint64_t, CopyError> source_tree_bytes(const SourceFolder& folder, const WalkBounds& bounds,
                                                          unsigned depth_limit) {
    SourceWalk walk(bounds);
    InodeSet seen;
    return bytes_below(folder, walk, seen, depth_limit);
}

std::expected<std::uint64_t, CopyError> repository_bytes(const fs::path& repo, const WalkBounds& bounds) {
    auto folder = SourceFolder::open_repository(repo);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return source_tree_bytes(*folder, bounds);
}

// Lists the files under `prefix` with their sizes, links included when they resolve inside the
// tree, with paths cut to what follows the prefix: for "snapshots/abc/",
// "snapshots/abc/config.json" becomes "config.json". When `stopped` is set the list is partial.
ListedFiles files_below(const TreeShape& shape, const std::map<std::string, std::uint64_t>& sizes,
                        const std::string& prefix, const WalkBounds& bounds) {
    ListedFiles listed;
    // Used for its `stopped` alone; since `next` is never called, the entry and time limits do not
    // apply here.
    const SourceWalk walk(bounds);
    const auto stopped = [&walk] { return walk.stopped(); };
    // Asked before the first of a loop's entries and every kJudgementCheckLinks after it.
    const auto ends_at = [&stopped, &listed](std::size_t& looked) {
        listed.stopped = looked++ % kJudgementCheckLinks == 0 && stopped();
        return listed.stopped;
    };
    // The views point at the keys of `sizes`, which outlives this call.
    std::set<std::string_view> counted;
    // Two links to one 100-byte blob are both listed with 100, but `total` grows by 100 once. A
    // target without a known size, such as a folder, is left out.
    auto add = [&](const std::string& path, const std::string& target) {
        const auto size = sizes.find(target);
        if (size == sizes.end()) return;
        listed.files.emplace_back(path.substr(prefix.size()), size->second);
        if (counted.insert(size->first).second) listed.total = util::saturating_add(listed.total, size->second);
    };
    std::size_t files = 0;
    // The map is sorted, so paths sharing the prefix lie side by side and the loop can end at the
    // first that does not match.
    for (auto it = sizes.lower_bound(prefix); it != sizes.end() && it->first.starts_with(prefix); ++it) {
        if (ends_at(files)) return listed;
        add(it->first, it->first);
    }
    const auto first_link = shape.links.lower_bound(prefix);
    // The judgement's index of every entry, built with the same looks at the stop.
    if (first_link != shape.links.end() && first_link->first.starts_with(prefix) &&
        shape.memory.of(shape, stopped) == nullptr) {
        // No index means that its building was stopped, so the files gathered so far are returned
        // as a partial list.
        listed.stopped = true;
        return listed;
    }
    // A counter of its own, so the stop is asked again at the first link and not only when the
    // files' count happens to reach the next multiple.
    std::size_t judged = 0;
    for (auto it = first_link; it != shape.links.end() && it->first.starts_with(prefix); ++it) {
        if (ends_at(judged)) return listed;
        const LinkResolution resolved = resolve_link(shape, it);
        if (resolved.outcome == LinkResolution::Outcome::Inside) add(it->first, resolved.path);
    }
    return listed;
}

}  // namespace tamber_worker::cache
