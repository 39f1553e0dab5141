// Removing a tree that lies in a folder others may write (a cache hub of mode
// 0777 or 1777, a shared origin): the one remover every removal of a
// repository, a staging folder or a discarded folder goes through.
//
// It removes what was judged, never merely what lies under a name. The entry
// is looked at without following a link and judged: by default it must be
// the worker's own (`owned_by_worker`; in a folder only the worker writes,
// every entry is); a caller that judged it already
// passes the identity (device and inode) it judged. The entry is then moved,
// by one rename between held folders, into the cache root's private staging
// area when one is given (else to a random ".discarded-…" name in the same
// folder), and the moved entry is looked at again: when it is not the entry
// judged (another user exchanged the name in between), it is put back under
// its name and the removal is refused. Another user's entry is never
// removed: it is refused by name with its owner, left where it lies, with
// one WARN.
//
// What was moved is then emptied entry by entry from its parent folder's
// descriptor: folders opened with O_NOFOLLOW|O_DIRECTORY and checked through
// the descriptor, everything else unlinked by name (a link is removed, never
// followed). A folder on another mount is refused by name, never entered.
// The walk is bounded (see `removal_entry_limit`), and it ends at the
// caller's stop, its cancellation or the process's shutdown, whichever comes
// first; what was moved is then left under its ".discarded-…" name, where
// the purge finds it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "cache/copy_errors.hpp"
#include "cache/entry_owner.hpp"
#include "cache/source_tree.hpp"

namespace tamber_worker::cache {

// Folders nested deeper below the removed entry are refused: far below any
// tree the worker writes (a repository's snapshot holds kCopyDepthLimit
// levels), and it bounds the descriptors one removal holds.
inline constexpr unsigned kRemovalDepthLimit = 64;

// The prefix of the names entries are renamed to before they are removed.
inline constexpr std::string_view kDiscardedPrefix = ".discarded-";
// The prefix of the name an entry exchanged in after its judgement keeps
// when it cannot be put back under its own name (the name was taken, or the
// file system refuses the rename flag): never a name the purge removes.
inline constexpr std::string_view kExchangedPrefix = ".exchanged-";

class StagingArea;

// The entries one removal with `bounds` walks at most: whatever a listing
// with the same bounds admitted and the worker staged from it (the
// listing's entries, the staging's own files, the folder itself) can be
// removed again.
[[nodiscard]] inline std::uint64_t removal_entry_limit(const WalkBounds& bounds) {
    return bounds.entry_limit + kStagingOwnEntries + 1;
}

struct RemovedTree {
    // Something lay under the name.
    bool existed = false;
    // Bytes of the regular files removed (each inode once).
    std::uint64_t bytes = 0;
};

// Removes the entry `name` of the folder `parent` (a descriptor the caller
// holds) and everything below it, when it is the entry `judged`, as the file
// comment says. `area` is the private staging area of the cache root
// `parent` lies in (none: the entry is moved aside inside `parent`).
// `display` is the entry's path, for messages only. An absent entry is no
// error (`existed` false). Errors name the path: Cancelled when stopped;
// refused for an entry that is not the one judged (with its owner), a mount
// point or another mount inside, too many entries or too deep a tree (what
// was moved is left there); a context error for a removal that failed.
[[nodiscard]] std::expected<RemovedTree, CopyError> remove_judged_at(int parent, std::string_view name,
                                                                     EntryIdentity judged, const StagingArea* area,
                                                                     const std::filesystem::path& display,
                                                                     const WalkBounds& bounds = {});

// Whether only the worker may write the held folder `folder` (its own, and
// writable by no other user nor group but root's, by its mode bits nor its
// ACL: `node::others_may_write`): whatever lies under a name in it was put
// there by the worker, whoever owns it now.
[[nodiscard]] bool only_worker_writes(int folder);

// The judgement of the default removal: the status of the entry `name` of
// `parent` (not followed) when it is the worker's own (`owned_by_worker`, or
// any entry of a folder only the worker writes); none when absent. Another user's entry is a refusal naming `display` and
// its owner, logged once as a WARN; a status that cannot be read is a
// context error.
[[nodiscard]] std::expected<std::optional<struct stat>, CopyError> judge_own_entry(
    int parent, std::string_view name, const std::filesystem::path& display);

// `remove_judged_at` for whatever lies under the name when it is the
// worker's own (`owned_by_worker`); another user's entry is refused and left
// there, with one WARN.
[[nodiscard]] std::expected<RemovedTree, CopyError> remove_tree_at(int parent, std::string_view name,
                                                                   const std::filesystem::path& display,
                                                                   const WalkBounds& bounds = {},
                                                                   const StagingArea* area = nullptr);

// The folder at `path` opened without following its last component (a link
// there is refused): the folder a caller holds to remove entries from. The
// components above are resolved as the operator configured them.
[[nodiscard]] std::expected<util::UniqueFd, CopyError> open_folder_nofollow(const std::filesystem::path& path);

// The folder at `path` (absolute) opened from `/` without following a link
// anywhere on the way (ELOOP where one lies): for a path resolved already,
// whose every entry was judged.
[[nodiscard]] std::expected<util::UniqueFd, CopyError> open_folder_without_links(const std::filesystem::path& path);

// Removes the entry `name` of the held folder `parent` and everything below
// it where it lies: for a tree its caller judged its own to remove (no owner
// judged, nothing moved aside). Emptied entry by entry as `remove_judged_at`
// empties what it moved: folders opened O_NOFOLLOW|O_DIRECTORY beneath the
// held one, everything else unlinked by name, a link removed and never
// followed, another mount refused. An absent entry is no error.
[[nodiscard]] std::expected<RemovedTree, CopyError> remove_own_tree(int parent, std::string_view name,
                                                                    const std::filesystem::path& display,
                                                                    const WalkBounds& bounds = {});

// `remove_tree_at` for the entry at `path`, from its parent folder opened
// with `open_folder_nofollow`. An absent parent is an absent entry.
[[nodiscard]] std::expected<RemovedTree, CopyError> remove_entry(const std::filesystem::path& path,
                                                                 const WalkBounds& bounds = {});

}  // namespace tamber_worker::cache
