// One file of a repository's snapshot in a tree others write (a shared origin
// mounted as a path), opened for a per-file read. The repository folder is
// opened as `SourceFolder::open_repository` opens it; from there every
// component is entered from its parent's descriptor without following a
// link, and a link met on the way (a snapshot file is usually a link into
// ../../blobs) is resolved component by component inside the repository, as
// the kernel would resolve it: a link that climbs above the repository, is
// absolute, loops or dangles is refused. The file itself is opened without
// following a link and without blocking, and must be a regular file on the
// repository's own file system, so nothing swapped in after a check (a link
// to a host file, a FIFO) is ever read or waited on.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "cache/copy_errors.hpp"
#include "cache/source_tree.hpp"

namespace tamber_worker::cache {

// The file `relative` ("/"-separated) of the snapshot `revision` of the
// repository folder `repo`, opened for reading, with the status taken from
// its descriptor. Errors name the entry; a refusal for a link that may not
// be followed, a FIFO or anything but a regular file, an entry on another
// file system.
[[nodiscard]] std::expected<SourceFile, CopyError> open_snapshot_file(const std::filesystem::path& repo,
                                                                      std::string_view revision,
                                                                      std::string_view relative);

// The same below the repository folder `repo`, already opened.
[[nodiscard]] std::expected<SourceFile, CopyError> open_snapshot_file(SourceFolder repo, std::string_view revision,
                                                                      std::string_view relative);

}  // namespace tamber_worker::cache
