// Seeding into an NFS origin over the worker's NFS client: the listing, the
// write probe and free space, what lies under the repository's name judged as
// the mounted seed judges it, and the seed in up to three attempts that
// resume from the remote staging directory.
#include <chrono>
#include <memory>
#include <set>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cache/cache_status.hpp"
#include "cache/entry_owner.hpp"
#include "cache/origin_file.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/source_tree.hpp"
#include "transfer/seed_origin_parts.hpp"
#include "transfer/seed_staging.hpp"
#include "util/bandwidth_limiter.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
// Every awaited call whose arguments own memory is built before its co_await
// (names passed by reference are named objects): GCC 12 may destroy the
// argument temporaries of an awaited call twice.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::transfer::origin_seed {

namespace {

namespace asio = boost::asio;

const log::Target seed_origin_nfs_logger{"tamber_worker::cache::origin::nfs::seed"};

constexpr std::uint32_t kNfsAttempts = 3;
constexpr auto kNfsRetryPause = std::chrono::milliseconds(500);

// The bytes of a listing's files; an origin's sizes may add up past 64 bits.
std::uint64_t listing_total(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    std::uint64_t total = 0;
    for (const auto& file : files) total = util::saturating_add(total, file.second);
    return total;
}

using seed_staging::drop_staging_record;
using seed_staging::read_staging_record;
using seed_staging::write_staging_record;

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
    // A file the local snapshot lacks would be served with the model.
    auto snapshots = co_await session.lookup((*found)->handle, kSnapshotsName);
    if (!snapshots) co_return std::unexpected(std::move(snapshots.error()));
    nfs::NfsLookupResult snapshot(std::nullopt);
    if (*snapshots) snapshot = co_await session.lookup((**snapshots).handle, local.listing.revision);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    if (*snapshots && *snapshot) {
        const std::vector<nfs::NfsFileHandle> chain{(*found)->handle, (**snapshots).handle, (**snapshot).handle};
        auto listed = co_await client.snapshot_files(session, chain);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        std::set<std::string_view> ours;
        for (const auto& file : local.listing.files) ours.insert(file.first);
        for (const auto& [path, size] : *listed) {
            if (ours.contains(path)) continue;
            present.copy.difference = fmt::format("{} is not in this node's copy", path);
            co_return present;
        }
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
            seed_origin_nfs_logger.warn("nfs origin: cannot record the sources of the seed's files; every file is sent whole",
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

    const auto discard_published = [&]() -> asio::awaitable<void> {
        const std::string away = seed_staging::chosen_name(local.dir_name, "discarded");
        (void)co_await session.rename(hub, local.dir_name, away);
    };
    // The folder that holds the new copy under the name once it is in.
    nfs::NfsFound published = *staging;
    if (before->found) {
        // NFS has no rename flags: the old copy is never moved off its name,
        // which anyone writing the hub could take meanwhile. The new copy's
        // entries move into it instead, or the replace is refused and the
        // old copy keeps serving.
        auto still = co_await nfs_is(session, hub, local.dir_name, *before->found);
        if (!still) co_return remote(std::move(still.error()));
        if (!*still) co_return remote(fmt::format("nfs origin: {} changed while the seed ran", local.dir_name));
        if (squashed) {
            (void)co_await session.remove_tree(hub, *staging_name);
            drop_staging_record(record_path);
            co_return Failure(refusal(fmt::format(
                "nfs origin: refusing to replace {} in place: the origin squashes root, so another user owns what "
                "this node writes there; the copy there keeps serving",
                local.dir_name)));
        }
        const std::string destination = fmt::format("{}/{}", kHubName, local.dir_name);
        auto replaced = co_await nfs::nfs_replace_in_place(session, staging->handle, *before->found, own_uid,
                                                           destination);
        if (!replaced) co_return remote(std::move(replaced.error()));
        if (*replaced) {
            (void)co_await session.remove_tree(hub, *staging_name);
            drop_staging_record(record_path);
            co_return Failure(refusal(std::move(**replaced)));
        }
        // What is left of the staging folder: its empty folders.
        (void)co_await session.remove_tree(hub, *staging_name);
        drop_staging_record(record_path);
        published = *before->found;
        auto landed = co_await nfs_is(session, hub, local.dir_name, published);
        if (!landed) co_return remote(std::move(landed.error()));
        if (!*landed) {
            co_return Failure(refusal(fmt::format(
                "nfs origin: refusing to publish {}: the repository folder was exchanged while it was replaced",
                local.dir_name)));
        }
    } else {
        if (auto renamed = co_await session.rename(hub, *staging_name, local.dir_name); !renamed) {
            AttemptFailure failure = remote_failure(std::move(renamed.error()));
            auto after = co_await judged_again();
            if (!after) co_return Failure(std::move(after.error()));
            if (*after) co_return **after;
            co_return Failure(std::move(failure));
        }
        // What landed under the final name must be the folder the worker made.
        auto landed = co_await nfs_is(session, hub, local.dir_name, *staging);
        if (!landed) co_return remote(std::move(landed.error()));
        drop_staging_record(record_path);
        if (!*landed) {
            co_await discard_published();
            co_return Failure(refusal(fmt::format(
                "nfs origin: refusing to publish {}: the staging folder was exchanged while it was moved",
                local.dir_name)));
        }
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
    }
    if (auto marked = co_await write_nfs_marker(session, hub, local); !marked) {
        co_return Failure(AttemptFailure{std::move(marked.error())});
    }
    // Never seeded while the name holds anything but the worker's folder.
    auto kept = co_await nfs_is(session, hub, local.dir_name, published);
    if (!kept || !*kept) {
        (void)co_await session.remove(hub, marker_name);
        co_return Failure(refusal(fmt::format(
            "nfs origin: refusing to call {} seeded: another user put something else under its name", local.dir_name)));
    }
    co_return SeedOutcome::Seeded;
}

}  // namespace

asio::awaitable<OriginSnapshotResult> list_nfs_origin_snapshot(const nfs::NfsOrigin& origin,
                                                               const std::string& repo_id) {
    const auto client = nfs::origin_client();
    auto opened = co_await client->open(origin);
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
            seed_origin_nfs_logger.warn("nfs origin: seed interrupted; resuming from the remote staging dir",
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

asio::awaitable<std::expected<bool, SeedError>> nfs_already_present(const router::ModuleContext& context,
                                                                    const nfs::NfsOrigin& nfs_origin,
                                                                    const LocalCopy& local) {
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

}  // namespace tamber_worker::transfer::origin_seed
