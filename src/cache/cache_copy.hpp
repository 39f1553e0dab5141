// Reproducing a whole repository directory from one cache root in another.
// Both ways build the new copy inside the private staging area of the
// destination's cache root (cache/staging_area.hpp: `<root>/hub/.staging-tmp`,
// 0700, held open) and move it into the hub with one rename between the two
// held descriptors, so a reader never sees a half-built repository under the
// final name and nothing a staging writes, resumes or removes lies in the
// hub, which other users may be able to write:
//
// - `link_from_referenced_cache_task` copies a repository found on one of the
//   node's read-only cache disks: a file hard-linked (no data moves on one
//   file system) when no user but root or the worker can write it, else (and
//   where linking fails) a byte copy with the source's mode less write access
//   for others. Its staging folder (the area's "<repo dir>.repo") is rebuilt
//   every time.
// - `stage_from_shared_cache` copies a repository between two mounted cache
//   roots byte by byte, paced by the operation's limiter (a model staged from
//   a mounted origin). Its staging folder (the area's "<repo dir>.repo-<rev>")
//   carries an identity file and is resumed file by file by the next attempt.
//
// What earlier releases staged beside the repository in the hub
// ("<repo dir>.staging-tmp…") is removed by descriptor, never resumed.
//
// Moving a copy into place (`replace_repository`) never deletes first: an
// existing destination is replaced only when the worker owns it (its
// ownership marker) or the caller created it; the new copy and the old one
// are exchanged in one step, which leaves the old one in the area, and only
// then is it removed there. Snapshots of other revisions in the old directory
// (and the blobs they link to) are linked into the new one first, so an
// engine running on another revision keeps its files.
//
// Symbolic links are recreated with their target text, but only when their
// resolution stays inside the repository: the cache is bind-mounted into
// engines and served to peers, and a link to "/etc/…" or "../../.." would
// hand out host files. A target is judged against the tree, as the kernel
// resolves it (links inside a target are followed first), never as text:
// `l -> .` beside `b -> l/../x` leads out although the text of b does not;
// a dangling link is refused too. The source is read only through
// `SourceFolder` (cache/source_tree.hpp), the destination written only
// through `StagingFolder` (cache/staging_tree.hpp), and the tree that is
// published is judged once more, after old revisions were carried into it,
// right before it is renamed into place.
//
// A refused shared-cache copy discards its staging folder; only an
// interrupted one (cancelled, stopped, a write that failed) is resumed, and
// only when it carries the mark of this reader.
//
// Every file is copied whole or not at all (cache/file_copy.hpp): a file
// that changed while it was read is copied once more, then fails the copy by
// name. An entry on another mount than its repository is refused by name.
// A source whose repository folder is the destination itself (the same
// folder opened, not the same path) is left as it is. Every loop over
// entries ends at the operation's stop or cancellation and at the process's
// shutdown.
//
// Neither copy checks disk space (callers reserve it) or content (the staging
// pipeline verifies afterwards). All of this is blocking file-system work.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cache/copy_errors.hpp"
#include "cache/copy_progress.hpp"
#include "cache/source_tree.hpp"
#include "cache/staging_area.hpp"
#include "cache/staging_sources.hpp"
#include "cache/staging_tree.hpp"

namespace tamber_worker::util {
class BandwidthLimiter;
}

namespace tamber_worker::cache {

namespace fs = std::filesystem;

inline constexpr std::string_view kStagingIdentityName = ".tmbr-staging-revision";
inline constexpr std::string_view kLinkDetail = "linking from referenced cache";
inline constexpr std::size_t kCopyBlockBytes = 1024 * 1024;
// Beside the identity file in a shared-cache staging directory: the staging
// was written by this reader (through descriptors, every byte from inside the
// source repository). A staging directory without it is never resumed.
inline constexpr std::string_view kStagingReaderMarkName = ".tmbr-staging-reader";

// How a whole-repository copy reports: Baseline (bytes already staged),
// Received (bytes written), Discarded (counted bytes to be copied again),
// Restart (the staging directory was thrown away). Called from the thread
// that copies.
using CopyProgress = std::function<void(ProgressUpdate kind, std::uint64_t bytes)>;

// May the destination be replaced? Absent destinations always may.
enum class ReplacePolicy {
    // Only a destination carrying the worker's ownership marker.
    OwnedOnly,
    // The caller created the destination itself (or owns it by other means).
    CreatedByCaller,
};

// Moves the finished tree staged in the folder `staged` of `area` to
// `destination`, the entry of that name in the area's hub (see the file
// comment). `identity_name`, when given, is deleted from the tree only once
// it lies under the final name, so a failed move leaves a staging folder the
// next attempt can still resume. Before the rename every link of the
// finished tree (with the carried revisions) is judged where it will be
// published; a link that does not resolve inside refuses the tree ("copy
// failed: refusing symbolic link …") and the staging folder is removed.
// Errors: a refusal ("refusing to replace {}: …", "refusing to publish {}:
// …"), "rename staged dir failed: {}", "remove staging identity failed: {}".
[[nodiscard]] std::expected<void, CopyError> replace_repository(
    const StagingArea& area, std::string_view staged, const fs::path& destination, ReplacePolicy policy,
    std::optional<std::string_view> identity_name = std::nullopt);

// The staging area of the cache root whose hub holds `destination`
// (`<root>/hub/<repo dir>`); a destination elsewhere is refused.
[[nodiscard]] std::expected<std::shared_ptr<StagingArea>, CopyError> staging_area_of(const fs::path& destination);

// The inputs of one link job; owned by it and released when it ends.
struct LinkContext {
    fs::path source;
    fs::path destination;
    // Reports each step of the link job: its detail, the bytes done so far and
    // the bytes expected; none: no report.
    std::function<void(std::string_view detail, std::uint64_t bytes, std::uint64_t expected)> progress;
    // The stage operation's lease, held for the duration of the job.
    TransferLease lease;
    // The stage operation's cancelled flag; none outside an operation.
    std::function<bool()> cancelled;
    std::uint64_t expected_bytes = 0;
    ReplacePolicy policy = ReplacePolicy::OwnedOnly;
};

// Cancellation check, then a progress step of `bytes` (none: only the check).
[[nodiscard]] std::expected<void, CopyError> link_checkpoint(const LinkContext& context,
                                                                       std::optional<std::uint64_t> bytes);

// Blocking; run on the pool for blocking jobs.
[[nodiscard]] std::expected<void, CopyError> link_from_referenced_cache_task(LinkContext context);

// The bytes of the source tree that `staged` already holds (per file the
// smaller of the two lengths); directories deeper than the limit fail.
[[nodiscard]] std::expected<std::uint64_t, CopyError> bytes_already_staged(const fs::path& source,
                                                                                     const fs::path& staged,
                                                                                     unsigned depth = 0);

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
};

// Reproduces the tree of `source` in the folder `into` (a staging folder the
// caller made and holds), resuming what lies there: directories made real (a
// link or file under a directory's name is removed, never written through),
// links recreated when their resolution in the source's tree stays inside the
// repository once published at `destination` (a link of the finished copy
// that leads out, the source having changed meanwhile, is removed and
// refused), complete files skipped, shorter ones extended, longer ones and
// anything else under a file's name copied again; "refs" last. FIFOs, sockets
// and devices are refused, never opened. Deeper than the limit: "source tree
// too deep". Blocking; paced, stopped and reported through `options`.
[[nodiscard]] std::expected<void, CopyError> copy_tree_into(const fs::path& source, const StagingFolder& into,
                                                            const fs::path& destination,
                                                            const SharedCopyOptions& options);

// The resumable byte copy of repository `source` into `destination` through
// its staging directory; blocking. Used for both directions between the
// local cache and a mounted shared origin.
[[nodiscard]] std::expected<void, CopyError> stage_from_shared_cache(const fs::path& source,
                                                                               const fs::path& destination,
                                                                               const SharedCopyOptions& options);

}  // namespace tamber_worker::cache
