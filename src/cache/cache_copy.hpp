// Reproducing a whole repository directory from one cache root in another.
// Both ways build the new copy inside the private staging area of the
// destination's cache root (cache/staging_area.hpp: `<root>/hub/.staging-tmp`,
// 0700, held open) with the tree copy (cache/tree_copy.hpp) and move it into
// the hub with one rename between the two held descriptors
// (cache/publish_replace.hpp), so a reader never sees a half-built
// repository under the final name and nothing a staging writes, resumes or
// removes lies in the hub, which other users may be able to write:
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
// A refused shared-cache copy discards its staging folder; only an
// interrupted one (cancelled, stopped, a write that failed) is resumed, and
// only when it carries the mark of this reader. A source whose repository
// folder is the destination itself (the same folder opened, not the same
// path) is left as it is.
//
// Neither copy checks disk space (callers reserve it) or content (the staging
// pipeline verifies afterwards). All of this is blocking file-system work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "cache/copy_errors.hpp"
#include "cache/publish_replace.hpp"
#include "cache/staging_area.hpp"
#include "cache/staging_sources.hpp"
#include "cache/tree_copy.hpp"

namespace tamber_worker::cache {

namespace fs = std::filesystem;

inline constexpr std::string_view kStagingIdentityName = ".tmbr-staging-revision";
inline constexpr std::string_view kLinkDetail = "linking from referenced cache";
// Beside the identity file in a shared-cache staging directory: the staging
// was written by this reader (through descriptors, every byte from inside the
// source repository). A staging directory without it is never resumed.
inline constexpr std::string_view kStagingReaderMarkName = ".tmbr-staging-reader";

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
    // The staging area of the cache root that `destination` lies in, held
    // since that root was opened and judged: the copy is staged and published
    // through it, and the root is not looked up by its name again. None: the
    // area of the root whose hub holds `destination`, judged from `/` now.
    std::shared_ptr<StagingArea> area;
};

// Cancellation check, then a progress step of `bytes` (none: only the check).
[[nodiscard]] std::expected<void, CopyError> link_checkpoint(const LinkContext& context,
                                                                       std::optional<std::uint64_t> bytes);

// Blocking; run on the pool for blocking jobs.
[[nodiscard]] std::expected<void, CopyError> link_from_referenced_cache_task(LinkContext context);

// The resumable byte copy of repository `source` into `destination` through
// its staging directory; blocking. Used for both directions between the
// local cache and a mounted shared origin.
[[nodiscard]] std::expected<void, CopyError> stage_from_shared_cache(const fs::path& source,
                                                                               const fs::path& destination,
                                                                               const SharedCopyOptions& options);
// The same from the repository folder `source` held already (the shared
// origin's, opened beneath its judged root).
[[nodiscard]] std::expected<void, CopyError> stage_from_shared_cache(const SourceFolder& source,
                                                                       const fs::path& destination,
                                                                       const SharedCopyOptions& options);

}  // namespace tamber_worker::cache
