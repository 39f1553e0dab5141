#include "cache/inventory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cache/cache_status.hpp"
#include "cache/hub_layout.hpp"
#include "cache/private_metadata.hpp"
#include "core/log.hpp"
#include "util/blocking.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Target logger{"tamber_worker::cache::inventory"};

constexpr std::string_view kPrivatePrefix = "tmbr/";

using OriginListing = std::expected<std::vector<OriginInventoryEntry>, std::string>;

bool is_directory_following(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

json::Value entry_json(const std::string& repo_id, const std::optional<std::string>& revision, std::uint64_t size,
                       std::string_view disk) {
    json::Value entry = json::Value::object();
    entry["hfRepo"] = repo_id;
    entry["revision"] = revision ? json::Value(*revision) : json::Value(nullptr);
    entry["sizeGb"] = gib_two_decimals(size);
    entry["sizeBytes"] = size;
    entry["disk"] = std::string(disk);
    return entry;
}

// The local part of a scan; false when it stopped at the entry limit.
bool scan_local_roots(const node::CacheRoots& roots, std::vector<json::Value>& entries) {
    std::vector<std::pair<fs::path, std::string_view>> local;
    local.emplace_back(roots.primary.host_path, "primary");
    for (const std::string& extra : roots.reference_roots) local.emplace_back(extra, "extra");

    for (const auto& [root, disk] : local) {
        const fs::path hub = hub_dir(root);
        std::vector<std::string> names = list_repo_dir_names(hub);
        std::ranges::sort(names);
        for (const std::string& name : names) {
            const fs::path repo_dir = hub / name;
            if (!has_resolved_snapshot(repo_dir)) continue;
            if (entries.size() >= kInventoryEntryLimit) return false;
            const auto repo_id = repo_id_from_dir_name(name);
            if (!repo_id) continue;
            const auto revision = resolve_ref_revision(repo_dir);
            std::optional<json::Value> private_metadata;
            if (repo_id->starts_with(kPrivatePrefix)) {
                if (!revision) continue;
                private_metadata = private_metadata_json(repo_dir, *repo_id, *revision);
                if (!private_metadata) continue;
            }
            json::Value entry = entry_json(*repo_id, revision, dir_size_bytes(repo_dir, 0), disk);
            if (private_metadata) entry["privateMetadata"] = std::move(*private_metadata);
            const std::vector<QuantGroup> groups = group_gguf_quants(repo_dir);
            if (!groups.empty()) {
                json::Value keys = json::Value::array();
                for (const QuantGroup& group : groups) keys.push_back(group.group_key);
                entry["quants"] = std::move(keys);
                entry["quantSelections"] = quant_groups_to_json(groups);
            }
            entries.push_back(std::move(entry));
        }
    }
    return true;
}

// How many models the origin is asked for: one more than still fits, so an
// origin with too many marks the inventory truncated without a full listing.
std::size_t origin_limit(std::size_t local_entries) {
    const std::size_t room = local_entries < kInventoryEntryLimit ? kInventoryEntryLimit - local_entries : 0;
    return room + 1;
}

void append_origin_entries(const node::SharedOrigin& origin, OriginListing listing, ModelInventoryState& state) {
    if (!listing) {
        logger.warn("shared origin inventory unavailable",
                    {{"error", listing.error()}, {"origin", describe_shared_origin(origin)}});
        return;
    }
    for (OriginInventoryEntry& model : *listing) {
        if (state.entries.size() >= kInventoryEntryLimit) {
            state.truncated = true;
            return;
        }
        if (model.hf_repo.starts_with(kPrivatePrefix) && !model.private_metadata) continue;
        json::Value entry = entry_json(model.hf_repo, model.revision, model.size_bytes, "shared");
        if (model.private_metadata) entry["privateMetadata"] = std::move(*model.private_metadata);
        state.entries.push_back(std::move(entry));
    }
}

// An NFS origin's listing, reused from the cache for a minute.
asio::awaitable<OriginListing> cached_nfs_listing(const node::SharedOrigin& origin, std::size_t limit,
                                                  OriginInventoryCache& cache) {
    const std::string label = shared_origin_label(origin);
    if (auto cached = cache.get(label, limit, kOriginInventoryTtl)) co_return std::move(*cached);
    OriginListing listing =
        co_await list_nfs_origin_inventory(std::get<node::SharedOrigin::Nfs>(origin.origin), limit);
    if (listing) cache.put(label, limit, *listing);
    co_return listing;
}

OriginInventoryCache& origin_cache_of(const InventoryScanOptions& options) {
    return options.origin_cache ? *options.origin_cache : process_origin_inventory_cache();
}

bool lists_origin(const node::CacheRoots& roots) {
    return roots.shared_origin.has_value() && roots.shared_origin_inventory;
}

void finish(ModelInventoryState& state) { state.digest = models_inventory_digest(state.entries); }

// A snapshot directory name worth looking at: valid UTF-8 and a directory.
std::vector<std::string> snapshot_dir_names(const fs::path& snapshots, const std::optional<std::string>& revision,
                                            bool& listed) {
    std::vector<std::string> names;
    for (std::string& name : dir_entry_names(snapshots, &listed)) {
        if (!util::is_valid_utf8(name) || !is_directory_following(snapshots / name)) continue;
        names.push_back(std::move(name));
    }
    std::ranges::sort(names);
    if (revision) {
        const auto current = std::ranges::find(names, *revision);
        if (current != names.end()) std::rotate(names.begin(), current, current + 1);
    }
    return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// Quantisation groups

std::string quant_label(std::string_view rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    std::string_view stem = name;
    if (stem.ends_with(".gguf")) {
        stem.remove_suffix(5);
    } else if (stem.ends_with(".GGUF")) {
        stem.remove_suffix(5);
    }
    // Successive matches on the whole stem, so "^" only matches at its start
    // and the delimiter one match consumed is not available to the next.
    const re2::RE2& pattern = gguf_quant_pattern();
    const re2::StringPiece text(stem.data(), stem.size());
    std::size_t position = 0;
    std::optional<std::string> last;
    re2::StringPiece groups[2];
    while (position <= text.size() &&
           pattern.Match(text, position, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
        last = std::string(groups[1].data(), groups[1].size());
        const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
        position = end > position ? end : position + 1;
    }
    return last ? *last : std::string(stem);
}

std::vector<QuantGroup> group_gguf_quants(const fs::path& repo_dir) {
    const fs::path snapshots = repo_dir / "snapshots";
    bool listed = false;
    const std::vector<std::string> snapshot_names = snapshot_dir_names(snapshots, resolve_ref_revision(repo_dir), listed);
    if (!listed) return {};

    std::vector<QuantGroup> groups;
    for (const std::string& snapshot_name : snapshot_names) {
        const fs::path snapshot = snapshots / snapshot_name;
        std::vector<std::string> files;
        collect_gguf_files(snapshot, std::nullopt, files);
        for (const std::string& rel : files) {
            std::string key = gguf_shard_base_name(rel);
            struct stat info {};
            const std::uint64_t size =
                ::stat((snapshot / rel).c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
            const auto group = std::ranges::find(groups, key, &QuantGroup::group_key);
            if (group != groups.end()) {
                // A key belongs to the first snapshot that has it.
                if (group->revision == snapshot_name && std::ranges::find(group->files, rel) == group->files.end()) {
                    group->files.push_back(rel);
                    group->weight_bytes = util::saturating_add(group->weight_bytes, size);
                }
                continue;
            }
            groups.push_back({.group_key = std::move(key),
                              .label = quant_label(rel),
                              .files = {rel},
                              .weight_bytes = size,
                              .revision = snapshot_name});
        }
    }
    for (QuantGroup& group : groups) std::ranges::sort(group.files);
    std::ranges::stable_sort(groups, [](const QuantGroup& a, const QuantGroup& b) {
        if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
        return a.label < b.label;
    });
    if (groups.size() > kQuantGroupLimit) groups.resize(kQuantGroupLimit);
    return groups;
}

json::Value quant_groups_to_json(const std::vector<QuantGroup>& groups) { return json::write(groups); }

// ---------------------------------------------------------------------------
// Scans

asio::awaitable<ModelInventoryState> build_model_inventory(const node::CacheRoots& roots, asio::thread_pool& blocking,
                                                           InventoryScanOptions options) {
    ModelInventoryState state;
    const bool complete =
        co_await util::run_blocking(blocking, [&roots, &state] { return scan_local_roots(roots, state.entries); });
    state.truncated = !complete;
    if (complete && lists_origin(roots)) {
        const node::SharedOrigin& origin = *roots.shared_origin;
        const std::size_t limit = origin_limit(state.entries.size());
        OriginListing listing = is_nfs_origin(origin) ? co_await cached_nfs_listing(origin, limit, origin_cache_of(options))
                                                      : co_await list_origin_inventory(origin, limit, blocking);
        append_origin_entries(origin, std::move(listing), state);
    }
    finish(state);
    co_return state;
}

ModelInventoryState build_model_inventory_blocking(const node::CacheRoots& roots, InventoryScanOptions options) {
    ModelInventoryState state;
    const bool complete = scan_local_roots(roots, state.entries);
    state.truncated = !complete;
    if (complete && lists_origin(roots)) {
        const node::SharedOrigin& origin = *roots.shared_origin;
        const std::size_t limit = origin_limit(state.entries.size());
        OriginListing listing;
        if (is_nfs_origin(origin)) {
            // The NFS client is asynchronous: run it on a loop of this thread.
            asio::io_context loop;
            std::exception_ptr failure;
            asio::co_spawn(loop, cached_nfs_listing(origin, limit, origin_cache_of(options)),
                           [&listing, &failure](std::exception_ptr error, OriginListing result) {
                               failure = error;
                               if (!error) listing = std::move(result);
                           });
            loop.run();
            if (failure) listing = std::unexpected(std::string("nfs origin: listing failed unexpectedly"));
        } else {
            listing = list_path_origin_inventory(std::get<node::SharedOrigin::Path>(origin.origin).host_path, limit);
        }
        append_origin_entries(origin, std::move(listing), state);
    }
    finish(state);
    return state;
}

// ---------------------------------------------------------------------------

InventorySnapshot CacheModelInventory::latest_snapshot() const {
    std::lock_guard lock(mutex_);
    return InventorySnapshot{.entries = state_.entries, .truncated = state_.truncated};
}

void CacheModelInventory::rescan(const fs::path& manifest_path) {
    store(build_model_inventory_blocking(load_cache_roots(manifest_path), options_));
}

ModelInventoryState CacheModelInventory::latest_state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

asio::awaitable<void> CacheModelInventory::scan(const node::CacheRoots& roots, asio::thread_pool& blocking) {
    store(co_await build_model_inventory(roots, blocking, options_));
}

void CacheModelInventory::store(ModelInventoryState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

void CacheModelInventory::clear() { store(ModelInventoryState{}); }

std::shared_ptr<CacheModelInventory> process_cache_model_inventory() {
    static const std::shared_ptr<CacheModelInventory> inventory = std::make_shared<CacheModelInventory>();
    return inventory;
}

ModelInventoryState latest_inventory_snapshot() { return process_cache_model_inventory()->latest_state(); }

asio::awaitable<void> scan_model_inventory(const node::CacheRoots& roots, asio::thread_pool& blocking) {
    co_await process_cache_model_inventory()->scan(roots, blocking);
}

}  // namespace tamber_worker::cache
