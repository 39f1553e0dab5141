// Reproducing a repository's tree inside a staging folder of the private
// staging area (cache/staging_area.hpp), from a repository folder of another
// cache root: the link copy of a read-only cache disk and the resumable byte
// copy of a mounted cache root (cache/cache_copy.hpp says when each is used).
//
// Symbolic links are recreated with their target text, but only when their
// resolution stays inside the repository: the cache is bind-mounted into
// engines and served to peers, and a link to "/etc/…" or "../../.." would
// hand out host files. A target is judged against the tree, as the kernel
// resolves it (links inside a target are followed first), never as text:
// `l -> .` beside `b -> l/../x` leads out although the text of b does not;
// a dangling link is refused too. The source is read only through
// `SourceFolder` (cache/source_tree.hpp), the destination written only
// through `StagingFolder` (cache/staging_tree.hpp).
//
// The source is listed once: the shape that listing takes, bounded by the
// walk's entry limit and judged whole, is what the copy reproduces, entry by
// entry, so nothing the judgement did not see is ever copied.
//
// Every file is copied whole or not at all (cache/file_copy.hpp): a file
// that changed while it was read is copied once more, then fails the copy by
// name. An entry on another mount than its repository is refused by name.
// Every loop over entries ends at the operation's stop or cancellation and
// at the process's shutdown. All of this is blocking file-system work.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cache/copy_errors.hpp"
#include "cache/copy_progress.hpp"
#include "cache/file_copy.hpp"
#include "cache/publish_replace.hpp"
#include "cache/source_tree.hpp"
#include "cache/staging_sources.hpp"
#include "cache/staging_tree.hpp"

namespace tamber_worker::util {
class BandwidthLimiter;
}

namespace tamber_worker::cache {

namespace fs = std::filesystem;

inline constexpr std::size_t kCopyBlockBytes = 1024 * 1024;

// How a whole-repository copy reports: Baseline (bytes already staged),
// Received (bytes written), Discarded (counted bytes to be copied again),
// Restart (the staging directory was thrown away). Called from the thread
// that copies.
using CopyProgress = std::function<void(ProgressUpdate kind, std::uint64_t bytes)>;

struct SharedCopyOptions {
    CopyProgress progress;
    // Paces the byte copy; none: unpaced.
    util::BandwidthLimiter* limiter = nullptr;
    // The stage operation's cancelled flag, read before every block; none: never.
    std::function<bool()> cancelled;
    // Raised to end the copy: read before every block and while the limiter
    // holds one back (its pace or a pause of inference pressure); none: never.
    // What was copied stays for the next attempt.
    const std::atomic<bool>* stop = nullptr;
    ReplacePolicy policy = ReplacePolicy::OwnedOnly;
    // A destination complete at another revision is replaced (subject to
    // `policy`) instead of being a publish conflict.
    bool replace_other_revision = false;
    // Where the kept files of the staging came from (cache/staging_sources.hpp):
    // a kept file is continued only from the source it records, else copied
    // from zero. None: kept files are continued by their length alone.
    StagingSources* sources = nullptr;
    // The staging area of the cache root the destination lies in, held since
    // that root was opened and judged: the copy is staged and published
    // through it, and the root is not looked up by its name again. None: the
    // area of the root whose hub holds the destination, judged from `/` now.
    std::shared_ptr<StagingArea> area;
};

// The bytes of the source tree that `staged` already holds (per file the
// smaller of the two lengths); directories deeper than the limit fail.
[[nodiscard]] std::expected<std::uint64_t, CopyError> bytes_already_staged(const fs::path& source,
                                                                                     const fs::path& staged,
                                                                                     unsigned depth = 0);

// Reproduces the tree of `source` in the folder `into` (a staging folder the
// caller made and holds), resuming what lies there. The source is listed
// once, and the tree that listing judged is the one copied: an entry that
// came since is not copied, a judged one that is gone or of another kind
// fails the copy by name. Directories made real (a link or file under a
// directory's name is removed, never written through), links recreated with
// their judged text when their resolution in the source's tree stays inside
// the repository once published at `destination` (a link of the finished
// copy that leads out through what `into` held before is removed and
// refused), complete files skipped, shorter ones extended, longer ones and
// anything else under a file's name copied again; "refs" last. FIFOs,
// sockets and devices are refused as listed, never opened. Deeper than the
// limit: "source tree too deep". Blocking; paced, stopped and reported
// through `options`.
[[nodiscard]] std::expected<void, CopyError> copy_tree_into(const fs::path& source, const StagingFolder& into,
                                                            const fs::path& destination,
                                                            const SharedCopyOptions& options);

// The steps the whole-repository copies and the carry of old revisions are
// made of; internal to those files.
namespace copy_detail {

// The shape of the source, read by its one listing (FIFOs, sockets and
// devices refused as listed), with every link judged as it will resolve once
// published at `destination`; the error names the first link that may not be
// recreated. The copies reproduce this shape without listing the source again.
[[nodiscard]] std::expected<TreeShape, CopyError> judged_shape(const SourceFolder& source, const fs::path& destination,
                                                               std::map<std::string, std::uint64_t>* sizes = nullptr,
                                                               const WalkBounds& bounds = {});

// The first link of `shape` that may not be recreated, judged until the
// stop, the cancellation or the shutdown of `bounds` ends it (Cancelled).
[[nodiscard]] std::expected<std::optional<LinkRefusal>, CopyError> refused_link(const TreeShape& shape,
                                                                                const WalkBounds& bounds);

// A walk of the source ends with the copy's stop or cancellation.
[[nodiscard]] WalkBounds walk_bounds(const SharedCopyOptions& options);

// The file `name` of `from` in `to`: a hard link when linking works, the
// file has no other link (`own_tree`: the worker's own copy, whose files may
// have) and its owner and mode let it be shared (`may_hard_link`), else its
// whole bytes with the source's permission bits (`copied_mode`). Reports the
// linked length or the copied blocks through `check`.
[[nodiscard]] std::expected<void, CopyError> link_or_copy_file(const SourceFolder& from, const std::string& name,
                                                               const StagingFolder& to, const BlockCheck& check,
                                                               bool own_tree, const MountIdentity* repository);

// The link copy: `from` reproduced in `to` as judged in `shape` (its entries,
// not a new listing of `from`), files hard linked where they may be; `check`
// before every entry and for every file.
[[nodiscard]] std::expected<void, CopyError> link_tree_at(const SourceFolder& from, const StagingFolder& to,
                                                          const TreeShape& shape, const BlockCheck& check);

// The resumable byte copy of `from` into `to` as judged in `shape` (its
// entries, not a new listing of `from`), paced, stopped and reported through
// `options`.
[[nodiscard]] std::expected<void, CopyError> copy_tree_at(const SourceFolder& from, const StagingFolder& to,
                                                          const SharedCopyOptions& options, const TreeShape& shape);

// Removes the entry at `path` (relative, "/"-separated) below `root`.
[[nodiscard]] std::expected<void, CopyError> remove_below(const StagingFolder& root, const std::string& path);

// The bytes of the files listed in `sizes` (paths relative to the
// repository) that the folder `staged` already holds, per file the smaller
// of the two lengths.
[[nodiscard]] std::uint64_t staged_bytes(const std::map<std::string, std::uint64_t>& sizes, int staged,
                                         const std::string& prefix, unsigned depth);

}  // namespace copy_detail

}  // namespace tamber_worker::cache
