// The pieces of one seed into the shared origin, shared by the seed's own
// files: the facts of the local copy and the errors (seed_origin_local.cpp),
// the steps against a mounted origin (seed_origin_mounted.cpp) and against an
// NFS origin (seed_origin_nfs.cpp). The command itself is seed_origin.cpp.
// Nothing outside these files includes this.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cache/copy_errors.hpp"
#include "cache/hub_layout.hpp"
#include "cache/source_tree.hpp"
#include "nfs/origin.hpp"
#include "router/module.hpp"
#include "transfer/errors.hpp"
#include "transfer/seed_origin.hpp"

namespace tamber_worker::util {
class BandwidthLimiter;
}

namespace tamber_worker::transfer::origin_seed {

inline constexpr std::string_view kSnapshotsDirName = "snapshots";
// The names the NFS calls take by reference.
inline const std::string kHubName(cache::kHubDirName);
inline const std::string kSnapshotsName(kSnapshotsDirName);

[[nodiscard]] SeedError origin_seed_error(SeedError::Kind kind, std::string text);

// Blocking. What `read_local_repository` reads, from the repository folder
// `repo` opened already (shown as `repo_dir`).
[[nodiscard]] std::expected<LocalRepositoryRead, CopyError> read_repository_folder(cache::SourceFolder repo,
                                                                                 const std::filesystem::path& repo_dir,
                                                                                 const std::atomic<bool>* stop);
[[nodiscard]] SeedError copy_failure(CopyError copy);

// What one seed needs to know of the local copy.
struct LocalCopy {
    std::string repo_id;
    std::string dir_name;
    std::filesystem::path path;
    std::optional<std::string> revision;
    OriginSnapshotListing listing;
    // What the node verified of its files (see `VerifiedDigests`).
    VerifiedDigests digests;
    std::uint64_t bytes = 0;
    std::optional<CopyError> refused_link;
    std::string marker;
};

// ---------------------------------------------------------------------------
// A mounted origin

// Blocking. Whether this node can write into the mounted origin's root
// `host_path`: false when it is missing or no folder; an error text when
// the root fails the path check.
[[nodiscard]] std::expected<bool, std::string> mounted_origin_writable(const std::filesystem::path& host_path);

// The mounted origin's resolved snapshot of `repo_id`.
[[nodiscard]] boost::asio::awaitable<OriginSnapshotResult> list_mounted_snapshot(
    const std::filesystem::path& host_path, const std::string& repo_id);

// Whether the mounted origin already holds the local copy's bytes under the
// repository's name (see `already_present` in seed_origin.cpp).
[[nodiscard]] boost::asio::awaitable<std::expected<bool, SeedError>> mounted_already_present(
    const router::ModuleContext& context, const std::filesystem::path& host_path, const LocalCopy& local);

// One seed into the mounted origin, through `services.copy_to_mounted_origin`
// under a disk reservation of `total` bytes.
[[nodiscard]] boost::asio::awaitable<std::expected<SeedOutcome, SeedError>> seed_to_mounted(
    const router::ModuleContext& context, const SeedServices& services, const std::filesystem::path& host_path,
    const LocalCopy& local, std::uint64_t total, util::BandwidthLimiter& limiter);

// The worker's own `SeedServices::copy_to_mounted_origin`.
[[nodiscard]] boost::asio::awaitable<std::expected<SeedOutcome, CopyError>> copy_into_mounted_origin(
    MountedSeed request, util::BandwidthLimiter& limiter, boost::asio::thread_pool& pool);

// ---------------------------------------------------------------------------
// An NFS origin

// The NFS origin's resolved snapshot of `repo_id`.
[[nodiscard]] boost::asio::awaitable<OriginSnapshotResult> list_nfs_origin_snapshot(const nfs::NfsOrigin& origin,
                                                                                   const std::string& repo_id);

[[nodiscard]] boost::asio::awaitable<bool> nfs_origin_writable(nfs::NfsOriginClient& client,
                                                               const nfs::NfsOrigin& origin);

[[nodiscard]] boost::asio::awaitable<std::optional<nfs::NfsSpace>> nfs_origin_space(nfs::NfsOriginClient& client,
                                                                                   const nfs::NfsOrigin& origin);

// Whether the NFS origin already holds the local copy's bytes under the
// repository's name (see `already_present` in seed_origin.cpp).
[[nodiscard]] boost::asio::awaitable<std::expected<bool, SeedError>> nfs_already_present(
    const router::ModuleContext& context, const nfs::NfsOrigin& nfs_origin, const LocalCopy& local);

// Up to three attempts, each on its own session, resuming from the remote
// staging directory the previous one left; a refusal ends them.
[[nodiscard]] boost::asio::awaitable<std::expected<SeedOutcome, SeedError>> seed_to_nfs(
    const nfs::NfsOrigin& origin, const LocalCopy& local, const std::filesystem::path& record_path,
    util::BandwidthLimiter& limiter, boost::asio::thread_pool& pool);

}  // namespace tamber_worker::transfer::origin_seed
