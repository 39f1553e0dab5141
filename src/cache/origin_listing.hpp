// What the shared model origin holds, as the worker reads it: the origin's
// models for the models inventory (with one process-wide cache, so that an NFS
// origin is not walked on every scan), the files of one repository's resolved
// snapshot (does the origin already hold a model?), the display text of an
// origin, and the digest that summarises an inventory for change detection.
//
// A mounted origin is read with plain file-system calls, on the pool for
// blocking jobs; an NFS origin through `nfs::origin_client()`, one session per
// listing, always closed again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cache/source_tree.hpp"
#include "node/manifest.hpp"
#include "util/json.hpp"

namespace tamber_worker::cache {

// One model found on the origin.
struct OriginInventoryEntry {
    std::string hf_repo;
    std::optional<std::string> revision;
    // Private models only: the sidecar as JSON.
    std::optional<json::Value> private_metadata;
    std::uint64_t size_bytes = 0;

    bool operator==(const OriginInventoryEntry&) const = default;
};

// (path relative to the snapshot directory, "/"-separated; size in bytes)
using OriginSnapshotFile = std::pair<std::string, std::uint64_t>;

// The resolved snapshot of one repository on the origin.
struct OriginSnapshot {
    std::string revision;
    std::vector<OriginSnapshotFile> files;
    std::uint64_t total_bytes = 0;
    // The owner of the repository folder there, and whether that owner is
    // the worker's own there (root or the worker's user; over NFS, the user
    // the worker writes as). Another owner's copy may hold anything under its
    // names: it is staged only when every file is verified. So is one whose
    // owner is the user a mounted export that squashes root gives the
    // worker's own files, or the squash user (uid 65534) an NFS origin is
    // configured to write as (`squashed`): others write as that user too.
    std::uint32_t owner = 0;
    bool workers = true;
    bool squashed = false;

    bool operator==(const OriginSnapshot&) const = default;
};

// The origin's display text: the host path of a mounted origin;
// "nfs://host/export[/subpath]" of an NFS origin (export and subpath without
// their outer "/").
[[nodiscard]] std::string describe_shared_origin(const node::SharedOrigin& origin);
// The key of the origin's cached listing and readiness; the same text.
[[nodiscard]] std::string shared_origin_label(const node::SharedOrigin& origin);
[[nodiscard]] bool is_nfs_origin(const node::SharedOrigin& origin);

inline constexpr std::chrono::seconds kOriginInventoryTtl{60};

// The latest listing of an NFS origin. One per process
// (`process_origin_inventory_cache`); tests build their own with a clock.
class OriginInventoryCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit OriginInventoryCache(Clock clock = [] { return std::chrono::steady_clock::now(); });
    OriginInventoryCache(const OriginInventoryCache&) = delete;
    OriginInventoryCache& operator=(const OriginInventoryCache&) = delete;

    // The first `limit` entries of the stored listing when it is of `label`,
    // at most `ttl` old, and was made with a limit at least as large or is
    // complete (fewer entries than its own limit); none otherwise.
    [[nodiscard]] std::optional<std::vector<OriginInventoryEntry>> get(std::string_view label, std::size_t limit,
                                                                      std::chrono::steady_clock::duration ttl) const;
    void put(std::string label, std::size_t limit, std::vector<OriginInventoryEntry> entries);
    void clear();

    // Whether a failure to list the origin `label` is news: true for the
    // first, for another error text, and for the first after a listing of
    // it was stored. Every inventory asks the origin; an unreachable one is
    // said once, not at each of them.
    [[nodiscard]] bool failure_is_new(std::string_view label, std::string_view error);

private:
    struct Stored {
        std::string label;
        std::vector<OriginInventoryEntry> entries;
        std::chrono::steady_clock::time_point taken_at;
        std::size_t limit = 0;
    };

    Clock clock_;
    mutable std::mutex mutex_;
    std::optional<Stored> stored_;
    std::optional<std::string> last_failure_;  // label and error text
};

[[nodiscard]] OriginInventoryCache& process_origin_inventory_cache();

// Blocking. The models of a mounted origin at `root` (its hub in name order,
// each with a resolved snapshot; private ones only with a valid sidecar), at
// most `limit` of them, each repository walked within `bounds` and all of
// them within one budget of entries (see ScanBudget). Never fails: what
// cannot be read or is refused is left out (with a warning), and a stop or a
// spent budget ends the listing with what was found so far.
[[nodiscard]] std::vector<OriginInventoryEntry> list_path_origin_inventory(const std::filesystem::path& root,
                                                                          std::size_t limit, WalkBounds bounds = {});

// At most `limit` models of the origin. A mounted origin is listed on
// `blocking` and never fails; an NFS origin fails with the text of the first
// NFS operation that failed (an origin without a "hub" lists nothing).
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<OriginInventoryEntry>, std::string>>
list_origin_inventory(const node::SharedOrigin& origin, std::size_t limit, boost::asio::thread_pool& blocking);

// At most `limit` models of an NFS origin, on a session of its own that is
// always closed again.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<OriginInventoryEntry>, std::string>>
list_nfs_origin_inventory(const node::SharedOrigin::Nfs& settings, std::size_t limit);

// Blocking. Appends (path relative to `root`, size) of every regular file
// below `directory`, read through descriptors: a link counts by the size of
// the file it resolves to inside `directory`, a linked folder is never
// entered, a link that leads out, dangles or loops is left out. Error: the
// text of a folder that cannot be read.
[[nodiscard]] std::expected<void, std::string> walk_snapshot_files(const std::filesystem::path& root,
                                                                   const std::filesystem::path& directory,
                                                                   std::vector<OriginSnapshotFile>& files);

// The origin's resolved snapshot of `repo_id`: none when the repository, its
// revision or the snapshot directory is absent; an error text only when
// reading fails ("list origin snapshot: {}" for a mounted origin) or the id
// holds a NUL byte.
// How the failure of `list_origin_snapshots` begins when the repository is on
// the origin but its tree is refused (too many entries, too slow to read, a
// mount inside): the model is there and cannot be copied, which is not the
// same as an origin that cannot be reached.
inline constexpr std::string_view kOriginSnapshotRefused = "the shared origin's copy is refused: ";
[[nodiscard]] bool origin_snapshot_refused(std::string_view error);

[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<OriginSnapshot>, std::string>>
list_origin_snapshots(const node::SharedOrigin& origin, std::string repo_id, boost::asio::thread_pool& blocking);

// The digest of a models inventory (its entry objects), independent of the
// entries' order: one line per entry ("hfRepo@revision@disk@quants@privateMetadata"),
// sorted, joined by "\n", hashed with `util::fnv1a_hex_digest`.
[[nodiscard]] std::string models_inventory_digest(const std::vector<json::Value>& entries);

}  // namespace tamber_worker::cache
