// The command cmd:seed_model_to_origin: the origin's check, what the local
// copy holds, whether the origin already serves it, and the publish. The
// steps against a mounted origin are seed_origin_mounted.cpp's, against an
// NFS origin seed_origin_nfs.cpp's; the local copy's read is
// seed_origin_local.cpp's.
#include "transfer/seed_origin.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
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
#include "node/path_trust.hpp"
#include "protocol/staging.hpp"
#include "engine/inference_pressure.hpp"
#include "util/bandwidth_limiter.hpp"
#include "transfer/seed_origin_parts.hpp"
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

constexpr std::uint64_t kMiB = 1048576;

using origin_seed::copy_failure;
using origin_seed::LocalCopy;
using origin_seed::origin_seed_error;
using seed_staging::staging_record_path;

// Gives the origin's name as the operator sees it in refusals and in the reply's originPath: the
// host path itself for a mounted origin, a label built by the NFS code otherwise. std::get relies
// on the variant holding just these two kinds.
std::string origin_text(const node::SharedOrigin& origin) {
    if (const auto* path = std::get_if<node::SharedOrigin::Path>(&origin.origin)) return path->host_path;
    return nfs::origin_label(std::get<node::SharedOrigin::Nfs>(origin.origin));
}

// The node's peer-serving rate, at least 1 MiB/s; an unreadable manifest counts as 0.
std::uint64_t seed_rate(const std::filesystem::path& manifest_path) {
    std::uint64_t mib = 0;
    if (auto manifest = node::Manifest::from_json(manifest_path)) mib = manifest->peer_serve.aggregate_mib_per_s;
    // The floor is applied before the multiplication, so a configured rate of 0 and an unreadable
    // manifest both come out as 1048576 bytes per second, and a rate of 50 as 52428800. A zero
    // therefore never reaches the limiter.
    return std::max<std::uint64_t>(mib, 1) * kMiB;
}

asio::awaitable<OriginSnapshotResult> default_list_origin_snapshot(const node::SharedOrigin& origin,
                                                                  const std::string& repo_id) {
    if (const auto* path = std::get_if<node::SharedOrigin::Path>(&origin.origin)) {
        co_return co_await origin_seed::list_mounted_snapshot(path->host_path, repo_id);
    }
    co_return co_await origin_seed::list_nfs_origin_snapshot(std::get<node::SharedOrigin::Nfs>(origin.origin), repo_id);
}

// Whether the origin already holds the local copy's bytes under the
// repository's name (marking a copy of the worker's own that lacks its
// marker); another user's other copy there is refused by name.
asio::awaitable<std::expected<bool, SeedError>> already_present(const router::ModuleContext& context,
                                                                const node::SharedOrigin& origin,
                                                                const LocalCopy& local) {
    if (const auto* path = std::get_if<node::SharedOrigin::Path>(&origin.origin)) {
        const std::filesystem::path host_path = path->host_path;
        co_return co_await origin_seed::mounted_already_present(context, host_path, local);
    }
    const auto& nfs_origin = std::get<node::SharedOrigin::Nfs>(origin.origin);
    co_return co_await origin_seed::nfs_already_present(context, nfs_origin, local);
}

// Puts the repository and the verifier's own wording into one text shared by the branches below;
// the error's kind decides only whether a failure category goes with it, and which.
router::CommandError verification_refusal(const std::string& repo, const cache::WeightsError& error) {
    const std::string text = fmt::format("Refusing to publish \"{}\": the local copy failed manifest verification ({}).",
                                         repo, error.display());
    // Input/output and marker path errors share one category because both arms fall into the same
    // return. A kind not named here still refuses the publish, but as a plain message with no
    // category.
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

// Used by the check made before publishing and by a publish that finds the copy already there, so
// the caller gets the same reply whichever of the two notices it.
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
    // One limiter is created per publish and passed by reference to whichever copy runs, so it
    // must outlive that await; as a local of this coroutine it does. It also takes the engine's
    // node rate cap by address.
    util::BandwidthLimiter limiter(seed_rate(context.manifest_path), &engine::node_rate_cap());
    const std::uint64_t total = local.bytes;

    // The starting value is only a placeholder: both branches below assign the real outcome before
    // it is read.
    std::expected<SeedOutcome, SeedError> seeded = SeedOutcome::Seeded;
    if (const auto* nfs_origin = std::get_if<node::SharedOrigin::Nfs>(&origin.origin)) {
        // The NFS seed recreates links as they are: a link leading out of the
        // repository is refused as the mounted copy refuses it.
        if (local.refused_link) co_return std::unexpected(copy_failure(*local.refused_link).to_failure());
        const auto client = nfs::origin_client();
        auto space = co_await origin_seed::nfs_origin_space(*client, *nfs_origin);
        // Refuses before anything is copied when the free space is below the local total: 90 bytes
        // free for a copy of 100 is refused, exactly 100 goes on. When the space query gives no
        // answer the seed goes ahead, so this is an early check and not a reservation.
        if (space && space->free_bytes < total) {
            co_return std::unexpected(router::CommandError::message(fmt::format(
                "The shared origin \"{}\" has {} bytes free but \"{}\" needs {}.", described, space->free_bytes,
                local.repo_id, total)));
        }
        // The record path is derived from the worker's manifest path and the repository's folder
        // name, so a later seed of the same repository looks in the same place for a staging it
        // may resume.
        const std::filesystem::path record_path = staging_record_path(context.manifest_path, local.dir_name);
        seeded = co_await origin_seed::seed_to_nfs(*nfs_origin, local, record_path, limiter, context.blocking.get());
    } else {
        const auto& path = std::get<node::SharedOrigin::Path>(origin.origin);
        const std::filesystem::path host_path = path.host_path;
        seeded = co_await origin_seed::seed_to_mounted(context, services, host_path, local, total, limiter);
    }
    // Returns with the progress phase still announced; seed_model_to_origin clears it for every
    // error result, so error paths here don't have to.
    if (!seeded) co_return std::unexpected(seeded.error().to_failure());
    // The copy step can still find the model in place, for example when another node published it
    // after the earlier listing. Nothing was changed by this seed, so the confirming listing, the
    // invalidation and the rescan are skipped.
    if (*seeded == SeedOutcome::AlreadyPresent) {
        transfer::clear_staging_progress(context);
        co_return already_present_reply(local.repo_id);
    }

    auto confirmed = co_await services.list_origin_snapshot(origin, local.repo_id);
    if (!confirmed) co_return std::unexpected(router::CommandError::message(std::move(confirmed.error())));
    // The result holds three cases: an error, handled above; no snapshot resolved; and a listing.
    // The empty case must be tested first, since the double dereference needs a value. The
    // comparison then wants the same revision and every local file at its local size, so a copy
    // that lost one file is reported as incomplete, not as seeded.
    if (!*confirmed || !origin_snapshot_complete(local.listing, **confirmed)) {
        co_return std::unexpected(router::CommandError::message(
            fmt::format("Publishing \"{}\" left an incomplete copy in the shared origin.", local.repo_id)));
    }
    // Success clears the phase itself because the caller does so only on failure. Cached origin
    // listings are dropped before the rescan, so that a rescan which consults them can't work from
    // the state before the seed. The rescan is awaited, so the reply is sent after it has
    // finished.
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

SeedServices default_seed_services() {
    SeedServices services;
    services.list_origin_snapshot = default_list_origin_snapshot;
    services.copy_to_mounted_origin = origin_seed::copy_into_mounted_origin;
    services.invalidate_cache_snapshots = [] { cache::invalidate_cache_snapshots(); };
    services.rescan_inventory = [](const router::ModuleContext& context,
                                   const node::CacheRoots&) -> asio::awaitable<void> {
        // Without an inventory there is nothing to refresh, and the seed still succeeds.
        if (!context.inventory) co_return;
        // The shared pointer is copied into the coroutine frame, keeping the inventory alive while
        // the pool works on it. The lambda below captures these locals by reference, which is
        // sound only because the coroutine awaits the blocking run before they go out of scope.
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
    // Trimming comes before the emptiness test, so a name of blanks alone is refused as a bad
    // payload. The trimmed name is the one used from here on for the folder name, the marker and
    // the replies.
    const std::string repo(util::trim_white_space(decoded->hf_repo));
    if (repo.empty()) co_return std::unexpected(router::CommandError::bad_payload("hfRepo is required"));

    // Lives in the coroutine frame, so it is held across every await below and released when the
    // command ends, by whichever return.
    const cache::RepoWatchGuard guard = cache::RepoWatchGuard::acquire(repo);
    const std::filesystem::path manifest_path = context.manifest_path;
    // The path is captured by value because the lambda runs on the blocking pool; the roots are
    // read there so that file access doesn't hold up the coroutine's executor.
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

    // Writability is settled before the local walk, so an origin that can't take the copy costs no
    // reading of the model. A mounted origin can answer with an error, whose reason is shown, or
    // with a plain no; the NFS check gives only yes or no, and both kinds of no meet in the
    // refusal below.
    bool writable = false;
    if (const auto* path = std::get_if<node::SharedOrigin::Path>(&origin.origin)) {
        const std::filesystem::path host_path = path->host_path;
        auto probe = [host_path] { return origin_seed::mounted_origin_writable(host_path); };
        auto probing = util::run_blocking(context.blocking.get(), std::move(probe));
        auto probed = co_await std::move(probing);
        if (!probed) {
            co_return std::unexpected(router::CommandError::message(fmt::format(
                "The shared cache origin \"{}\" cannot be written by this node: {}", described, probed.error())));
        }
        writable = *probed;
    } else {
        const auto client = nfs::origin_client();
        writable = co_await origin_seed::nfs_origin_writable(*client, std::get<node::SharedOrigin::Nfs>(origin.origin));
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
    // Shared ownership lets the flag outlive either side: the coroutine hands it to run_blocking,
    // and the task keeps its own reference. The walk is given the raw pointer and ends early once
    // the flag is set.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Builds a separate LocalCopy on the pool instead of writing into local, so the two threads
    // share no state but the stop flag. A missing folder is not an error here: the read comes back
    // without a listing, leaving revision, digests and listing empty.
    auto inspect_local = [local_path, payload_manifest, stop]() -> std::expected<LocalCopy, CopyError> {
        auto read = read_local_repository(local_path, stop.get());
        if (!read) return std::unexpected(std::move(read.error()));
        LocalCopy facts;
        facts.bytes = read->bytes;
        facts.refused_link = std::move(read->refused_link);
        if (read->listing) {
            facts.revision = read->listing->revision;
            // Must run before the move of the listing on the next line, as it still reads the
            // revision from it.
            facts.digests = verified_local_digests(payload_manifest, local_path, read->listing->revision);
            facts.listing = std::move(*read->listing);
        }
        return facts;
    };
    auto inspecting = util::run_blocking(context.blocking.get(), stop, std::move(inspect_local));
    auto facts = co_await std::move(inspecting);
    if (!facts) co_return std::unexpected(copy_failure(std::move(facts.error())).to_failure());
    // Copied field by field because the task fills in only what it read: assigning facts as a
    // whole would wipe the repository name, folder name and path set above.
    local.revision = std::move(facts->revision);
    local.listing = std::move(facts->listing);
    local.digests = std::move(facts->digests);
    local.bytes = facts->bytes;
    local.refused_link = std::move(facts->refused_link);
    // Built after the revision is taken over, since the marker's text includes it.
    local.marker = cache::lock_record_json(repo, local.revision, context.node_id, "seed");
    // True when the local folder resolves to a snapshot. It says nothing about the bytes; those
    // are checked further down, when the payload brings a manifest.
    const bool complete = local.revision.has_value();

    // "Already present" only for a copy that holds this node's verified
    // files; another revision is refused by name, never replaced.
    auto present = co_await services.list_origin_snapshot(origin, repo);
    if (!present) co_return std::unexpected(router::CommandError::message(std::move(present.error())));
    const auto no_complete_copy = [&repo] {
        return router::CommandError::message(fmt::format("This node does not hold a complete copy of \"{}\".", repo));
    };
    // Has to come before the revision comparison: its message dereferences the local revision,
    // which is empty in just this case.
    if (*present && !complete) co_return std::unexpected(no_complete_copy());
    if (*present && (*present)->revision != local.revision) {
        co_return std::unexpected(router::CommandError::message(fmt::format(
            "The shared origin \"{}\" already holds \"{}\" at revision {}, not this node's revision {}; it is "
            "left as it is.",
            described, repo, (*present)->revision, *local.revision)));
    }
    // Same revision, but perhaps not the same files. If a file has 600 bytes here and 512 in the
    // origin, the test fails and control goes on to publish a fresh copy. Matching sizes alone
    // don't settle it either: already_present then judges the contents, and a false answer also
    // leads on to publishing.
    if (*present && origin_snapshot_complete(local.listing, **present)) {
        auto judged = co_await already_present(context, origin, local);
        if (!judged) co_return std::unexpected(judged.error().to_failure());
        if (*judged) co_return already_present_reply(repo);
    }

    // Catches the case the earlier test leaves open, where neither the origin nor this node
    // resolves a snapshot. Past this line the local revision is set.
    if (!complete) co_return std::unexpected(no_complete_copy());

    // A manifest leads to verification of the local files against it, and the payload's separate
    // revision is then not compared here. Without a manifest only the revision can be checked: a
    // request for another revision than the local one is refused, and a request that names none
    // accepts whichever revision the node holds.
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

    // Announced only after the refusals above, so those return without a phase to clear. From here
    // each outcome has to clear it: publish does so when it succeeds, the line after it when it
    // returns an error.
    transfer::report_staging_progress(context, "staging_model", std::string("publishing to shared cache"), repo, "",
                                      std::nullopt);
    auto result = co_await publish(context, services, roots, origin, described, local);
    if (!result) transfer::clear_staging_progress(context);
    co_return result;
}

}  // namespace tamber_worker::transfer
