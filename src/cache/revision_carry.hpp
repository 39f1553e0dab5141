// Carrying the other revisions of a repository that is replaced into its
// new copy (cache/publish_replace.hpp), so an engine running on another
// revision keeps its files. Internal to the publish.
#pragma once

#include <expected>
#include <filesystem>

#include "cache/copy_errors.hpp"
#include "cache/staging_tree.hpp"

namespace tamber_worker::cache::copy_detail {

// Links the snapshots of revisions the new copy lacks, and the blobs their
// links lead to, from the old repository (the worker's own, held open as
// `old_repo`, read like any tree it does not own) into the new one (the
// staging folder `new_root`). Links that do not resolve inside, in the old
// tree or in the merged one, are not carried.
[[nodiscard]] std::expected<void, CopyError> carry_other_revisions(int old_repo, const StagingFolder& new_root,
                                                                   const std::filesystem::path& destination);

}  // namespace tamber_worker::cache::copy_detail
