// The deletion commands: a model directory of the primary hub that the worker
// does not own, a model the worker owns, one GGUF quantisation group of an
// owned model, and a model of the shared origin. Every refusal the operator
// sees carries a code word before its explanation.
//
// Removal never goes through a symbolic link: a link to a directory inside a
// model (an operator's own folder linked into the cache, say) is removed as a
// link, never emptied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "cache/origin_root.hpp"
#include "router/model_inventory.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/primary_cache.hpp"
#include "cache/repo_watch.hpp"
#include "cache/repository.hpp"
#include "cache/staging_area.hpp"
#include "cache/tree_removal.hpp"
#include "nfs/origin.hpp"
#include "protocol/record_support.hpp"
#include "protocol/white_space.hpp"
#include "staging/cache_support.hpp"
#include "staging/helpers.hpp"
#include "staging/module.hpp"
#include "transfer/errors.hpp"
#include "cache/weights_manifest.hpp"
#include "util/blocking.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"
#include "util/system_text.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using router::CommandError;
using router::CommandResult;

namespace {

// What a primary-cache deletion removed: the directory it names and the bytes freed.
struct Removal {
    std::string path;
    std::uint64_t freed = 0;
};

using RemovalResult = std::expected<Removal, CommandError>;

CommandError coded(std::string text) { return CommandError::message(std::move(text)); }

// A text with a NUL byte would name another file once handed to the system.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<struct stat> own_status(const fs::path& path, std::error_code& error) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        error = util::last_system_error();
        return std::nullopt;
    }
    error.clear();
    return info;
}

// ---------------------------------------------------------------------------
// cmd:delete_unowned_model

// An entry of the held hub a deletion names.
struct HeldEntry {
    std::string name;
    // The folder matched, by device and inode.
    cache::EntryIdentity identity;
};

// The entry of the held hub that `path` names: the folder at `path` (not
// followed) must be that very entry (device and inode), whatever the names
// on the way to it hold.
std::expected<HeldEntry, CommandError> held_entry_named(const cache::PrimaryCache& primary, const std::string& path) {
    std::error_code error;
    if (has_nul(path)) error = std::make_error_code(std::errc::invalid_argument);
    const auto info = error ? std::nullopt : own_status(path, error);
    if (!info) return std::unexpected(coded(fmt::format("unowned_path_unavailable: {}", error.message())));
    if (!S_ISDIR(info->st_mode)) {
        return std::unexpected(coded("unowned_path_not_directory: selected path is not a model directory"));
    }
    fs::path named = fs::path(path).lexically_normal();
    if (!named.has_filename()) named = named.parent_path();
    const std::string name = named.filename().native();
    const auto held = primary.entry_status(name);
    if (!held || cache::EntryIdentity::of(*held) != cache::EntryIdentity::of(*info)) {
        return std::unexpected(coded("unowned_path_outside_primary: selected path is not in the primary hub"));
    }
    return HeldEntry{.name = name, .identity = cache::EntryIdentity::of(*info)};
}

// The model folder of the held hub an unowned-model deletion names, and the
// repository its name stands for.
struct UnownedModel {
    HeldEntry entry;
    std::string repo_id;
};

std::expected<UnownedModel, CommandError> find_unowned_model(const cache::PrimaryCache& primary,
                                                             const std::string& path) {
    if (!primary.hub) {
        return std::unexpected(
            coded(fmt::format("unowned_primary_unavailable: {} is missing", primary.hub_path().string())));
    }
    auto found = held_entry_named(primary, path);
    if (!found) return std::unexpected(std::move(found.error()));
    const std::string& name = found->name;
    if (!util::is_valid_utf8(name) || !name.starts_with(cache::kRepoDirPrefix) ||
        name.size() <= cache::kRepoDirPrefix.size()) {
        return std::unexpected(coded("unowned_path_not_model: selected directory is not a models--* entry"));
    }
    auto repo_id = cache::repo_id_from_dir_name(name);
    if (!repo_id) return std::unexpected(coded("unowned_path_not_model: invalid model directory name"));
    return UnownedModel{.entry = std::move(*found), .repo_id = std::move(*repo_id)};
}

// Blocking; run while the model's primary permit is held.
RemovalResult remove_unowned_model(const cache::PrimaryCache& primary, const UnownedModel& model,
                                   const std::vector<std::string>& references) {
    const HeldEntry& found = model.entry;
    const std::string& name = found.name;
    const fs::path display = primary.hub_path() / name;
    // The worker's own only by its own marker beside its own folder, both
    // read from the held hub without following a link.
    const int hub = primary.hub_fd();
    auto opened = cache::Repository::open(hub, name, primary.hub_path());
    if (opened && *opened && (*opened)->identity() == found.identity && (*opened)->marked() &&
        !private_identity_invalid((*opened)->fd(), model.repo_id)) {
        return std::unexpected(coded("unowned_model_owned: model has a .tmbr.lock marker"));
    }
    if (model_dir_in_use(name, references)) {
        return std::unexpected(coded("unowned_model_in_use: model is referenced by a running workload"));
    }

    const cache::RepoWatchGuard guard = cache::RepoWatchGuard::acquire(model.repo_id);
    // Removed from the held hub, into the root's private area, only when the
    // name still holds the worker's folder checked above.
    const auto judged = cache::judge_own_entry(hub, name, display);
    if (!judged) return std::unexpected(coded(fmt::format("unowned_delete_failed: {}", judged.error().display())));
    Removal removal{.path = display.string()};
    if (!*judged) return removal;
    // Only the folder the path was matched to and checked as unowned.
    if (cache::EntryIdentity::of(**judged) != found.identity) {
        return std::unexpected(
            coded(fmt::format("unowned_delete_failed: {} changed while it was checked", display.string())));
    }
    const auto removed = cache::remove_judged_at(hub, name, found.identity, primary.area.get(), display);
    if (!removed) return std::unexpected(coded(fmt::format("unowned_delete_failed: {}", removed.error().display())));
    removal.freed = removed->bytes;
    cache::remove_workers_marker_at(hub, name);
    cache::remove_verification_marker_at(hub, name);
    return removal;
}

// ---------------------------------------------------------------------------
// The owned model of cmd:delete_cached_model and cmd:delete_cached_model_files

struct OwnedRepo {
    fs::path dir;
    // The repository held open; none: the directory is already gone.
    std::optional<cache::Repository> held;
};

// The repository directory of an owned model that no workload uses, or its
// absence, opened from the held hub. Only "no such file" counts as absent:
// any other failure to read it refuses the command, so that a disk error
// never passes for a deleted model. Another user's folder, a link or a file
// at the name is refused, never entered.
std::expected<OwnedRepo, CommandError> find_owned_repo(const cache::PrimaryCache& primary, const std::string& repo_id,
                                                       const std::vector<std::string>& references) {
    const std::string name = cache::repo_dir_name(repo_id);
    OwnedRepo repo{.dir = primary.hub_path() / name};
    // No hub: nothing of the model there.
    if (!primary.hub) return repo;
    auto opened = cache::Repository::open(primary.hub_fd(), name, primary.hub_path());
    if (!opened) {
        switch (opened.error().kind) {
            case cache::RepositoryRefusal::Kind::Foreign:
                return std::unexpected(coded(fmt::format("cached_model_unowned: {}", opened.error().text)));
            case cache::RepositoryRefusal::Kind::NotFolder:
                return std::unexpected(coded("cached_path_not_directory: not a model directory"));
            case cache::RepositoryRefusal::Kind::Unreadable: break;
        }
        return std::unexpected(coded(fmt::format("cached_path_unavailable: {}", opened.error().error.message())));
    }
    if (!*opened) return repo;
    if (!(*opened)->marked()) {
        return std::unexpected(
            coded("cached_model_unowned: model has no .tmbr.lock marker; use the unowned-model audit"));
    }
    if (model_dir_in_use(name, references)) {
        return std::unexpected(coded("cached_model_in_use: model is referenced by a running workload"));
    }
    repo.held = std::move(*opened);
    return repo;
}

RemovalResult remove_cached_model(const cache::PrimaryCache& primary, const std::string& repo_id,
                                  const std::vector<std::string>& references) {
    auto repo = find_owned_repo(primary, repo_id, references);
    if (!repo) return std::unexpected(std::move(repo.error()));
    if (!repo->held) {
        if (primary.hub) cache::remove_workers_marker_at(primary.hub_fd(), repo->dir.filename().native());
        return Removal{.path = repo->dir.string()};
    }

    const cache::RepoWatchGuard guard = cache::RepoWatchGuard::acquire(repo_id);
    Removal removal{.path = repo->dir.string()};
    const auto removed = repo->held->remove(primary.area.get());
    if (!removed) return std::unexpected(coded(fmt::format("cached_delete_failed: {}", removed.error().display())));
    removal.freed = removed->bytes;
    repo->held->remove_marker();
    return removal;
}

// ---------------------------------------------------------------------------
// cmd:delete_cached_model_files

RemovalResult remove_cached_model_files(const cache::PrimaryCache& primary, const std::string& repo_id,
                                        const std::string& group_key, const std::vector<std::string>& references) {
    auto repo = find_owned_repo(primary, repo_id, references);
    if (!repo) return std::unexpected(std::move(repo.error()));
    Removal removal{.path = repo->dir.string()};
    if (!repo->held) return removal;

    const cache::RepoWatchGuard guard = cache::RepoWatchGuard::acquire(repo_id);
    // Walked and removed from the repository's descriptor down, never through a link.
    auto removed = repo->held->remove_gguf_group(cache::gguf_shard_base_name(group_key));
    if (!removed) return std::unexpected(coded(std::move(removed.error())));
    removal.freed = removed->freed;
    if (auto repaired = repo->held->repair_main_ref(); !repaired) {
        return std::unexpected(coded(fmt::format("cached_files_refs_repair_failed: {}", repaired.error().message())));
    }
    return removal;
}

// ---------------------------------------------------------------------------
// cmd:delete_origin_model

CommandError origin_failure(std::string context, std::error_code error) {
    transfer::SeedError seed;
    seed.kind = transfer::SeedError::Kind::Copy;
    seed.copy = transfer::CopyError{.kind = transfer::CopyError::Kind::Context, .text = std::move(context), .error = error};
    return seed.to_failure();
}

// A failure of the copy layer in the origin: a bare system error under
// `context`, or the copy's own account of what it refused.
CommandError copy_failure(std::string context, const cache::CopyError& failure) {
    if (failure.kind == cache::CopyError::Kind::Context) return origin_failure(std::move(context), failure.error);
    transfer::SeedError seed;
    seed.kind = transfer::SeedError::Kind::Copy;
    seed.copy = failure;
    return seed.to_failure();
}

CommandError nfs_failure(std::string text) {
    transfer::SeedError seed;
    seed.kind = transfer::SeedError::Kind::Remote;
    seed.text = std::move(text);
    return seed.to_failure();
}

// Whether the entry `name` of the folder `folder` exists (a link counts as
// itself); a failure to tell is the error.
std::expected<bool, std::error_code> entry_exists_at(int folder, const std::string& name) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(std::error_code(errno, std::generic_category()));
}

// The repository and its marker removed from the origin's hub, held from
// its judged root: nothing below the root is reached by its name again.
std::expected<bool, CommandError> delete_from_mounted_origin(const fs::path& host_path, const std::string& repo_id) {
    const fs::path repo = cache::hub_repo_dir(host_path, repo_id);
    auto root = cache::open_origin_root(host_path);
    if (!root) return std::unexpected(copy_failure("delete shared repo", root.error()));
    // No root: nothing of the repository there.
    if (!*root) return false;
    // Its hub judged as the primary's is: in one others may rename entries
    // in (without the sticky bit) any folder may come under the name removed.
    auto hub = cache::judge_origin_hub_to_write(**root, node::MakeMissing::No);
    if (!hub) {
        return std::unexpected(copy_failure(
            "delete shared repo", cache::CopyError::refusal(cache::origin_write_refusal(host_path, hub.error()))));
    }
    if (!*hub) return false;
    const int hub_fd = (*hub)->fd.get();
    const auto exists = entry_exists_at(hub_fd, repo.filename().native());
    if (!exists) return std::unexpected(origin_failure("delete shared repo", exists.error()));
    if (*exists) {
        if (auto removed = cache::remove_tree_at(hub_fd, repo.filename().native(), repo); !removed) {
            return std::unexpected(copy_failure("delete shared repo", removed.error()));
        }
    }
    const std::string marker = cache::ownership_marker_path(repo).filename().native();
    const auto marker_exists = entry_exists_at(hub_fd, marker);
    if (!marker_exists) return std::unexpected(origin_failure("delete shared ownership marker", marker_exists.error()));
    if (*marker_exists && ::unlinkat(hub_fd, marker.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(origin_failure("delete shared ownership marker", util::last_system_error()));
    }
    return *exists;
}

// Removes `name` from the hub directory when it is there. An entry that is
// already gone, before or during the removal, is no failure.
asio::awaitable<std::expected<bool, CommandError>> remove_nfs_entry(nfs::NfsSession& session,
                                                                     const nfs::NfsFileHandle& hub,
                                                                     const std::string& name, bool tree) {
    auto found = co_await session.lookup(hub, name);
    if (!found) co_return std::unexpected(nfs_failure(std::move(found.error())));
    if (!*found) co_return false;
    nfs::NfsResult<void> removed;
    if (tree) {
        removed = co_await session.remove_tree(hub, name);
    } else {
        removed = co_await session.remove(hub, name);
    }
    if (!removed) {
        auto again = co_await session.lookup(hub, name);
        if (!again || *again) co_return std::unexpected(nfs_failure(std::move(removed.error())));
    }
    co_return true;
}

asio::awaitable<std::expected<bool, CommandError>> delete_from_nfs_origin(nfs::NfsSession& session,
                                                                           const std::string& repo_id) {
    const std::string hub_name(cache::kHubDirName);
    auto hub = co_await session.lookup(session.root(), hub_name);
    if (!hub) co_return std::unexpected(nfs_failure(std::move(hub.error())));
    if (!*hub) co_return false;
    const std::string name = cache::repo_dir_name(repo_id);
    auto deleted = co_await remove_nfs_entry(session, (*hub)->handle, name, true);
    if (!deleted) co_return deleted;
    const std::string marker_name = name + std::string(cache::kOwnershipMarkerSuffix);
    auto marker = co_await remove_nfs_entry(session, (*hub)->handle, marker_name, false);
    if (!marker) co_return std::unexpected(std::move(marker.error()));
    co_return *deleted;
}

// The payload's "repoId": present, and free of NUL bytes.
std::expected<std::string, CommandError> read_repo_id(const json::Value& payload) {
    auto repo_id = lenient_key<std::string>(payload, "repoId");
    if (!repo_id) return std::unexpected(CommandError::bad_payload("repoId is required"));
    if (auto problem = protocol::nul_byte_problem("repoId", *repo_id)) {
        return std::unexpected(CommandError::bad_payload(std::move(*problem)));
    }
    return std::move(*repo_id);
}

// The end of a deletion in the primary cache held: the permit of the model
// `repo_id` taken, as the other changes to a model take it (no staging,
// publication or import of it is half way when it is removed, and one that
// replaced the folder meanwhile leaves the deletion refused), then the
// texts of the models in use read, `remove` run with them and the change
// reported. The reply says the folder removed and the space freed.
template <class Remove>
asio::awaitable<CommandResult> remove_with_permit(cache::ModelTargetLocks& locks, const std::string& repo_id,
                                                  const router::ModuleContext& context, Remove remove) {
    auto lock = locks.lock_for(repo_id, cache::ModelTarget::Primary);
    if (!lock) co_return std::unexpected(CommandError::message(std::move(lock.error())));
    const cache::ModelTargetPermit permit = co_await (*lock)->acquire();

    auto references = co_await in_use_model_references();
    if (!references) co_return std::unexpected(std::move(references.error()));
    auto job = [remove = std::move(remove), references = std::move(*references)] { return remove(references); };
    RemovalResult removed = co_await util::run_blocking(context.blocking.get(), std::move(job));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    co_await report_cache_change(context, "removed");
    co_return freed_space_result(removed->path, gib_two_decimals(removed->freed));
}

}  // namespace

asio::awaitable<CommandResult> StagingModule::delete_unowned_model(json::Value payload,
                                                                   const router::ModuleContext& context) {
    auto path = lenient_key<std::string>(payload, "path");
    if (!path) co_return std::unexpected(CommandError::bad_payload("path is required"));
    if (protocol::is_blank(*path)) co_return std::unexpected(coded("unowned_path_required: path is required"));
    auto hold = [manifest = context.manifest_path] {
        return hold_primary(manifest, cache::PrimaryArea::Held, "unowned_primary_refused");
    };
    auto primary = co_await util::run_blocking(context.blocking.get(), std::move(hold));
    if (!primary) co_return std::unexpected(std::move(primary.error()));
    // The folder named, matched in the hub judged as the command arrived.
    auto find = [held = *primary, path = std::move(*path)] { return find_unowned_model(*held, path); };
    auto model = co_await util::run_blocking(context.blocking.get(), std::move(find));
    if (!model) co_return std::unexpected(std::move(model.error()));
    const std::string repo_id = model->repo_id;
    auto remove = [primary = std::move(*primary),
                   model = std::move(*model)](const std::vector<std::string>& references) {
        return remove_unowned_model(*primary, model, references);
    };
    co_return co_await remove_with_permit(locks_, repo_id, context, std::move(remove));
}

asio::awaitable<CommandResult> StagingModule::delete_cached_model(json::Value payload,
                                                                  const router::ModuleContext& context) {
    auto repo_id = read_repo_id(payload);
    if (!repo_id) co_return std::unexpected(std::move(repo_id.error()));
    if (protocol::is_blank(*repo_id)) co_return std::unexpected(coded("cached_repo_required: a repo id is required"));
    // Judged as the command arrives and held while it waits for the model:
    // what it removes is in the folder judged.
    auto hold = [manifest = context.manifest_path] {
        return hold_primary(manifest, cache::PrimaryArea::Held, "cached_primary_refused");
    };
    auto primary = co_await util::run_blocking(context.blocking.get(), std::move(hold));
    if (!primary) co_return std::unexpected(std::move(primary.error()));
    auto remove = [primary = std::move(*primary), repo_id = *repo_id](const std::vector<std::string>& references) {
        return remove_cached_model(*primary, repo_id, references);
    };
    co_return co_await remove_with_permit(locks_, *repo_id, context, std::move(remove));
}

asio::awaitable<CommandResult> StagingModule::delete_cached_model_files(json::Value payload,
                                                                        const router::ModuleContext& context) {
    auto repo_id = read_repo_id(payload);
    if (!repo_id) co_return std::unexpected(std::move(repo_id.error()));
    auto group_key = lenient_key<std::string>(payload, "groupKey");
    if (!group_key) co_return std::unexpected(CommandError::bad_payload("groupKey is required"));
    if (protocol::is_blank(*repo_id)) co_return std::unexpected(coded("cached_repo_required: a repo id is required"));
    if (protocol::is_blank(*group_key)) {
        co_return std::unexpected(coded("group_key_required: a GGUF quant group key is required"));
    }
    auto hold = [manifest = context.manifest_path] {
        return hold_primary(manifest, cache::PrimaryArea::Held, "cached_primary_refused");
    };
    auto primary = co_await util::run_blocking(context.blocking.get(), std::move(hold));
    if (!primary) co_return std::unexpected(std::move(primary.error()));
    auto remove = [primary = std::move(*primary), repo_id = *repo_id,
                   group_key = std::move(*group_key)](const std::vector<std::string>& references) {
        return remove_cached_model_files(*primary, repo_id, group_key, references);
    };
    co_return co_await remove_with_permit(locks_, *repo_id, context, std::move(remove));
}

asio::awaitable<CommandResult> StagingModule::delete_origin_model(json::Value payload,
                                                                  const router::ModuleContext& context) {
    auto repo_id = read_repo_id(payload);
    if (!repo_id) co_return std::unexpected(std::move(repo_id.error()));
    if (protocol::is_blank(*repo_id)) co_return std::unexpected(CommandError::bad_payload("repoId is required"));

    auto load = [manifest = context.manifest_path] { return load_cache_roots(manifest); };
    const node::CacheRoots roots = co_await util::run_blocking(context.blocking.get(), std::move(load));
    if (!roots.shared_origin) {
        co_return std::unexpected(CommandError::message("No shared origin is configured on this node."));
    }
    const node::SharedOrigin& origin = *roots.shared_origin;

    std::expected<bool, CommandError> deleted = false;
    if (const auto* mounted = std::get_if<node::SharedOrigin::Path>(&origin.origin)) {
        auto job = [host = fs::path(mounted->host_path), repo_id = *repo_id] {
            return delete_from_mounted_origin(host, repo_id);
        };
        deleted = co_await util::run_blocking(context.blocking.get(), std::move(job));
    } else {
        const auto client = nfs::origin_client();
        auto session = co_await client->open(std::get<node::SharedOrigin::Nfs>(origin.origin));
        if (!session) co_return std::unexpected(nfs_failure(std::move(session.error())));
        deleted = co_await delete_from_nfs_origin(**session, *repo_id);
        co_await (*session)->close();
    }
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));

    cache::invalidate_cache_snapshots();
    if (context.inventory) {
        co_await util::run_blocking(context.blocking.get(),
                                    [&context] { context.inventory->rescan(context.manifest_path); });
    }
    json::Value reply = json::Value::object();
    reply["deleted"] = *deleted;
    reply["origin"] = describe_origin(origin);
    co_return reply;
}

}  // namespace tamber_worker::staging
