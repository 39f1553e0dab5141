// The read-side walks over an origin session: the revision a repository's
// refs name, the files of a snapshot with the sizes their links lead to, a
// path resolved through the repository's links, the size of a tree and the
// whole shape of a repository. Each level of a recursive walk is a coroutine
// of its own, so a walk's depth costs heap, not stack, and is bounded.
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
// Nested links one resolution follows, at most.
inline constexpr std::uint32_t kNfsLinkHopLimit = 8;

using NfsSnapshotFiles = std::vector<std::pair<std::string, std::uint64_t>>;

[[nodiscard]] boost::asio::awaitable<NfsResult<std::optional<std::string>>> nfs_resolve_ref_revision(
    LibnfsSession& session, const NfsFileHandle& repository);

// One level of a snapshot walk; `chain` runs from the repository directory
// to the directory walked.
[[nodiscard]] boost::asio::awaitable<NfsResult<void>> nfs_walk_snapshot_tree(LibnfsSession& session,
                                                                            std::vector<NfsFileHandle> chain,
                                                                            std::string prefix,
                                                                            NfsSnapshotFiles& files,
                                                                            std::uint32_t depth);

[[nodiscard]] boost::asio::awaitable<NfsResult<std::optional<NfsFound>>> nfs_walk_resolving_symlinks(
    LibnfsSession& session, std::vector<NfsFileHandle> chain, NfsFileHandle start, std::vector<std::string> components,
    std::uint32_t hops);

// The size of a tree down to 16 levels; a deeper directory is left out, and
// the first one met is reported through `cut` (once per walk).
[[nodiscard]] boost::asio::awaitable<NfsResult<std::uint64_t>> nfs_walk_dir(LibnfsSession& session,
                                                                           const NfsFileHandle& directory,
                                                                           std::uint32_t depth, bool& cut);

[[nodiscard]] boost::asio::awaitable<NfsResult<void>> nfs_walk_repo_tree(LibnfsSession& session,
                                                                        const NfsFileHandle& directory,
                                                                        std::string prefix, NfsRepoTree& tree,
                                                                        std::uint32_t depth);

}  // namespace tamber_worker::nfs
