// Purging what interrupted stagings of one repository left behind in a cache
// root: its entries in the staging area (hub/.staging-tmp) and in areas
// renamed away from that name, what earlier releases staged beside it in the
// hub ("<repo dir>.staging-tmp*", the import's ".<repo dir>.tmbr-import-*"),
// what the removers moved aside as ".discarded-…", and the repository
// directory itself when it holds no resolvable snapshot. A complete repository is never touched. Everything is
// removed from the hub's descriptor (the hub opened without following a
// link), never followed, and only when it is the worker's own: each entry is
// judged, then moved into the private area and removed there only if the
// name still held what was judged. What another user put under one of these
// names is left there with a WARN. Runs as a blocking job.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "node/path_trust.hpp"

namespace tamber_worker::cache {

struct StagingPurgeOutcome {
    // Bytes removed / 2^30, rounded to two decimals (halves away from zero).
    double freed_gib = 0;
    bool staging_removed = false;
    bool incomplete_removed = false;

    bool operator==(const StagingPurgeOutcome&) const = default;
};

// Errors: "purge_repo_required: a repo id is required" for a blank id,
// "purge_delete_failed: {}" when a directory cannot be removed or the root
// is refused. The root at `root` is opened from `/` and judged first.
[[nodiscard]] std::expected<StagingPurgeOutcome, std::string> purge_repo_staging_task(
    const std::filesystem::path& root, std::string_view repo_id);
// The same beneath the root `held` the caller opened and judged already
// (`root` is its configured path, for messages and the private area): its
// hub is opened beneath it, never by the root's name again.
[[nodiscard]] std::expected<StagingPurgeOutcome, std::string> purge_repo_staging_held(
    const node::JudgedFolder& held, const std::filesystem::path& root, std::string_view repo_id);

}  // namespace tamber_worker::cache
