// The list of the files a peer can fetch of one cached snapshot, with their
// sizes and SHA-256 digests, for the controller to plan transfers from this
// node. The snapshot is read from the repository folder held open (the
// worker's own, judged when it was opened): its folders are walked by
// descriptor, and each file is reached beneath the repository, so entries
// may be links into the repository's blob store but a link leading out of
// it is refused, never followed or hashed. Files are hashed unless a
// still-valid verification marker vouches for the same files; a freshly
// computed list is recorded as that marker.
//
// Blocking: runs on the pool for blocking jobs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/module.hpp"
#include "cache/repository.hpp"
#include "cache/weights_manifest.hpp"

namespace tamber_worker::staging {

inline constexpr unsigned kSnapshotMaxDepth = 64;
inline constexpr std::size_t kSnapshotMaxFiles = 100'000;
// The largest integer a JSON number carries exactly.
inline constexpr std::uint64_t kSnapshotMaxTotalBytes = 9'007'199'254'740'991ull;

struct SnapshotFile {
    // Below the snapshot directory, "/"-separated.
    std::string relative_path;
    std::uint64_t size = 0;
    // The file it led to when listed: it is hashed only while it leads there still.
    dev_t device = 0;
    ino_t inode = 0;
};

// The files of the snapshot of `revision` of the repository held, in walk
// order (depth first, entries sorted by name); the worker's own ".tmbr."
// entries left out.
[[nodiscard]] std::expected<std::vector<SnapshotFile>, cache::WeightsError> resolve_snapshot_files(
    const cache::Repository& repository, std::string_view revision);

// The weights manifest of that snapshot (see the file comment).
[[nodiscard]] std::expected<protocol::WeightsManifest, cache::WeightsError> describe_snapshot_files(
    std::string_view node_id, const cache::Repository& repository, std::string_view revision);

// The failure category a weights error carries into a command's failure:
// 8 for a mismatch, 10 for an input/output or marker path failure, 0 for a
// failed job, none otherwise.
[[nodiscard]] std::optional<router::FailureCategory> weights_error_category(const cache::WeightsError& error);

}  // namespace tamber_worker::staging
