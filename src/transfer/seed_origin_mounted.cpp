// Seeding into a mounted origin: the origin root's check and write probe,
// its listing, what lies under the repository's name, and the resumable copy
// under a disk reservation (the copy itself is seed_staging.cpp's).
#include <atomic>
#include <memory>

#include "cache/cache_status.hpp"
#include "cache/disk_reservation.hpp"
#include "cache/origin_root.hpp"
#include "node/path_trust.hpp"
#include "transfer/seed_origin_parts.hpp"
#include "transfer/seed_staging.hpp"
#include "util/bandwidth_limiter.hpp"
#include "util/blocking.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
// Every awaited call whose arguments own memory is built before its co_await
// (names passed by reference are named objects): GCC 12 may destroy the
// argument temporaries of an awaited call twice.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::transfer::origin_seed {

namespace asio = boost::asio;

using seed_staging::open_origin_hub;
using seed_staging::seed_into_mounted_origin;
using seed_staging::staging_record_path;

std::expected<bool, std::string> mounted_origin_writable(const std::filesystem::path& host_path) {
    // The root passes the path check before anything is written into it,
    // the probe included, which writes beneath the folder judged; a hub
    // there is judged as the primary's (one others may rename in is never
    // written).
    auto judged = node::open_judged_folder(host_path, node::MakeMissing::No);
    // Missing, not a folder: nothing to write into.
    if (!judged && judged.error().unusable) return false;
    if (!judged) return std::unexpected(judged.error().text());
    if (auto hub = cache::judge_origin_hub_to_write(*judged, node::MakeMissing::No); !hub) {
        return std::unexpected(hub.error().text());
    }
    return cache::write_probe_at(judged->fd.get());
}

asio::awaitable<OriginSnapshotResult> list_mounted_snapshot(const std::filesystem::path& host_path,
                                                            const std::string& repo_id) {
    // Read beneath the origin's root as the walker judged and holds it: a
    // path another user may change is never followed.
    const std::string name = cache::repo_dir_name(repo_id);
    auto repo = cache::open_origin_repository(host_path, name);
    if (!repo) co_return std::nullopt;
    auto read = read_repository_folder(std::move(*repo), cache::hub_repo_dir(host_path, repo_id), nullptr);
    if (!read) co_return std::nullopt;
    co_return std::move(read->listing);
}

asio::awaitable<std::expected<bool, SeedError>> mounted_already_present(const router::ModuleContext& context,
                                                                        const std::filesystem::path& host_path,
                                                                        const LocalCopy& local) {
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

asio::awaitable<std::expected<SeedOutcome, CopyError>> copy_into_mounted_origin(MountedSeed request,
                                                                               util::BandwidthLimiter& limiter,
                                                                               asio::thread_pool& pool) {
    // The session's end aborts the command: the copy stops at its next
    // block and leaves a staging folder the next seed resumes.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto copy = [&, stop] {
        return seed_into_mounted_origin(request, {.limiter = &limiter, .stop = stop.get()});
    };
    auto copying = util::run_blocking(pool, stop, std::move(copy));
    co_return co_await std::move(copying);
}

}  // namespace tamber_worker::transfer::origin_seed
