#include "transfer/seed_origin.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cache/cache_copy.hpp"
#include "cache/cache_status.hpp"
#include "cache/disk_reservation.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin_file.hpp"
#include "cache/staging_tree.hpp"
#include "router/model_inventory.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/repo_watch.hpp"
#include "util/log.hpp"
#include "nfs/origin.hpp"
#include "protocol/staging.hpp"
#include "engine/inference_pressure.hpp"
#include "util/bandwidth_limiter.hpp"
#include "transfer/seed_staging.hpp"
#include "transfer/staging_phase.hpp"
#include "transfer/weights_verification.hpp"
#include "util/atomic_file.hpp"
#include "util/blocking.hpp"
#include "util/saturating.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
// Every awaited call whose arguments own memory is built before its co_await
// (names passed by reference are named objects): GCC 12 may destroy the
// argument temporaries of an awaited call twice.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::transfer {

namespace {

namespace asio = boost::asio;

const log::Target seed_origin_logger{"tamber_worker::cache::origin::nfs::seed"};

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint32_t kNfsAttempts = 3;
constexpr auto kNfsRetryPause = std::chrono::milliseconds(500);
constexpr std::string_view kSnapshotsDirName = "snapshots";
// The names the NFS calls take by reference.
const std::string kHubName(cache::kHubDirName);
const std::string kSnapshotsName(kSnapshotsDirName);
// How deep a listed snapshot may nest.
constexpr unsigned kMaxTreeDepth = cache::kCopyDepthLimit;

SeedError origin_seed_error(SeedError::Kind kind, std::string text) {
    SeedError error;
    error.kind = kind;
    error.text = std::move(text);
    return error;
}

SeedError copy_failure(CopyError copy) {
    SeedError error;
    error.kind = SeedError::Kind::Copy;
    error.copy = std::move(copy);
    return error;
}

std::string origin_text(const node::SharedOrigin& origin) {
    if (const auto* path = std::get_if<node::SharedOrigin::Path>(&origin.origin)) return path->host_path;
    return nfs::origin_label(std::get<node::SharedOrigin::Nfs>(origin.origin));
}

// The node's peer-serving rate, at least 1 MiB/s; an unreadable manifest counts as 0.
std::uint64_t seed_rate(const std::filesystem::path& manifest_path) {
    std::uint64_t mib = 0;
    if (auto manifest = node::Manifest::from_json(manifest_path)) mib = manifest->peer_serve.aggregate_mib_per_s;
    return std::max<std::uint64_t>(mib, 1) * kMiB;
}

// ---------------------------------------------------------------------------
// Snapshot listings

void walk_listing(const std::filesystem::path& dir, const std::string& prefix, unsigned depth,
                  std::vector<std::pair<std::string, std::uint64_t>>& files) {
    if (depth > kMaxTreeDepth) return;
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    if (error) return;
    for (const auto& entry : entries) {
        const std::string name = prefix + entry.path().filename().string();
        std::error_code status_error;
        const auto link_status = entry.symlink_status(status_error);
        if (status_error) continue;
        if (std::filesystem::is_directory(link_status)) {
            walk_listing(entry.path(), name + "/", depth + 1, files);
            continue;
        }
        // Snapshot files are usually links into blobs/: what counts is what they lead to.
        const auto status = entry.status(status_error);
        if (status_error || !std::filesystem::is_regular_file(status)) continue;
        const auto size = std::filesystem::file_size(entry.path(), status_error);
        if (status_error) continue;
        files.emplace_back(name, size);
    }
}

// The bytes of a listing's files; an origin's sizes may add up past 64 bits.
std::uint64_t listing_total(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    std::uint64_t total = 0;
    for (const auto& file : files) total = util::saturating_add(total, file.second);
    return total;
}

// The record of a seed's staging folder and the mounted origin's seed.
using seed_staging::drop_staging_record;
using seed_staging::open_origin_hub;
using seed_staging::random_suffix;
using seed_staging::read_staging_record;
using seed_staging::seed_into_mounted_origin;
using seed_staging::StagingRecord;
using seed_staging::staging_record_path;
using seed_staging::write_staging_record;

// ---------------------------------------------------------------------------
// NFS

// Closes the session when the scope ends, whatever the outcome.
struct NfsSessionCloser {
    std::unique_ptr<nfs::NfsSession> session;

    asio::awaitable<void> close() {
        if (session) co_await session->close();
        session.reset();
    }
};

asio::awaitable<OriginSnapshotResult> list_nfs_snapshot(nfs::NfsOriginClient& client, nfs::NfsSession& session,
                                                        const std::string& dir_name) {
    auto hub = co_await session.lookup(session.root(), kHubName);
    if (!hub) co_return std::unexpected(std::move(hub.error()));
    if (!*hub) co_return std::nullopt;
    auto repo = co_await session.lookup((*hub)->handle, dir_name);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    if (!*repo) co_return std::nullopt;
    auto revision = co_await client.resolve_ref_revision(session, (*repo)->handle);
    if (!revision) co_return std::unexpected(std::move(revision.error()));
    if (!*revision) co_return std::nullopt;
    auto snapshots = co_await session.lookup((*repo)->handle, kSnapshotsName);
    if (!snapshots) co_return std::unexpected(std::move(snapshots.error()));
    if (!*snapshots) co_return std::nullopt;
    auto snapshot = co_await session.lookup((*snapshots)->handle, **revision);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    if (!*snapshot) co_return std::nullopt;
    const std::vector<nfs::NfsFileHandle> chain = {(*repo)->handle, (*snapshots)->handle, (*snapshot)->handle};
    auto files = co_await client.snapshot_files(session, chain);
    if (!files) co_return std::unexpected(std::move(files.error()));
    OriginSnapshotListing listing{**revision, std::move(*files), 0};
    listing.total_bytes = listing_total(listing.files);
    co_return listing;
}

asio::awaitable<OriginSnapshotResult> default_list_origin_snapshot(const node::SharedOrigin& origin,
                                                                  const std::string& repo_id) {
    if (const auto* path = std::get_if<node::SharedOrigin::Path>(&origin.origin)) {
        co_return local_snapshot_listing(cache::hub_repo_dir(path->host_path, repo_id));
    }
    const auto client = nfs::origin_client();
    auto opened = co_await client->open(std::get<node::SharedOrigin::Nfs>(origin.origin));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    NfsSessionCloser closer{std::move(*opened)};
    const std::string dir_name = cache::repo_dir_name(repo_id);
    auto listing = co_await list_nfs_snapshot(*client, *closer.session, dir_name);
    co_await closer.close();
    co_return listing;
}

asio::awaitable<bool> nfs_origin_writable(nfs::NfsOriginClient& client, const nfs::NfsOrigin& origin) {
    auto opened = co_await client.open(origin);
    if (!opened) co_return false;
    NfsSessionCloser closer{std::move(*opened)};
    const bool writable = co_await cache::nfs_write_probe(*closer.session);
    co_await closer.close();
    co_return writable;
}

asio::awaitable<std::optional<nfs::NfsSpace>> nfs_origin_space(nfs::NfsOriginClient& client,
                                                               const nfs::NfsOrigin& origin) {
    auto opened = co_await client.open(origin);
    if (!opened) co_return std::nullopt;
    NfsSessionCloser closer{std::move(*opened)};
    auto space = co_await closer.session->fsstat();
    co_await closer.close();
    if (!space) co_return std::nullopt;
    co_return *space;
}

// What one seed needs to know of the local copy.
struct LocalCopy {
    std::string repo_id;
    std::string dir_name;
    std::filesystem::path path;
    std::optional<std::string> revision;
    OriginSnapshotListing listing;
    std::string marker;
};

// The revision the origin's repository resolves from its refs; none when the
// repository or its revision is absent.
asio::awaitable<nfs::NfsResult<std::optional<std::string>>> nfs_origin_repo_revision(
    nfs::NfsOriginClient& client, nfs::NfsSession& session, const nfs::NfsFileHandle& hub, const std::string& dir_name) {
    auto repo = co_await session.lookup(hub, dir_name);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    if (!*repo) co_return std::optional<std::string>{};
    co_return co_await client.resolve_ref_revision(session, (*repo)->handle);
}

asio::awaitable<std::expected<void, SeedError>> write_nfs_marker(nfs::NfsSession& session,
                                                                 const nfs::NfsFileHandle& hub,
                                                                 const LocalCopy& local) {
    const std::string name = local.dir_name + std::string(cache::kOwnershipMarkerSuffix);
    if (auto removed = co_await session.remove(hub, name); !removed) {
        co_return std::unexpected(origin_seed_error(SeedError::Kind::Remote, std::move(removed.error())));
    }
    if (auto written = co_await session.write_file(hub, name, local.marker); !written) {
        co_return std::unexpected(origin_seed_error(SeedError::Kind::Remote, std::move(written.error())));
    }
    co_return std::expected<void, SeedError>{};
}

// Writes the ownership marker of a repository the origin already holds
// complete at this revision when the marker is missing (a seed interrupted
// between its rename and its marker); an existing marker is never replaced.
asio::awaitable<std::expected<void, SeedError>> ensure_nfs_marker(nfs::NfsSession& session,
                                                                  const nfs::NfsFileHandle& hub,
                                                                  const LocalCopy& local) {
    const std::string name = local.dir_name + std::string(cache::kOwnershipMarkerSuffix);
    auto found = co_await session.lookup(hub, name);
    if (!found) co_return std::unexpected(origin_seed_error(SeedError::Kind::Remote, std::move(found.error())));
    if (*found) co_return std::expected<void, SeedError>{};
    if (auto written = co_await session.write_file(hub, name, local.marker); !written) {
        co_return std::unexpected(origin_seed_error(SeedError::Kind::Remote, std::move(written.error())));
    }
    co_return std::expected<void, SeedError>{};
}

asio::awaitable<std::expected<void, SeedError>> ensure_nfs_marker_on(const nfs::NfsOrigin& origin,
                                                                     const LocalCopy& local) {
    const auto client = nfs::origin_client();
    auto opened = co_await client->open(origin);
    if (!opened) co_return std::unexpected(origin_seed_error(SeedError::Kind::Remote, std::move(opened.error())));
    NfsSessionCloser closer{std::move(*opened)};
    nfs::NfsSession& session = *closer.session;
    auto outcome = co_await [&]() -> asio::awaitable<std::expected<void, SeedError>> {
        auto hub = co_await session.lookup(session.root(), kHubName);
        if (!hub) co_return std::unexpected(origin_seed_error(SeedError::Kind::Remote, std::move(hub.error())));
        if (!*hub) co_return std::expected<void, SeedError>{};
        co_return co_await ensure_nfs_marker(session, (*hub)->handle, local);
    }();
    co_await closer.close();
    co_return outcome;
}

std::string handle_hex(const nfs::NfsFileHandle& handle) {
    std::string text;
    for (const std::uint8_t byte : handle) text += fmt::format("{:02x}", byte);
    return text;
}

// The entry `name` of `hub` is the object `made` (by handle, or by file
// system and file number where the handle is not kept across a rename).
asio::awaitable<nfs::NfsResult<bool>> nfs_is(nfs::NfsSession& session, const nfs::NfsFileHandle& hub,
                                             const std::string& name, const nfs::NfsFound& made) {
    auto found = co_await session.lookup(hub, name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return false;
    if ((*found)->handle == made.handle) co_return true;
    co_return (*found)->attributes && made.attributes && made.attributes->fileid != 0 &&
        (*found)->attributes->fileid == made.attributes->fileid && (*found)->attributes->fsid == made.attributes->fsid &&
        (*found)->attributes->is(nfs::NfsEntryKind::directory);
}

// Byte by byte, the snapshot below the published folder `published` holds
// the local one: on an export that squashes root, another user owns what the
// worker made there. The first difference, or none.
asio::awaitable<nfs::NfsResult<std::optional<std::string>>> nfs_published_difference(
    nfs::NfsOriginClient& client, nfs::NfsSession& session, const nfs::NfsFileHandle& published,
    const LocalCopy& local, asio::thread_pool& pool) {
    const std::vector<nfs::NfsFileHandle> chain(1, published);
    constexpr std::uint64_t kBlock = 1 << 20;
    for (const auto& [path, size] : local.listing.files) {
        std::vector<std::string> components = {kSnapshotsName, local.listing.revision};
        for (std::size_t start = 0; start <= path.size();) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            components.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        auto found = co_await client.walk_resolving_symlinks(session, chain, components);
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!*found || !(*found)->attributes || !(*found)->attributes->is(nfs::NfsEntryKind::regular) ||
            (*found)->attributes->size != size) {
            co_return path;
        }
        const std::filesystem::path local_file = local.path / kSnapshotsDirName / local.listing.revision / path;
        auto open_local = [&local_file] { return ::open(local_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); };
        const util::UniqueFd ours(co_await util::run_blocking(pool, open_local));
        if (!ours.valid()) co_return std::unexpected(fmt::format("read local file: {}", std::strerror(errno)));
        nfs::NfsFileWatch watch;
        for (std::uint64_t offset = 0; offset < size;) {
            const std::uint64_t count = std::min(kBlock, size - offset);
            auto remote = co_await session.read_exact_watched((*found)->handle, offset, count, watch);
            if (!remote) co_return std::unexpected(std::move(remote.error()));
            const int fd = ours.get();
            auto read_local = [fd, offset, count] {
                std::string bytes(count, '\0');
                const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
                bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
                return bytes;
            };
            if (co_await util::run_blocking(pool, read_local) != *remote) co_return path;
            offset += count;
        }
    }
    co_return std::optional<std::string>{};
}

// One NFS attempt (see `seed_to_nfs`): the local tree is written into a
// staging folder of the worker's own under a name chosen at random,
// continued only when the worker's record names its handle, renamed into
// place, checked to be that folder there, and only then marked.
asio::awaitable<std::expected<void, SeedError>> seed_nfs_attempt(nfs::NfsOriginClient& client, nfs::NfsSession& session,
                                                                 const LocalCopy& local, const std::string& label,
                                                                 std::uint32_t own_uid,
                                                                 const std::filesystem::path& record_path,
                                                                 util::BandwidthLimiter& limiter,
                                                                 asio::thread_pool& pool) {
    using Failure = std::unexpected<SeedError>;
    const auto remote = [](std::string text) { return Failure(origin_seed_error(SeedError::Kind::Remote, std::move(text))); };

    auto hub_found = co_await session.lookup(session.root(), kHubName);
    if (!hub_found) co_return remote(std::move(hub_found.error()));
    nfs::NfsFileHandle hub;
    if (*hub_found) {
        hub = (*hub_found)->handle;
    } else {
        auto made = co_await session.mkdir(session.root(), kHubName);
        if (!made) co_return remote(std::move(made.error()));
        hub = std::move(*made);
    }
    if (!local.revision) {
        co_return Failure(origin_seed_error(SeedError::Kind::Local, "nfs origin: local repo has no valid revision"));
    }
    const std::string& revision = *local.revision;

    // What lies under the repository's name: complete at this revision is
    // done; anything less of this revision, or without a revision, is
    // replaced by a fresh copy, never written into.
    auto held = co_await nfs_origin_repo_revision(client, session, hub, local.dir_name);
    if (!held) co_return remote(std::move(held.error()));
    if (*held == revision) {
        auto listing = co_await list_nfs_snapshot(client, session, local.dir_name);
        if (!listing) co_return remote(std::move(listing.error()));
        if (*listing && origin_snapshot_complete(local.listing, **listing)) {
            co_return co_await ensure_nfs_marker(session, hub, local);
        }
    } else if (*held) {
        co_return Failure(origin_seed_error(SeedError::Kind::Other, fmt::format("nfs origin: publish conflict — {} already holds revision {}",
                                                                        local.dir_name, **held)));
    }

    // The staging folder: the one the worker's record names by handle, else a new one.
    std::optional<std::string> staging_name;
    std::optional<nfs::NfsFound> staging;
    // The export gives the worker's creations another owner, who may write
    // them too: such a staging is never continued, and what it published is
    // compared with the local copy before it is called seeded.
    bool squashed = false;
    if (const auto record = read_staging_record(record_path);
        record && record->origin == label && record->repo == local.dir_name && record->revision == revision) {
        auto found = co_await session.lookup(hub, record->name);
        if (!found) co_return remote(std::move(found.error()));
        if (*found && handle_hex((*found)->handle) == record->handle && (*found)->attributes &&
            (*found)->attributes->fileid == record->inode && (*found)->attributes->is(nfs::NfsEntryKind::directory)) {
            staging_name = record->name;
            staging = std::move(**found);
        }
    }
    if (!staging) {
        drop_staging_record(record_path);
        for (int attempt = 0; attempt < 8 && !staging; ++attempt) {
            const std::string name = fmt::format("{}{}-seed-{}", local.dir_name, cache::kStagingSuffix, random_suffix());
            auto taken = co_await session.lookup(hub, name);
            if (!taken) co_return remote(std::move(taken.error()));
            if (*taken) continue;
            auto made = co_await session.mkdir(hub, name);
            if (!made) co_return remote(std::move(made.error()));
            auto found = co_await session.lookup(hub, name);
            if (!found) co_return remote(std::move(found.error()));
            if (!*found || (*found)->handle != *made) {
                co_return Failure(origin_seed_error(SeedError::Kind::Other, fmt::format(
                    "nfs origin: refusing the staging folder {}: another user put a folder under its name", name)));
            }
            staging_name = name;
            staging = std::move(**found);
        }
        if (!staging) co_return remote("nfs origin: no free staging name");
        squashed = staging->attributes && staging->attributes->uid != own_uid;
        if (!squashed) {
            write_staging_record(record_path,
                                 {.origin = label, .repo = local.dir_name, .revision = revision, .name = *staging_name,
                                  .device = 0, .inode = staging->attributes ? staging->attributes->fileid : 0,
                                  .handle = handle_hex(staging->handle)});
        }
    }
    nfs::LimiterPacer<util::BandwidthLimiter> pacer(limiter);
    if (auto seeded = co_await client.seed_tree(session, local.path, staging->handle, &pacer); !seeded) {
        co_return remote(std::move(seeded.error()));
    }
    // The marker's place is checked before anything is published.
    const std::string marker_name = local.dir_name + std::string(cache::kOwnershipMarkerSuffix);
    auto marker_found = co_await session.lookup(hub, marker_name);
    if (!marker_found) co_return remote(std::move(marker_found.error()));
    if (*marker_found && (*marker_found)->attributes && !(*marker_found)->attributes->is(nfs::NfsEntryKind::regular) &&
        !(*marker_found)->attributes->is(nfs::NfsEntryKind::symlink)) {
        co_return Failure(origin_seed_error(SeedError::Kind::Other,
                                            fmt::format("write ownership marker: {} is not a plain file", marker_name)));
    }
    std::optional<std::string> aside;
    if (*held) {
        aside = fmt::format("{}{}-replaced-{}", local.dir_name, cache::kStagingSuffix, random_suffix());
        if (auto moved = co_await session.rename(hub, local.dir_name, *aside); !moved) {
            co_return remote(std::move(moved.error()));
        }
    }
    if (auto renamed = co_await session.rename(hub, *staging_name, local.dir_name); !renamed) {
        if (aside) (void)co_await session.rename(hub, *aside, local.dir_name);
        auto now_held = co_await nfs_origin_repo_revision(client, session, hub, local.dir_name);
        if (!now_held) co_return remote(std::move(now_held.error()));
        if (!*now_held) co_return remote(std::move(renamed.error()));
        if (**now_held != revision) {
            co_return Failure(origin_seed_error(SeedError::Kind::Other, fmt::format("nfs origin: publish conflict — {} now holds revision {}",
                                                                            local.dir_name, **now_held)));
        }
        co_return remote(std::move(renamed.error()));
    }
    // What landed under the final name must be the folder the worker made.
    auto landed = co_await nfs_is(session, hub, local.dir_name, *staging);
    if (!landed) co_return remote(std::move(landed.error()));
    drop_staging_record(record_path);
    if (!*landed) {
        const std::string away = fmt::format("{}{}-discarded-{}", local.dir_name, cache::kStagingSuffix, random_suffix());
        (void)co_await session.rename(hub, local.dir_name, away);
        if (aside) (void)co_await session.rename(hub, *aside, local.dir_name);
        co_return Failure(origin_seed_error(SeedError::Kind::Other, fmt::format(
            "nfs origin: refusing to publish {}: the staging folder was exchanged while it was moved", local.dir_name)));
    }
    if (aside) (void)co_await session.remove_tree(hub, *aside);
    if (squashed) {
        auto difference = co_await nfs_published_difference(client, session, staging->handle, local, pool);
        if (!difference) co_return remote(std::move(difference.error()));
        if (*difference) {
            const std::string away = fmt::format("{}{}-discarded-{}", local.dir_name, cache::kStagingSuffix, random_suffix());
            (void)co_await session.rename(hub, local.dir_name, away);
            co_return Failure(origin_seed_error(SeedError::Kind::Other, fmt::format(
                "nfs origin: the published {} differs from the local copy; the origin squashes root, so another user "
                "owns what this node writes there",
                **difference)));
        }
    }
    co_return co_await write_nfs_marker(session, hub, local);
}

// Up to three attempts, each on its own session, resuming from the remote
// staging directory the previous one left.
asio::awaitable<std::expected<void, SeedError>> seed_to_nfs(const nfs::NfsOrigin& origin, const LocalCopy& local,
                                                            const std::filesystem::path& record_path,
                                                            util::BandwidthLimiter& limiter, asio::thread_pool& pool) {
    const auto client = nfs::origin_client();
    std::optional<SeedError> last;
    for (std::uint32_t attempt = 1; attempt <= kNfsAttempts; ++attempt) {
        if (last) {
            seed_origin_logger.warn("nfs origin: seed interrupted; resuming from the remote staging dir",
                        {{"attempt", attempt}, {"error", last->display()}});
            asio::steady_timer pause(co_await asio::this_coro::executor, kNfsRetryPause);
            co_await pause.async_wait(asio::use_awaitable);
        }
        auto opened = co_await client->open(origin);
        if (!opened) {
            last = origin_seed_error(SeedError::Kind::Remote, std::move(opened.error()));
            continue;
        }
        NfsSessionCloser closer{std::move(*opened)};
        auto done = co_await seed_nfs_attempt(*client, *closer.session, local, nfs::origin_label(origin),
                                              origin.uid.value_or(0), record_path, limiter, pool);
        co_await closer.close();
        if (done) co_return std::expected<void, SeedError>{};
        last = std::move(done.error());
    }
    co_return std::unexpected(SeedError::retry_exhausted(kNfsAttempts, std::move(*last)));
}

asio::awaitable<std::expected<void, SeedError>> seed_to_mounted(const router::ModuleContext& context,
                                                                const SeedServices& services,
                                                                const std::filesystem::path& host_path,
                                                                const LocalCopy& local, std::uint64_t total,
                                                                util::BandwidthLimiter& limiter) {
    using Failure = std::unexpected<SeedError>;
    const std::filesystem::path hub = cache::hub_dir(host_path);
    auto open_hub = [&host_path] { return open_origin_hub(host_path, std::string(cache::kHubDirName)); };
    auto opening = util::run_blocking(context.blocking.get(), std::move(open_hub));
    if (auto opened = co_await std::move(opening); !opened) {
        co_return Failure(origin_seed_error(SeedError::Kind::Remote, opened.error().display()));
    }
    auto reservation = cache::DiskReservation::reserve(hub, total);
    if (!reservation) co_return Failure(origin_seed_error(SeedError::Kind::Remote, reservation.error().display()));
    if (!local.revision) {
        co_return Failure(origin_seed_error(SeedError::Kind::Local, "local repository has no valid revision"));
    }
    MountedSeed request{.source = local.path,
                        .destination = hub / local.dir_name,
                        .revision = *local.revision,
                        .marker = local.marker,
                        .record = staging_record_path(context.manifest_path, local.dir_name)};
    auto copying = services.copy_to_mounted_origin(std::move(request), limiter, context.blocking.get());
    auto copied = co_await std::move(copying);
    if (!copied) co_return Failure(copy_failure(std::move(copied.error())));
    co_return std::expected<void, SeedError>{};
}

router::CommandError verification_refusal(const std::string& repo, const cache::WeightsError& error) {
    const std::string text = fmt::format("Refusing to publish \"{}\": the local copy failed manifest verification ({}).",
                                         repo, error.display());
    switch (error.kind) {
        case cache::WeightsError::Kind::Mismatch:
            return router::CommandError::categorized(text, 8);
        case cache::WeightsError::Kind::Io:
        case cache::WeightsError::Kind::MarkerPath:
            return router::CommandError::categorized(text, 10);
        case cache::WeightsError::Kind::TaskPanicked:
            return router::CommandError::categorized(text, 0);
        default:
            return router::CommandError::message(text);
    }
}

// The steps after the progress phase was announced; the caller clears it.
asio::awaitable<router::CommandResult> publish(const router::ModuleContext& context, const SeedServices& services,
                                               const node::CacheRoots& roots, const node::SharedOrigin& origin,
                                               const std::string& described, const LocalCopy& local) {
    util::BandwidthLimiter limiter(seed_rate(context.manifest_path), &engine::node_rate_cap());
    const std::filesystem::path local_path = local.path;
    auto measure = [local_path] { return cache::tree_size_bytes(local_path); };
    auto measuring = util::run_blocking(context.blocking.get(), std::move(measure));
    const std::uint64_t total = co_await std::move(measuring);

    if (const auto* nfs_origin = std::get_if<node::SharedOrigin::Nfs>(&origin.origin)) {
        // The NFS seed recreates links as they are: a link leading out of the
        // repository is refused as the mounted copy refuses it.
        auto judge = [local_path]() -> std::optional<cache::CopyError> {
            auto shape = cache::read_tree_shape(local_path);
            if (!shape) return std::move(shape.error());
            auto refused = cache::first_refused_link(*shape);
            if (!refused) return std::nullopt;
            return cache::CopyError::refusal(std::move(refused->problem));
        };
        auto judging = util::run_blocking(context.blocking.get(), std::move(judge));
        if (auto refused = co_await std::move(judging)) {
            co_return std::unexpected(copy_failure(std::move(*refused)).to_failure());
        }
        const auto client = nfs::origin_client();
        auto space = co_await nfs_origin_space(*client, *nfs_origin);
        if (space && space->free_bytes < total) {
            co_return std::unexpected(router::CommandError::message(fmt::format(
                "The shared origin \"{}\" has {} bytes free but \"{}\" needs {}.", described, space->free_bytes,
                local.repo_id, total)));
        }
        const std::filesystem::path record_path = staging_record_path(context.manifest_path, local.dir_name);
        auto seeded = co_await seed_to_nfs(*nfs_origin, local, record_path, limiter, context.blocking.get());
        if (!seeded) co_return std::unexpected(seeded.error().to_failure());
    } else {
        const auto& path = std::get<node::SharedOrigin::Path>(origin.origin);
        const std::filesystem::path host_path = path.host_path;
        auto seeded = co_await seed_to_mounted(context, services, host_path, local, total, limiter);
        if (!seeded) co_return std::unexpected(seeded.error().to_failure());
    }

    auto confirmed = co_await services.list_origin_snapshot(origin, local.repo_id);
    if (!confirmed) co_return std::unexpected(router::CommandError::message(std::move(confirmed.error())));
    if (!*confirmed || !origin_snapshot_complete(local.listing, **confirmed)) {
        co_return std::unexpected(router::CommandError::message(
            fmt::format("Publishing \"{}\" left an incomplete copy in the shared origin.", local.repo_id)));
    }
    transfer::clear_staging_progress(context);
    services.invalidate_cache_snapshots();
    co_await services.rescan_inventory(context, roots);

    json::Value reply = json::Value::object();
    reply["seeded"] = true;
    reply["hfRepo"] = local.repo_id;
    reply["revision"] = local.revision ? json::Value(*local.revision) : json::Value(nullptr);
    reply["originPath"] = described;
    co_return reply;
}

}  // namespace

std::optional<OriginSnapshotListing> local_snapshot_listing(const std::filesystem::path& repo_dir) {
    const auto revision = cache::resolve_ref_revision(repo_dir);
    if (!revision) return std::nullopt;
    const std::filesystem::path snapshot = repo_dir / kSnapshotsDirName / *revision;
    std::error_code error;
    if (!std::filesystem::is_directory(snapshot, error)) return std::nullopt;
    OriginSnapshotListing listing{*revision, {}, 0};
    walk_listing(snapshot, "", 0, listing.files);
    listing.total_bytes = listing_total(listing.files);
    return listing;
}

bool origin_snapshot_complete(const OriginSnapshotListing& local, const OriginSnapshotListing& origin) {
    if (local.revision != origin.revision) return false;
    const std::map<std::string, std::uint64_t> held(origin.files.begin(), origin.files.end());
    for (const auto& [path, size] : local.files) {
        const auto found = held.find(path);
        if (found == held.end() || found->second != size) return false;
    }
    return true;
}

SeedServices default_seed_services() {
    SeedServices services;
    services.list_origin_snapshot = default_list_origin_snapshot;
    services.copy_to_mounted_origin = [](MountedSeed request, util::BandwidthLimiter& limiter,
                                         asio::thread_pool& pool) -> asio::awaitable<std::expected<void, CopyError>> {
        // The session's end aborts the command: the copy stops at its next
        // block and leaves a staging folder the next seed resumes.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto copy = [&, stop] {
            return seed_into_mounted_origin(request, {.limiter = &limiter, .stop = stop.get()});
        };
        auto copying = util::run_blocking(pool, stop, std::move(copy));
        co_return co_await std::move(copying);
    };
    services.invalidate_cache_snapshots = [] { cache::invalidate_cache_snapshots(); };
    services.rescan_inventory = [](const router::ModuleContext& context,
                                   const node::CacheRoots&) -> asio::awaitable<void> {
        if (!context.inventory) co_return;
        const std::shared_ptr<router::ModelInventory> inventory = context.inventory;
        const std::filesystem::path manifest_path = context.manifest_path;
        auto rescan = [&inventory, &manifest_path] { inventory->rescan(manifest_path); };
        auto rescanning = util::run_blocking(context.blocking.get(), std::move(rescan));
        co_await std::move(rescanning);
    };
    return services;
}

asio::awaitable<router::CommandResult> seed_model_to_origin(const router::ModuleContext& context, json::Value payload) {
    auto seeding = seed_model_to_origin(context, std::move(payload), default_seed_services());
    co_return co_await std::move(seeding);
}

asio::awaitable<router::CommandResult> seed_model_to_origin(const router::ModuleContext& context, json::Value payload,
                                                           SeedServices services) {
    auto decoded = json::read<protocol::SeedModelPayload>(payload);
    if (!decoded) co_return std::unexpected(router::CommandError::bad_payload(decoded.error().text()));
    const std::string repo(util::trim_white_space(decoded->hf_repo));
    if (repo.empty()) co_return std::unexpected(router::CommandError::bad_payload("hfRepo is required"));

    const cache::RepoWatchGuard guard = cache::RepoWatchGuard::acquire(repo);
    const std::filesystem::path manifest_path = context.manifest_path;
    auto load_roots = [manifest_path] { return cache::load_cache_roots(manifest_path); };
    auto loading = util::run_blocking(context.blocking.get(), std::move(load_roots));
    const node::CacheRoots roots = co_await std::move(loading);

    if (!roots.shared_origin) {
        co_return std::unexpected(router::CommandError::message(fmt::format(
            "This node has no shared cache origin distinct from its own cache, so \"{}\" has nowhere to be "
            "published. Configure a shared model cache (Settings → Cache folders) first.",
            repo)));
    }
    const node::SharedOrigin origin = *roots.shared_origin;
    const std::string described = origin_text(origin);

    bool writable = false;
    if (const auto* path = std::get_if<node::SharedOrigin::Path>(&origin.origin)) {
        const std::filesystem::path host_path = path->host_path;
        auto probe = [host_path] { return cache::write_probe(host_path); };
        auto probing = util::run_blocking(context.blocking.get(), std::move(probe));
        writable = co_await std::move(probing);
    } else {
        const auto client = nfs::origin_client();
        writable = co_await nfs_origin_writable(*client, std::get<node::SharedOrigin::Nfs>(origin.origin));
    }
    if (!writable) {
        co_return std::unexpected(router::CommandError::message(
            fmt::format("The shared cache origin \"{}\" is not writable by this node.", described)));
    }

    LocalCopy local;
    local.repo_id = repo;
    local.dir_name = cache::repo_dir_name(repo);
    local.path = cache::hub_dir(roots.primary.host_path) / local.dir_name;
    struct LocalFacts {
        bool complete = false;
        std::optional<std::string> revision;
        std::optional<OriginSnapshotListing> listing;
    };
    const std::filesystem::path local_path = local.path;
    auto inspect_local = [local_path] {
        return LocalFacts{cache::has_resolved_snapshot(local_path), cache::resolve_ref_revision(local_path),
                          local_snapshot_listing(local_path)};
    };
    auto inspecting = util::run_blocking(context.blocking.get(), std::move(inspect_local));
    const LocalFacts facts = co_await std::move(inspecting);
    local.revision = facts.revision;
    if (facts.listing) local.listing = *facts.listing;

    auto present = co_await services.list_origin_snapshot(origin, repo);
    if (!present) co_return std::unexpected(router::CommandError::message(std::move(present.error())));
    // An origin that resolves this very revision but lacks files of it is
    // replaced by a fresh copy, not taken for a published one.
    const bool incomplete_there = *present && facts.complete && (*present)->revision == local.revision &&
                                 !origin_snapshot_complete(local.listing, **present);
    if (*present && !incomplete_there) {
        const auto* nfs_origin = std::get_if<node::SharedOrigin::Nfs>(&origin.origin);
        if (nfs_origin != nullptr && facts.complete && (*present)->revision == local.revision) {
            // Published by a seed that stopped before its ownership marker.
            local.marker = cache::lock_record_json(repo, local.revision, context.node_id, "seed");
            if (auto marked = co_await ensure_nfs_marker_on(*nfs_origin, local); !marked) {
                co_return std::unexpected(marked.error().to_failure());
            }
        }
        json::Value reply = json::Value::object();
        reply["seeded"] = false;
        reply["reason"] = "already present in the shared origin";
        reply["hfRepo"] = repo;
        co_return reply;
    }

    if (!facts.complete) {
        co_return std::unexpected(
            router::CommandError::message(fmt::format("This node does not hold a complete copy of \"{}\".", repo)));
    }

    if (decoded->manifest) {
        transfer::ModelWeights model{repo, decoded->manifest};
        auto verifying = transfer::verify_model_weights(context, std::move(model), local.path, std::nullopt, nullptr, true);
        auto verified = co_await std::move(verifying);
        if (!verified) co_return std::unexpected(verification_refusal(repo, verified.error()));
    } else if (decoded->revision && local.revision != decoded->revision) {
        co_return std::unexpected(router::CommandError::message(
            fmt::format("Refusing to publish \"{}\": this node holds revision {} but {} was requested.", repo,
                        local.revision.value_or("none"), *decoded->revision)));
    }

    transfer::report_staging_progress(context, "staging_model", std::string("publishing to shared cache"), repo, "",
                                      std::nullopt);
    local.marker = cache::lock_record_json(repo, local.revision, context.node_id, "seed");
    auto result = co_await publish(context, services, roots, origin, described, local);
    if (!result) transfer::clear_staging_progress(context);
    co_return result;
}

}  // namespace tamber_worker::transfer
