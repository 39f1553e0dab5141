#include "cache/inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cache/cache_status.hpp"
#include "cache/hub_layout.hpp"
#include "cache/private_metadata.hpp"
#include "util/log.hpp"
#include "util/blocking.hpp"
#include "util/ascii.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Target inventory_logger{"tamber_worker::cache::inventory"};

constexpr std::string_view kPrivatePrefix = "tmbr/";

// Deep enough for any real snapshot tree; deeper nesting is not walked.
constexpr unsigned kGgufWalkDepth = 128;
// Repositories inspected side by side: a warm scan is bound by the kernel's
// path lookups, which spread well over a few cores.
constexpr unsigned kScanThreads = 4;
constexpr std::size_t kScanBatch = 64;

using InodeSet = std::set<std::pair<dev_t, ino_t>>;

// A directory opened for reading entries relative to it (openat, fstatat),
// closed when it goes. Walking by descriptor spares the kernel a path lookup
// from the root for every entry of a large cache.
class OpenDir {
public:
    OpenDir(int parent, const char* name, bool follow) {
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
        const int fd = ::openat(parent, name, flags);
        if (fd < 0) return;
        dir_ = ::fdopendir(fd);
        if (dir_ == nullptr) ::close(fd);
    }
    ~OpenDir() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    OpenDir(const OpenDir&) = delete;
    OpenDir& operator=(const OpenDir&) = delete;

    [[nodiscard]] bool ok() const { return dir_ != nullptr; }
    [[nodiscard]] int fd() const { return ::dirfd(dir_); }
    // The next entry other than "." and "..", or null at the end (or on an error).
    const struct dirent* next() {
        while (const struct dirent* entry = ::readdir(dir_)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") return entry;
        }
        return nullptr;
    }

private:
    DIR* dir_ = nullptr;
};

// The size of a repository as `dir_size_bytes` counts it: regular files not
// followed through links, each inode once, not below the depth limit.
std::uint64_t size_below(int parent, const char* name, bool follow, unsigned depth, InodeSet& seen) {
    if (depth >= kDirSizeDepthLimit) return 0;
    OpenDir dir(parent, name, follow);
    if (!dir.ok()) return 0;
    std::uint64_t total = 0;
    while (const struct dirent* entry = dir.next()) {
        // Links are neither counted nor followed: no need to look at them.
        if (entry->d_type == DT_LNK) continue;
        if (entry->d_type == DT_DIR) {
            total = util::saturating_add(total, size_below(dir.fd(), entry->d_name, false, depth + 1, seen));
            continue;
        }
        struct stat info {};
        if (::fstatat(dir.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode)) {
            if (seen.emplace(info.st_dev, info.st_ino).second) {
                total = util::saturating_add(total, static_cast<std::uint64_t>(info.st_size));
            }
        } else if (S_ISDIR(info.st_mode)) {
            total = util::saturating_add(total, size_below(dir.fd(), entry->d_name, false, depth + 1, seen));
        }
    }
    return total;
}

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

// The GGUF weight files below a snapshot directory, links followed, each
// directory entered once, in listing order, as `collect_gguf_files` finds them.
void gguf_below(int dir_fd, const std::string& prefix, unsigned depth, InodeSet& seen_dirs, std::vector<GgufFile>& out) {
    if (depth > kGgufWalkDepth) return;
    OpenDir dir(dir_fd, ".", true);
    if (!dir.ok()) return;
    while (const struct dirent* entry = dir.next()) {
        const std::string_view raw = entry->d_name;
        const bool gguf = is_gguf_weight_name(raw) && is_gguf_weight_name(lossy_text(raw));
        // A plain file that is no GGUF weight needs no look at all.
        if (entry->d_type == DT_REG && !gguf) continue;
        struct stat info {};
        if (::fstatat(dir.fd(), entry->d_name, &info, 0) != 0) continue;
        if (!S_ISDIR(info.st_mode) && !gguf) continue;
        const std::string name = lossy_text(raw);
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        if (S_ISDIR(info.st_mode)) {
            if (!seen_dirs.emplace(info.st_dev, info.st_ino).second) continue;
            const int child = ::openat(dir.fd(), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (child < 0) continue;
            gguf_below(child, rel, depth + 1, seen_dirs, out);
            ::close(child);
            continue;
        }
        if (gguf) out.push_back({rel, static_cast<std::uint64_t>(info.st_size)});
    }
}

bool is_directory_at(int dir_fd, const char* name) {
    struct stat info {};
    return ::fstatat(dir_fd, name, &info, 0) == 0 && S_ISDIR(info.st_mode);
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

std::vector<QuantGroup> quant_groups_of(int repo_fd, const std::optional<std::string>& revision);

// What one repository directory of a local hub gave.
struct RepositoryScan {
    // It has the snapshot of its resolved revision (only such names count
    // towards the entry limit).
    bool resolved = false;
    std::optional<json::Value> entry;
};

RepositoryScan inspect_repository(int hub_fd, const fs::path& hub, const std::string& name, std::string_view disk) {
    RepositoryScan scan;
    const fs::path repo_dir = hub / name;
    const int repo_fd = ::openat(hub_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (repo_fd < 0) return scan;
    const auto revision = resolve_ref_revision(repo_dir);
    scan.resolved = revision && is_directory_at(repo_fd, ("snapshots/" + *revision).c_str());
    const auto repo_id = scan.resolved ? repo_id_from_dir_name(name) : std::nullopt;
    std::optional<json::Value> private_metadata;
    const bool private_model = repo_id && repo_id->starts_with(kPrivatePrefix);
    if (private_model) private_metadata = private_metadata_json(repo_dir, *repo_id, *revision);
    if (repo_id && (!private_model || private_metadata)) {
        InodeSet seen;
        json::Value entry = entry_json(*repo_id, revision, size_below(hub_fd, name.c_str(), true, 0, seen), disk);
        if (private_metadata) entry["privateMetadata"] = std::move(*private_metadata);
        const std::vector<QuantGroup> groups = quant_groups_of(repo_fd, revision);
        if (!groups.empty()) {
            json::Value keys = json::Value::array();
            for (const QuantGroup& group : groups) keys.push_back(group.group_key);
            entry["quants"] = std::move(keys);
            entry["quantSelections"] = quant_groups_to_json(groups);
        }
        scan.entry = std::move(entry);
    }
    ::close(repo_fd);
    return scan;
}

// Inspects a batch of repositories on a few threads; results in name order.
std::vector<RepositoryScan> inspect_batch(int hub_fd, const fs::path& hub, std::span<const std::string> names,
                                          std::string_view disk) {
    std::vector<RepositoryScan> results(names.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t index = next++; index < names.size(); index = next++) {
            try {
                results[index] = inspect_repository(hub_fd, hub, names[index], disk);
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

// The local part of a scan; false when it stopped at the entry limit.
bool scan_local_roots(const node::CacheRoots& roots, std::vector<json::Value>& entries) {
    std::vector<std::pair<fs::path, std::string_view>> local;
    local.emplace_back(roots.primary.host_path, "primary");
    for (const std::string& extra : roots.reference_roots) local.emplace_back(extra, "extra");

    for (const auto& [root, disk] : local) {
        const fs::path hub = hub_dir(root);
        std::vector<std::string> names = list_repo_dir_names(hub);
        if (names.empty()) continue;
        std::ranges::sort(names);
        const int hub_fd = ::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (hub_fd < 0) continue;
        for (std::size_t start = 0; start < names.size(); start += kScanBatch) {
            const std::size_t count = std::min(kScanBatch, names.size() - start);
            for (RepositoryScan& scan : inspect_batch(hub_fd, hub, std::span(names).subspan(start, count), disk)) {
                if (!scan.resolved) continue;
                if (entries.size() >= kInventoryEntryLimit) {
                    ::close(hub_fd);
                    return false;
                }
                if (scan.entry) entries.push_back(std::move(*scan.entry));
            }
        }
        ::close(hub_fd);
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
        inventory_logger.warn("shared origin inventory unavailable",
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

std::vector<QuantGroup> quant_groups_of(int repo_fd, const std::optional<std::string>& revision) {
    OpenDir snapshots(repo_fd, "snapshots", true);
    if (!snapshots.ok()) return {};
    // Valid UTF-8 names of directories: the resolved revision first, then by name.
    std::vector<std::string> snapshot_names;
    while (const struct dirent* entry = snapshots.next()) {
        std::string name = entry->d_name;
        if (!util::is_valid_utf8(name) || !is_directory_at(snapshots.fd(), entry->d_name)) continue;
        snapshot_names.push_back(std::move(name));
    }
    std::ranges::sort(snapshot_names);
    if (revision) {
        const auto current = std::ranges::find(snapshot_names, *revision);
        if (current != snapshot_names.end()) std::rotate(snapshot_names.begin(), current, current + 1);
    }

    std::vector<QuantGroup> groups;
    for (const std::string& snapshot_name : snapshot_names) {
        const int snapshot_fd = ::openat(snapshots.fd(), snapshot_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (snapshot_fd < 0) continue;
        InodeSet seen_dirs;
        struct stat top {};
        if (::fstat(snapshot_fd, &top) == 0) seen_dirs.emplace(top.st_dev, top.st_ino);
        std::vector<GgufFile> files;
        gguf_below(snapshot_fd, "", 0, seen_dirs, files);
        ::close(snapshot_fd);
        for (GgufFile& file : files) {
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
    const int repo_fd = ::open(repo_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (repo_fd < 0) return {};
    std::vector<QuantGroup> groups = quant_groups_of(repo_fd, resolve_ref_revision(repo_dir));
    ::close(repo_fd);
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
        OriginListing listing;
        if (is_nfs_origin(origin)) {
            listing = co_await cached_nfs_listing(origin, limit, origin_cache_of(options));
        } else {
            listing = co_await list_origin_inventory(origin, limit, blocking);
        }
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

router::InventorySnapshot CacheModelInventory::latest_snapshot() const {
    std::lock_guard lock(mutex_);
    return router::InventorySnapshot{.entries = state_.entries, .truncated = state_.truncated};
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
