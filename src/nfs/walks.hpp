// The read-side walks over an origin session: the revision a repository's
// refs name, the files of a snapshot with the sizes their links lead to, a
// path resolved through the repository's links, the size of a tree and the
// whole shape of a repository. Each level of a recursive walk is a coroutine
// of its own, so a walk's depth costs heap, not stack, and is bounded; so are
// the entries one walk lists (`entry_limit`, in all its directories), and a
// directory listed below itself is refused as a cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nfs/libnfs_session.hpp"

namespace tamber_worker::nfs {

// Directories below the start that the walks descend into, at most.
inline constexpr std::uint32_t kNfsWalkDepthLimit = 16;
// Nested links one resolution follows, at most: as many as the kernel follows
// on a mounted origin, so a tree that stages from one stages from the other.
inline constexpr std::uint32_t kNfsLinkHopLimit = 40;

using NfsSnapshotFiles = std::vector<std::pair<std::string, std::uint64_t>>;

[[nodiscard]] boost::asio::awaitable<NfsResult<std::optional<std::string>>> nfs_resolve_ref_revision(
    LibnfsSession& session, const NfsFileHandle& repository);

// The regular files below the last directory of `chain` (which runs from
// the repository directory down to it), with the sizes of the links among
// them that resolve to a regular file. A link that cannot be resolved fails
// the walk with the resolution's reason and the link named
// ("{reason}: snapshot link {path}", and " -> {target}" for a refusal).
[[nodiscard]] boost::asio::awaitable<NfsResult<void>> nfs_walk_snapshot_tree(
    LibnfsSession& session, std::vector<NfsFileHandle> chain, NfsSnapshotFiles& files,
    std::uint64_t entry_limit = kNfsEntryLimit);

// Follows `components` from `start` (the last directory of `chain`, which
// runs down from the repository directory), resolving links as the kernel
// would: none when a component does not exist or is no file. A ".." above
// the repository leads back in only by the name of the folder it climbed
// from (at most the hub folder and the one above it), as on a mounted
// origin; anything else there escapes the repository.
[[nodiscard]] boost::asio::awaitable<NfsResult<std::optional<NfsFound>>> nfs_walk_resolving_symlinks(
    LibnfsSession& session, std::vector<NfsFileHandle> chain, NfsFileHandle start, std::vector<std::string> components,
    std::uint32_t hops);

// The size of a tree down to 16 levels; a deeper directory is left out, and
// `cut` tells that one was met. `name` begins the paths of its errors.
[[nodiscard]] boost::asio::awaitable<NfsResult<std::uint64_t>> nfs_walk_dir(LibnfsSession& session,
                                                                           const NfsFileHandle& directory,
                                                                           const std::string& name, bool& cut,
                                                                           std::uint64_t entry_limit = kNfsEntryLimit);

[[nodiscard]] boost::asio::awaitable<NfsResult<void>> nfs_walk_repo_tree(LibnfsSession& session,
                                                                        const NfsFileHandle& directory,
                                                                        NfsRepoTree& tree,
                                                                        std::uint64_t entry_limit = kNfsEntryLimit);

}  // namespace tamber_worker::nfs
