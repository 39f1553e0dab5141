// Seeding: this node publishes its own verified, complete copy of a model into
// the shared origin, so that every other node can stage it from there. The
// whole local repository directory is copied into the origin's hub under a
// staging name, moved into place, marked with an ownership marker whose
// source is "seed", and the origin is then listed again to confirm that it
// serves the model. A mounted-path origin is written with a resumable copy
// under a disk reservation; an NFS origin over the worker's NFS client in up
// to three attempts that resume from the remote staging directory. Both are
// paced at the node's peer-serving rate.
//
// An origin whose refs already name the local revision but whose snapshot
// lacks files, holds them at another size or with other bytes, or holds
// files the local snapshot lacks, is never taken for a seeded copy: a fresh
// copy replaces it. "Complete" always means that every file of the local
// snapshot is listed in the origin's snapshot with the same size.
//
// Whoever else writes the origin may put anything under any name in its hub
// at any moment, so a seed writes only into a folder it made itself, under a
// name it chose at random, reached through descriptors; it continues only a
// staging its own record (in the worker's state folder, never in the origin)
// names by identity; it checks that what landed under the final name is the
// folder it made, and writes the ownership marker only then. An origin that
// gives the worker's creations another owner (an export that squashes root)
// is never resumed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cache/copy_errors.hpp"
#include "node/manifest.hpp"
#include "node/storage_roots.hpp"
#include "protocol/weights_manifest.hpp"
#include "router/module.hpp"
#include "transfer/errors.hpp"
#include "util/json.hpp"

namespace tamber_worker::util {
class BandwidthLimiter;
}

namespace tamber_worker::transfer {

// The resolved snapshot of one repository on the origin.
struct OriginSnapshotListing {
    std::string revision;
    // (path relative to the snapshot directory, "/"-separated; size) of every
    // regular file below it, links that resolve to a file included.
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::uint64_t total_bytes = 0;
};

using OriginSnapshotResult = std::expected<std::optional<OriginSnapshotListing>, std::string>;

// The SHA-256 digests (lower-case hex) the node verified of its local copy,
// by path relative to the snapshot: the seed's manifest, or the manifest of
// the local verification marker while that marker is current.
using VerifiedDigests = std::map<std::string, std::string>;

// What a seed ends with: the worker's folder lies under the origin's name, or
// the copy already there holds the very bytes the node vouches for.
enum class SeedOutcome { Seeded, AlreadyPresent };

// One seed into a mounted origin.
struct MountedSeed {
    // The local repository folder.
    std::filesystem::path source;
    // Where it is published: the origin's hub folder / the repository's folder name.
    std::filesystem::path destination;
    std::string revision;
    // The ownership marker's text.
    std::string marker;
    // The worker's record of the staging folder it made, in its own state folder.
    std::filesystem::path record;
    // A copy already under the name counts as this one only when its files
    // hold these digests (files without one: the local file's bytes).
    VerifiedDigests digests;
};

// What seeding needs of its neighbours in the cache, one member each, so that
// a test or a later wiring replaces one without touching the rest. Every
// member of `default_seed_services()` is set.
struct SeedServices {
    // The origin's resolved snapshot of `repo_id`; none when the origin does
    // not resolve the repository; an error text when it cannot be listed.
    std::function<boost::asio::awaitable<OriginSnapshotResult>(const node::SharedOrigin& origin,
                                                               const std::string& repo_id)>
        list_origin_snapshot;

    // Copies the local repository directory `request.source` into the
    // mounted origin's hub as `request.destination`, and marks it: built in a
    // folder of the worker's own (mode 0700) under a name chosen at random,
    // continued only when the worker's record (`request.record`) names that
    // very folder, moved into place with one rename, checked to be that
    // folder once there, and only then marked with `request.marker`. A
    // destination whose files hold the verified digests (`request.digests`;
    // the local bytes for files without one) is already present; one of
    // another revision is a publish conflict; any other copy of the
    // worker's own is replaced, another user's is refused by name. A replace
    // never frees the repository's name: the two folders change places in
    // one exchange, or, where the file system refuses the rename flags, the
    // new copy's entries move into the old folder, which keeps serving until
    // they are in (refused when another user may write inside it). Blocking
    // work goes to `pool`.
    std::function<boost::asio::awaitable<std::expected<SeedOutcome, transfer::CopyError>>(
        MountedSeed request, util::BandwidthLimiter& limiter, boost::asio::thread_pool& pool)>
        copy_to_mounted_origin;

    // Tells the cache's origin readers to list the origin afresh next time.
    std::function<void()> invalidate_cache_snapshots;

    // Rescans the models inventory after a seed (its result is not used).
    std::function<boost::asio::awaitable<void>(const router::ModuleContext& context, const node::CacheRoots& roots)>
        rescan_inventory;
};

// The worker's own services.
[[nodiscard]] SeedServices default_seed_services();

// The body of cmd:seed_model_to_origin. Replies {"seeded":true,"hfRepo",
// "revision","originPath"} after a seed, {"seeded":false,"reason":"already
// present in the shared origin","hfRepo"} when the origin already serves the
// model; every refusal and failure is a `CommandError` with the operator's
// text (and a failure category where the failure has one).
[[nodiscard]] boost::asio::awaitable<router::CommandResult> seed_model_to_origin(const router::ModuleContext& context,
                                                                                json::Value payload);
[[nodiscard]] boost::asio::awaitable<router::CommandResult> seed_model_to_origin(const router::ModuleContext& context,
                                                                                json::Value payload,
                                                                                SeedServices services);

// The local repository as one bounded walk reads it.
struct LocalRepositoryRead {
    // None when no snapshot resolves.
    std::optional<OriginSnapshotListing> listing;
    // What a copy of the whole folder occupies (each inode once).
    std::uint64_t bytes = 0;
    // The first link that leads out of the repository, as a refusal.
    std::optional<cache::CopyError> refused_link;
};

// Blocking. Reads the local repository folder `repo_dir` through descriptors
// from the folder itself, opened without following a link: it must be the
// worker's own, no link is followed into another folder (a link at
// snapshots/<rev> leaves the snapshot unresolved), no mount inside is
// crossed, and the walk is bounded in entries and time as the cache's walks
// of trees are, ending at a stop (`stop`) or a shutdown. Errors: a refusal
// naming the folder or the bound, Cancelled.
[[nodiscard]] std::expected<LocalRepositoryRead, cache::CopyError> read_local_repository(
    const std::filesystem::path& repo_dir, const std::atomic<bool>* stop = nullptr);

// Blocking. The files of the local snapshot `repo_dir` resolves, as the
// origin listing gives them (`read_local_repository`); none when no snapshot
// resolves or the folder is refused.
[[nodiscard]] std::optional<OriginSnapshotListing> local_snapshot_listing(const std::filesystem::path& repo_dir);

// Blocking. The digests the node verified of its local copy `repo_dir`:
// the seed's manifest (the copy is verified against it before it is
// published), else the manifest of the local verification marker while it
// is current for snapshots/<revision>. Only the worker's own repository
// folder, opened from the hub's descriptor, is vouched for, and its files
// are reached beneath it: a link leading out of it is no verified file.
[[nodiscard]] VerifiedDigests verified_local_digests(const std::optional<protocol::WeightsManifest>& payload_manifest,
                                                     const std::filesystem::path& repo_dir, const std::string& revision);

// Every file of `local` is listed in `origin` at the same revision with the same size.
[[nodiscard]] bool origin_snapshot_complete(const OriginSnapshotListing& local, const OriginSnapshotListing& origin);

}  // namespace tamber_worker::transfer
