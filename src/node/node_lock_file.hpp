// What the node lock's two files share: the error texts, the owner rule, the
// inode checks and the stamp of the holder's process id.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

#include "core/worker_error.hpp"
#include "node/flock_holder.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::node::lock_file {

inline constexpr mode_t kFileMode = 0600;

// The warning for an entry moved aside from either of the lock's names.
inline constexpr std::string_view kMovedAside =
    "moved aside an entry at the node lock's name that another user owns or holds";

// "file", "folder", "symbolic link", "socket", "FIFO" or "device".
[[nodiscard]] std::string_view entry_kind(mode_t mode);

// "<name>.moved-aside.<random>": where an entry at `name` is moved to.
[[nodiscard]] std::string unique_aside_name(const std::string& name);

[[nodiscard]] core::WorkerError acquire_error(const std::filesystem::path& path, const std::string& text);
[[nodiscard]] core::WorkerError acquire_error(const std::filesystem::path& path, const std::error_code& error);
// An entry in the lock's way that only the operator may remove (`entry`):
// the error names it and says so, since every start until then ends the same way.
[[nodiscard]] core::WorkerError in_the_way(const std::filesystem::path& path, const std::filesystem::path& entry,
                                           const std::string& text);
// `NodeLockHeld` naming the holder's pid, or "unknown".
[[nodiscard]] core::WorkerError held_error(const std::filesystem::path& path, const FlockHolder& holder);

// Root, or the user this process runs as.
[[nodiscard]] bool ours(uid_t owner);

// A regular file with one link, owned by root or us, mode 0600 (repaired when
// it is not).
[[nodiscard]] std::expected<void, core::WorkerError> check_inode(const std::filesystem::path& path, int fd);

// Rewrites the file with this process's id through a duplicate of the locked
// descriptor.
[[nodiscard]] std::error_code stamp_process_id(int locked_fd);

// The locked, checked and stamped file, or why not.
[[nodiscard]] std::expected<util::UniqueFd, core::WorkerError> finish(const std::filesystem::path& path,
                                                                      util::UniqueFd fd);

// Takes the earlier releases' lock file at `path` (see acquire_node_lock).
[[nodiscard]] std::expected<util::UniqueFd, core::WorkerError> take_legacy(const std::filesystem::path& path);

}  // namespace tamber_worker::node::lock_file
