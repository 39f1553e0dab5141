// Moving a folder under a name of the hub, on every file system the cache
// may lie on. `renameat2` with RENAME_NOREPLACE or RENAME_EXCHANGE does it in
// one step; NFS mounts and FUSE file systems refuse those flags (EINVAL).
// There a plain `renameat` takes their place, and what the flags promised is
// checked instead: the name is looked at before (free) and after (it holds
// the very folder moved, by device and inode). A plain rename of a folder
// never replaces anything but an empty folder, and never follows a link.
#pragma once

#include <optional>
#include <string>

#include "cache/entry_owner.hpp"

namespace tamber_worker::cache {

// What came of a move into a free name.
enum class NameMove {
    Moved,
    // The name holds something (before, or instead of what was moved after):
    // what was moved stayed where it was, or lies where the racing writer put it.
    Taken,
    // The rename itself failed; errno-like code in `error`.
    Failed,
};

struct NameMoveResult {
    NameMove outcome = NameMove::Failed;
    int error = 0;
};

// Moves the entry `from` of the folder `from_dir` to the name `to` of
// `to_dir`, which must be free; `moved` is the identity of the entry `from`
// (judged by the caller). `Moved` only when the name holds that entry
// afterwards.
[[nodiscard]] NameMoveResult move_into_free_name(int from_dir, const std::string& from, int to_dir,
                                                 const std::string& to, const EntryIdentity& moved);

// The identity of the entry `name` of the folder `dir` itself (a link not
// followed); none when absent or unreadable.
[[nodiscard]] std::optional<EntryIdentity> identity_at(int dir, const std::string& name);

// renameat2 with `flags` between two held folders; false with errno set when it failed.
[[nodiscard]] bool rename_between(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                  unsigned flags);

}  // namespace tamber_worker::cache
