// Moving a finished staging folder of the private staging area
// (cache/staging_area.hpp: `<root>/hub/.staging-tmp`, 0700, held open) into
// the hub under the repository's name, with one rename between the two held
// descriptors, so a reader never sees a half-built repository under the
// final name.
//
// Moving a copy into place (`replace_repository`) never deletes first: an
// existing destination is replaced only when the worker owns it (its
// ownership marker) or the caller created it; the new copy and the old one
// are exchanged in one step, which leaves the old one in the area, and only
// then is it removed there. Snapshots of other revisions in the old directory
// (and the blobs they link to) are linked into the new one first
// (cache/revision_carry.hpp), so an engine running on another revision keeps
// its files. The tree that is published is judged once more, after old
// revisions were carried into it, right before it is renamed into place.
// Where the file system refuses the exchange (NFS, FUSE), the repository's
// name is never freed: the new copy's entries move into the old folder,
// which keeps serving until the new one is in (cache/in_place_replace.hpp),
// or the replace is refused when another user may write inside it. A copy an
// earlier version of this replace left aside in the area is put back first.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "cache/copy_errors.hpp"
#include "cache/staging_area.hpp"

namespace tamber_worker::cache {

namespace fs = std::filesystem;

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

}  // namespace tamber_worker::cache
