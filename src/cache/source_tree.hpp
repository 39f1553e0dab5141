// The one reader of repository trees the worker does not own: a shared
// origin mounted as a path, a repository on a read-only cache disk, the old
// copy whose other revisions are carried into a new one, a local model being
// seeded. Whoever can write such a tree can swap a folder for a link to a
// host folder at any moment, so nothing below the repository folder is ever
// opened by a path string:
//
// - the repository folder is opened once (`SourceFolder::open_repository`):
//   the folders up to its hub folder are reached however the operator's
//   configured path leads (it may hold links), the hub folder and the
//   repository folder themselves must be real folders, not links;
// - every entry is reached from its parent folder's descriptor, one name at a
//   time, without following a link (openat with O_NOFOLLOW); a link is read
//   with readlinkat; a file's type and size come from the descriptor that was
//   opened (fstat), so an entry swapped after it was listed is refused by
//   name, never read through;
// - the path of an entry is only text for messages, so entries deeper than
//   PATH_MAX are read like any other.
//
// - an entry on another file system (a mount inside the repository) is
//   refused by name, never entered or read;
// - a walk lists at most `kSourceEntryLimit` entries in all its folders and
//   looks at its stop before every entry (`WalkBounds`), so no tree costs
//   more than a bounded time and a stop or a shutdown ends a walk at once.
//
// The judgement of the tree's symbolic links works on the shape this reader
// takes of a tree (cache/link_judgement.hpp).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/copy_errors.hpp"
#include "cache/link_judgement.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

namespace fs = std::filesystem;

// Folders nested deeper below the repository are refused by name.
inline constexpr unsigned kCopyDepthLimit = 16;

// Entries one walk of a tree the worker does not own lists at most, in all
// its folders together (as many as a walk of the NFS origin).
inline constexpr std::uint64_t kSourceEntryLimit = 1'000'000;

// Entries a staging folder holds besides the tree it stages (its identity
// file, its reader mark, its records): a written tree is read, resumed and
// removed with room for them, so a tree the listing admitted is never
// refused once written.
inline constexpr std::uint64_t kStagingOwnEntries = 16;

// How long one walk of a tree the worker does not own may take, unless its
// bounds say otherwise: a tree the entry limit admits is read well within a
// minute on local disks. One that takes longer is a failure for now (a busy
// or slow disk), not a refusal: what was staged from it is kept for the next
// attempt.
inline constexpr std::chrono::seconds kSourceWalkTime{45};

// The entries every walk of one scan (an inventory, an origin listing) lists
// together: a scan of many repositories is bounded whatever their number. A
// walk begins only while the scan has listed less than its limit, and a walk
// begun reads on to its own bound (`WalkBounds::entry_limit`): every tree
// one walk admits (one a staging admitted) is read whole by a scan that
// reaches it, never cut short by the trees read before it. A scan lists at
// most its limit plus the trees of the walks under way when the limit was
// reached. Shared by the scan's threads.
class ScanBudget {
public:
    explicit ScanBudget(std::uint64_t limit = kSourceEntryLimit) : limit_(limit) {}
    ScanBudget(const ScanBudget&) = delete;
    ScanBudget& operator=(const ScanBudget&) = delete;

    // The first entry of a walk: false once the scan has listed its limit.
    [[nodiscard]] bool begin() { return taken_.fetch_add(1, std::memory_order_relaxed) < limit_; }
    // A further entry of a walk begun.
    void take() { taken_.fetch_add(1, std::memory_order_relaxed); }
    [[nodiscard]] bool spent() const { return taken_.load(std::memory_order_relaxed) >= limit_; }
    [[nodiscard]] std::uint64_t limit() const { return limit_; }

private:
    std::atomic<std::uint64_t> taken_{0};
    const std::uint64_t limit_;
};

// What bounds one walk: the entries it may list, the time it may take (from
// its first entry), the scan it is part of, and what ends it early (a stop of
// the operation, the awaiting task's cancellation at shutdown), looked at
// before every entry.
struct WalkBounds {
    std::uint64_t entry_limit = kSourceEntryLimit;
    std::chrono::steady_clock::duration time_limit = kSourceWalkTime;
    ScanBudget* scan = nullptr;
    const std::atomic<bool>* stop = nullptr;
    std::function<bool()> cancelled;
};

// The bounds of a walk of a tree the worker wrote from a walk with
// `bounds` (a staging folder): the same, with room for the staging's own
// entries.
[[nodiscard]] inline WalkBounds written_tree_bounds(WalkBounds bounds = {}) {
    bounds.entry_limit += kStagingOwnEntries;
    return bounds;
}

class SourceFolder;

// The walk that failed with `error` was not begun: its scan had listed its
// limit before (`ScanBudget`). Such a tree was left out by the scan, not
// refused for itself.
[[nodiscard]] bool refused_by_scan(const CopyError& error);

// The process is shutting down: every walk ends at its next entry, whatever
// its own bounds, so no walk on the pool for blocking jobs holds the end of
// the process up. Raised when a termination signal arrives, lowered when its
// handling ends.
void stop_walks_for_shutdown(bool stopping);
// Whether the process is shutting down: every loop over the entries of a
// tree or of a staging (listing, writing, judging, publishing, removing)
// looks at it before each entry and ends there, keeping what it made.
[[nodiscard]] bool stopping_for_shutdown();

// One walk under way: the entries listed so far against its bounds.
class SourceWalk {
public:
    explicit SourceWalk(WalkBounds bounds = {}) : bounds_(std::move(bounds)) {}

    // Before the next entry of `folder`: Cancelled once stopped, a refusal
    // naming the tree and the limit past it (its entries, its time, its
    // scan's entries).
    [[nodiscard]] std::expected<void, CopyError> next(const SourceFolder& folder);
    [[nodiscard]] bool stopped() const;
    // Stopped, or past a limit.
    [[nodiscard]] bool ended() const;

private:
    WalkBounds bounds_;
    std::uint64_t listed_ = 0;
    // When the walk listed its first entry.
    std::optional<std::chrono::steady_clock::time_point> started_;
    bool past_limit_ = false;
};

enum class EntryKind { Folder, File, Link, Other };

// The identity of the mount an entry lies on: its device, and the mount
// where the kernel tells it (a bind mount of a file system keeps its device).
struct MountIdentity {
    dev_t device = 0;
    std::optional<std::uint64_t> mount;
};
// Of the opened entry `fd`; none when it cannot be read.
[[nodiscard]] std::optional<MountIdentity> mount_identity(int fd);
[[nodiscard]] bool same_mount(const MountIdentity& first, const MountIdentity& second);

struct SourceEntry {
    std::string name;
    // As listed; the entry is judged again when it is opened.
    EntryKind kind = EntryKind::Other;
};

// A regular file of a source tree, opened: its descriptor and the status
// taken from that descriptor.
struct SourceFile {
    util::UniqueFd fd;
    struct stat status {};
};

// An opened folder of a tree the worker does not own. Errors name the entry
// by its path relative to the repository.
class SourceFolder {
public:
    // The repository folder at `repo` (see the file comment): a hub or
    // repository folder that is a link is refused.
    [[nodiscard]] static std::expected<SourceFolder, CopyError> open_repository(const fs::path& repo);
    // The repository folder `name` of the hub folder held by `hub` (shown
    // as `shown`): a link or anything but a folder under the name is refused.
    [[nodiscard]] static std::expected<SourceFolder, CopyError> open_repository_at(int hub, std::string_view name,
                                                                                  const fs::path& shown);
    // The folder at `root`, reached however its path leads (a tree the
    // worker itself chose, such as a local model or a scratch tree); below
    // it the same rules hold.
    [[nodiscard]] static std::expected<SourceFolder, CopyError> open_root(const fs::path& root);
    // A folder the worker made (a staging folder, its own repository): the
    // path leads to it however it leads, but the folder itself must be real.
    [[nodiscard]] static std::expected<SourceFolder, CopyError> open_own(const fs::path& folder);

    // The sub-folder `name`; a link or anything else under the name is
    // refused, as is a folder deeper than kCopyDepthLimit or one on another
    // file system than the tree's top.
    [[nodiscard]] std::expected<SourceFolder, CopyError> folder(std::string_view name) const;
    // The regular file `name`, opened for reading without blocking; a link,
    // a FIFO, a socket, a device or a file on another file system than the
    // tree's top is refused and never read.
    [[nodiscard]] std::expected<SourceFile, CopyError> file(std::string_view name) const;
    // The target text of the link `name`.
    [[nodiscard]] std::expected<std::string, CopyError> link(std::string_view name) const;
    // The entries, in listing order ("." and ".." left out); each counted
    // against `walk`, when given, before it is taken.
    [[nodiscard]] std::expected<std::vector<SourceEntry>, CopyError> entries(SourceWalk* walk = nullptr) const;
    // Whether an entry on `mount` lies on the tree top's (a mount inside the
    // tree does not).
    [[nodiscard]] bool same_file_system(const MountIdentity& mount) const;
    // The refusal of an entry on another file system.
    [[nodiscard]] CopyError other_file_system(std::string_view name) const;

    [[nodiscard]] int fd() const { return fd_.get(); }
    // Relative to the repository ("" for it).
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] unsigned depth() const { return depth_; }
    [[nodiscard]] std::string child(std::string_view name) const;
    // The full path of a child, for messages that have always named it so.
    [[nodiscard]] std::string display(std::string_view name) const;
    // The path the tree's top was opened by.
    [[nodiscard]] const std::string& top() const;

    // The tree's top: its path for texts, the mount it lies on.
    struct Top {
        std::string path;
        MountIdentity mount;
    };

private:
    SourceFolder(util::UniqueFd fd, std::string path, unsigned depth, std::shared_ptr<const Top> top)
        : fd_(std::move(fd)), path_(std::move(path)), depth_(depth), top_(std::move(top)) {}
    [[nodiscard]] static std::expected<SourceFolder, CopyError> opened(util::UniqueFd fd, std::string top_path);

    util::UniqueFd fd_;
    std::string path_;
    unsigned depth_ = 0;
    std::shared_ptr<const Top> top_;
};

// FIFOs, sockets and devices are never opened: reading one could block for good.
[[nodiscard]] CopyError unsupported_entry(std::string_view display_path);

// The shape of the tree below `root`, links not followed; with `sizes`, the
// length of every regular file (by path) too. Bounded by `bounds`.
[[nodiscard]] std::expected<TreeShape, CopyError> read_tree_shape(
    const SourceFolder& root, std::map<std::string, std::uint64_t>* sizes = nullptr, const WalkBounds& bounds = {});
// The same for the folder at `root` (opened with `SourceFolder::open_root`).
[[nodiscard]] std::expected<TreeShape, CopyError> read_tree_shape(const fs::path& root, const WalkBounds& bounds = {});
// The shape of a tree that is to be copied, read as `read_tree_shape` reads
// it, a FIFO, socket or device refused by name as it is listed (never
// opened): a copy reproduces this shape entry by entry without listing the
// tree again, so its `files` hold only what was listed as a regular file.
[[nodiscard]] std::expected<TreeShape, CopyError> read_copied_shape(const SourceFolder& root,
                                                                   std::map<std::string, std::uint64_t>* sizes,
                                                                   const WalkBounds& bounds);

// What one walk of a tree gathers for its readers: the shape, the length of
// every regular file by path, and the bytes of its regular files with each
// inode counted once (a link adds nothing: one that resolves inside leads to
// a file counted already).
struct TreeRead {
    TreeShape shape;
    std::map<std::string, std::uint64_t> sizes;
    std::uint64_t bytes = 0;
    // Links whose target was not read (see `LinkNames`): in no set of the shape.
    std::uint64_t links_left_out = 0;
};
// Which links a read of a tree keeps with their target: a reader that needs
// only some resolves those, and a link it did not keep resolves as missing.
using LinkNames = std::function<bool(std::string_view name)>;
[[nodiscard]] std::expected<TreeRead, CopyError> read_tree(const SourceFolder& root, const WalkBounds& bounds = {},
                                                           const LinkNames& kept_links = {});

// The revision the repository's refs name ("main", else the first name in
// order), read through the repository's descriptor; none when there is none.
[[nodiscard]] std::optional<std::string> read_ref_revision(const SourceFolder& repo);

// The bytes of the regular files below `folder`, each inode counted once; a
// link adds nothing (one that resolves inside leads to a file counted
// already), folders that cannot be read or lie on another file system are
// left out, and so are folders more than `depth_limit` levels below
// `folder`. Fails only past the bounds.
[[nodiscard]] std::expected<std::uint64_t, CopyError> source_tree_bytes(const SourceFolder& folder,
                                                                        const WalkBounds& bounds = {},
                                                                        unsigned depth_limit = kCopyDepthLimit);

// The bytes of the repository at `repo` (opened with
// `SourceFolder::open_repository`), as `source_tree_bytes` counts them: what
// a copy of it occupies. Errors: the repository cannot be opened, the walk
// was refused or stopped.
[[nodiscard]] std::expected<std::uint64_t, CopyError> repository_bytes(const fs::path& repo,
                                                                       const WalkBounds& bounds = {});

// The regular files below `prefix` ("" or a folder path ending in "/") of a
// shape read with its sizes, paths relative to the prefix: files by their own
// size, links by the size of the file they resolve to inside the tree (never
// a folder's), links that lead out, dangle or loop left out. `total` counts
// each file reached once. The stop, cancellation and shutdown of `bounds`
// are looked at every kJudgementCheckLinks files, links and entries indexed
// for the judgement; a listing ended there says so (`stopped`) and holds
// what was listed before.
struct ListedFiles {
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::uint64_t total = 0;
    bool stopped = false;
};
[[nodiscard]] ListedFiles files_below(const TreeShape& shape, const std::map<std::string, std::uint64_t>& sizes,
                                      const std::string& prefix, const WalkBounds& bounds = {});

}  // namespace tamber_worker::cache
