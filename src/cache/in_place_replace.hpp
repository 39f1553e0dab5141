// Replacing a repository in place, for file systems without the rename flags
// (NFS mounts, FUSE). There the new copy cannot change places with the old
// one under the repository's name in one step, and two plain renames leave
// the name free in between: in a folder others write (a sticky hub, a shared
// origin) anyone may take it then, and every reader of the name follows them.
//
// Instead the new copy's entries move into the old repository folder, which
// the caller holds open, one rename below it each; the repository's name
// never changes hands. Only the worker writes inside that folder (its own
// user owns it, and no other user nor group may write it), so a name freed
// there for a moment cannot be taken; a folder below it that another user
// may write is never merged into, it steps aside whole. A file over
// a file is replaced in one rename; `refs` goes last, so a reader resolves
// the old revision until the new one is whole; what the old copy held beyond
// the new one is removed only after that, so the result holds exactly the
// new copy's entries.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cache/copy_errors.hpp"

namespace tamber_worker::cache {

// Whether another user could write the held folder `folder`: anything but a
// folder owned by the worker's very user (a user an export squashes root to
// is another user there) that no other user nor group but root's may write.
// The reason when so, for the refusal.
[[nodiscard]] std::optional<std::string> others_may_write(int folder);

// Moves every entry of the folder `from` (held; a copy the worker made)
// into the repository folder `into` (held), as the file comment says,
// leaving `from` with empty folders only. Top-level entries of `from` named
// in `kept` stay where they are. Refused before anything moves when another
// user may write `into` (`others_may_write`), or when the trees are deeper
// than a walk goes; the old copy then keeps serving. `display` names the
// repository in messages.
[[nodiscard]] std::expected<void, CopyError> replace_in_place(int from, int into, const std::filesystem::path& display,
                                                              const std::vector<std::string>& kept = {});

}  // namespace tamber_worker::cache
