// The status of every cache disk and of the shared origin (is it there,
// readable, writable, how large, how full, about to run full?), the readiness
// verdict (can the node stage models at all, is the origin it depends on
// reachable?), and the process-wide cache status snapshot that the heartbeat
// and the inventory command read.
//
// Local probes and tree walks run on the pool for blocking jobs; only the NFS
// calls of the origin suspend the awaiting task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cache/disk_reservation.hpp"
#include "cache/source_tree.hpp"
#include "node/storage_roots.hpp"
#include "util/json_record.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::router {
struct ModuleContext;
}

namespace tamber_worker::nfs {
class NfsSession;
}

namespace tamber_worker::cache {

inline constexpr std::string_view kSharedOriginLabel = "models-shared";
inline constexpr std::chrono::seconds kOriginReadinessTtl{10};
inline constexpr std::chrono::minutes kStorageStatusPeriod{30};

// Bytes as GiB rounded to two decimals (halves away from zero).
[[nodiscard]] double gib_two_decimals(std::uint64_t bytes);

// One status row of a cache disk or of the shared origin; JSON keys in field order.
struct CacheDiskStatus {
    std::uint64_t id = 0;
    std::string path;
    std::optional<std::string> label;
    bool shared = false;
    bool read_only = false;
    bool is_default_download = false;
    // False for a folder resolution passed over (`CacheRoots::untrusted_roots`).
    bool enabled = true;
    // Why the folder is not used, or not safely: left out of the JSON when none.
    std::optional<std::string> reason;
    std::optional<double> budget_gb;
    bool exists = false;
    bool readable = false;
    bool writable = false;
    std::optional<double> total_gb;
    std::optional<double> free_gb;
    std::optional<double> available_gb;
    std::optional<double> used_by_models_gb;
    bool critical = false;

    bool operator==(const CacheDiskStatus&) const = default;
};

struct CacheReadiness {
    bool local_ok = false;
    std::optional<std::string> local_reason;
    bool shared_required = false;
    bool shared_ok = true;
    std::optional<std::string> shared_reason;

    bool operator==(const CacheReadiness&) const = default;
};

// ---------------------------------------------------------------------------
// Local probes (blocking)

struct PathAccess {
    bool exists = false;
    bool readable = false;
    bool writable = false;

    bool operator==(const PathAccess&) const = default;
};

// Of the folder held by `folder` (there): whether it lists, opened anew from
// the descriptor, and the write probe beneath it (`write_probe_at`).
[[nodiscard]] PathAccess probe_access_at(int folder);
// Whether a file can be made beneath the folder held by `folder`: a file of
// a name of its own ".tmbr-write-probe-…" made new (never through a link)
// and removed again.
[[nodiscard]] bool write_probe_at(int folder);
// Whether a file can be created and written in the session's root: the five
// bytes "probe" are written to a ".tmbr-write-probe-…" file and removed again.
// Each probe has a name of its own, so probes running at once (this node's
// status task and a command, or other nodes sharing the origin) never remove
// the file another one is still writing.
[[nodiscard]] boost::asio::awaitable<bool> nfs_write_probe(nfs::NfsSession& session);

struct DiskSpaceGb {
    double total_gb = 0;
    double free_gb = 0;

    bool operator==(const DiskSpaceGb&) const = default;
};
// From the statistics (fstatvfs) of the file system of the folder held by
// `folder`; none when they cannot be read.
[[nodiscard]] std::optional<DiskSpaceGb> disk_space_gb_at(int folder);
// Free bytes minus the 100 MiB floor minus what transfers reserved on the
// path's file system, not below 0; none when the file system or its free
// space cannot be read.
[[nodiscard]] std::optional<std::uint64_t> usable_bytes(const std::filesystem::path& path);
[[nodiscard]] std::optional<std::uint64_t> usable_bytes(const std::filesystem::path& path,
                                                        const DiskReservationRegistry& reservations);
// Free bytes known and below the 100 MiB floor.
[[nodiscard]] bool is_space_critical(const std::filesystem::path& path);

// A cache disk's folder and its hub as the status and the models inventory
// read them: held, so that everything said of the disk comes from the one
// folder opened.
struct HeldDisk {
    util::UniqueFd root;
    // Not valid when the disk has no hub (`hub_missing`) or its hub cannot be opened.
    util::UniqueFd hub;
    bool hub_missing = false;
};

// Why a disk's folder is not held.
struct DiskNotHeld {
    // Nothing is there.
    bool missing = false;
    // Why it is refused (the walk's refusal: why, and the fix); none for a
    // read-only disk that cannot be opened.
    std::optional<std::string> reason;
    // The refusal is not about who may change it: it is not a folder, or
    // cannot be read.
    bool unusable = false;
};

using OpenedDisk = std::expected<HeldDisk, DiskNotHeld>;

// Blocking. Opens the cache disk at `path`. A disk the worker writes: its
// folder opened from `/` and judged once (node/path_trust.hpp), its hub
// judged beneath it as the roots' resolution judges a cache (only root or
// the worker's user may change the folders on the path to the hub); a
// refusal of either is the disk's. A read-only disk is never written, and it
// may well lie in folders others write (a shared library of models):
// judging its path would refuse what the worker only reads. So its folder is
// opened by its path once, links followed, and its hub beneath it without
// following a link.
[[nodiscard]] OpenedDisk open_cache_disk(const std::filesystem::path& path, bool read_only);

// The row of cache disk `id`. A writable disk's folder is opened from `/`
// and judged once, its hub beneath it (node/path_trust.hpp): one that others
// can change, on the path to its hub or by its ACL, is refused, with the
// walk's reason (why and the fix), and nothing in it is probed or read. A
// read-only disk is opened by its path once. Everything else the row says
// is read from the folder held: whether it lists, the write probe (never on
// a read-only disk), its space, and with `with_model_sizes` the models of
// its hub ("used_by_models_gb"), through descriptors, each repository (each
// entry of the hub) within `bounds` of its own (the disk may be one others
// write): regular files each counted once, links never followed, no linked
// folder entered. An entry that cannot be sized is left out of the figure,
// with a WARN naming it; a read-only disk's hub that is a link, or a stopped
// walk, leaves the figure out.
[[nodiscard]] CacheDiskStatus cache_disk_row(std::uint64_t id, const node::StorageRoot& disk, bool with_model_sizes,
                                             const WalkBounds& bounds = {});
// The same, with free space and reservations from `reservations`.
[[nodiscard]] CacheDiskStatus cache_disk_row(std::uint64_t id, const node::StorageRoot& disk, bool with_model_sizes,
                                             const DiskReservationRegistry& reservations,
                                             const WalkBounds& bounds = {});

// ---------------------------------------------------------------------------
// Rows and readiness

struct StatusRowOptions {
    // False in the periodic publication: no model-size walk.
    bool with_model_sizes = true;
};

// One row per cache disk of `roots`, in order, then one per folder passed
// over as untrusted ("enabled" false, with the reason), then the shared
// origin's row.
[[nodiscard]] boost::asio::awaitable<std::vector<CacheDiskStatus>> cache_disk_status_rows(
    const node::CacheRoots& roots, boost::asio::thread_pool& blocking, StatusRowOptions options = {});
// One pass of the cache status: the rows of `cache_disk_status_rows` and the
// verdict of `cache_readiness` (with the process's origin readiness cache),
// the primary's folder opened and judged once for both.
struct CacheStatusPass {
    std::vector<CacheDiskStatus> rows;
    CacheReadiness readiness;
};
[[nodiscard]] boost::asio::awaitable<CacheStatusPass> cache_status_pass(const node::CacheRoots& roots,
                                                                      boost::asio::thread_pool& blocking,
                                                                      StatusRowOptions options = {});
// None when `roots` has no shared origin.
[[nodiscard]] boost::asio::awaitable<std::optional<CacheDiskStatus>> shared_origin_status_row(
    const node::CacheRoots& roots, std::uint64_t id, boost::asio::thread_pool& blocking);

// None when the origin is reachable and its root can be listed, else why not.
// An NFS probe closes its session on every outcome.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> probe_origin_readable(
    const node::SharedOrigin& origin, boost::asio::thread_pool& blocking);

// The result of the latest origin probe, reused for 10 s for the same origin.
// One per process (`process_origin_readiness_cache`); tests build their own.
class OriginReadinessCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit OriginReadinessCache(Clock clock = [] { return std::chrono::steady_clock::now(); });
    OriginReadinessCache(const OriginReadinessCache&) = delete;
    OriginReadinessCache& operator=(const OriginReadinessCache&) = delete;

    // The stored result (none = readable) wrapped in an optional: empty on a miss.
    [[nodiscard]] std::optional<std::optional<std::string>> get(std::string_view label) const;
    void put(std::string label, std::optional<std::string> result);
    void clear();

private:
    struct Stored {
        std::string label;
        std::chrono::steady_clock::time_point taken_at;
        std::optional<std::string> result;
    };

    Clock clock_;
    mutable std::mutex mutex_;
    std::optional<Stored> stored_;
};

[[nodiscard]] OriginReadinessCache& process_origin_readiness_cache();

[[nodiscard]] boost::asio::awaitable<CacheReadiness> cache_readiness(const node::CacheRoots& roots,
                                                                     boost::asio::thread_pool& blocking);
[[nodiscard]] boost::asio::awaitable<CacheReadiness> cache_readiness(const node::CacheRoots& roots,
                                                                     boost::asio::thread_pool& blocking,
                                                                     OriginReadinessCache& cache);

// ---------------------------------------------------------------------------
// The process-wide cache status snapshot

struct CacheStatusSnapshot {
    // Compact JSON of {"status": rows, "ready": readiness}; "" before the first publication.
    std::string text;
    // `util::fnv1a_hex_digest` of `text`; "" before the first publication.
    std::string digest;
    // The parsed object; null before the first publication.
    json::Value value;
};

// Stores rows and readiness as the latest snapshot (and its digest for the heartbeat).
void publish_cache_status_snapshot(const std::vector<CacheDiskStatus>& rows, const CacheReadiness& readiness);
[[nodiscard]] CacheStatusSnapshot latest_cache_status_snapshot();
// Empties the status snapshot, the origin readiness cache and the origin
// listing cache, so the next reader probes and lists the origin afresh.
void invalidate_cache_snapshots();

// The periodic publication of the snapshot (rows without model sizes):
// at once, then every 30 minutes, for the life of the session.
[[nodiscard]] boost::asio::awaitable<void> storage_status_task(std::shared_ptr<const router::ModuleContext> context);

}  // namespace tamber_worker::cache

namespace tamber_worker::json {

template <>
struct Codec<cache::CacheDiskStatus> : RecordCodec<cache::CacheDiskStatus> {
    using T = cache::CacheDiskStatus;
    static constexpr std::string_view name = "struct CacheDiskStatus";
    static constexpr auto fields = std::tuple{
        required("id", &T::id),
        required("path", &T::path),
        optional("label", &T::label),
        required("shared", &T::shared),
        required("read_only", &T::read_only),
        required("is_default_download", &T::is_default_download),
        required("enabled", &T::enabled),
        optional("reason", &T::reason).omitted_when_none(),
        optional("budget_gb", &T::budget_gb),
        required("exists", &T::exists),
        required("readable", &T::readable),
        required("writable", &T::writable),
        optional("total_gb", &T::total_gb),
        optional("free_gb", &T::free_gb),
        optional("available_gb", &T::available_gb),
        optional("used_by_models_gb", &T::used_by_models_gb),
        required("critical", &T::critical),
    };
};

template <>
struct Codec<cache::CacheReadiness> : RecordCodec<cache::CacheReadiness> {
    using T = cache::CacheReadiness;
    static constexpr std::string_view name = "struct CacheReadiness";
    static constexpr auto fields = std::tuple{
        required("local_ok", &T::local_ok),
        optional("local_reason", &T::local_reason),
        required("shared_required", &T::shared_required),
        required("shared_ok", &T::shared_ok),
        optional("shared_reason", &T::shared_reason),
    };
};

}  // namespace tamber_worker::json
