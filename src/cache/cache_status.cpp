#include "cache/cache_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <expected>
#include <random>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cache/copy_support.hpp"
#include "cache/entry_owner.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin_listing.hpp"
#include "cache/origin_root.hpp"
#include "cache/status_digest.hpp"
#include "cache/worker_file.hpp"
#include "util/log.hpp"
#include "nfs/origin.hpp"
#include "node/path_trust.hpp"
#include "router/module.hpp"
#include "util/blocking.hpp"
#include "util/hashing.hpp"
#include "util/saturating.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Target cache_status_logger{"tamber_worker::cache::cache_status"};

constexpr double kBytesPerGib = 1073741824.0;

double round_two_decimals(double value) { return std::round(value * 100.0) / 100.0; }

// Whether a listing of the folder held by `folder` can be opened (anew from
// the descriptor, a listing of its own, never by a name); the system error's
// text otherwise.
std::optional<std::string> listing_error_at(int folder) {
    const util::UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return std::string(std::strerror(errno));
    return std::nullopt;
}

CacheDiskStatus origin_row_base(const node::SharedOrigin& origin, std::uint64_t id) {
    return CacheDiskStatus{
        .id = id,
        .path = describe_shared_origin(origin),
        .label = std::string(kSharedOriginLabel),
        .shared = true,
        .read_only = is_nfs_origin(origin),
        .is_default_download = false,
        .enabled = true,
        .budget_gb = std::nullopt,
    };
}

// The NFS origin's flags and space, on one session that is always closed.
asio::awaitable<void> probe_nfs_origin_row(const nfs::NfsOrigin& settings, CacheDiskStatus& row) {
    const std::shared_ptr<nfs::NfsOriginClient> client = nfs::origin_client();
    auto opened = co_await client->open(settings);
    if (!opened) co_return;
    std::unique_ptr<nfs::NfsSession> session = std::move(*opened);
    std::exception_ptr failure;
    try {
        row.exists = true;
        const nfs::NfsFileHandle root = session->root();
        row.readable = static_cast<bool>(co_await session->read_dir_all(root));
        row.writable = co_await nfs_write_probe(*session);
        if (auto space = co_await session->fsstat()) {
            row.total_gb = gib_two_decimals(space->total_bytes);
            row.free_gb = gib_two_decimals(space->free_bytes);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await session->close();
    if (failure) std::rethrow_exception(failure);
}

// Why the mounted origin's root is refused, as the status says it.
std::string refusal_text(const CopyError& error) {
    return error.refused() ? error.text : error.display();
}

// The mounted origin's row: its root opened and judged once, then listed,
// probed and measured through the descriptor held (never its name again). A
// root the judgement refuses is shown as not there, with the refusal.
CacheDiskStatus path_origin_row(const node::SharedOrigin& origin, std::uint64_t id, const fs::path& host_path) {
    CacheDiskStatus row = origin_row_base(origin, id);
    auto held = open_origin_root(host_path);
    if (!held) {
        row.reason = refusal_text(held.error());
        return row;
    }
    if (!*held) return row;
    const int at = (*held)->fd.get();
    row.exists = true;
    row.readable = !listing_error_at(at);
    row.writable = write_probe_at(at);
    if (const auto space = disk_space_gb_at(at)) {
        row.total_gb = space->total_gb;
        row.free_gb = space->free_gb;
    }
    return row;
}

std::optional<std::string> path_origin_problem(const fs::path& host_path) {
    auto held = open_origin_root(host_path);
    if (!held) return refusal_text(held.error());
    if (!*held) return fmt::format("shared origin not mounted at {}", host_path.string());
    if (auto error = listing_error_at((*held)->fd.get())) {
        return fmt::format("shared origin not readable: {} ({})", host_path.string(), *error);
    }
    return std::nullopt;
}

DiskNotHeld not_held(const node::UntrustedFolder& refusal) {
    if (refusal.missing) return DiskNotHeld{.missing = true};
    return DiskNotHeld{.reason = refusal.text(), .unusable = refusal.unusable};
}

// A disk the worker writes, as `open_cache_disk` says: a refusal of its
// folder or of its hub is the disk's, and nothing in it is probed or read.
std::expected<HeldDisk, DiskNotHeld> open_writable_disk(const fs::path& path) {
    auto root = node::open_judged_folder(path, node::MakeMissing::No);
    if (!root) return std::unexpected(not_held(root.error()));
    HeldDisk held;
    auto hub = node::open_judged_child(*root, kHubDirName, node::MakeMissing::No);
    if (hub) {
        held.hub = std::move(hub->fd);
    } else if (hub.error().missing) {
        held.hub_missing = true;
    } else {
        return std::unexpected(not_held(hub.error()));
    }
    held.root = std::move(root->fd);
    return held;
}

// A read-only disk, as `open_cache_disk` says: everything said of it is read
// from the descriptor of its folder opened once by its path.
std::expected<HeldDisk, DiskNotHeld> open_read_only_disk(const fs::path& path) {
    HeldDisk held;
    held.root.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held.root.valid()) return std::unexpected(DiskNotHeld{.missing = errno == ENOENT});
    const std::string hub(kHubDirName);
    held.hub.reset(::openat(held.root.get(), hub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    held.hub_missing = !held.hub.valid() && errno == ENOENT;
    return held;
}

}  // namespace

OpenedDisk open_cache_disk(const fs::path& path, bool read_only) {
    return read_only ? open_read_only_disk(path) : open_writable_disk(path);
}

namespace {

// The local half of the readiness verdict, of the primary's folder (at
// `primary`) as judged once (`held`).
void local_readiness(const fs::path& primary, const OpenedDisk& held, CacheReadiness& readiness) {
    if (!held && held.error().missing) {
        readiness.local_ok = false;
        readiness.local_reason = fmt::format("local cache dir missing: {}", primary.string());
    } else if (!held && held.error().unusable) {
        readiness.local_ok = false;
        readiness.local_reason = fmt::format("local cache dir not writable: {}", primary.string());
    } else if (!held) {
        // Only when no folder could serve: resolution took the default anyway.
        readiness.local_ok = false;
        readiness.local_reason = fmt::format("local cache dir cannot serve: {}", held.error().reason.value_or(""));
    } else if (!write_probe_at(held->root.get())) {
        readiness.local_ok = false;
        readiness.local_reason = fmt::format("local cache dir not writable: {}", primary.string());
    } else if (listing_error_at(held->root.get())) {
        readiness.local_ok = true;
        readiness.local_reason = fmt::format("local cache dir not readable: {}", primary.string());
    } else {
        readiness.local_ok = true;
        readiness.local_reason = std::nullopt;
    }
}

// The bytes below one entry of a hub, on a walk of its own; nothing for a
// link, for what is neither a folder nor a regular file, and for an entry
// that is no longer what was listed. Fails only past the bounds.
std::expected<std::uint64_t, CopyError> hub_entry_bytes(const SourceFolder& hub, const SourceEntry& entry,
                                                        dev_t hub_device, const WalkBounds& bounds) {
    if (entry.kind == EntryKind::Folder) {
        auto below = hub.folder(entry.name);
        if (!below) return 0;
        return source_tree_bytes(*below, bounds);
    }
    struct stat status {};
    if (entry.kind != EntryKind::File || ::fstatat(hub.fd(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_dev != hub_device) {
        return 0;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

// The owner of the hub's entry `name` when it is another user's (read
// without following a link).
std::optional<uid_t> foreign_owner(const SourceFolder& hub, const std::string& name) {
    struct stat status {};
    if (::fstatat(hub.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || workers_entry_in(hub.fd(), status)) {
        return std::nullopt;
    }
    return status.st_uid;
}

// The bytes of the models below the hub folder held by `hub` (`shown` names
// it; see `cache_disk_row`): each entry sized on a walk of its own, so that
// one past the bounds (a refused staging, a leftover too large to remove)
// leaves out only itself. On a disk the worker writes, another user's
// entries are not its models: left out and named with their owners. None
// when the hub cannot be listed or the walk was stopped.
std::optional<std::uint64_t> hub_model_bytes(int hub, const fs::path& shown, bool worker_writes,
                                             const WalkBounds& bounds) {
    struct stat status {};
    if (::fstat(hub, &status) != 0) return std::nullopt;
    std::uint64_t total = 0;
    std::vector<std::string> left_out;
    std::vector<std::string> foreign;
    std::string first_error;
    auto listing = SourceFolder::open_root(copy_detail::held_path(hub));
    const bool listed = for_each_entry_of(std::move(listing), shown, bounds,
                                          [&](const SourceFolder& folder, const SourceEntry& entry) {
        if (worker_writes) {
            if (const auto owner = foreign_owner(folder, entry.name)) {
                foreign.push_back(fmt::format("{} ({})", lossy_text(entry.name), owner_text(*owner)));
                return;
            }
        }
        auto bytes = hub_entry_bytes(folder, entry, status.st_dev, bounds);
        if (bytes) {
            total = util::saturating_add(total, *bytes);
            return;
        }
        if (left_out.empty()) first_error = copy_detail::named(bytes.error(), hub, shown).display();
        left_out.push_back(lossy_text(entry.name));
    });
    if (!listed) return std::nullopt;
    warn_left_out(shown, left_out, first_error);
    warn_left_out(shown, foreign, "another user's entry is not the worker's model; it is not sized");
    return total;
}

// The free bytes of the file system of the folder held by `folder`, as
// `reservations` reads them from the descriptor, and what is usable of them:
// above the floor and what transfers reserved on that file system, not
// below 0. None when they cannot be read.
struct HeldSpace {
    std::uint64_t free = 0;
    std::uint64_t usable = 0;
};
std::optional<HeldSpace> held_space(int folder, const DiskReservationRegistry& reservations) {
    struct stat status {};
    if (::fstat(folder, &status) != 0) return std::nullopt;
    const auto free = reservations.free_bytes_at(folder);
    if (!free) return std::nullopt;
    const std::uint64_t above_floor = *free > kReserveFloorBytes ? *free - kReserveFloorBytes : 0;
    const std::uint64_t reserved = reservations.reserved_bytes_on(status.st_dev);
    return HeldSpace{.free = *free, .usable = above_floor > reserved ? above_floor - reserved : 0};
}

struct SnapshotCell {
    std::mutex mutex;
    CacheStatusSnapshot snapshot;
};

SnapshotCell& snapshot_cell() {
    static SnapshotCell cell;
    return cell;
}

}  // namespace

double gib_two_decimals(std::uint64_t bytes) { return round_two_decimals(static_cast<double>(bytes) / kBytesPerGib); }

// ---------------------------------------------------------------------------

PathAccess probe_access_at(int folder) {
    return PathAccess{.exists = true, .readable = !listing_error_at(folder), .writable = write_probe_at(folder)};
}

bool write_probe_at(int folder) {
    // A name of its own, made new (O_EXCL) beneath the folder's descriptor:
    // whatever another user planted at the probe's usual name is neither
    // written through nor taken for an unwritable disk.
    std::random_device source;
    const std::string probe = fmt::format("{}-{:08x}{:08x}", kWriteProbeName, source(), source());
    const util::UniqueFd fd(
        ::openat(folder, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    ::unlinkat(folder, probe.c_str(), 0);
    return true;
}

asio::awaitable<bool> nfs_write_probe(nfs::NfsSession& session) {
    const nfs::NfsFileHandle root = session.root();
    std::random_device source;
    const std::string name = fmt::format("{}-{:08x}{:08x}", kWriteProbeName, source(), source());
    const std::string bytes = "probe";
    const bool written = static_cast<bool>(co_await session.write_file(root, name, bytes));
    // Removed whether or not the write went through: a file that was created
    // but not written must not stay behind under its one-off name.
    (void)co_await session.remove(root, name);
    co_return written;
}

std::optional<DiskSpaceGb> disk_space_gb_at(int folder) {
    struct statvfs info {};
    if (::fstatvfs(folder, &info) != 0) return std::nullopt;
    const double block = static_cast<double>(info.f_frsize != 0 ? info.f_frsize : info.f_bsize);
    const double total = static_cast<double>(info.f_blocks) * block;
    const double free = static_cast<double>(info.f_bavail) * block;
    return DiskSpaceGb{.total_gb = round_two_decimals(total / kBytesPerGib),
                       .free_gb = round_two_decimals(free / kBytesPerGib)};
}

std::optional<std::uint64_t> usable_bytes(const fs::path& path, const DiskReservationRegistry& reservations) {
    const auto identity = filesystem_identity(path);
    if (!identity) return std::nullopt;
    const auto free = reservations.free_bytes(path);
    if (!free) return std::nullopt;
    const std::uint64_t above_floor = *free > kReserveFloorBytes ? *free - kReserveFloorBytes : 0;
    const std::uint64_t reserved = reservations.reserved_bytes_on(identity->device);
    return above_floor > reserved ? above_floor - reserved : 0;
}

std::optional<std::uint64_t> usable_bytes(const fs::path& path) {
    return usable_bytes(path, process_disk_reservations());
}

bool is_space_critical(const fs::path& path) {
    const auto free = filesystem_free_bytes(path);
    return free && *free < kReserveFloorBytes;
}

namespace {

// The row of cache disk `id`, everything in it read from the folder held
// (`held`: the disk opened by `open_cache_disk`).
CacheDiskStatus disk_row(std::uint64_t id, const node::StorageRoot& disk, const OpenedDisk& held,
                         bool with_model_sizes, const DiskReservationRegistry& reservations,
                         const WalkBounds& bounds) {
    const fs::path path = disk.host_path;
    CacheDiskStatus row{
        .id = id,
        .path = disk.host_path,
        .label = disk.label,
        .shared = false,
        .read_only = disk.read_only,
        .is_default_download = disk.is_default_download,
        .enabled = true,
        .budget_gb = disk.budget_gb,
    };
    if (!held) {
        // Refused: said why, and nothing in it probed or read.
        row.exists = !held.error().missing;
        row.reason = held.error().reason;
        return row;
    }
    const int root = held->root.get();
    row.exists = true;
    row.readable = !listing_error_at(root);
    // A read-only disk is never written, not even by a probe.
    row.writable = !disk.read_only && write_probe_at(root);
    if (const auto space = disk_space_gb_at(root)) {
        row.total_gb = space->total_gb;
        row.free_gb = space->free_gb;
    }
    if (const auto space = held_space(root, reservations)) {
        row.available_gb = gib_two_decimals(space->usable);
        row.critical = space->free < kReserveFloorBytes;
    }
    if (with_model_sizes) {
        std::optional<std::uint64_t> bytes;
        if (held->hub.valid()) {
            bytes = hub_model_bytes(held->hub.get(), hub_dir(path), !disk.read_only, bounds);
        } else if (held->hub_missing) {
            // No hub yet: no models.
            bytes = 0;
        }
        if (bytes) row.used_by_models_gb = gib_two_decimals(*bytes);
    }
    return row;
}

}  // namespace

CacheDiskStatus cache_disk_row(std::uint64_t id, const node::StorageRoot& disk, bool with_model_sizes,
                               const DiskReservationRegistry& reservations, const WalkBounds& bounds) {
    return disk_row(id, disk, open_cache_disk(disk.host_path, disk.read_only), with_model_sizes, reservations, bounds);
}

CacheDiskStatus cache_disk_row(std::uint64_t id, const node::StorageRoot& disk, bool with_model_sizes,
                               const WalkBounds& bounds) {
    return cache_disk_row(id, disk, with_model_sizes, process_disk_reservations(), bounds);
}

// ---------------------------------------------------------------------------

asio::awaitable<std::optional<CacheDiskStatus>> shared_origin_status_row(const node::CacheRoots& roots,
                                                                         std::uint64_t id,
                                                                         asio::thread_pool& blocking) {
    if (!roots.shared_origin) co_return std::nullopt;
    const node::SharedOrigin& origin = *roots.shared_origin;
    if (const auto* settings = std::get_if<node::SharedOrigin::Nfs>(&origin.origin)) {
        CacheDiskStatus row = origin_row_base(origin, id);
        co_await probe_nfs_origin_row(*settings, row);
        co_return row;
    }
    const fs::path host_path = std::get<node::SharedOrigin::Path>(origin.origin).host_path;
    co_return co_await util::run_blocking(blocking,
                                          [&origin, id, &host_path] { return path_origin_row(origin, id, host_path); });
}

namespace {

// The primary's folder as `open_cache_disk` opens it.
OpenedDisk open_primary_disk(const node::CacheRoots& roots) { return open_cache_disk(roots.primary.host_path, false); }

// The rows of `cache_disk_status_rows`. With `primary` (the primary's folder
// judged once for the whole status) the primary's row is read from it, and
// its folder is not judged again; every other disk is opened for its row.
asio::awaitable<std::vector<CacheDiskStatus>> status_rows(const node::CacheRoots& roots, asio::thread_pool& blocking,
                                                          StatusRowOptions options, const OpenedDisk* primary) {
    const bool with_sizes = options.with_model_sizes;
    // Raised when the awaiting task is cancelled (a shutdown): a hub walk
    // ends at its next entry.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto local = [&roots, with_sizes, &stop, primary] {
        std::vector<CacheDiskStatus> rows;
        rows.reserve(roots.roots.size() + 1);
        const WalkBounds bounds{.stop = stop.get()};
        const DiskReservationRegistry& reservations = process_disk_reservations();
        for (std::size_t i = 0; i < roots.roots.size(); ++i) {
            const node::StorageRoot& disk = roots.roots[i];
            // The primary's own row: the folder `open_primary_disk` opens.
            const bool is_primary = !disk.read_only && disk.host_path == roots.primary.host_path;
            rows.push_back(primary != nullptr && is_primary
                               ? disk_row(i, disk, *primary, with_sizes, reservations, bounds)
                               : cache_disk_row(i, disk, with_sizes, reservations, bounds));
        }
        // Not used: judged as any disk (one the walk refuses is never
        // probed), measured, never walked.
        for (const node::UntrustedRoot& untrusted : roots.untrusted_roots) {
            CacheDiskStatus row = cache_disk_row(rows.size(), untrusted.root, false, bounds);
            row.enabled = false;
            row.reason = untrusted.reason;
            rows.push_back(std::move(row));
        }
        return rows;
    };
    std::vector<CacheDiskStatus> rows = co_await util::run_blocking(blocking, stop, local);
    if (auto origin_row = co_await shared_origin_status_row(roots, rows.size(), blocking)) {
        rows.push_back(std::move(*origin_row));
    }
    co_return rows;
}

}  // namespace

asio::awaitable<std::vector<CacheDiskStatus>> cache_disk_status_rows(const node::CacheRoots& roots,
                                                                     asio::thread_pool& blocking,
                                                                     StatusRowOptions options) {
    co_return co_await status_rows(roots, blocking, options, nullptr);
}

asio::awaitable<std::optional<std::string>> probe_origin_readable(const node::SharedOrigin& origin,
                                                                  asio::thread_pool& blocking) {
    if (const auto* settings = std::get_if<node::SharedOrigin::Nfs>(&origin.origin)) {
        const std::shared_ptr<nfs::NfsOriginClient> client = nfs::origin_client();
        auto opened = co_await client->open(*settings);
        if (!opened) co_return std::move(opened.error());
        std::unique_ptr<nfs::NfsSession> session = std::move(*opened);
        std::optional<std::string> problem;
        std::exception_ptr failure;
        try {
            auto listed = co_await session->read_dir_all(session->root());
            if (!listed) problem = std::move(listed.error());
        } catch (...) {
            failure = std::current_exception();
        }
        // Closed whatever the probe found: a failed probe must not leave a mount behind.
        co_await session->close();
        if (failure) std::rethrow_exception(failure);
        co_return problem;
    }
    const fs::path host_path = std::get<node::SharedOrigin::Path>(origin.origin).host_path;
    co_return co_await util::run_blocking(blocking, [&host_path] { return path_origin_problem(host_path); });
}

// ---------------------------------------------------------------------------

OriginReadinessCache::OriginReadinessCache(Clock clock) : clock_(std::move(clock)) {}

std::optional<std::optional<std::string>> OriginReadinessCache::get(std::string_view label) const {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (!stored_ || stored_->label != label || now - stored_->taken_at > kOriginReadinessTtl) return std::nullopt;
    return stored_->result;
}

void OriginReadinessCache::put(std::string label, std::optional<std::string> result) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    stored_ = Stored{.label = std::move(label), .taken_at = now, .result = std::move(result)};
}

void OriginReadinessCache::clear() {
    std::lock_guard lock(mutex_);
    stored_.reset();
}

OriginReadinessCache& process_origin_readiness_cache() {
    static OriginReadinessCache cache;
    return cache;
}

namespace {

// The readiness of `cache_readiness`. With `primary` (the primary's folder
// judged once for the whole status) the local half is read from it, else
// the folder is judged for it.
asio::awaitable<CacheReadiness> readiness_of(const node::CacheRoots& roots, asio::thread_pool& blocking,
                                             OriginReadinessCache& cache, const OpenedDisk* primary) {
    CacheReadiness readiness;
    auto local = [&roots, primary, &readiness] {
        const fs::path path = roots.primary.host_path;
        if (primary != nullptr) {
            local_readiness(path, *primary, readiness);
        } else {
            local_readiness(path, open_primary_disk(roots), readiness);
        }
    };
    co_await util::run_blocking(blocking, std::move(local));
    readiness.shared_required = roots.shared_origin.has_value();
    if (!roots.shared_origin) {
        readiness.shared_ok = true;
        readiness.shared_reason = std::nullopt;
        co_return readiness;
    }
    const std::string label = shared_origin_label(*roots.shared_origin);
    std::optional<std::string> problem;
    if (auto cached = cache.get(label)) {
        problem = std::move(*cached);
    } else {
        problem = co_await probe_origin_readable(*roots.shared_origin, blocking);
        cache.put(label, problem);
    }
    readiness.shared_ok = !problem.has_value();
    readiness.shared_reason = std::move(problem);
    co_return readiness;
}

}  // namespace

asio::awaitable<CacheReadiness> cache_readiness(const node::CacheRoots& roots, asio::thread_pool& blocking,
                                                OriginReadinessCache& cache) {
    co_return co_await readiness_of(roots, blocking, cache, nullptr);
}

asio::awaitable<CacheReadiness> cache_readiness(const node::CacheRoots& roots, asio::thread_pool& blocking) {
    co_return co_await cache_readiness(roots, blocking, process_origin_readiness_cache());
}

asio::awaitable<CacheStatusPass> cache_status_pass(const node::CacheRoots& roots, asio::thread_pool& blocking,
                                                   StatusRowOptions options) {
    // The primary's folder judged once: its row and the readiness are both
    // read from the folder held.
    const OpenedDisk primary = co_await util::run_blocking(blocking, [&roots] { return open_primary_disk(roots); });
    CacheStatusPass pass;
    pass.rows = co_await status_rows(roots, blocking, options, &primary);
    pass.readiness = co_await readiness_of(roots, blocking, process_origin_readiness_cache(), &primary);
    co_return pass;
}

// ---------------------------------------------------------------------------

void publish_cache_status_snapshot(const std::vector<CacheDiskStatus>& rows, const CacheReadiness& readiness) {
    CacheStatusSnapshot snapshot;
    try {
        snapshot.value = json::Value::object();
        snapshot.value["status"] = json::write(rows);
        snapshot.value["ready"] = json::write(readiness);
        snapshot.text = json::dump(snapshot.value);
    } catch (const std::exception& error) {
        cache_status_logger.warn("cache status snapshot not published", {{"error", error.what()}});
        return;
    }
    snapshot.digest = util::fnv1a_hex_digest(snapshot.text);
    const std::string digest = snapshot.digest;
    {
        SnapshotCell& cell = snapshot_cell();
        std::lock_guard lock(cell.mutex);
        cell.snapshot = std::move(snapshot);
    }
    publish_cache_status_digest(digest);
}

CacheStatusSnapshot latest_cache_status_snapshot() {
    SnapshotCell& cell = snapshot_cell();
    std::lock_guard lock(cell.mutex);
    return cell.snapshot;
}

void invalidate_cache_snapshots() {
    {
        SnapshotCell& cell = snapshot_cell();
        std::lock_guard lock(cell.mutex);
        cell.snapshot = CacheStatusSnapshot{};
    }
    publish_cache_status_digest("");
    process_origin_readiness_cache().clear();
    process_origin_inventory_cache().clear();
}

asio::awaitable<void> storage_status_task(std::shared_ptr<const router::ModuleContext> context) {
    asio::steady_timer timer(context->executor);
    for (;;) {
        const fs::path manifest_path = context->manifest_path;
        node::CacheRoots roots =
            co_await util::run_blocking(context->blocking.get(), [&manifest_path] { return load_cache_roots(manifest_path); });
        const CacheStatusPass pass =
            co_await cache_status_pass(roots, context->blocking.get(), StatusRowOptions{.with_model_sizes = false});
        publish_cache_status_snapshot(pass.rows, pass.readiness);
        timer.expires_after(kStorageStatusPeriod);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tamber_worker::cache
