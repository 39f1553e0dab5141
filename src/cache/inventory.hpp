// The models inventory: one JSON entry per usable repository in the primary
// hub cache, in the read-only cache disks and (when the manifest says so) on
// the shared origin, with its revision, size, disk, private metadata and GGUF
// quantisation groups. Every scan replaces the process-wide latest inventory;
// the models event diffs it, the inventory command and the session's
// registration read it.
//
// The primary's folder is opened from `/` and judged once (node/path_trust.hpp),
// its hub beneath it, and every repository beneath the hub held: a primary
// the walk refuses is not read (a WARN says why). A read-only disk's folder
// is opened by its path once, the rest beneath it.
//
// Entry: {"hfRepo", "revision" (text or null), "sizeGb", "sizeBytes", "disk"
// ("primary" | "extra" | "shared"), "privateMetadata"?, "quants"?, "quantSelections"?}
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "router/model_inventory.hpp"
#include "cache/origin_listing.hpp"
#include "cache/source_tree.hpp"
#include "node/storage_roots.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::cache {

inline constexpr std::size_t kInventoryEntryLimit = 512;
inline constexpr std::size_t kQuantGroupLimit = 32;

// One GGUF quantisation of a repository; JSON keys in field order.
struct QuantGroup {
    // The shard base name of the first file's path (lower case for a sharded file).
    std::string group_key;
    // The quantisation token of the file name (Q4_K_M, …), else the name without ".gguf".
    std::string label;
    // Paths relative to the snapshot directory, sorted by their bytes.
    std::vector<std::string> files;
    std::uint64_t weight_bytes = 0;
    // The snapshot directory the files belong to.
    std::string revision;

    bool operator==(const QuantGroup&) const = default;
};

// The label of a GGUF file path: the last match of the quantisation pattern in
// the file's stem, as written, or the stem.
[[nodiscard]] std::string quant_label(std::string_view rel_path);
// Blocking. The repository's groups: the resolved snapshot first, a key
// belongs to the first snapshot that has it, lightest first (then by label),
// at most 32.
[[nodiscard]] std::vector<QuantGroup> group_gguf_quants(const std::filesystem::path& repo_dir);
[[nodiscard]] json::Value quant_groups_to_json(const std::vector<QuantGroup>& groups);

// A complete inventory, as stored.
struct ModelInventoryState {
    std::vector<json::Value> entries;
    // `models_inventory_digest` of the entries; "" before the first scan.
    std::string digest;
    bool truncated = false;
};

// Where the NFS origin's listing comes from; tests pass their own cache.
struct InventoryScanOptions {
    OriginInventoryCache* origin_cache = nullptr;  // none: the process cache
    // The one entry bound of the walks of the worker's trees (a staging's
    // listing admits a tree of at most this many entries): a repository's
    // walk reads a tree of that many whole, and the scan begins no further
    // walk once its walks together read that many (see ScanBudget). Tests
    // set a small one.
    std::uint64_t entry_limit = kSourceEntryLimit;
};

// Builds an inventory of `roots` without storing it. The local walk runs on
// `blocking`, the origin listing on the awaiting task.
[[nodiscard]] boost::asio::awaitable<ModelInventoryState> build_model_inventory(const node::CacheRoots& roots,
                                                                                boost::asio::thread_pool& blocking,
                                                                                InventoryScanOptions options = {});
// The same, entirely blocking: an NFS origin is listed on a private event loop
// of the calling thread.
[[nodiscard]] ModelInventoryState build_model_inventory_blocking(const node::CacheRoots& roots,
                                                                 InventoryScanOptions options = {});

// The model cache's inventory: the latest scan behind one lock. The process
// installs one at start-up (`install_process_model_inventory`).
class CacheModelInventory final : public router::ModelInventory {
public:
    explicit CacheModelInventory(InventoryScanOptions options = {}) : options_(options) {}

    [[nodiscard]] router::InventorySnapshot latest_snapshot() const override;
    // Blocking: loads the roots from the manifest and scans them.
    void rescan(const std::filesystem::path& manifest_path) override;
    // Blocking: the same, but the rows of a mounted shared origin come from
    // this inventory's last listing of it when that listing holds every model
    // the scan asks the origin for (it ended before its limit, or the limit
    // it was read with covers the one asked now): the local caches changed,
    // not the origin. Without such a listing the origin is read as by
    // `rescan`.
    void rescan_local(const std::filesystem::path& manifest_path) override;

    // The latest inventory with its digest.
    [[nodiscard]] ModelInventoryState latest_state() const;
    // Scans `roots` and stores the result.
    [[nodiscard]] boost::asio::awaitable<void> scan(const node::CacheRoots& roots, boost::asio::thread_pool& blocking);
    void store(ModelInventoryState state);
    // Back to the empty inventory of before the first scan.
    void clear();

private:
    InventoryScanOptions options_;
    mutable std::mutex mutex_;
    ModelInventoryState state_;
    // The last listing of a mounted shared origin a scan of this inventory
    // read, by the origin's label.
    OriginInventoryCache origin_listings_;
};

// The process's inventory object (created on first use; install it at start-up).
[[nodiscard]] std::shared_ptr<CacheModelInventory> process_cache_model_inventory();
// A copy of the process's latest inventory with its digest.
[[nodiscard]] ModelInventoryState latest_inventory_snapshot();
// Scans `roots` into the process's inventory.
[[nodiscard]] boost::asio::awaitable<void> scan_model_inventory(const node::CacheRoots& roots,
                                                                boost::asio::thread_pool& blocking);

}  // namespace tamber_worker::cache

namespace tamber_worker::json {

template <>
struct Codec<cache::QuantGroup> : RecordCodec<cache::QuantGroup> {
    using T = cache::QuantGroup;
    static constexpr std::string_view name = "struct QuantGroup";
    static constexpr auto fields = std::tuple{
        required("groupKey", &T::group_key),
        required("label", &T::label),
        required("files", &T::files),
        required("weightBytes", &T::weight_bytes),
        required("revision", &T::revision),
    };
};

}  // namespace tamber_worker::json
