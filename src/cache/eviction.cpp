#include "cache/eviction.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cache/ownership_marker.hpp"
#include "cache/repository.hpp"
#include "cache/staging_area.hpp"
#include "cache/repo_watch.hpp"
#include "core/process_state.hpp"
#include "util/file_at.hpp"
#include "util/log.hpp"
#include "router/events.hpp"
#include "cache/target_locks.hpp"
#include "cache/tree_removal.hpp"
#include "cache/weights_manifest.hpp"

namespace tamber_worker::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Target eviction_logger{"tamber_worker::cache::eviction"};

std::atomic<std::uint64_t>& request_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// The hub an entry is looked at beneath: the folder the caller holds, and
// the hub's path, for messages only.
struct EntryHub {
    int fd = -1;
    fs::path shown;
};

EntryHub entry_hub(const HubModelEntry& entry, int held) {
    return EntryHub{.fd = held, .shown = entry.path.parent_path()};
}

bool is_repository_directory(const HubModelEntry& entry, const EntryHub& hub) {
    if (entry.name.find(kStagingSuffix) != std::string::npos || entry.name.ends_with(kOwnershipMarkerSuffix) ||
        entry.name.ends_with(kVerificationMarkerSuffix) || entry.name.ends_with(kVerificationMarkerTempSuffix)) {
        return false;
    }
    if (hub.fd < 0 || !util::is_plain_entry_name(entry.name)) return false;
    struct stat info {};
    return ::fstatat(hub.fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// The worker's repository of the entry, opened from the hub without
// following; none when the name holds anything else.
std::optional<Repository> held_repository(const HubModelEntry& entry, const EntryHub& hub) {
    if (hub.fd < 0 || !util::is_plain_entry_name(entry.name)) return std::nullopt;
    auto opened = Repository::open(hub.fd, entry.name, hub.shown);
    if (!opened || !*opened) return std::nullopt;
    return std::move(**opened);
}

}  // namespace

std::string next_eviction_request_id(std::string_view prefix) {
    const std::uint64_t sequence = request_counter().fetch_add(1);
    return fmt::format("{}-{}-{}", prefix, protocol::unix_now_ms(), sequence);
}

asio::awaitable<std::vector<protocol::EvictionAllowedModel>> request_eviction_advice(
    const router::OutboundSender& outbound, std::string_view prefix, std::string disk_id, double needed_gb,
    std::vector<EvictionCandidate> candidates, std::chrono::steady_clock::duration wait) {
    EvictionAdviceRequest request{.request_id = next_eviction_request_id(prefix),
                                  .disk_id = std::move(disk_id),
                                  .needed_gb = needed_gb,
                                  .candidates = std::move(candidates)};
    auto slot = core::eviction_advice_registry().insert(request.request_id, co_await asio::this_coro::executor);

    json::Value payload;
    bool built = true;
    try {
        payload = json::write(request);
    } catch (...) {
        // Nothing is sent; the request runs into its time limit like an unanswered one.
        built = false;
    }
    if (built) router::send_event(outbound, std::string(kEvictionAdviceRequestType), std::move(payload));

    std::optional<core::EvictionAdvice> advice =
        co_await core::EvictionAdviceRegistry::Slot::wait(std::move(slot), wait);
    if (!advice) {
        eviction_logger.info("no eviction advice from the controller", {{"requestId", request.request_id}});
        co_return std::vector<protocol::EvictionAllowedModel>{};
    }
    co_return std::move(*advice);
}

std::optional<EvictionCandidate> eviction_candidate_from_entry(const HubModelEntry& entry, int hub) {
    auto repo_id = repo_id_from_dir_name(entry.name);
    if (!repo_id) return std::nullopt;
    std::optional<std::string> revision;
    bool owned = false;
    // The refs and the marker read beneath the hub held, no link followed.
    if (const auto repository = held_repository(entry, entry_hub(entry, hub))) {
        revision = repository->revision();
        owned = repository->marked();
    }
    return EvictionCandidate{.hf_repo = std::move(*repo_id),
                             .revision = std::move(revision),
                             .size_gb = static_cast<double>(entry.size_bytes) / 1073741824.0,
                             .last_used_at = entry.modified,
                             .owned = owned};
}

bool is_repo_busy(std::string_view dir_name) {
    if (process_repo_watch_registry().active_count(std::string(dir_name)) > 0) return true;
    const auto repo_id = repo_id_from_dir_name(dir_name);
    if (!repo_id) return false;
    auto lock = cache::model_target_lock(*repo_id, cache::ModelTarget::Primary);
    // A registry that cannot answer counts as busy: better to keep a model than to race a writer.
    if (!lock) return true;
    return (*lock)->held() || (*lock)->waiting() > 0;
}

bool evict_idle_model(cache::ModelTargetLocks& locks, const StagingArea& area, const HubModelEntry& entry,
                      std::string_view repo_id, std::optional<std::int64_t> unused_before) {
    if (process_repo_watch_registry().active_count(entry.name) > 0) {
        eviction_logger.info("not evicting a model that is being written", {{"model", entry.name}});
        return false;
    }
    auto permit = cache::try_hold_model_target(locks, repo_id, cache::ModelTarget::Primary);
    if (!permit || !*permit) {
        eviction_logger.info("not evicting a model that is being written", {{"model", entry.name}});
        return false;
    }
    const RepoWatchGuard guard = RepoWatchGuard::acquire(repo_id);
    // Removed from the held hub's descriptor, into the root's private area:
    // a hub others may write cannot lead the removal elsewhere, and what is
    // removed is the folder judged here.
    const int hub = area.hub_fd();
    const std::string name = entry.path.filename().native();
    // Judged from the hub's descriptor, not followed: another user's entry
    // is left there (the judgement WARNs), and so is anything but a folder.
    const auto judged = judge_own_entry(hub, name, entry.path);
    if (!judged || !*judged) {
        if (!judged && !judged.error().refused()) {
            eviction_logger.warn("failed to evict", {{"model", entry.name}, {"error", judged.error().display()}});
        }
        return false;
    }
    const struct stat& info = **judged;
    if (!S_ISDIR(info.st_mode)) {
        eviction_logger.warn("not evicting what is not a repository folder; it is left there",
                             {{"model", entry.name}, {"path", entry.path.string()}});
        return false;
    }
    // A staging that began and ended while the answer was awaited marked the model as used.
    if (unused_before && static_cast<std::int64_t>(info.st_mtime) >= *unused_before) {
        eviction_logger.info("not evicting a model used since it was offered", {{"model", entry.name}});
        return false;
    }
    const auto removed = remove_judged_at(hub, name, EntryIdentity::of(info), &area, entry.path);
    if (!removed) {
        eviction_logger.warn("failed to evict", {{"model", entry.name}, {"error", removed.error().display()}});
        return false;
    }
    // Gone already (deleted meanwhile): nothing was freed here.
    if (!removed->existed) return false;
    remove_workers_marker_at(hub, name);
    remove_verification_marker_at(hub, name);
    return true;
}

std::vector<HubModelEntry> evictable_entries(int hub, const std::vector<HubModelEntry>& entries, bool allow_unmanaged,
                                             std::span<const std::string> in_use, std::optional<std::int64_t> cutoff,
                                             std::optional<std::string_view> exclude_repo_id) {
    std::vector<HubModelEntry> evictable;
    for (const HubModelEntry& entry : entries) {
        const EntryHub beneath = entry_hub(entry, hub);
        // Only repository directories: never the worker's marker files or
        // staging directories beside them, which share the "models--" prefix.
        if (!is_repository_directory(entry, beneath)) continue;
        if (!allow_unmanaged) {
            const auto repository = held_repository(entry, beneath);
            if (!repository || !repository->marked()) continue;
        }
        if (cache::model_list_contains(entry.name, in_use)) continue;
        if (cutoff && entry.modified >= *cutoff) continue;
        if (exclude_repo_id && repo_id_from_dir_name(entry.name) == *exclude_repo_id) continue;
        if (is_repo_busy(entry.name)) continue;
        evictable.push_back(entry);
    }
    return evictable;
}

}  // namespace tamber_worker::cache
