#include "cache/staging_purge.hpp"

#include <cmath>
#include <cstdint>

#include "cache/hub_layout.hpp"
#include "cache/repo_watch.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::cache {

std::expected<StagingPurgeOutcome, std::string> purge_repo_staging_task(const std::filesystem::path& root,
                                                                        std::string_view repo_id) {
    const std::string_view id = util::trim_white_space(repo_id);
    if (id.empty()) return std::unexpected("purge_repo_required: a repo id is required");
    const std::string dir = repo_dir_name(id);
    const std::filesystem::path hub = hub_dir(root);
    // Held to the end, so the hub watcher does not report the removals.
    const RepoWatchGuard guard = RepoWatchGuard::acquire(id);

    StagingPurgeOutcome outcome;
    std::uint64_t freed = 0;
    auto removed = remove_repo_dir(hub / std::string(kStagingSuffix) / dir, freed);
    if (!removed) return std::unexpected(std::move(removed.error()));
    outcome.staging_removed = *removed;

    // Names are collected first: the listing must not change under the walk.
    const std::vector<std::string> names = dir_entry_names(hub);
    const std::string staging_prefix = dir + std::string(kStagingSuffix);
    // What the staging writer moved aside and could not delete.
    const std::string discarded_prefix = ".discarded-" + staging_prefix;
    for (const std::string& name : names) {
        if (!name.starts_with(staging_prefix) && !name.starts_with(discarded_prefix)) continue;
        removed = remove_repo_dir(hub / name, freed);
        if (!removed) return std::unexpected(std::move(removed.error()));
        outcome.staging_removed = outcome.staging_removed || *removed;
    }

    if (!has_resolved_snapshot(hub / dir)) {
        removed = remove_repo_dir(hub / dir, freed);
        if (!removed) return std::unexpected(std::move(removed.error()));
        outcome.incomplete_removed = *removed;
    }
    outcome.freed_gib = std::round(static_cast<double>(freed) / 1073741824.0 * 100.0) / 100.0;
    return outcome;
}

}  // namespace tamber_worker::cache
