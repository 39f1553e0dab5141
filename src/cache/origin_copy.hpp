// Copying a whole repository from the node's shared origin into a cache root.
// A mounted origin is a shared-cache copy (cache_copy.hpp). An NFS origin is
// fetched over the worker's own NFS client (one session per attempt carries
// the listing and the reads of every file below the striped reader's
// threshold, many at once) into the folder "<repo dir>.repo"
// of the cache root's private staging area (cache/staging_area.hpp), which
// survives interruptions: its identity file names the origin revision
// being fetched, complete files are kept, partial ones continue from their
// length, and a staging directory of another revision, or one that is not
// plainly the worker's own, is thrown away. Every folder, file and link of it
// is written from its parent folder's descriptor (`StagingFolder`). The
// tree moves into place only when everything has arrived (see
// `replace_repository` for when an existing repository may be replaced).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cache/cache_copy.hpp"
#include "node/manifest.hpp"
#include "cache/copy_errors.hpp"

namespace tamber_worker::util {
class BandwidthLimiter;
}

namespace tamber_worker::cache {

// Attempts of one NFS fetch, and the pause before a retry.
inline constexpr unsigned kWholeRepoFetchAttempts = 3;
inline constexpr std::chrono::milliseconds kWholeRepoRetryPause{500};
// Files with at least this much left go to the striped reader.
inline constexpr std::uint64_t kStripedReadThreshold = 8ull * 1024 * 1024;
// Files at or above the threshold copied at once within one attempt (each
// through the striped reader's own sessions).
inline constexpr std::size_t kWholeRepoFilesInFlight = 3;
// Smaller files copied at once within one attempt, all on the attempt's one
// session: a READ per file in flight on its connection while the others'
// bytes are written and flushed.
inline constexpr std::size_t kSmallFilesInFlight = 32;
// Files of at most this size (one READ each) go more at once, spread over
// further sessions when a repository has many of them.
inline constexpr std::uint64_t kTinyFileSize = 64 * 1024;
inline constexpr std::size_t kTinyFilesInFlight = 128;
inline constexpr std::size_t kManyTinyFiles = 1024;
inline constexpr std::size_t kTinyFileSessions = 4;
// Tiny files into a new staging folder taken at once by one copier: read one
// after another, then written and flushed in one blocking job.
inline constexpr std::size_t kTinyFileBatch = 8;

struct OriginCopyRequest {
    std::string repo_id;
    // The destination repository directory.
    std::filesystem::path repo_dir;
    // The staging area of the destination's cache root, held since that
    // root was opened and judged: the copy is staged and published through
    // it, never through the root's name again. None: the area of the root
    // whose hub holds `repo_dir`, judged from `/` when the copy begins.
    std::shared_ptr<StagingArea> area;
    node::SharedOrigin origin;
    CopyProgress progress;
    std::shared_ptr<util::BandwidthLimiter> limiter;
    // The stage operation's cancelled flag; none outside an operation.
    std::function<bool()> cancelled;
    ReplacePolicy policy = ReplacePolicy::OwnedOnly;
    boost::asio::thread_pool* blocking = nullptr;
};

// The NFS fetch. Error texts are the operator's ("nfs origin: whole-repo
// fetch failed after 3 attempts: {}", "rename staged dir failed: {}", …).
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> fetch_whole_repo_nfs(
    const OriginCopyRequest& request);

// The copy from either kind of origin: a mounted origin's repository through
// `stage_from_shared_cache` (on the blocking pool; a destination at another
// revision is replaced like an incomplete one; cancelling the awaiting task
// ends it at its next block or limiter wait), an NFS origin through
// `fetch_whole_repo_nfs`. The error is a `SeedError` so that the command's
// failure carries its category.
[[nodiscard]] boost::asio::awaitable<std::expected<void, SeedError>> copy_repository_from_origin(
    OriginCopyRequest request);

}  // namespace tamber_worker::cache
