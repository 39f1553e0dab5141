#include "cache/inventory.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <exception>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cache/cache_status.hpp"
#include "cache/hub_layout.hpp"
#include "cache/private_metadata.hpp"
#include "cache/repository.hpp"
#include "cache/source_tree.hpp"
#include "util/log.hpp"
#include "util/blocking.hpp"
#include "util/ascii.hpp"
#include "util/saturating.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Target inventory_logger{"tamber_worker::cache::inventory"};

constexpr std::string_view kPrivatePrefix = "tmbr/";

// Repositories inspected side by side: a warm scan is bound by the kernel's
// path lookups, which spread well over a few cores.
constexpr unsigned kScanThreads = 4;
constexpr std::size_t kScanBatch = 64;

bool is_gguf_weight_name(std::string_view name) {
    // Most names fail on their last five bytes, before any copy is made.
    if (name.size() < 5 || util::ascii_lower(name[name.size() - 4]) != 'g' ||
        util::ascii_lower(name[name.size() - 1]) != 'f') {
        return false;
    }
    std::string lower(name);
    std::ranges::transform(lower, lower.begin(), util::ascii_lower);
    return lower.ends_with(".gguf") && !lower.starts_with("mmproj");
}

struct GgufFile {
    std::string rel;
    std::uint64_t size = 0;
};

// The GGUF weight files of the snapshot folder `snapshot` of a repository
// read through descriptors: plain files, and links that resolve inside the
// repository to a regular file (by that file's size). A linked folder is
// never entered and nothing outside the repository is ever looked at.
// Only the entries with a GGUF name are looked at, and only those links
// resolved: a snapshot of a million other links costs no judgement here.
std::vector<GgufFile> gguf_files(const TreeRead& read, const std::string& snapshot) {
    const std::string prefix = snapshot + "/";
    std::vector<GgufFile> found;
    auto named_gguf = [](const std::string& path) {
        const std::size_t slash = path.rfind('/');
        const std::string_view raw = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
        return is_gguf_weight_name(raw) && is_gguf_weight_name(lossy_text(raw));
    };
    auto add = [&prefix, &found](const std::string& path, std::uint64_t size) {
        found.push_back({lossy_text(std::string_view(path).substr(prefix.size())), size});
    };
    for (auto it = read.sizes.lower_bound(prefix); it != read.sizes.end() && it->first.starts_with(prefix); ++it) {
        if (named_gguf(it->first)) add(it->first, it->second);
    }
    const auto& links = read.shape.links;
    for (auto it = links.lower_bound(prefix); it != links.end() && it->first.starts_with(prefix); ++it) {
        if (!named_gguf(it->first)) continue;
        const LinkResolution resolved = resolve_link(read.shape, it);
        if (resolved.outcome != LinkResolution::Outcome::Inside) continue;
        if (const auto size = read.sizes.find(resolved.path); size != read.sizes.end()) add(it->first, size->second);
    }
    return found;
}

// Whether every link a read kept resolves inside the repository to a file it
// sized: then the links it left out cannot change what the GGUF files of
// the read are. A kept link that resolves through one left out resolves as
// missing, and the tree is read again whole.
bool kept_links_resolve(const TreeRead& read) {
    const auto& links = read.shape.links;
    for (auto it = links.begin(); it != links.end(); ++it) {
        const LinkResolution resolved = resolve_link(read.shape, it);
        if (resolved.outcome != LinkResolution::Outcome::Inside || !read.sizes.contains(resolved.path)) return false;
    }
    return true;
}

// The read of a repository's tree the inventory needs: of a public model
// only the links with a GGUF weight name are read (its GGUF files are the
// only links it resolves), unless one of them resolves through a link left
// out; a private model's files are listed whole.
std::expected<TreeRead, CopyError> inventory_read(const SourceFolder& repo, const WalkBounds& bounds,
                                                  bool private_model) {
    if (private_model) return read_tree(repo, bounds);
    static const LinkNames weight_links = [](std::string_view name) { return is_gguf_weight_name(name); };
    auto read = read_tree(repo, bounds, weight_links);
    if (!read || read->links_left_out == 0 || kept_links_resolve(*read)) return read;
    return read_tree(repo, bounds);
}

using OriginListing = std::expected<std::vector<OriginInventoryEntry>, std::string>;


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

std::vector<QuantGroup> quant_groups_of(const TreeRead& read, const std::optional<std::string>& revision);

// What one repository directory of a local hub gave.
struct RepositoryScan {
    // Its tree was walked (whatever the walk found): counts towards the
    // entry limit, so that folders whose snapshot does not resolve cannot
    // make a scan walk without end.
    bool walked = false;
    // Its walk was not begun: the scan had read its budget of entries. Left
    // out by the scan, which is then truncated, not refused for itself.
    bool cut = false;
    // It has the snapshot of its resolved revision.
    bool resolved = false;
    std::optional<json::Value> entry;
};

// The folder `repo` opened is the repository `held` judged.
bool same_folder(const SourceFolder& repo, const Repository& held) {
    struct stat status {};
    return ::fstat(repo.fd(), &status) == 0 && EntryIdentity::of(status) == held.identity();
}

// A local root's hub, held for the scan: its names are listed and its
// repositories opened beneath the descriptor, never by a name looked up again.
struct HeldHub {
    util::UniqueFd fd;
    // root/hub, for texts.
    fs::path shown;
    // "primary" or "extra".
    std::string_view disk;
    // The hub the worker writes: only its own repositories are listed.
    bool owner = false;
};

// One repository of the held hub, read through descriptors within `bounds`
// (it may lie on a read-only disk that others write): opened beneath the hub
// without following, so a linked repository folder is left out. In the hub
// the worker writes only the worker's own repositories are listed: another
// user's folder at a repository's name is not the worker's model.
RepositoryScan inspect_repository(const HeldHub& hub, const std::string& name, const WalkBounds& bounds) {
    RepositoryScan scan;
    const fs::path repo_dir = hub.shown / name;
    std::optional<Repository> held;
    if (hub.owner) {
        auto opened = Repository::open(hub.fd.get(), name, hub.shown);
        if (!opened || !*opened) return scan;
        held = std::move(*opened);
    }
    auto repo = SourceFolder::open_repository_at(hub.fd.get(), name, repo_dir);
    if (!repo || (held && !same_folder(*repo, *held))) return scan;
    const auto revision = read_ref_revision(*repo);
    if (!revision) return scan;
    scan.walked = true;
    const auto named_id = repo_id_from_dir_name(name);
    // The same bound as a staging's walk (`WalkBounds::entry_limit`): a tree a
    // staging admitted is read whole once its walk begins.
    auto read = inventory_read(*repo, bounds, named_id && named_id->starts_with(kPrivatePrefix));
    if (!read) {
        // Once the scan's budget is spent no further walk begins: the scan
        // ends truncated, without a warning per repository. A tree refused
        // for itself (past the entry bound, a mount inside) is named.
        scan.cut = refused_by_scan(read.error());
        if (!SourceWalk(bounds).stopped() && !scan.cut) {
            inventory_logger.warn("repository left out of the models inventory",
                                  {{"repository", repo_dir.string()}, {"error", read.error().display()}});
        }
        return scan;
    }
    scan.resolved = read->shape.directories.contains("snapshots/" + *revision);
    const auto repo_id = scan.resolved ? repo_id_from_dir_name(name) : std::nullopt;
    std::optional<json::Value> private_metadata;
    const bool private_model = repo_id && repo_id->starts_with(kPrivatePrefix);
    if (private_model) private_metadata = private_metadata_json(*repo, read->shape, read->sizes, *repo_id, *revision);
    if (repo_id && (!private_model || private_metadata)) {
        json::Value entry = entry_json(*repo_id, revision, read->bytes, hub.disk);
        if (private_metadata) entry["privateMetadata"] = std::move(*private_metadata);
        const std::vector<QuantGroup> groups = quant_groups_of(*read, revision);
        if (!groups.empty()) {
            json::Value keys = json::Value::array();
            for (const QuantGroup& group : groups) keys.push_back(group.group_key);
            entry["quants"] = std::move(keys);
            entry["quantSelections"] = quant_groups_to_json(groups);
        }
        scan.entry = std::move(entry);
    }
    return scan;
}

// Inspects a batch of repositories on a few threads; results in name order.
std::vector<RepositoryScan> inspect_batch(const HeldHub& hub, std::span<const std::string> names,
                                          const WalkBounds& bounds) {
    std::vector<RepositoryScan> results(names.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t index = next++; index < names.size(); index = next++) {
            try {
                results[index] = inspect_repository(hub, names[index], bounds);
            } catch (...) {
                // Counts as a repository that cannot be read.
                results[index] = RepositoryScan{};
            }
        }
    };
    const unsigned helpers = std::min<std::size_t>(kScanThreads, names.size()) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    try {
        for (unsigned i = 0; i < helpers; ++i) threads.emplace_back(work);
    } catch (...) {
        // Without more threads the calling one does it all.
    }
    work();
    for (std::thread& thread : threads) thread.join();
    return results;
}

// How the local part of a scan ended.
enum class LocalScan {
    // Every repository of every local root was looked at.
    Complete,
    // Repositories were left out: the scan reached its limit of
    // repositories or its budget of entries. The shared origin still fills
    // the room left.
    Truncated,
    // Stopped (a cancellation, a shutdown): nothing more is looked at.
    Stopped,
};

// The hubs of the local roots to scan, in order: the primary's, then each
// read-only disk's; a hub that cannot be opened is left out.
std::vector<HeldHub> local_hubs(const node::CacheRoots& roots) {
    std::vector<HeldHub> hubs;
    // Each opened as the cache status opens the disk (`open_cache_disk`): the
    // primary's folder judged from `/`, a read-only disk opened by its path.
    // A folder or hub that is not there holds no models yet.
    const fs::path primary = roots.primary.host_path;
    if (auto held = open_cache_disk(primary, false); !held && !held.error().missing) {
        inventory_logger.warn("primary cache folder refused: its models are left out of the inventory",
                              {{"path", primary.string()}, {"reason", held.error().reason.value_or("")}});
    } else if (held && held->hub.valid()) {
        hubs.push_back({.fd = std::move(held->hub), .shown = hub_dir(primary), .disk = "primary", .owner = true});
    }
    for (const std::string& extra : roots.reference_roots) {
        if (auto held = open_cache_disk(extra, true); held && held->hub.valid()) {
            hubs.push_back({.fd = std::move(held->hub), .shown = hub_dir(extra), .disk = "extra"});
        }
    }
    return hubs;
}

LocalScan scan_local_roots(const node::CacheRoots& roots, std::vector<json::Value>& entries, WalkBounds bounds) {
    // One budget of entries for the whole scan, every repository and root.
    ScanBudget budget(bounds.entry_limit);
    if (bounds.scan == nullptr) bounds.scan = &budget;
    std::size_t walked = 0;
    for (const HeldHub& hub : local_hubs(roots)) {
        std::vector<std::string> names = list_repo_dir_names_at(hub.fd.get());
        if (names.empty()) continue;
        std::ranges::sort(names);
        for (std::size_t start = 0; start < names.size(); start += kScanBatch) {
            if (SourceWalk(bounds).stopped()) return LocalScan::Stopped;
            // Repositories remain and the budget is spent: left out.
            if (bounds.scan->spent()) return LocalScan::Truncated;
            const std::size_t count = std::min(kScanBatch, names.size() - start);
            bool cut = false;
            for (RepositoryScan& scan : inspect_batch(hub, std::span(names).subspan(start, count), bounds)) {
                cut = cut || scan.cut;
                if (!scan.walked) continue;
                if (++walked > kInventoryEntryLimit) return LocalScan::Truncated;
                if (scan.resolved && scan.entry) entries.push_back(std::move(*scan.entry));
            }
            if (SourceWalk(bounds).stopped()) return LocalScan::Stopped;
            if (cut) return LocalScan::Truncated;
        }
    }
    return SourceWalk(bounds).stopped() ? LocalScan::Stopped : LocalScan::Complete;
}

bool lists_origin(const node::CacheRoots& roots) {
    return roots.shared_origin.has_value() && roots.shared_origin_inventory;
}

// Marks `state` truncated unless the local part (ended `local`) was
// complete, and says how many models the shared origin is then asked for:
// none when it is not listed (no listed origin, the scan stopped, or no
// room left), else one more than still fits, so an origin with too many
// marks the inventory truncated without a full listing. A truncated local
// part still lets the origin fill the room left.
std::optional<std::size_t> origin_request(const node::CacheRoots& roots, LocalScan local,
                                          ModelInventoryState& state) {
    state.truncated = local != LocalScan::Complete;
    const std::size_t entries = state.entries.size();
    if (local == LocalScan::Stopped || entries >= kInventoryEntryLimit || !lists_origin(roots)) return std::nullopt;
    return kInventoryEntryLimit - entries + 1;
}

void append_origin_entries(const node::SharedOrigin& origin, OriginListing listing, ModelInventoryState& state,
                           OriginInventoryCache& cache) {
    if (!listing) {
        const std::string described = describe_shared_origin(origin);
        const log::Level level =
            cache.failure_is_new(shared_origin_label(origin), listing.error()) ? log::Level::Warn : log::Level::Debug;
        log::write(level, inventory_logger.name(), "shared origin inventory unavailable",
                   {{"error", listing.error()}, {"origin", described}});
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

void finish(ModelInventoryState& state) { state.digest = models_inventory_digest(state.entries); }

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

namespace {

std::vector<QuantGroup> quant_groups_of(const TreeRead& read, const std::optional<std::string>& revision) {
    // Valid UTF-8 names of snapshot folders: the resolved revision first, then by name.
    std::vector<std::string> snapshot_names;
    const std::string prefix = "snapshots/";
    for (auto it = read.shape.directories.lower_bound(prefix);
         it != read.shape.directories.end() && it->starts_with(prefix); ++it) {
        std::string name = it->substr(prefix.size());
        if (name.find('/') != std::string::npos || !util::is_valid_utf8(name)) continue;
        snapshot_names.push_back(std::move(name));
    }
    std::ranges::sort(snapshot_names);
    if (revision) {
        const auto current = std::ranges::find(snapshot_names, *revision);
        if (current != snapshot_names.end()) std::rotate(snapshot_names.begin(), current, current + 1);
    }

    std::vector<QuantGroup> groups;
    for (const std::string& snapshot_name : snapshot_names) {
        for (GgufFile& file : gguf_files(read, prefix + snapshot_name)) {
            std::string key = gguf_shard_base_name(file.rel);
            const auto group = std::ranges::find(groups, key, &QuantGroup::group_key);
            if (group != groups.end()) {
                // A key belongs to the first snapshot that has it.
                if (group->revision == snapshot_name &&
                    std::ranges::find(group->files, file.rel) == group->files.end()) {
                    group->files.push_back(file.rel);
                    group->weight_bytes = util::saturating_add(group->weight_bytes, file.size);
                }
                continue;
            }
            std::string label = quant_label(file.rel);
            groups.push_back({.group_key = std::move(key),
                              .label = std::move(label),
                              .files = {std::move(file.rel)},
                              .weight_bytes = file.size,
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

}  // namespace

std::vector<QuantGroup> group_gguf_quants(const fs::path& repo_dir) {
    auto repo = SourceFolder::open_repository(repo_dir);
    if (!repo) return {};
    const auto read = read_tree(*repo);
    if (!read) return {};
    return quant_groups_of(*read, read_ref_revision(*repo));
}

json::Value quant_groups_to_json(const std::vector<QuantGroup>& groups) { return json::write(groups); }

// ---------------------------------------------------------------------------
// Scans

asio::awaitable<ModelInventoryState> build_model_inventory(const node::CacheRoots& roots, asio::thread_pool& blocking,
                                                           InventoryScanOptions options) {
    ModelInventoryState state;
    // Raised when the awaiting task is cancelled (a shutdown): the walks end
    // at their next entry.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const LocalScan local = co_await util::run_blocking(blocking, stop, [&roots, &state, &stop, &options] {
        return scan_local_roots(roots, state.entries, WalkBounds{.entry_limit = options.entry_limit, .stop = stop.get()});
    });
    if (const std::optional<std::size_t> asked = origin_request(roots, local, state)) {
        const node::SharedOrigin& origin = *roots.shared_origin;
        const std::size_t limit = *asked;
        OriginListing listing;
        if (is_nfs_origin(origin)) {
            listing = co_await cached_nfs_listing(origin, limit, origin_cache_of(options));
        } else {
            listing = co_await list_origin_inventory(origin, limit, blocking);
        }
        append_origin_entries(origin, std::move(listing), state, origin_cache_of(options));
    }
    finish(state);
    co_return state;
}

namespace {

// The blocking scan. A mounted origin's listing is kept in `listings` when
// given, and taken from there instead of read when `reuse` and it holds
// every model asked for.
ModelInventoryState scan_blocking(const node::CacheRoots& roots, const InventoryScanOptions& options,
                                  OriginInventoryCache* listings, bool reuse) {
    ModelInventoryState state;
    const LocalScan local = scan_local_roots(roots, state.entries, WalkBounds{.entry_limit = options.entry_limit});
    if (const std::optional<std::size_t> asked = origin_request(roots, local, state)) {
        const node::SharedOrigin& origin = *roots.shared_origin;
        const std::size_t limit = *asked;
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
            const std::string label = shared_origin_label(origin);
            std::optional<std::vector<OriginInventoryEntry>> kept;
            if (reuse && listings != nullptr) kept = listings->get(label, limit, std::chrono::steady_clock::duration::max());
            if (kept) {
                listing = std::move(*kept);
            } else {
                listing = list_path_origin_inventory(std::get<node::SharedOrigin::Path>(origin.origin).host_path, limit);
                // A listing stopped by a shutdown is no listing to keep.
                if (listings != nullptr && listing && !stopping_for_shutdown()) listings->put(label, limit, *listing);
            }
        }
        append_origin_entries(origin, std::move(listing), state, origin_cache_of(options));
    }
    finish(state);
    return state;
}

}  // namespace

ModelInventoryState build_model_inventory_blocking(const node::CacheRoots& roots, InventoryScanOptions options) {
    return scan_blocking(roots, options, nullptr, false);
}

// ---------------------------------------------------------------------------

router::InventorySnapshot CacheModelInventory::latest_snapshot() const {
    std::lock_guard lock(mutex_);
    return router::InventorySnapshot{.entries = state_.entries, .truncated = state_.truncated};
}

void CacheModelInventory::rescan(const fs::path& manifest_path) {
    store(scan_blocking(load_cache_roots(manifest_path), options_, &origin_listings_, false));
}

void CacheModelInventory::rescan_local(const fs::path& manifest_path) {
    store(scan_blocking(load_cache_roots(manifest_path), options_, &origin_listings_, true));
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
