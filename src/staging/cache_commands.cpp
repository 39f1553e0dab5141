// The commands that refresh and read the controller's picture of the node's
// caches: the cache status rows, the inventories, hub caches found on the
// host, and the models of the primary hub the worker does not own.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "cache/cache_status.hpp"
#include "cache/copy_support.hpp"
#include "cache/hub_layout.hpp"
#include "cache/inventory.hpp"
#include "cache/origin_listing.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/primary_cache.hpp"
#include "cache/repository.hpp"
#include "cache/source_tree.hpp"
#include "cache/tree_removal.hpp"
#include "docker/running_containers.hpp"
#include "staging/cache_scan.hpp"
#include "staging/cache_support.hpp"
#include "staging/helpers.hpp"
#include "staging/module.hpp"
#include "util/blocking.hpp"
#include "util/unique_fd.hpp"
#include "util/saturating.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using router::CommandError;
using router::CommandResult;

namespace {

fs::path canonical_or_same(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    return error ? path : resolved;
}

bool is_selectable(const fs::path& path) {
    return node::node_path_policy(path.native()).kind == node::PathVerdict::Kind::Selectable;
}

// Whether the folder held by `fd` is one of the known folders (its status
// in `status`); a folder whose status cannot be read counts as known, so
// that it is passed over.
bool known_folder(const KnownCacheRoots& known, int fd, struct stat& status) {
    if (::fstat(fd, &status) != 0) return true;
    return std::ranges::find(known.folders, cache::EntryIdentity::of(status)) != known.folders.end();
}

// ---------------------------------------------------------------------------
// cmd:pull_inventory

// The latest models inventory with its digest.
json::Value models_inventory_reply(const router::ModuleContext& context) {
    cache::ModelInventoryState state;
    if (const auto* own = dynamic_cast<const cache::CacheModelInventory*>(context.inventory.get())) {
        state = own->latest_state();
    } else if (context.inventory) {
        router::InventorySnapshot snapshot = context.inventory->latest_snapshot();
        state.digest = cache::models_inventory_digest(snapshot.entries);
        state.entries = std::move(snapshot.entries);
        state.truncated = snapshot.truncated;
    }
    json::Value reply = json::Value::object();
    reply["models"] = json::Value(state.entries);
    reply["digest"] = state.digest;
    reply["truncated"] = state.truncated;
    return reply;
}

json::Value containers_inventory_reply() {
    const docker::RunningContainersSnapshot snapshot = docker::running_containers_snapshot();
    json::Value containers = json::Value::array();
    for (const auto& [id, name] : snapshot.containers) {
        containers.push_back(json::Value{{"dockerContainerId", id}, {"name", name}});
    }
    json::Value reply = json::Value::object();
    reply["containers"] = std::move(containers);
    reply["digest"] = snapshot.digest;
    return reply;
}

json::Value cache_inventory_reply() {
    const cache::CacheStatusSnapshot snapshot = cache::latest_cache_status_snapshot();
    json::Value rows = json::Value::array();
    json::Value ready = nullptr;
    std::string digest;
    if (snapshot.value.is_object()) {
        if (const auto status = snapshot.value.find("status"); status != snapshot.value.end() && status->is_array()) {
            rows = *status;
        }
        if (const auto verdict = snapshot.value.find("ready"); verdict != snapshot.value.end()) ready = *verdict;
        digest = snapshot.digest;
    }
    const bool critical = std::ranges::any_of(rows, [](const json::Value& row) {
        const auto flag = row.is_object() ? row.find("critical") : row.end();
        return row.is_object() && flag != row.end() && flag->is_boolean() && flag->get<bool>();
    });
    json::Value reply = json::Value::object();
    reply["cacheStatus"] = std::move(rows);
    reply["cacheReady"] = std::move(ready);
    reply["cacheCritical"] = critical;
    reply["digest"] = digest;
    return reply;
}

// ---------------------------------------------------------------------------
// cmd:list_unowned_models

// The models of the primary hub the worker may not call its own, read
// through the hub judged once: each folder opened from the held hub without
// following a link, and read through its own descriptor.
std::expected<json::Value, CommandError> unowned_models(const fs::path& manifest_path) {
    // Read only: no staging area is settled for it.
    auto held = hold_primary(manifest_path, cache::PrimaryArea::None);
    if (!held) return std::unexpected(std::move(held.error()));
    const cache::PrimaryCache* primary = held->get();
    std::vector<std::string> names;
    if (primary->hub) names = cache::list_repo_dir_names_at(primary->hub_fd());
    std::ranges::sort(names);
    json::Value rows = json::Value::array();
    std::uint64_t total = 0;
    for (const std::string& name : names) {
        const auto listed = primary->entry_status(name);
        if (!listed || !S_ISDIR(listed->st_mode)) continue;
        const auto repo_id = cache::repo_id_from_dir_name(name);
        if (!repo_id) continue;
        const util::UniqueFd folder(
            ::openat(primary->hub_fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!folder.valid() || ::fstat(folder.get(), &opened) != 0 ||
            cache::EntryIdentity::of(opened) != cache::EntryIdentity::of(*listed)) {
            continue;
        }
        const fs::path dir = cache::copy_detail::held_path(folder.get());
        const bool invalid = private_identity_invalid(folder.get(), *repo_id);
        // The worker's own folder with the worker's own marker beside it.
        auto repository = cache::Repository::open(primary->hub_fd(), name, primary->hub_path());
        const bool owned = repository && *repository && (*repository)->identity() == cache::EntryIdentity::of(opened) &&
                           (*repository)->marked();
        if (owned && !invalid) continue;
        const std::uint64_t size = cache::dir_size_bytes_at(folder.get());
        total = util::saturating_add(total, size);
        const auto revision = cache::resolve_ref_revision_at(folder.get());
        json::Value row = json::Value::object();
        row["hfRepo"] = *repo_id;
        row["revision"] = revision ? json::Value(*revision) : json::Value(nullptr);
        row["path"] = (primary->hub_path() / name).string();
        row["sizeGb"] = gib_two_decimals(size);
        row["lastModifiedAt"] = modified_epoch_ms(dir);
        row["reason"] = invalid ? "private_identity_invalid" : "unowned";
        rows.push_back(std::move(row));
    }
    json::Value reply = json::Value::object();
    reply["models"] = std::move(rows);
    reply["totalGb"] = gib_two_decimals(total);
    return reply;
}

}  // namespace

// ---------------------------------------------------------------------------
// cmd:scan_model_caches

std::vector<fs::path> default_hub_cache_candidates() {
    std::vector<fs::path> candidates{"/root/.cache/huggingface", "/var/lib/tamber/hf-cache"};
    for (fs::path& home : home_hub_cache_candidates()) candidates.push_back(std::move(home));
    for (const char* variable : {"HF_HOME", "HF_HUB_CACHE"}) {
        if (auto value = node::env_os_nonempty(variable)) candidates.emplace_back(*value);
    }
    return candidates;
}

std::expected<KnownCacheRoots, std::string> known_cache_roots(const node::CacheRoots& roots) {
    // Read only: no staging area is settled for it.
    auto primary = cache::open_primary_cache(roots, cache::PrimaryMissing::Empty, cache::PrimaryArea::None);
    if (!primary) return std::unexpected(std::move(primary.error()));
    KnownCacheRoots known;
    known.paths.push_back(primary->root);
    if (primary->held_root) {
        // Where the judgement reached it, links resolved.
        if (primary->held_root->path != primary->root) known.paths.push_back(primary->held_root->path);
        struct stat status {};
        if (::fstat(primary->held_root->fd.get(), &status) == 0) {
            known.folders.push_back(cache::EntryIdentity::of(status));
        }
    }
    if (primary->hub) known.folders.push_back(primary->hub_identity);
    if (roots.shared_origin) {
        if (const auto* mounted = std::get_if<node::SharedOrigin::Path>(&roots.shared_origin->origin)) {
            known.paths.push_back(canonical_or_same(mounted->host_path));
        }
    }
    for (const node::StorageRoot& root : roots.roots) {
        // The primary is known by its judged folder, never resolved by its name.
        if (fs::path(root.host_path).lexically_normal() == primary->root) continue;
        known.paths.push_back(canonical_or_same(root.host_path));
    }
    return known;
}

std::vector<json::Value> scan_hub_caches(const std::vector<fs::path>& candidates, const KnownCacheRoots& known) {
    constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    std::vector<json::Value> rows;
    std::vector<fs::path> seen;
    for (const fs::path& candidate : candidates) {
        if (rows.size() >= kMaxFoundCaches) break;
        const fs::path resolved = canonical_or_same(candidate);
        if (!is_selectable(resolved)) continue;
        // Opened once; nothing in it is read when it is a known folder.
        util::UniqueFd opened(::open(resolved.c_str(), kFolder));
        struct stat status {};
        if (!opened.valid() || known_folder(known, opened.get(), status)) continue;
        const fs::path held = cache::copy_detail::held_path(opened.get());
        fs::path root;
        util::UniqueFd root_fd;
        if (dir_has_hub_repos(held / cache::kHubDirName)) {
            root = resolved;
            root_fd = std::move(opened);
        } else if (dir_has_hub_repos(held)) {
            // The candidate is a hub: its root is the folder above the one held.
            root = resolved.parent_path();
            root_fd.reset(::openat(opened.get(), "..", kFolder));
        } else {
            continue;
        }
        if (!root_fd.valid() || known_folder(known, root_fd.get(), status)) continue;
        if (!is_selectable(root) || paths_contain(seen, root) || paths_contain(known.paths, root)) continue;
        seen.push_back(root);
        const uid_t owner = status.st_uid;

        const std::string hub_name(cache::kHubDirName);
        const util::UniqueFd hub(::openat(root_fd.get(), hub_name.c_str(), kFolder | O_NOFOLLOW));
        if (!hub.valid() || known_folder(known, hub.get(), status)) continue;
        const fs::path hub_held = cache::copy_detail::held_path(hub.get());
        const auto names = cache::list_repo_dir_names_at(hub.get());
        const auto repo_count = std::ranges::count_if(names, [&](const std::string& name) {
            return cache::has_resolved_snapshot(hub_held / name);
        });
        if (repo_count == 0) continue;
        json::Value row = json::Value::object();
        row["path"] = root.string();
        row["repoCount"] = repo_count;
        row["totalGb"] = gib_two_decimals(cache::dir_size_bytes_at(hub.get()));
        // Probed by a write only where no one else could have planted
        // anything: another user's folder, or one others may write, is not
        // written by root at all (and is no folder the worker would use).
        row["writable"] = cache::only_worker_writes(root_fd.get()) && cache::write_probe_at(root_fd.get());
        row["ownerUid"] = owner;
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---------------------------------------------------------------------------
// The commands

asio::awaitable<CommandResult> StagingModule::refresh_cache_status(json::Value /*payload*/,
                                                                   const router::ModuleContext& context) {
    cache::invalidate_cache_snapshots();
    const std::vector<cache::CacheDiskStatus> rows = co_await republish_cache_status(context);
    if (context.inventory) {
        co_await util::run_blocking(context.blocking.get(),
                                    [&context] { context.inventory->rescan(context.manifest_path); });
    }
    co_return json::write(rows);
}

asio::awaitable<CommandResult> StagingModule::pull_inventory(json::Value payload, const router::ModuleContext& context) {
    std::vector<std::string> kinds;
    if (payload.is_object()) {
        if (const auto list = payload.find("kinds"); list != payload.end() && list->is_array()) {
            for (const json::Value& kind : *list) {
                if (kind.is_string()) kinds.push_back(kind.get<std::string>());
            }
        }
    }
    if (kinds.empty()) co_return std::unexpected(CommandError::bad_payload("kinds must be a non-empty array"));

    json::Value reply = json::Value::object();
    for (const std::string& kind : kinds) {
        if (kind == "models") {
            reply[kind] = models_inventory_reply(context);
        } else if (kind == "containers") {
            reply[kind] = containers_inventory_reply();
        } else if (kind == "cache") {
            reply[kind] = cache_inventory_reply();
        } else {
            co_return std::unexpected(CommandError::bad_payload(fmt::format("unknown inventory kind: {}", kind)));
        }
    }
    co_return reply;
}

asio::awaitable<CommandResult> StagingModule::scan_model_caches(json::Value /*payload*/,
                                                                const router::ModuleContext& context) {
    // The primary judged once: a refused one answers its refusal, and no
    // candidate is read before it is known not to be the primary's folder.
    auto scan = [manifest = context.manifest_path]() -> std::expected<std::vector<json::Value>, std::string> {
        auto known = known_cache_roots(load_cache_roots(manifest));
        if (!known) return std::unexpected(std::move(known.error()));
        return scan_hub_caches(default_hub_cache_candidates(), *known);
    };
    auto rows = co_await util::run_blocking(context.blocking.get(), std::move(scan));
    if (!rows) co_return std::unexpected(CommandError::message(std::move(rows.error())));
    json::Value reply = json::Value::object();
    reply["caches"] = json::Value(std::move(*rows));
    co_return reply;
}

asio::awaitable<CommandResult> StagingModule::list_unowned_models(json::Value /*payload*/,
                                                                  const router::ModuleContext& context) {
    auto list = [manifest = context.manifest_path] { return unowned_models(manifest); };
    auto listed = co_await util::run_blocking(context.blocking.get(), std::move(list));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return std::move(*listed);
}

}  // namespace tamber_worker::staging
