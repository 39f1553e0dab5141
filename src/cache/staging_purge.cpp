#include "cache/staging_purge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cache/copy_support.hpp"
#include "cache/entry_owner.hpp"
#include "cache/folder_listing.hpp"
#include "cache/foreign_entries.hpp"
#include "cache/hub_layout.hpp"
#include "cache/repo_watch.hpp"
#include "cache/staging_area.hpp"
#include "cache/tree_removal.hpp"
#include "node/path_trust.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/unique_fd.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::cache {

namespace {

namespace fs = std::filesystem;

const log::Target purge_logger{"tamber_worker::cache::staging_purge"};

// The names a staging gives the repository in the staging area: "<repo
// dir>" for the per-file plan, "<repo dir>.repo" and "<repo dir>.repo-<rev>"
// for whole-repository stagings.
constexpr std::string_view kPurgeAreaRepoSuffix = ".repo";

// Whether `rest` is a name `dir` is staged under in the hub by earlier
// releases (`earlier_staging_name`) or in the staging area ("<dir>",
// "<dir>.repo…").
bool purge_staged_name(std::string_view rest, std::string_view dir, bool in_area) {
    if (!in_area) return earlier_staging_name(rest, dir);
    if (!rest.starts_with(dir)) return false;
    const std::string_view after = rest.substr(dir.size());
    return after.empty() || after.starts_with(kPurgeAreaRepoSuffix);
}

// Whether `name` is what a remover moved aside from one of `dir`'s staging
// names (".discarded-<name>-<tag>"; what the hub's names leave in the area
// too), or from the repository folder itself (".discarded-<dir>-<16 hex
// digits>").
bool purge_discarded_name(std::string_view name, std::string_view dir, bool in_area) {
    if (!name.starts_with(kDiscardedPrefix)) return false;
    const std::string_view rest = name.substr(kDiscardedPrefix.size());
    if ((purge_staged_name(rest, dir, in_area) || (in_area && purge_staged_name(rest, dir, false))) &&
        rest.size() > dir.size()) {
        return true;
    }
    if (!rest.starts_with(dir) || rest.size() != dir.size() + 17 || rest[dir.size()] != '-') return false;
    return rest.substr(dir.size() + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string purge_kind_text(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISREG(mode)) return "a file";
    return "a special file";
}

// The names in the held folder `dir` that `keep` selects; none when it
// cannot be listed.
template <typename Select>
std::vector<std::string> purge_names_in(int dir, Select keep) {
    std::vector<std::string> names;
    (void)visit_folder(dir, [&](std::string_view name, unsigned char) {
        if (keep(name)) names.emplace_back(name);
        return Listing::Continue;
    });
    return names;
}

// Whether `name` is one the worker's staging area had: its own name, or one
// it was moved aside under (".staging-tmp…", ".discarded-.staging-tmp-…").
bool purge_area_name(std::string_view name) {
    if (name.starts_with(kDiscardedPrefix)) name.remove_prefix(kDiscardedPrefix.size());
    return name.starts_with(kStagingAreaName);
}

// The identity of the held entry `fd`; none (zeros) when it cannot be read.
EntryIdentity purge_identity(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return {};
    return EntryIdentity::of(status);
}

std::string purge_failure(const CopyError& error) { return "purge_delete_failed: " + error.display(); }

struct PurgeRun {
    int hub = -1;
    // The root as judged, held: the hub and the area lie beneath it.
    const node::JudgedFolder* judged_root = nullptr;
    fs::path root;
    fs::path hub_path;
    // The root's private area, when it is the folder under the area's name.
    std::shared_ptr<StagingArea> area;
    std::uint64_t freed = 0;
    bool staging_removed = false;
    // Other users' entries left where they are, told in one WARN at the end.
    ForeignEntries foreign;

    ~PurgeRun() {
        foreign.warn(purge_logger, "other users' entries under the repository's staging names are left there, not removed",
                     hub_path);
    }

    // Removes the entry `name` of the held folder `dir` (at `dir_path`) when
    // it is the worker's own, moved into the area as judged; another user's
    // entry is left there (counted for the one WARN). Only a folder counts as
    // a staging removed.
    std::expected<void, std::string> remove(int dir, const fs::path& dir_path, const std::string& name) {
        const fs::path path = dir_path / name;
        struct stat status {};
        if (!only_worker_writes(dir) && ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            !workers_entry_in(dir, status)) {
            foreign.add(path.lexically_relative(hub_path).native(), status.st_uid);
            return {};
        }
        const auto judged = judge_own_entry(dir, name, path);
        if (!judged) {
            if (judged.error().refused()) return {};
            return std::unexpected(purge_failure(judged.error()));
        }
        if (!*judged) return {};
        if (!S_ISDIR((*judged)->st_mode)) {
            purge_logger.warn("removing what an earlier failure left under a staging name",
                              {{"path", path.string()}, {"kind", purge_kind_text((*judged)->st_mode)}});
        }
        auto removed = remove_judged_at(dir, name, EntryIdentity::of(**judged), area.get(), path);
        if (!removed) return std::unexpected(purge_failure(removed.error()));
        freed = util::saturating_add(freed, removed->bytes);
        if (removed->existed && S_ISDIR((*judged)->st_mode)) staging_removed = true;
        return {};
    }

    // The area folder `name` of the hub opened without following, when it
    // is the worker's own and the folder judged (`status`); none otherwise.
    util::UniqueFd open_own_folder(const std::string& name, const struct stat& status) const {
        util::UniqueFd folder(::openat(hub, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!folder.valid() || ::fstat(folder.get(), &opened) != 0 ||
            EntryIdentity::of(opened) != EntryIdentity::of(status)) {
            return {};
        }
        return folder;
    }

    // Removes the repository's entries in the area folder `from` (at `path`).
    std::expected<void, std::string> purge_in(int from, const fs::path& path, std::string_view dir) {
        for (const std::string& name : purge_names_in(from, [dir](std::string_view name) {
                 return purge_staged_name(name, dir, true) || purge_discarded_name(name, dir, true);
             })) {
            if (auto removed = remove(from, path, name); !removed) return removed;
        }
        return {};
    }

    // The repository's entries in the staging area `hub/.staging-tmp`. Only
    // the worker's own folder is entered; anything else under its name is
    // the worker's to remove (a link or a file of its own, never followed)
    // or left there (another user's).
    std::expected<void, std::string> purge_area(std::string_view dir) {
        // The area the process holds under a name of its own while another
        // user's entry holds the area's name: purged from its descriptor.
        if (auto kept = StagingArea::held_for(root); kept && kept->name() != kStagingAreaName &&
                                                      purge_identity(kept->hub_fd()) == purge_identity(hub)) {
            area = std::move(kept);
            return purge_in(area->fd(), area->path(), dir);
        }
        const std::string area_name(kStagingAreaName);
        const fs::path area_path = hub_path / area_name;
        struct stat status {};
        if (::fstatat(hub, area_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return {};
        if (!S_ISDIR(status.st_mode)) return remove(hub, hub_path, area_name);
        if (!workers_entry_in(hub, status)) {
            purge_logger.warn("the staging area's name holds another user's folder; it is left there, never entered",
                              {{"path", area_path.string()}, {"owner_uid", status.st_uid}});
            return {};
        }
        const util::UniqueFd folder = open_own_folder(area_name, status);
        // Exchanged since it was looked at: what lies there now is not entered.
        if (!folder.valid()) return {};
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            purge_logger.warn("the staging area may be written by others; only the worker's own entries of the "
                              "repository in it are removed, by descriptor",
                              {{"path", area_path.string()}, {"mode", fmt::format("{:04o}", status.st_mode & 07777)}});
            return purge_in(folder.get(), area_path, dir);
        }
        // The worker's own area: removed from the descriptor the process
        // holds, when it is still the folder found under the name.
        if (auto held = StagingArea::of(*judged_root, root); held) {
            struct stat area_status {};
            if (::fstat((*held)->fd(), &area_status) == 0 && EntryIdentity::of(area_status) == EntryIdentity::of(status)) {
                area = std::move(*held);
                return purge_in(area->fd(), area_path, dir);
            }
        }
        return purge_in(folder.get(), area_path, dir);
    }

    // Areas renamed away from the area's name (by an operator, by another
    // user of a hub others may write, by an earlier release) keep resumable
    // stagings nothing resumes: the worker's own private folders under a
    // name its area had, or under any name when they carry the area's mark,
    // are purged of the repository's entries, and removed once empty.
    std::expected<void, std::string> purge_orphaned_areas(std::string_view dir) {
        for (const std::string& name :
             purge_names_in(hub, [](std::string_view name) { return name != kStagingAreaName; })) {
            struct stat status {};
            if (::fstatat(hub, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
                !workers_entry_in(hub, status) || (status.st_mode & 077) != 0) {
                continue;
            }
            // The area in use is no orphan.
            if (area && EntryIdentity::of(status) == purge_identity(area->fd())) continue;
            const util::UniqueFd folder = open_own_folder(name, status);
            if (!folder.valid() || (!purge_area_name(name) && !carries_area_mark(folder.get()))) continue;
            const fs::path path = hub_path / name;
            if (auto purged = purge_in(folder.get(), path, dir); !purged) return purged;
            if (!purge_names_in(folder.get(), [](std::string_view) { return true; }).empty()) continue;
            purge_logger.info("removing an emptied staging area that was renamed away", {{"path", path.string()}});
            if (auto removed = remove_judged_at(hub, name, EntryIdentity::of(status), area.get(), path); !removed) {
                return std::unexpected(purge_failure(removed.error()));
            }
        }
        return {};
    }
};

}  // namespace

std::expected<StagingPurgeOutcome, std::string> purge_repo_staging_task(const fs::path& root,
                                                                        std::string_view repo_id) {
    if (util::trim_white_space(repo_id).empty()) return std::unexpected("purge_repo_required: a repo id is required");
    // The root is held from here on, opened from `/` by descriptor and
    // judged as opened.
    auto judged_root = node::open_judged_folder(root, node::MakeMissing::No);
    if (!judged_root && judged_root.error().missing) return StagingPurgeOutcome{};
    if (!judged_root) return std::unexpected("purge_delete_failed: refusing the cache folder: " + judged_root.error().text());
    return purge_repo_staging_held(*judged_root, root, repo_id);
}

std::expected<StagingPurgeOutcome, std::string> purge_repo_staging_held(const node::JudgedFolder& held,
                                                                        const fs::path& root,
                                                                        std::string_view repo_id) {
    const std::string_view id = util::trim_white_space(repo_id);
    if (id.empty()) return std::unexpected("purge_repo_required: a repo id is required");
    const std::string dir = repo_dir_name(id);
    const fs::path hub_path = hub_dir(root);
    // The hub is opened beneath the held root and judged as opened (its own
    // other writers aside: each entry is judged when removed): every removal
    // below is made from its descriptor.
    const node::JudgedFolder* judged_root = &held;
    auto judged_hub = node::open_judged_child(*judged_root, kHubDirName, node::MakeMissing::No, ::geteuid(),
                                              node::LastFolder::OthersMayWrite);
    if (!judged_hub && judged_hub.error().missing) return StagingPurgeOutcome{};
    if (!judged_hub) return std::unexpected("purge_delete_failed: refusing the cache folder: " + judged_hub.error().text());
    const int hub = judged_hub->fd.get();
    // Held to the end, so the hub watcher does not report the removals.
    const RepoWatchGuard guard = RepoWatchGuard::acquire(id);

    PurgeRun purge{.hub = hub, .judged_root = judged_root, .root = root, .hub_path = hub_path};
    if (auto purged = purge.purge_area(dir); !purged) return std::unexpected(std::move(purged.error()));
    if (auto purged = purge.purge_orphaned_areas(dir); !purged) return std::unexpected(std::move(purged.error()));

    // Names are collected first: the listing must not change under the walk.
    // Earlier releases staged beside the repository, and the removers leave
    // what they moved aside when a removal failed.
    for (const std::string& name : purge_names_in(purge.hub, [&dir](std::string_view name) {
             return purge_staged_name(name, dir, false) || purge_discarded_name(name, dir, false);
         })) {
        struct stat status {};
        // A file under a staging name is no staging: left in place.
        if (::fstatat(purge.hub, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(status.st_mode)) continue;
        if (auto removed = purge.remove(purge.hub, hub_path, name); !removed) return std::unexpected(std::move(removed.error()));
    }

    StagingPurgeOutcome outcome;
    outcome.staging_removed = purge.staging_removed;
    // Looked at beneath the hub held, not by the root's name: the folder, its
    // refs and its snapshot are entered without following a link.
    const util::UniqueFd repository(::openat(hub, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!repository.valid() || !has_resolved_snapshot_at(repository.get())) {
        auto removed = remove_repo_dir(purge.hub, dir, hub_path / dir, purge.freed, purge.area.get());
        if (!removed) return std::unexpected(std::move(removed.error()));
        outcome.incomplete_removed = *removed;
    }
    outcome.freed_gib = std::round(static_cast<double>(purge.freed) / 1073741824.0 * 100.0) / 100.0;
    return outcome;
}

}  // namespace tamber_worker::cache
