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
#include "cache/source_tree.hpp"
#include "cache/origin_file.hpp"
#include "cache/weights_manifest.hpp"
#include "cache/entry_owner.hpp"
#include "router/model_inventory.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/repo_watch.hpp"
#include "cache/repository.hpp"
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
    // What the node verified of its files (see `VerifiedDigests`).
    VerifiedDigests digests;
    std::uint64_t bytes = 0;
    std::optional<CopyError> refused_link;
    std::string marker;
};

using seed_staging::PresentCopy;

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

// The first file of the local snapshot the repository folder `published`
// does not hold with the vouched bytes (`digests`, else the local file's
// bytes); none when it holds them all. Names and sizes are looked at first.
asio::awaitable<nfs::NfsResult<std::optional<std::string>>> nfs_first_difference(
    nfs::NfsOriginClient& client, nfs::NfsSession& session, const nfs::NfsFileHandle& published,
    const LocalCopy& local, const VerifiedDigests& digests, asio::thread_pool& pool) {
    const std::vector<nfs::NfsFileHandle> chain(1, published);
    auto find = [&](const std::string& path) -> asio::awaitable<nfs::NfsResult<std::optional<nfs::NfsFound>>> {
        std::vector<std::string> components = {kSnapshotsName, local.listing.revision};
        for (std::size_t start = 0; start <= path.size();) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            components.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        co_return co_await client.walk_resolving_symlinks(session, chain, components);
    };
    std::vector<nfs::NfsFound> found_files;
    for (const auto& [path, size] : local.listing.files) {
        auto found = co_await find(path);
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!*found || !(*found)->attributes || !(*found)->attributes->is(nfs::NfsEntryKind::regular) ||
            (*found)->attributes->size != size) {
            co_return fmt::format("{} missing or of another size", path);
        }
        found_files.push_back(std::move(**found));
    }
    constexpr std::uint64_t kBlock = 1 << 20;
    for (std::size_t index = 0; index < local.listing.files.size(); ++index) {
        const auto& [path, size] = local.listing.files[index];
        const std::filesystem::path repo = local.path;
        const std::string revision = local.listing.revision;
        auto open_local = [&repo, &revision, &path]() -> std::expected<cache::SourceFile, CopyError> {
            return cache::open_snapshot_file(repo, revision, path);
        };
        auto ours = co_await util::run_blocking(pool, open_local);
        if (!ours) co_return std::unexpected(fmt::format("read local file: {}", ours.error().display()));
        const auto digest = digests.find(path);
        seed_staging::ContentCheck check(ours->fd.get(), digest == digests.end() ? std::string() : digest->second);
        nfs::NfsFileWatch watch;
        for (std::uint64_t offset = 0; offset < size;) {
            if (cache::stopping_for_shutdown()) co_return std::unexpected(std::string(cache::kCancelledByOperator));
            const std::uint64_t count = std::min(kBlock, size - offset);
            auto remote = co_await session.read_exact_watched(found_files[index].handle, offset, count, watch);
            if (!remote) co_return std::unexpected(std::move(remote.error()));
            auto compare = [&check, offset, &remote] { return check.feed(offset, *remote); };
            if (!co_await util::run_blocking(pool, compare)) co_return fmt::format("{} holds other bytes", path);
            offset += count;
        }
        if (!check.matches()) co_return fmt::format("{} holds other bytes", path);
    }
    co_return std::optional<std::string>{};
}

// What lies under the repository's name on an NFS origin, judged as on a
// mounted one (`seed_staging::judge_present_copy`); the worker's own there
// is what the export gives the uid `own_uid` the worker writes as.
struct NfsPresent {
    PresentCopy copy;
    std::optional<nfs::NfsFound> found;
};

asio::awaitable<nfs::NfsResult<NfsPresent>> nfs_judge_present(nfs::NfsOriginClient& client, nfs::NfsSession& session,
                                                              const nfs::NfsFileHandle& hub, const LocalCopy& local,
                                                              std::uint32_t own_uid, asio::thread_pool& pool) {
    NfsPresent present;
    auto found = co_await session.lookup(hub, local.dir_name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return present;
    present.found = **found;
    const auto& attributes = (*found)->attributes;
    present.copy.owner = attributes ? attributes->uid : 0;
    present.copy.own = attributes && attributes->uid == own_uid;
    if (attributes && !attributes->is(nfs::NfsEntryKind::directory)) {
        present.copy.kind = PresentCopy::Kind::NotAFolder;
        co_return present;
    }
    auto revision = co_await client.resolve_ref_revision(session, (*found)->handle);
    if (!revision) co_return std::unexpected(std::move(revision.error()));
    present.copy.revision = revision->value_or("");
    if (*revision && **revision != local.listing.revision) {
        present.copy.kind = PresentCopy::Kind::OtherRevision;
        co_return present;
    }
    present.copy.kind = PresentCopy::Kind::Differs;
    if (!*revision) {
        present.copy.difference = "no revision in its refs";
        co_return present;
    }
    auto difference = co_await nfs_first_difference(client, session, (*found)->handle, local, local.digests, pool);
    if (!difference) co_return std::unexpected(std::move(difference.error()));
    if (*difference) {
        present.copy.difference = std::move(**difference);
        co_return present;
    }
    present.copy.kind = PresentCopy::Kind::Matches;
    co_return present;
}

// Paces an NFS upload at the seed's rate and ends its walk of the local
// tree at a shutdown.
class SeedPacer final : public nfs::NfsPacer {
public:
    explicit SeedPacer(util::BandwidthLimiter& limiter) : pacer_(limiter) {}
    asio::awaitable<void> acquire(std::uint64_t bytes) override { return pacer_.acquire(bytes); }
    [[nodiscard]] std::uint64_t own_rate() const override { return pacer_.own_rate(); }
    [[nodiscard]] bool stopped() const override { return cache::stopping_for_shutdown(); }

private:
    nfs::LimiterPacer<util::BandwidthLimiter> pacer_;
};

// An attempt's failure; a final one (a refusal) is not tried again.
struct AttemptFailure {
    SeedError error;
    bool final = false;
};
using AttemptResult = std::expected<SeedOutcome, AttemptFailure>;

AttemptFailure remote_failure(std::string text) { return {origin_seed_error(SeedError::Kind::Remote, std::move(text))}; }
AttemptFailure refusal(std::string text) { return {origin_seed_error(SeedError::Kind::Other, std::move(text)), true}; }

// What a judged copy means for the seed: none to go on (absent, or a copy of
// the worker's own that is replaced), the outcome already present, or the
// failure (another revision, another user's copy, not a folder).
std::optional<AttemptResult> nfs_verdict(const NfsPresent& present, const LocalCopy& local, std::string_view moment) {
    const std::string destination = fmt::format("{}/{}", kHubName, local.dir_name);
    switch (present.copy.kind) {
        case PresentCopy::Kind::Absent: return std::nullopt;
        case PresentCopy::Kind::Matches: return AttemptResult(SeedOutcome::AlreadyPresent);
        case PresentCopy::Kind::OtherRevision:
            return AttemptResult(std::unexpected(AttemptFailure{origin_seed_error(
                SeedError::Kind::Other, fmt::format("nfs origin: publish conflict — {} {} revision {}", local.dir_name,
                                                    moment, present.copy.revision))}));
        case PresentCopy::Kind::NotAFolder:
            return AttemptResult(std::unexpected(refusal(
                fmt::format("nfs origin: refusing to replace {}: it is not a repository directory (owned by {})",
                            destination, cache::owner_text(present.copy.owner)))));
        case PresentCopy::Kind::Differs:
            if (present.copy.own) return std::nullopt;
            return AttemptResult(std::unexpected(
                refusal("nfs origin: " + seed_staging::foreign_copy_refusal(destination, present.copy).text)));
    }
    return std::nullopt;
}

// One NFS attempt (see `seed_to_nfs`): the local tree is written into a
// staging folder of the worker's own under a name chosen at random,
// continued only when the worker's record names its handle, renamed into
// place, checked to be that folder there, and only then marked. A copy of
// the same bytes already there is already present; another user's other
// copy is refused by name, never replaced or marked.
asio::awaitable<AttemptResult> seed_nfs_attempt(nfs::NfsOriginClient& client, nfs::NfsSession& session,
                                                const LocalCopy& local, const std::string& label, std::uint32_t own_uid,
                                                const std::filesystem::path& record_path,
                                                util::BandwidthLimiter& limiter, asio::thread_pool& pool) {
    using Failure = std::unexpected<AttemptFailure>;
    const auto remote = [](std::string text) { return Failure(remote_failure(std::move(text))); };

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
        co_return Failure(AttemptFailure{
            origin_seed_error(SeedError::Kind::Local, "nfs origin: local repo has no valid revision")});
    }
    const std::string& revision = *local.revision;

    auto before = co_await nfs_judge_present(client, session, hub, local, own_uid, pool);
    if (!before) co_return remote(std::move(before.error()));
    if (auto verdict = nfs_verdict(*before, local, "already holds")) {
        if (*verdict && before->copy.own) {
            if (auto marked = co_await ensure_nfs_marker(session, hub, local); !marked) {
                co_return Failure(AttemptFailure{std::move(marked.error())});
            }
        }
        co_return *verdict;
    }

    // The staging folder: the one the worker's record names by handle, else a new one.
    std::optional<std::string> staging_name;
    std::optional<nfs::NfsFound> staging;
    // The export gives the worker's creations another owner, who may write
    // them too: such a staging is never continued, and what it published is
    // compared with the local copy before it is called seeded.
    bool squashed = false;
    bool resumed = false;
    if (const auto record = read_staging_record(record_path);
        record && record->origin == label && record->repo == local.dir_name && record->revision == revision) {
        auto found = co_await session.lookup(hub, record->name);
        if (!found) co_return remote(std::move(found.error()));
        if (*found && handle_hex((*found)->handle) == record->handle && (*found)->attributes &&
            (*found)->attributes->fileid == record->inode && (*found)->attributes->is(nfs::NfsEntryKind::directory)) {
            staging_name = record->name;
            staging = std::move(**found);
            resumed = true;
        }
    }
    if (!staging) {
        drop_staging_record(record_path);
        for (int attempt = 0; attempt < 8 && !staging; ++attempt) {
            const std::string name = seed_staging::chosen_name(local.dir_name, "seed");
            auto taken = co_await session.lookup(hub, name);
            if (!taken) co_return remote(std::move(taken.error()));
            if (*taken) continue;
            auto made = co_await session.mkdir(hub, name);
            if (!made) co_return remote(std::move(made.error()));
            auto found = co_await session.lookup(hub, name);
            if (!found) co_return remote(std::move(found.error()));
            if (!*found || (*found)->handle != *made) {
                co_return Failure(refusal(fmt::format(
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
    // A kept file is continued only from the very local file it was sent
    // from. Without a record of the sources (a squashed export, a state
    // folder that cannot be written) every file is sent from its start.
    std::unique_ptr<nfs::NfsSeedSources> sources;
    if (!squashed) {
        if (auto opened = seed_staging::open_nfs_seed_sources(record_path, !resumed)) {
            sources = std::move(*opened);
        } else {
            seed_origin_logger.warn("nfs origin: cannot record the sources of the seed's files; every file is sent whole",
                                    {{"error", opened.error().display()}});
        }
    }
    SeedPacer pacer(limiter);
    if (auto seeded = co_await client.seed_tree(session, local.path, staging->handle, &pacer, sources.get()); !seeded) {
        co_return remote(std::move(seeded.error()));
    }
    // The marker's place is checked before anything is published.
    const std::string marker_name = local.dir_name + std::string(cache::kOwnershipMarkerSuffix);
    auto marker_found = co_await session.lookup(hub, marker_name);
    if (!marker_found) co_return remote(std::move(marker_found.error()));
    if (*marker_found && (*marker_found)->attributes && !(*marker_found)->attributes->is(nfs::NfsEntryKind::regular) &&
        !(*marker_found)->attributes->is(nfs::NfsEntryKind::symlink)) {
        co_return Failure(AttemptFailure{origin_seed_error(
            SeedError::Kind::Other, fmt::format("write ownership marker: {} is not a plain file", marker_name))});
    }

    // Judged again: another writer may have put a copy there meanwhile.
    const auto judged_again = [&]() -> asio::awaitable<std::expected<std::optional<AttemptResult>, AttemptFailure>> {
        auto now = co_await nfs_judge_present(client, session, hub, local, own_uid, pool);
        if (!now) co_return std::unexpected(remote_failure(std::move(now.error())));
        auto verdict = nfs_verdict(*now, local, "now holds");
        if (verdict && *verdict) {
            // The same bytes lie there already: the staging is not needed.
            (void)co_await session.remove_tree(hub, *staging_name);
            drop_staging_record(record_path);
            if (now->copy.own) {
                if (auto marked = co_await ensure_nfs_marker(session, hub, local); !marked) {
                    co_return std::unexpected(AttemptFailure{std::move(marked.error())});
                }
            }
        }
        if (!verdict) before = std::move(*now);
        co_return verdict;
    };
    auto settled = co_await judged_again();
    if (!settled) co_return Failure(std::move(settled.error()));
    if (*settled) co_return **settled;

    std::optional<std::string> aside;
    const auto put_back = [&](AttemptFailure failure) -> asio::awaitable<AttemptFailure> {
        if (!aside) co_return failure;
        if (co_await session.rename(hub, *aside, local.dir_name)) co_return failure;
        failure.error.text = fmt::format("{}; the origin's previous copy waits at {}", failure.error.display(), *aside);
        failure.error.kind = SeedError::Kind::Other;
        failure.final = true;
        co_return failure;
    };
    if (before->found) {
        // Only the copy judged is moved aside.
        auto still = co_await nfs_is(session, hub, local.dir_name, *before->found);
        if (!still) co_return remote(std::move(still.error()));
        if (!*still) co_return remote(fmt::format("nfs origin: {} changed while the seed ran", local.dir_name));
        aside = seed_staging::chosen_name(local.dir_name, "replaced");
        if (auto moved = co_await session.rename(hub, local.dir_name, *aside); !moved) {
            co_return remote(std::move(moved.error()));
        }
    }
    if (auto renamed = co_await session.rename(hub, *staging_name, local.dir_name); !renamed) {
        AttemptFailure rename_failure = remote_failure(std::move(renamed.error()));
        AttemptFailure failure = co_await put_back(std::move(rename_failure));
        if (failure.final) co_return Failure(std::move(failure));
        auto after = co_await judged_again();
        if (!after) co_return Failure(std::move(after.error()));
        if (*after) co_return **after;
        co_return Failure(std::move(failure));
    }
    // What landed under the final name must be the folder the worker made.
    auto landed = co_await nfs_is(session, hub, local.dir_name, *staging);
    if (!landed) co_return remote(std::move(landed.error()));
    drop_staging_record(record_path);
    const auto discard_published = [&]() -> asio::awaitable<void> {
        const std::string away = seed_staging::chosen_name(local.dir_name, "discarded");
        (void)co_await session.rename(hub, local.dir_name, away);
    };
    if (!*landed) {
        co_await discard_published();
        AttemptFailure exchanged = refusal(fmt::format(
            "nfs origin: refusing to publish {}: the staging folder was exchanged while it was moved", local.dir_name));
        co_return Failure(co_await put_back(std::move(exchanged)));
    }
    if (aside) (void)co_await session.remove_tree(hub, *aside);
    if (squashed) {
        const VerifiedDigests none;
        auto difference = co_await nfs_first_difference(client, session, staging->handle, local, none, pool);
        if (!difference) co_return remote(std::move(difference.error()));
        if (*difference) {
            co_await discard_published();
            co_return Failure(refusal(fmt::format(
                "nfs origin: the published {}; the origin squashes root, so another user owns what this node "
                "writes there",
                **difference)));
        }
    }
    if (auto marked = co_await write_nfs_marker(session, hub, local); !marked) {
        co_return Failure(AttemptFailure{std::move(marked.error())});
    }
    // Never seeded while the name holds anything but the worker's folder.
    auto kept = co_await nfs_is(session, hub, local.dir_name, *staging);
    if (!kept || !*kept) {
        (void)co_await session.remove(hub, marker_name);
        co_return Failure(refusal(fmt::format(
            "nfs origin: refusing to call {} seeded: another user put something else under its name", local.dir_name)));
    }
    co_return SeedOutcome::Seeded;
}

// Up to three attempts, each on its own session, resuming from the remote
// staging directory the previous one left; a refusal ends them.
asio::awaitable<std::expected<SeedOutcome, SeedError>> seed_to_nfs(const nfs::NfsOrigin& origin, const LocalCopy& local,
                                                                   const std::filesystem::path& record_path,
                                                                   util::BandwidthLimiter& limiter,
                                                                   asio::thread_pool& pool) {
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
        if (done) co_return *done;
        if (done.error().final) co_return std::unexpected(std::move(done.error().error));
        last = std::move(done.error().error);
    }
    co_return std::unexpected(SeedError::retry_exhausted(kNfsAttempts, std::move(*last)));
}

// Whether the origin already holds the local copy's bytes under the
// repository's name (marking a copy of the worker's own that lacks its
// marker); another user's other copy there is refused by name.
asio::awaitable<std::expected<bool, SeedError>> already_present(const router::ModuleContext& context,
                                                                const node::SharedOrigin& origin,
                                                                const LocalCopy& local) {
    if (const auto* path = std::get_if<node::SharedOrigin::Path>(&origin.origin)) {
        const std::filesystem::path host_path = path->host_path;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto judge = [&host_path, &local, stop]() -> std::expected<bool, CopyError> {
            auto hub = open_origin_hub(host_path, kHubName);
            if (!hub) return std::unexpected(std::move(hub.error()));
            return seed_staging::mounted_copy_present(hub->get(), cache::hub_dir(host_path) / local.dir_name,
                                                      local.listing, local.path, local.digests, local.marker,
                                                      stop.get());
        };
        auto judged = co_await util::run_blocking(context.blocking.get(), stop, judge);
        if (!judged) co_return std::unexpected(copy_failure(std::move(judged.error())));
        co_return *judged;
    }
    const auto& nfs_origin = std::get<node::SharedOrigin::Nfs>(origin.origin);
    const auto client = nfs::origin_client();
    auto opened = co_await client->open(nfs_origin);
    if (!opened) co_return std::unexpected(origin_seed_error(SeedError::Kind::Remote, std::move(opened.error())));
    NfsSessionCloser closer{std::move(*opened)};
    nfs::NfsSession& session = *closer.session;
    auto outcome = co_await [&]() -> asio::awaitable<std::expected<bool, SeedError>> {
        auto hub = co_await session.lookup(session.root(), kHubName);
        if (!hub) co_return std::unexpected(origin_seed_error(SeedError::Kind::Remote, std::move(hub.error())));
        if (!*hub) co_return false;
        auto present = co_await nfs_judge_present(*client, session, (*hub)->handle, local, nfs_origin.uid.value_or(0),
                                                  context.blocking.get());
        if (!present) co_return std::unexpected(origin_seed_error(SeedError::Kind::Remote, std::move(present.error())));
        auto verdict = nfs_verdict(*present, local, "already holds");
        if (!verdict || present->copy.kind == PresentCopy::Kind::OtherRevision) co_return false;
        if (!*verdict) co_return std::unexpected(std::move(verdict->error().error));
        if (present->copy.own) {
            if (auto marked = co_await ensure_nfs_marker(session, (*hub)->handle, local); !marked) {
                co_return std::unexpected(std::move(marked.error()));
            }
        }
        co_return true;
    }();
    co_await closer.close();
    co_return outcome;
}

asio::awaitable<std::expected<SeedOutcome, SeedError>> seed_to_mounted(const router::ModuleContext& context,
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
                        .record = staging_record_path(context.manifest_path, local.dir_name),
                        .digests = local.digests};
    auto copying = services.copy_to_mounted_origin(std::move(request), limiter, context.blocking.get());
    auto copied = co_await std::move(copying);
    if (!copied) co_return Failure(copy_failure(std::move(copied.error())));
    co_return *copied;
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

json::Value already_present_reply(const std::string& repo) {
    json::Value reply = json::Value::object();
    reply["seeded"] = false;
    reply["reason"] = "already present in the shared origin";
    reply["hfRepo"] = repo;
    return reply;
}

// The steps after the progress phase was announced; the caller clears it.
asio::awaitable<router::CommandResult> publish(const router::ModuleContext& context, const SeedServices& services,
                                               const node::CacheRoots& roots, const node::SharedOrigin& origin,
                                               const std::string& described, const LocalCopy& local) {
    util::BandwidthLimiter limiter(seed_rate(context.manifest_path), &engine::node_rate_cap());
    const std::uint64_t total = local.bytes;

    std::expected<SeedOutcome, SeedError> seeded = SeedOutcome::Seeded;
    if (const auto* nfs_origin = std::get_if<node::SharedOrigin::Nfs>(&origin.origin)) {
        // The NFS seed recreates links as they are: a link leading out of the
        // repository is refused as the mounted copy refuses it.
        if (local.refused_link) co_return std::unexpected(copy_failure(*local.refused_link).to_failure());
        const auto client = nfs::origin_client();
        auto space = co_await nfs_origin_space(*client, *nfs_origin);
        if (space && space->free_bytes < total) {
            co_return std::unexpected(router::CommandError::message(fmt::format(
                "The shared origin \"{}\" has {} bytes free but \"{}\" needs {}.", described, space->free_bytes,
                local.repo_id, total)));
        }
        const std::filesystem::path record_path = staging_record_path(context.manifest_path, local.dir_name);
        seeded = co_await seed_to_nfs(*nfs_origin, local, record_path, limiter, context.blocking.get());
    } else {
        const auto& path = std::get<node::SharedOrigin::Path>(origin.origin);
        const std::filesystem::path host_path = path.host_path;
        seeded = co_await seed_to_mounted(context, services, host_path, local, total, limiter);
    }
    if (!seeded) co_return std::unexpected(seeded.error().to_failure());
    if (*seeded == SeedOutcome::AlreadyPresent) {
        transfer::clear_staging_progress(context);
        co_return already_present_reply(local.repo_id);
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

VerifiedDigests verified_local_digests(const std::optional<protocol::WeightsManifest>& payload_manifest,
                                       const std::filesystem::path& repo_dir, const std::string& revision) {
    std::optional<protocol::WeightsManifest> manifest = payload_manifest;
    if (!manifest) {
        const auto opened = cache::Repository::open_dir(repo_dir);
        if (opened && *opened) {
            manifest = cache::vouched_manifest(**opened, fmt::format("{}/{}", kSnapshotsDirName, revision));
        }
    }
    VerifiedDigests digests;
    if (manifest) {
        for (const auto& file : manifest->files) digests[file.path] = file.sha256;
    }
    return digests;
}

std::expected<LocalRepositoryRead, CopyError> read_local_repository(const std::filesystem::path& repo_dir,
                                                                   const std::atomic<bool>* stop) {
    LocalRepositoryRead read;
    auto repo = cache::SourceFolder::open_repository(repo_dir);
    // Absent or unreadable: no local copy. A link or anything but a folder is refused.
    if (!repo) {
        if (repo.error().refused()) return std::unexpected(std::move(repo.error()));
        return read;
    }
    struct stat status {};
    // Another user's folder here could hold hard links to any file the worker may read.
    if (::fstat(repo->fd(), &status) != 0 || status.st_uid != ::geteuid()) {
        return std::unexpected(cache::CopyError::refusal(
            fmt::format("the local repository {} is not the worker's own (owned by {}): not seeded", repo_dir.string(),
                        cache::owner_text(status.st_uid))));
    }
    auto tree = cache::read_tree(*repo, cache::WalkBounds{.stop = stop});
    if (!tree) return std::unexpected(std::move(tree.error()));
    read.bytes = tree->bytes;
    if (auto refused = cache::first_refused_link(tree->shape)) {
        read.refused_link = cache::CopyError::refusal(std::move(refused->problem));
    }
    const auto revision = cache::read_ref_revision(*repo);
    if (!revision) return read;
    // A link at snapshots/<rev> is no snapshot: never followed into another folder.
    auto snapshots = repo->folder(kSnapshotsDirName);
    if (!snapshots || !snapshots->folder(*revision)) return read;
    tree->shape.above = {repo_dir.filename().native(), std::string(cache::kHubDirName)};
    cache::ListedFiles listed = cache::files_below(tree->shape, tree->sizes, fmt::format("snapshots/{}/", *revision));
    read.listing = OriginSnapshotListing{*revision, std::move(listed.files), listed.total};
    return read;
}

std::optional<OriginSnapshotListing> local_snapshot_listing(const std::filesystem::path& repo_dir) {
    auto read = read_local_repository(repo_dir);
    if (!read) return std::nullopt;
    return std::move(read->listing);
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
                                         asio::thread_pool& pool) -> asio::awaitable<std::expected<SeedOutcome, CopyError>> {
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
    // The copy seeded is read from the primary: never from one that cannot serve.
    if (roots.primary_refusal) co_return std::unexpected(router::CommandError::message(*roots.primary_refusal));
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
    const std::filesystem::path local_path = local.path;
    const std::optional<protocol::WeightsManifest> payload_manifest = decoded->manifest;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto inspect_local = [local_path, payload_manifest, stop]() -> std::expected<LocalCopy, CopyError> {
        auto read = read_local_repository(local_path, stop.get());
        if (!read) return std::unexpected(std::move(read.error()));
        LocalCopy facts;
        facts.bytes = read->bytes;
        facts.refused_link = std::move(read->refused_link);
        if (read->listing) {
            facts.revision = read->listing->revision;
            facts.digests = verified_local_digests(payload_manifest, local_path, read->listing->revision);
            facts.listing = std::move(*read->listing);
        }
        return facts;
    };
    auto inspecting = util::run_blocking(context.blocking.get(), stop, std::move(inspect_local));
    auto facts = co_await std::move(inspecting);
    if (!facts) co_return std::unexpected(copy_failure(std::move(facts.error())).to_failure());
    local.revision = std::move(facts->revision);
    local.listing = std::move(facts->listing);
    local.digests = std::move(facts->digests);
    local.bytes = facts->bytes;
    local.refused_link = std::move(facts->refused_link);
    local.marker = cache::lock_record_json(repo, local.revision, context.node_id, "seed");
    const bool complete = local.revision.has_value();

    // "Already present" only for a copy that holds this node's verified
    // files; another revision is refused by name, never replaced.
    auto present = co_await services.list_origin_snapshot(origin, repo);
    if (!present) co_return std::unexpected(router::CommandError::message(std::move(present.error())));
    const auto no_complete_copy = [&repo] {
        return router::CommandError::message(fmt::format("This node does not hold a complete copy of \"{}\".", repo));
    };
    if (*present && !complete) co_return std::unexpected(no_complete_copy());
    if (*present && (*present)->revision != local.revision) {
        co_return std::unexpected(router::CommandError::message(fmt::format(
            "The shared origin \"{}\" already holds \"{}\" at revision {}, not this node's revision {}; it is "
            "left as it is.",
            described, repo, (*present)->revision, *local.revision)));
    }
    if (*present && origin_snapshot_complete(local.listing, **present)) {
        auto judged = co_await already_present(context, origin, local);
        if (!judged) co_return std::unexpected(judged.error().to_failure());
        if (*judged) co_return already_present_reply(repo);
    }

    if (!complete) co_return std::unexpected(no_complete_copy());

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
    auto result = co_await publish(context, services, roots, origin, described, local);
    if (!result) transfer::clear_staging_progress(context);
    co_return result;
}

}  // namespace tamber_worker::transfer
