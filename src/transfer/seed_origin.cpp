#include "transfer/seed_origin.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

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
#include "router/model_inventory.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/repo_watch.hpp"
#include "util/log.hpp"
#include "nfs/origin.hpp"
#include "protocol/staging.hpp"
#include "util/bandwidth_limiter.hpp"
#include "transfer/staging_phase.hpp"
#include "transfer/weights_verification.hpp"
#include "util/atomic_file.hpp"
#include "util/blocking.hpp"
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

const log::Target logger{"tamber_worker::cache::origin::nfs::seed"};

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint32_t kNfsAttempts = 3;
constexpr auto kNfsRetryPause = std::chrono::milliseconds(500);
constexpr std::string_view kSnapshotsDirName = "snapshots";
// The names the NFS calls take by reference.
const std::string kHubName(cache::kHubDirName);
const std::string kSnapshotsName(kSnapshotsDirName);
const std::string kStagingIdentity(cache::kStagingIdentityName);
const std::string kProbeName(cache::kWriteProbeName);
const std::string kProbeContent = "probe";
constexpr std::string_view kRefsDirName = "refs";
// How deep a copied tree may nest.
constexpr unsigned kMaxTreeDepth = 16;
constexpr std::size_t kCopyBufferBytes = 1 << 20;

SeedError seed_error(SeedError::Kind kind, std::string text) {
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

CopyError copy_context(std::string context, std::error_code error) {
    return CopyError{CopyError::Kind::Context, std::move(context), error};
}

CopyError copy_io(std::error_code error) { return CopyError{CopyError::Kind::Io, {}, error}; }

std::error_code last_system_error() { return {errno, std::system_category()}; }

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

bool origin_write_probe(const std::filesystem::path& dir) {
    const std::filesystem::path probe = dir / cache::kWriteProbeName;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = util::write_all(fd, "probe");
    const bool closed = ::close(fd) == 0;
    const bool removed = ::unlink(probe.c_str()) == 0;
    return written && closed && removed;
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

// ---------------------------------------------------------------------------
// Mounted-path transfer

// `path` as a directory of its own: anything else of that name (a link
// planted in the origin, a file) is removed first, so that a copy never
// writes through a link to somewhere outside the origin.
std::expected<void, std::error_code> make_real_directory(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (!error && std::filesystem::is_directory(status)) return {};
    if (!error && std::filesystem::exists(status)) {
        std::filesystem::remove_all(path, error);
        if (error) return std::unexpected(error);
    }
    std::filesystem::create_directories(path, error);
    if (error) return std::unexpected(error);
    return {};
}

// Copies `source` onto `target` from `offset` on, paced by the limiter, until
// `stop` is raised.
std::expected<void, CopyError> copy_file_from(const std::filesystem::path& source, const std::filesystem::path& target,
                                              std::uint64_t offset, util::BandwidthLimiter& limiter,
                                              const std::atomic<bool>& stop) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(copy_io(last_system_error()));
    const int out_flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
    const int out = ::open(target.c_str(), out_flags, 0644);
    if (out < 0) {
        const auto error = last_system_error();
        ::close(in);
        return std::unexpected(copy_io(error));
    }
    const auto finish = [&](std::optional<std::error_code> error) -> std::expected<void, CopyError> {
        ::close(in);
        if (::close(out) != 0 && !error) error = last_system_error();
        if (error) return std::unexpected(copy_io(*error));
        return {};
    };
    if (::lseek(in, static_cast<off_t>(offset), SEEK_SET) < 0 || ::lseek(out, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return finish(last_system_error());
    }
    std::vector<char> buffer(kCopyBufferBytes);
    const auto stopped = [&]() -> std::expected<void, CopyError> {
        (void)finish(std::nullopt);
        return std::unexpected(CopyError{CopyError::Kind::Cancelled, {}, {}});
    };
    while (true) {
        if (stop.load()) return stopped();
        const ssize_t read = ::read(in, buffer.data(), buffer.size());
        if (read < 0) {
            if (errno == EINTR) continue;
            return finish(last_system_error());
        }
        if (read == 0) break;
        if (!limiter.acquire_blocking(static_cast<std::uint64_t>(read), stop)) return stopped();
        if (!util::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(read)))) {
            return finish(last_system_error());
        }
    }
    if (::fsync(out) != 0) return finish(last_system_error());
    return finish(std::nullopt);
}

// Reproduces the tree of `source` in `target`, resuming what an earlier
// attempt left: directories and links recreated, complete files skipped,
// shorter ones extended, longer ones copied again. "refs" goes last, so a
// reader never sees a revision whose files are not there yet.
std::expected<void, CopyError> copy_tree_resumable(const std::filesystem::path& source,
                                                   const std::filesystem::path& target,
                                                   util::BandwidthLimiter& limiter, const std::atomic<bool>& stop,
                                                   unsigned depth) {
    if (depth > kMaxTreeDepth) return std::unexpected(CopyError{CopyError::Kind::Message, "tree too deep", {}});
    std::error_code error;
    if (auto made = make_real_directory(target); !made) return std::unexpected(copy_io(made.error()));
    std::vector<std::filesystem::directory_entry> entries;
    std::filesystem::directory_iterator listing(source, error);
    if (error) return std::unexpected(copy_io(error));
    for (const auto& entry : listing) entries.push_back(entry);
    std::stable_partition(entries.begin(), entries.end(), [depth](const auto& entry) {
        return depth != 0 || entry.path().filename() != kRefsDirName;
    });
    for (const auto& entry : entries) {
        const std::filesystem::path destination = target / entry.path().filename();
        const auto status = entry.symlink_status(error);
        if (error) return std::unexpected(copy_io(error));
        if (std::filesystem::is_directory(status)) {
            if (auto copied = copy_tree_resumable(entry.path(), destination, limiter, stop, depth + 1); !copied) {
                return copied;
            }
        } else if (std::filesystem::is_symlink(status)) {
            const auto link_target = std::filesystem::read_symlink(entry.path(), error);
            if (error) return std::unexpected(copy_io(error));
            std::filesystem::remove(destination, error);
            std::filesystem::create_symlink(link_target, destination, error);
            if (error) return std::unexpected(copy_io(error));
        } else if (std::filesystem::is_regular_file(status)) {
            const std::uint64_t size = std::filesystem::file_size(entry.path(), error);
            if (error) return std::unexpected(copy_io(error));
            std::uint64_t present = 0;
            const auto target_status = std::filesystem::symlink_status(destination, error);
            if (!error && std::filesystem::is_regular_file(target_status)) {
                present = std::filesystem::file_size(destination, error);
                if (error) present = 0;
            } else if (!error && std::filesystem::exists(target_status)) {
                std::filesystem::remove_all(destination, error);
                if (error) return std::unexpected(copy_io(error));
            }
            error.clear();
            if (present == size) continue;
            if (auto copied = copy_file_from(entry.path(), destination, present < size ? present : 0, limiter, stop);
                !copied) {
                return copied;
            }
        }
    }
    return {};
}

std::optional<std::string> read_identity(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::string(util::trim_white_space(util::utf8_lossy(text)));
}

// The worker's copy into a mounted cache root, built in a staging sibling
// named after the revision and moved into place with one rename.
std::expected<void, CopyError> copy_to_mounted_origin_blocking(const std::filesystem::path& source,
                                                               const std::filesystem::path& destination,
                                                               const std::string& revision,
                                                               util::BandwidthLimiter& limiter,
                                                               const std::atomic<bool>& stop) {
    const std::filesystem::path staging = cache::path_with_suffix(destination, std::string(cache::kStagingSuffix) + "-" + revision);
    const std::filesystem::path identity = staging / cache::kStagingIdentityName;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(staging, error))) {
        if (read_identity(identity) != revision) {
            std::filesystem::remove_all(staging, error);
            if (error) return std::unexpected(copy_context("reset stale staging dir failed", error));
        }
    }
    if (auto made = make_real_directory(staging); !made) {
        return std::unexpected(copy_context("create staging dir failed", made.error()));
    }
    if (auto written = util::write_file_atomic(identity, revision); !written) {
        return std::unexpected(copy_context("write staging identity failed", written.error()));
    }
    if (auto copied = copy_tree_resumable(source, staging, limiter, stop, 0); !copied) return copied;

    const auto holds_revision = [&destination, &revision] {
        return cache::has_resolved_snapshot(destination) && cache::resolve_ref_revision(destination) == revision;
    };
    if (cache::has_resolved_snapshot(destination)) {
        if (holds_revision()) {
            std::filesystem::remove_all(staging, error);
            return {};
        }
        return std::unexpected(
            CopyError{CopyError::Kind::PublishConflict, cache::resolve_ref_revision(destination).value_or("unknown"), {}});
    }
    // Whatever lies under the final name resolves no snapshot: an incomplete
    // copy of this repository (refs without their snapshot, blobs alone) that
    // an interrupted or foreign copy left, which no reader can use. It is
    // replaced the way every cache root replaces a repository: renamed aside,
    // the staged tree renamed in, and only then deleted. Anything but a
    // directory of that name (a link, a file) is refused, never deleted. The
    // identity file stays until the tree lies under its final name, so a
    // failed move leaves a staging directory the next seed resumes.
    auto replaced = cache::replace_repository(staging, destination, cache::ReplacePolicy::CreatedByCaller, cache::kStagingIdentityName);
    if (!replaced && holds_revision()) {
        // Another writer published the same revision first.
        std::filesystem::remove_all(staging, error);
        return {};
    }
    return replaced;
}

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
    for (const auto& file : listing.files) listing.total_bytes += file.second;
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
    nfs::NfsSession& session = *closer.session;
    const bool writable = (co_await session.write_file(session.root(), kProbeName, kProbeContent)).has_value();
    if (writable) (void)co_await session.remove(session.root(), kProbeName);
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
        co_return std::unexpected(seed_error(SeedError::Kind::Remote, std::move(removed.error())));
    }
    if (auto written = co_await session.write_file(hub, name, local.marker); !written) {
        co_return std::unexpected(seed_error(SeedError::Kind::Remote, std::move(written.error())));
    }
    co_return std::expected<void, SeedError>{};
}

// One NFS attempt (see `seed_to_nfs`).
asio::awaitable<std::expected<void, SeedError>> seed_nfs_attempt(nfs::NfsOriginClient& client, nfs::NfsSession& session,
                                                                 const LocalCopy& local,
                                                                 util::BandwidthLimiter& limiter) {
    using Failure = std::unexpected<SeedError>;
    const auto remote = [](std::string text) { return Failure(seed_error(SeedError::Kind::Remote, std::move(text))); };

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
        co_return Failure(seed_error(SeedError::Kind::Local, "nfs origin: local repo has no valid revision"));
    }
    const std::string& revision = *local.revision;

    auto held = co_await nfs_origin_repo_revision(client, session, hub, local.dir_name);
    if (!held) co_return remote(std::move(held.error()));
    if (*held == revision) {
        // The refs name this revision; only a snapshot that holds every local
        // file counts as published. Anything less is filled in place.
        auto listing = co_await list_nfs_snapshot(client, session, local.dir_name);
        if (!listing) co_return remote(std::move(listing.error()));
        if (*listing && origin_snapshot_complete(local.listing, **listing)) co_return std::expected<void, SeedError>{};
        auto repo = co_await session.lookup(hub, local.dir_name);
        if (!repo) co_return remote(std::move(repo.error()));
        if (!*repo) co_return remote(fmt::format("nfs origin: {} vanished while it was repaired", local.dir_name));
        if (auto seeded = co_await client.seed_tree(session, local.path, (*repo)->handle, &limiter); !seeded) {
            co_return remote(std::move(seeded.error()));
        }
        co_return co_await write_nfs_marker(session, hub, local);
    }
    if (*held) {
        co_return Failure(seed_error(SeedError::Kind::Other, fmt::format("nfs origin: publish conflict — {} already holds revision {}",
                                                                        local.dir_name, **held)));
    }

    const std::string staging_name = local.dir_name + std::string(cache::kStagingSuffix) + "-" + revision;
    auto staging_found = co_await session.lookup(hub, staging_name);
    if (!staging_found) co_return remote(std::move(staging_found.error()));
    std::optional<nfs::NfsFileHandle> staging;
    if (*staging_found) {
        auto identity = co_await session.lookup((*staging_found)->handle, kStagingIdentity);
        if (!identity) co_return remote(std::move(identity.error()));
        bool resumable = false;
        if (*identity) {
            auto text = co_await session.read_small_file((*identity)->handle, 128);
            resumable = text && util::trim_white_space(util::utf8_lossy(*text)) == revision;
        }
        if (resumable) {
            staging = (*staging_found)->handle;
        } else if (auto removed = co_await session.remove_tree(hub, staging_name); !removed) {
            co_return remote(std::move(removed.error()));
        }
    }
    if (!staging) {
        auto made = co_await session.mkdir(hub, staging_name);
        if (!made) co_return remote(std::move(made.error()));
        staging = std::move(*made);
        if (auto written = co_await session.write_file(*staging, kStagingIdentity, revision); !written) {
            co_return remote(std::move(written.error()));
        }
    }
    if (auto seeded = co_await client.seed_tree(session, local.path, *staging, &limiter); !seeded) {
        co_return remote(std::move(seeded.error()));
    }
    if (auto removed = co_await session.remove(*staging, kStagingIdentity); !removed) {
        co_return remote(std::move(removed.error()));
    }
    if (auto renamed = co_await session.rename(hub, staging_name, local.dir_name); !renamed) {
        auto now_held = co_await nfs_origin_repo_revision(client, session, hub, local.dir_name);
        if (!now_held) co_return remote(std::move(now_held.error()));
        if (!*now_held) co_return remote(std::move(renamed.error()));
        if (**now_held != revision) {
            co_return Failure(seed_error(SeedError::Kind::Other, fmt::format("nfs origin: publish conflict — {} now holds revision {}",
                                                                            local.dir_name, **now_held)));
        }
        // Another writer published the same revision first.
        (void)co_await session.remove_tree(hub, staging_name);
    }
    co_return co_await write_nfs_marker(session, hub, local);
}

// Up to three attempts, each on its own session, resuming from the remote
// staging directory the previous one left.
asio::awaitable<std::expected<void, SeedError>> seed_to_nfs(const nfs::NfsOrigin& origin, const LocalCopy& local,
                                                            util::BandwidthLimiter& limiter) {
    const auto client = nfs::origin_client();
    std::optional<SeedError> last;
    for (std::uint32_t attempt = 1; attempt <= kNfsAttempts; ++attempt) {
        if (last) {
            logger.warn("nfs origin: seed interrupted; resuming from the remote staging dir",
                        {{"attempt", attempt}, {"error", last->display()}});
            asio::steady_timer pause(co_await asio::this_coro::executor, kNfsRetryPause);
            co_await pause.async_wait(asio::use_awaitable);
        }
        auto opened = co_await client->open(origin);
        if (!opened) {
            last = seed_error(SeedError::Kind::Remote, std::move(opened.error()));
            continue;
        }
        NfsSessionCloser closer{std::move(*opened)};
        auto done = co_await seed_nfs_attempt(*client, *closer.session, local, limiter);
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
                                                                util::BandwidthLimiter& limiter,
                                                                bool repair_in_place) {
    using Failure = std::unexpected<SeedError>;
    const std::filesystem::path hub = cache::hub_dir(host_path);
    std::error_code error;
    std::filesystem::create_directories(hub, error);
    if (error) co_return Failure(seed_error(SeedError::Kind::Remote, fmt::format("create shared origin hub: {}", error.message())));
    const std::filesystem::path destination = hub / local.dir_name;
    auto reservation = cache::DiskReservation::reserve(hub, total);
    if (!reservation) co_return Failure(seed_error(SeedError::Kind::Remote, reservation.error().display()));

    if (repair_in_place) {
        // The refs already name this revision but files are missing: fill them in where they are.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto repair = [&, stop] { return copy_tree_resumable(local.path, destination, limiter, *stop, 0); };
        auto repairing = util::run_blocking(context.blocking.get(), stop, std::move(repair));
        auto repaired = co_await std::move(repairing);
        if (!repaired) co_return Failure(copy_failure(std::move(repaired.error())));
    } else {
        if (!local.revision) {
            co_return Failure(seed_error(SeedError::Kind::Local, "local repository has no valid revision"));
        }
        auto copying = services.copy_to_mounted_origin(local.path, destination, *local.revision, limiter,
                                                       context.blocking.get());
        auto copied = co_await std::move(copying);
        if (!copied) co_return Failure(copy_failure(std::move(copied.error())));
    }
    auto mark = [&] { return cache::write_ownership_marker(destination, local.marker); };
    auto marking = util::run_blocking(context.blocking.get(), std::move(mark));
    auto marked = co_await std::move(marking);
    if (!marked) co_return Failure(seed_error(SeedError::Kind::Remote, fmt::format("write ownership marker: {}", marked.error())));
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
                                               const std::string& described, const LocalCopy& local,
                                               bool repair_in_place) {
    util::BandwidthLimiter limiter(seed_rate(context.manifest_path));
    const std::filesystem::path local_path = local.path;
    auto measure = [local_path] { return cache::tree_size_bytes(local_path); };
    auto measuring = util::run_blocking(context.blocking.get(), std::move(measure));
    const std::uint64_t total = co_await std::move(measuring);

    if (const auto* nfs_origin = std::get_if<node::SharedOrigin::Nfs>(&origin.origin)) {
        const auto client = nfs::origin_client();
        auto space = co_await nfs_origin_space(*client, *nfs_origin);
        if (space && space->free_bytes < total) {
            co_return std::unexpected(router::CommandError::message(fmt::format(
                "The shared origin \"{}\" has {} bytes free but \"{}\" needs {}.", described, space->free_bytes,
                local.repo_id, total)));
        }
        auto seeded = co_await seed_to_nfs(*nfs_origin, local, limiter);
        if (!seeded) co_return std::unexpected(seeded.error().to_failure());
    } else {
        const auto& path = std::get<node::SharedOrigin::Path>(origin.origin);
        const std::filesystem::path host_path = path.host_path;
        auto seeded = co_await seed_to_mounted(context, services, host_path, local, total, limiter, repair_in_place);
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
    for (const auto& file : listing.files) listing.total_bytes += file.second;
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
    services.copy_to_mounted_origin = [](std::filesystem::path source, std::filesystem::path destination,
                                         std::string revision, util::BandwidthLimiter& limiter,
                                         asio::thread_pool& pool) -> asio::awaitable<std::expected<void, CopyError>> {
        // The session's end aborts the command: the copy stops at its next
        // block and leaves a staging directory the next seed resumes.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto copy = [&, stop] { return copy_to_mounted_origin_blocking(source, destination, revision, limiter, *stop); };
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
        auto probe = [host_path] { return origin_write_probe(host_path); };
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
    // repaired, not taken for a published copy.
    const bool repair_in_place = *present && facts.complete && (*present)->revision == local.revision &&
                                 !origin_snapshot_complete(local.listing, **present);
    if (*present && !repair_in_place) {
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
    auto result = co_await publish(context, services, roots, origin, described, local, repair_in_place);
    if (!result) transfer::clear_staging_progress(context);
    co_return result;
}

}  // namespace tamber_worker::transfer
