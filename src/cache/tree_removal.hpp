// Removing a tree that lies in a folder others may write (a cache hub of mode
// 0777 or 1777, a shared origin): the one remover every removal of a
// repository, a staging folder or a discarded folder goes through.
//
// It works only from a folder the caller holds open. The entry is first
// renamed aside inside that same folder, to a random ".discarded-…" name, so
// the name is free at once and what is walked next is what was there, not
// whatever another user puts under the old name afterwards. Then every entry
// is reached from its parent folder's descriptor: folders opened with
// O_NOFOLLOW|O_DIRECTORY and checked through the descriptor, everything else
// unlinked by name (a link is removed, never followed). A folder on another
// mount is refused by name, never entered. The walk is bounded: at most
// `kSourceEntryLimit` entries, and it ends at the caller's stop, its
// cancellation or the process's shutdown, whichever comes first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "cache/copy_errors.hpp"
#include "cache/source_tree.hpp"

namespace tamber_worker::cache {

// Folders nested deeper below the removed entry are refused: far below any
// tree the worker writes (a repository's snapshot holds kCopyDepthLimit
// levels), and it bounds the descriptors one removal holds.
inline constexpr unsigned kRemovalDepthLimit = 64;

// The prefix of the names entries are renamed to before they are removed.
inline constexpr std::string_view kDiscardedPrefix = ".discarded-";

struct RemovedTree {
    // Something lay under the name.
    bool existed = false;
    // Bytes of the regular files removed (each inode once).
    std::uint64_t bytes = 0;
};

// Removes the entry `name` of the folder `parent` (a descriptor the caller
// holds) and everything below it, as the file comment says. `display` is the
// entry's path, for messages only. An absent entry is no error. Errors name
// the path: Cancelled when stopped; refused for another mount, too many
// entries or too deep a tree (what was renamed aside is left there); a
// context error for a removal that failed.
[[nodiscard]] std::expected<RemovedTree, CopyError> remove_tree_at(int parent, std::string_view name,
                                                                   const std::filesystem::path& display,
                                                                   const WalkBounds& bounds = {});

// The folder at `path` opened without following its last component (a link
// there is refused): the folder a caller holds to remove entries from. The
// components above are resolved as the operator configured them.
[[nodiscard]] std::expected<util::UniqueFd, CopyError> open_folder_nofollow(const std::filesystem::path& path);

// `remove_tree_at` for the entry at `path`, from its parent folder opened
// with `open_folder_nofollow`. An absent parent is an absent entry.
[[nodiscard]] std::expected<RemovedTree, CopyError> remove_entry(const std::filesystem::path& path,
                                                                 const WalkBounds& bounds = {});

}  // namespace tamber_worker::cache
