// Copying one regular file of a tree the worker does not own into a staging
// folder. Whoever writes the source may change a file while it is read; a
// copy is kept only when it holds the whole file as it was when opened:
// exactly the length the opened descriptor reported, and the file's length
// and change time the same at the end. A file that changed is copied once
// more from its start; changing again fails the copy by name, so a torn file
// is never published.
//
// The same places decide when a file may be hard-linked into a cache instead
// of copied, and refuse an entry that lies on another file system than its
// repository (a tmpfs or bind mount inside it would bring in what was never
// part of the tree).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cache/copy_errors.hpp"
#include "cache/source_tree.hpp"

namespace tamber_worker::cache {

// Called before every block (none: only a check, e.g. cancellation) and with
// the length of every block once it is written.
using BlockCheck = std::function<std::expected<void, CopyError>(std::optional<std::uint64_t>)>;

[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, const char* data, std::size_t size);

// Copies the opened `source` from `offset` up to the length it had when it
// was opened into `out` (written from the same offset). False: the file
// changed meanwhile (ended early, or its length or change time moved), and
// what `out` holds is not the file. `path` names the file in errors.
[[nodiscard]] std::expected<bool, CopyError> copy_whole_bytes(const SourceFile& source, int out, std::uint64_t offset,
                                                              const std::string& path, const BlockCheck& check);

// One attempt at a file, given the file opened afresh; `again` is set for the
// attempt after one whose file changed. True: done; false: the file changed.
using FileAttempt = std::function<std::expected<bool, CopyError>(const SourceFile& source, bool again)>;

// Why the opened entry `fd` may not be copied as part of the repository on
// `repository` (an error naming `path`), or none when it lies on the same
// mount.
[[nodiscard]] std::optional<CopyError> other_mount_problem(const MountIdentity& repository, int fd,
                                                           const std::string& path);

// Opens the file `name` of `from` and runs `attempt` on it; a file that
// changed is opened and tried once more, a second change is the error
// "copy failed: {path} changed while it was copied". With `repository`, a
// file on another mount is refused before it is read.
[[nodiscard]] std::expected<void, CopyError> copy_whole_file(const SourceFolder& from, std::string_view name,
                                                             const MountIdentity* repository,
                                                             const FileAttempt& attempt);

// May the inode behind `status` be hard-linked into a cache? Only one owned
// by root or by the worker's own user and writable by neither group nor
// others: whoever else can write it would keep write access to the cache's
// copy.
[[nodiscard]] bool may_hard_link(const struct stat& status);

// The permission bits a byte copy of a file with `mode` gets: the owner's,
// and read/execute for others, never set-id bits or write access for others.
[[nodiscard]] mode_t copied_mode(mode_t mode);

}  // namespace tamber_worker::cache
