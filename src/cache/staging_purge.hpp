// Purging what interrupted stagings of one repository left behind in a cache
// root: its entries in the staging area (hub/.staging-tmp), what earlier
// releases staged beside it in the hub ("<repo dir>.staging-tmp*"), what the
// removers moved aside as ".discarded-…", and the repository directory
// itself when it holds no resolvable snapshot. A complete repository is never
// touched. Everything is removed from the hub's descriptor (the hub opened
// without following a link), never followed; what another user put under
// one of these names is removed itself with a WARN and is not counted as a
// staging removed. Runs as a blocking job.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamber_worker::cache {

struct StagingPurgeOutcome {
    // Bytes removed / 2^30, rounded to two decimals (halves away from zero).
    double freed_gib = 0;
    bool staging_removed = false;
    bool incomplete_removed = false;

    bool operator==(const StagingPurgeOutcome&) const = default;
};

// Errors: "purge_repo_required: a repo id is required" for a blank id,
// "purge_delete_failed: {}" when a directory cannot be removed.
[[nodiscard]] std::expected<StagingPurgeOutcome, std::string> purge_repo_staging_task(
    const std::filesystem::path& root, std::string_view repo_id);

}  // namespace tamber_worker::cache
