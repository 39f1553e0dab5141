#include "cache/staging_area.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cache/folder_listing.hpp"
#include "cache/foreign_entries.hpp"
#include "cache/entry_owner.hpp"
#include "cache/hub_layout.hpp"
#include "cache/name_moves.hpp"
#include "cache/source_tree.hpp"
#include "cache/tree_removal.hpp"
#include "node/path_trust.hpp"
#include "util/file_at.hpp"
#include "util/log.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::cache {

namespace {

namespace fs = std::filesystem;

const log::Target area_logger{"tamber_worker::cache::staging_area"};

constexpr mode_t kAreaMode = 0700;
// Attempts at settling the area under its name while others may race for it.
constexpr int kContestedAttempts = 1024;
// Looks at the name while another user's entry holds it, a pause apart: one
// who exchanges it with the worker's folder without end gets a refusal after
// these (about a hundredth of a second), not a staging slowed by every round
// of theirs.
constexpr int kForeignAttempts = 8;
// The area's mark: an attribute of the user namespace, which only the
// folder's owner (or root) can set.
constexpr const char* kAreaMark = "user.tamber.staging-area";
// Folders of the hub looked at for a renamed area's mark, at most.
constexpr std::size_t kRenamedAreaLookLimit = 65536;
constexpr std::chrono::microseconds kForeignPause{1500};

CopyError failure(std::string_view what, const fs::path& path, std::error_code error) {
    return {CopyError::Kind::Context, fmt::format("{} {}", what, path.string()), error};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A refusal of a cache root or its hub that the walk from `/` did not
// trust, with why and the fix.
CopyError untrusted(const node::UntrustedFolder& folder) {
    return CopyError{.kind = CopyError::Kind::Text,
                     .text = fmt::format("refusing the cache folder: {}", folder.text()),
                     .error = {},
                     .cause = CopyError::Cause::Refused};
}

// The root `root` and its hub, each opened from `/` by descriptor, judged as
// opened and made beneath a judged folder when missing. The hub's other
// writers are not asked (its every entry is judged when used); its owner,
// and every folder and link on the way to it, are.
std::expected<util::UniqueFd, CopyError> open_root_hub(const fs::path& root) {
    auto judged_root = node::open_judged_folder(root, node::MakeMissing::Yes);
    if (!judged_root) return std::unexpected(untrusted(judged_root.error()));
    auto hub = node::open_judged_child(*judged_root, "hub", node::MakeMissing::Yes, ::geteuid(),
                                       node::LastFolder::OthersMayWrite);
    if (!hub) return std::unexpected(untrusted(hub.error()));
    return std::move(hub->fd);
}

// A fresh name for the area beside a name another user holds.
std::string fresh_area_name() {
    std::random_device random;
    return fmt::format("{}-{:08x}{:08x}", kStagingAreaName, random(), random());
}

// Why the folder with `status` is not the worker's private area; none when
// it is. `owner` is the id the file system gives the worker's creations.
std::optional<std::string> not_private(const struct stat& status, uid_t owner) {
    if (S_ISLNK(status.st_mode)) return std::string("it is a symbolic link");
    if (!S_ISDIR(status.st_mode)) return std::string("it is not a folder");
    if (status.st_uid != ::geteuid() && status.st_uid != owner) return fmt::format("it is owned by uid {}", status.st_uid);
    if ((status.st_mode & 077) != 0) return fmt::format("others may enter it (mode {:04o})", status.st_mode & 07777);
    return std::nullopt;
}

// The folder `fd` opened again: a descriptor of its own, whose listing
// offset no other user of the folder moves.
std::expected<util::UniqueFd, CopyError> duplicate(int fd, const fs::path& display) {
    util::UniqueFd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy.valid()) return std::unexpected(failure("cannot open", display, util::last_system_error()));
    return copy;
}

struct Registry {
    std::mutex mutex;
    std::map<fs::path, std::shared_ptr<StagingArea>> areas;
    // Areas that left their name while stagings of the process may still
    // write into them: never swept while held.
    std::vector<std::weak_ptr<StagingArea>> retired;
    // The other user's entry last said to hold a root's area name: said
    // once, not at every staging refused while it stays there.
    std::map<fs::path, EntryIdentity> warned;
};

Registry& registry() {
    static Registry* held = new Registry;  // lives as long as the process
    return *held;
}

// Splits `relative` into its folder part and last name ("" when none).
std::pair<std::string_view, std::string_view> split_last(std::string_view relative) {
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view{}, relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

EntryIdentity identity_of_fd(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return {};
    return EntryIdentity::of(status);
}

}  // namespace

bool carries_area_mark(int folder) { return ::fgetxattr(folder, kAreaMark, nullptr, 0) >= 0; }

void StagingArea::sweep_renamed_areas(const std::vector<EntryIdentity>& in_use) const {
    std::vector<std::string> folders;
    const util::UniqueFd hub(::openat(hub_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!hub.valid()) return;
    (void)visit_folder(hub.get(), [&](std::string_view name, unsigned char type) {
        if ((type == DT_DIR || type == DT_UNKNOWN) && name != name_) folders.emplace_back(name);
        return folders.size() < kRenamedAreaLookLimit ? Listing::Continue : Listing::Stop;
    });
    for (const std::string& name : folders) {
        struct stat status {};
        if (::fstatat(hub.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
            !owned_by_worker(status, ::geteuid()) || (status.st_mode & 077) != 0) {
            continue;
        }
        const EntryIdentity identity = EntryIdentity::of(status);
        if (std::ranges::find(in_use, identity) != in_use.end()) continue;
        const util::UniqueFd folder(::openat(hub.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid() || identity_of_fd(folder.get()) != identity || !carries_area_mark(folder.get())) continue;
        const fs::path path = hub_path_ / name;
        area_logger.info("removing the worker's staging area found under another name; nothing resumes its stagings",
                         {{"path", path.string()}});
        if (auto removed = remove_judged_at(hub.get(), name, identity, this, path); !removed) {
            area_logger.warn("could not remove a staging area found under another name",
                             {{"path", path.string()}, {"error", removed.error().display()}});
        }
    }
}

bool earlier_staging_name(std::string_view name, std::string_view repo_dir_name) {
    if (name.starts_with(repo_dir_name) && name.substr(repo_dir_name.size()).starts_with(kStagingSuffix)) return true;
    constexpr std::string_view kImportInfix = ".tmbr-import-";
    return name.starts_with('.') && name.substr(1).starts_with(repo_dir_name) &&
           name.substr(1 + repo_dir_name.size()).starts_with(kImportInfix);
}

StagingArea::StagingArea(util::UniqueFd hub, util::UniqueFd area, fs::path root, std::string name)
    : hub_(std::move(hub)), area_(std::move(area)), root_(std::move(root)), name_(std::move(name)) {
    hub_path_ = root_ / "hub";
    path_ = hub_path_ / name_;
}

std::shared_ptr<StagingArea> StagingArea::held_for(const fs::path& root) {
    Registry& held = registry();
    const std::lock_guard lock(held.mutex);
    const auto found = held.areas.find(root.lexically_normal());
    return found == held.areas.end() ? nullptr : found->second;
}

std::optional<std::string> StagingArea::own_area_beside(int hub, uid_t owner) {
    // Names looked at, at most: a hub may hold many entries.
    std::vector<std::string> names;
    (void)visit_folder(hub, [&](std::string_view name, unsigned char type) {
        if ((type == DT_DIR || type == DT_UNKNOWN) && name.starts_with(kStagingAreaName) &&
            name.size() > kStagingAreaName.size() && name[kStagingAreaName.size()] == '-') {
            names.emplace_back(name);
        }
        return names.size() < kRenamedAreaLookLimit ? Listing::Continue : Listing::Stop;
    });
    for (const std::string& name : names) {
        struct stat status {};
        if (::fstatat(hub, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || not_private(status, owner)) continue;
        const util::UniqueFd folder(::openat(hub, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.valid() && identity_of_fd(folder.get()) == EntryIdentity::of(status) &&
            carries_area_mark(folder.get())) {
            return name;
        }
    }
    return std::nullopt;
}

std::expected<std::shared_ptr<StagingArea>, CopyError> StagingArea::of(const fs::path& root) {
    const fs::path key = root.lexically_normal();
    // The root and the hub, judged from `/` as opened; nothing below reopens them by name.
    auto hub = open_root_hub(key);
    if (!hub) return std::unexpected(std::move(hub.error()));
    return settle(key, std::move(*hub));
}

std::expected<std::shared_ptr<StagingArea>, CopyError> StagingArea::of(const node::JudgedFolder& held,
                                                                       const fs::path& root) {
    // The hub beneath the root held since its check: never the root's name again.
    auto hub = node::open_judged_child(held, "hub", node::MakeMissing::Yes, ::geteuid(), node::LastFolder::OthersMayWrite);
    if (!hub) return std::unexpected(untrusted(hub.error()));
    return settle(root.lexically_normal(), std::move(hub->fd));
}

std::expected<std::shared_ptr<StagingArea>, CopyError> StagingArea::settle(const fs::path& key, util::UniqueFd hub) {
    const fs::path hub_display = key / "hub";
    const fs::path display = hub_display / std::string(kStagingAreaName);

    Registry& held = registry();
    std::unique_lock lock(held.mutex);
    struct stat hub_status {};
    if (::fstat(hub.get(), &hub_status) != 0) return std::unexpected(failure("cannot open", hub_display, util::last_system_error()));
    if (auto found = held.areas.find(key); found != held.areas.end()) {
        // Still the folder under its name, in the same hub: kept.
        struct stat at_name {};
        struct stat kept {};
        struct stat kept_hub {};
        if (::fstatat(hub.get(), found->second->name_.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstat(found->second->fd(), &kept) == 0 && ::fstat(found->second->hub_fd(), &kept_hub) == 0 &&
            same_file(at_name, kept) && same_file(kept_hub, hub_status)) {
            return found->second;
        }
        held.retired.push_back(found->second);
        held.areas.erase(found);
    }

    const uid_t owner = creation_owner(hub.get()).value_or(::geteuid());
    // In a sticky hub others may add names but never rename or remove the
    // worker's: when another user holds the area's name, a name of the
    // worker's own serves as well (see the file comment).
    const bool sticky_hub = (hub_status.st_mode & S_ISVTX) != 0;
    std::string name(kStagingAreaName);
    fs::path area_display = display;
    // In a hub others may write, another user can keep exchanging the name;
    // each attempt takes microseconds and one that opens the worker's own
    // folder ends the contest, so many are tried before giving up.
    bool told = false;
    int foreign_seen = 0;
    // In a hub only the worker writes, whatever lies under the name is the worker's to remove.
    const bool private_hub = only_worker_writes(hub.get());
    for (int attempt = 0; attempt < kContestedAttempts; ++attempt) {
        struct stat status {};
        if (::fstatat(hub.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return std::unexpected(failure("cannot open the staging folder", area_display, util::last_system_error()));
            if (::mkdirat(hub.get(), name.c_str(), kAreaMode) != 0 && errno != EEXIST) {
                return std::unexpected(failure("cannot make the staging folder", area_display, util::last_system_error()));
            }
            continue;
        }
        std::optional<std::string> why = not_private(status, owner);
        if (!why) {
            util::UniqueFd area(::openat(hub.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!area.valid()) {
                if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
                return std::unexpected(failure("cannot open the staging folder", area_display, util::last_system_error()));
            }
            // Judged again through the descriptor kept: a folder exchanged
            // in between is never the one used.
            if (::fstat(area.get(), &status) != 0) {
                return std::unexpected(failure("cannot open the staging folder", area_display, util::last_system_error()));
            }
            why = not_private(status, owner);
            if (!why) {
                // Best effort: without the mark (a file system without such
                // attributes) a renamed area is only found by its name.
                (void)::fsetxattr(area.get(), kAreaMark, "1", 1, 0);
                auto created = std::make_shared<StagingArea>(std::move(hub), std::move(area), key, name);
                held.areas[key] = created;
                if (name == kStagingAreaName) held.warned.erase(key);
                std::erase_if(held.retired, [](const std::weak_ptr<StagingArea>& retired) { return retired.expired(); });
                std::vector<EntryIdentity> in_use;
                for (const auto& entry : held.areas) in_use.push_back(identity_of_fd(entry.second->fd()));
                for (const auto& retired : held.retired) {
                    if (const auto kept = retired.lock()) in_use.push_back(identity_of_fd(kept->fd()));
                }
                // Outside the lock: a removal may take a while.
                lock.unlock();
                created->sweep_renamed_areas(in_use);
                return created;
            }
        }
        // Another user's entry is never entered, moved or removed.
        if (status.st_uid != ::geteuid() && status.st_uid != owner && !private_hub) {
            if (const auto warned = held.warned.find(key);
                !told && (warned == held.warned.end() || warned->second != EntryIdentity::of(status))) {
                told = true;
                held.warned[key] = EntryIdentity::of(status);
                area_logger.warn("the staging folder's name holds another user's entry; it is left there and never "
                                 "entered",
                                 {{"path", area_display.string()}, {"owner_uid", status.st_uid}, {"reason", *why}});
            }
            if (sticky_hub && name == kStagingAreaName) {
                // Nobody else can take a name of the worker's own here: the
                // area is settled under another one, an earlier one of the
                // worker's first (its stagings resume), else a fresh one.
                name = own_area_beside(hub.get(), owner).value_or(fresh_area_name());
                area_display = hub_display / name;
                area_logger.info("the staging area is kept under another name while another user's entry holds its "
                                 "own",
                                 {{"path", area_display.string()}, {"taken", display.string()}});
                continue;
            }
            // Elsewhere the name is looked at again a few times (they may be
            // exchanging it with the worker's own folder), then refused.
            if (++foreign_seen < kForeignAttempts && !sticky_hub) {
                std::this_thread::sleep_for(kForeignPause);
                continue;
            }
            const std::string remove_it =
                fmt::format("remove {} (rm -r {}, as root)", area_display.string(), area_display.string());
            return std::unexpected(CopyError{
                .kind = CopyError::Kind::Text,
                .text = sticky_hub
                            ? fmt::format("refusing the staging folder {}: it is owned by {}, not by the worker, "
                                          "which never removes another user's entry; {}",
                                          area_display.string(), owner_text(status.st_uid), remove_it)
                            : fmt::format("refusing the staging folder {}: it is owned by {}, not by the worker, "
                                          "which never removes another user's entry; {}, and let only root write "
                                          "{} (chmod o-w, or chmod +t)",
                                          area_display.string(), owner_text(status.st_uid), remove_it,
                                          hub_display.string()),
                .error = {},
                .cause = CopyError::Cause::Refused});
        }
        // The worker's own entry that is not private (a link, a file, a
        // folder others may enter): removed through descriptors, as judged.
        if (!told) {
            told = true;
            area_logger.info("replacing a staging folder that is not private to the worker",
                             {{"path", area_display.string()}, {"reason", *why}});
        }
        if (auto removed = remove_judged_at(hub.get(), name, EntryIdentity::of(status), nullptr, area_display);
            !removed && !removed.error().refused()) {
            return std::unexpected(std::move(removed.error()));
        }
    }
    return std::unexpected(
        failure("cannot make the staging folder", area_display, std::make_error_code(std::errc::resource_unavailable_try_again)));
}

std::string StagingArea::repo_staging_name(std::string_view repo_dir_name) {
    return fmt::format("{}.repo", repo_dir_name);
}

std::string StagingArea::revision_staging_name(std::string_view repo_dir_name, std::string_view revision) {
    return fmt::format("{}.repo-{}", repo_dir_name, revision);
}

std::string StagingArea::display(std::string_view relative) const {
    if (relative.empty()) return path_.string();
    return fmt::format("{}/{}", path_.string(), relative);
}

std::expected<StagingFolder, CopyError> StagingArea::folder(std::string_view relative) const {
    auto area = duplicate(area_.get(), path_);
    if (!area) return std::unexpected(std::move(area.error()));
    const StagingFolder top(std::move(*area), path_.string());
    return top.descend(relative);
}

std::expected<StagingFolder, CopyError> StagingArea::fresh(std::string_view name) const {
    if (!util::is_plain_entry_name(name)) {
        return std::unexpected(failure("cannot make the folder", display(name), std::make_error_code(std::errc::invalid_argument)));
    }
    auto settled = StagingFolder::settle_at(area_.get(), std::string(name), display(name), nullptr);
    if (!settled) return std::unexpected(std::move(settled.error()));
    return std::move(settled->folder);
}

std::expected<ResumedStaging, CopyError> StagingArea::resume(std::string_view name, const ResumeRule& rule) const {
    if (!util::is_plain_entry_name(name)) {
        return std::unexpected(failure("cannot make the folder", display(name), std::make_error_code(std::errc::invalid_argument)));
    }
    return StagingFolder::settle_at(area_.get(), std::string(name), display(name), &rule);
}

std::optional<struct stat> StagingArea::status(std::string_view relative) const {
    const auto [above, name] = split_last(relative);
    if (!util::is_plain_entry_name(name)) return std::nullopt;
    util::UniqueFd parent;
    int dir = area_.get();
    if (!above.empty()) {
        // Entered without making anything: a status is a read.
        std::size_t start = 0;
        util::UniqueFd at(::fcntl(area_.get(), F_DUPFD_CLOEXEC, 0));
        while (start <= above.size() && at.valid()) {
            const std::size_t slash = std::min(above.find('/', start), above.size());
            const std::string part(above.substr(start, slash - start));
            start = slash + 1;
            if (part.empty()) continue;
            at.reset(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!at.valid()) return std::nullopt;
        parent = std::move(at);
        dir = parent.get();
    }
    struct stat status {};
    const std::string own(name);
    if (::fstatat(dir, own.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return status;
}

std::expected<void, CopyError> StagingArea::publish(std::string_view staged, std::string_view repo_dir_name) const {
    if (!util::is_plain_entry_name(staged) || !util::is_plain_entry_name(repo_dir_name)) {
        return std::unexpected(failure("cannot publish", display(staged), std::make_error_code(std::errc::invalid_argument)));
    }
    const std::string from(staged);
    const std::string to(repo_dir_name);
    const std::string what = fmt::format("cannot publish {} as {}", display(staged), (hub_path_ / to).string());
    const auto moving = identity_at(area_.get(), from);
    if (!moving) return std::unexpected(CopyError{CopyError::Kind::Context, what, util::last_system_error()});
    // Into a free name only, also where the file system refuses the rename
    // flags; answered only when the name holds the folder moved.
    const NameMoveResult moved = move_into_free_name(area_.get(), from, hub_.get(), to, *moving);
    if (moved.outcome != NameMove::Moved) {
        return std::unexpected(CopyError{CopyError::Kind::Context, what, {moved.error, std::generic_category()}});
    }
    return {};
}

std::expected<void, CopyError> StagingArea::remove(std::string_view relative) const {
    const auto [above, name] = split_last(relative);
    if (!util::is_plain_entry_name(name)) {
        return std::unexpected(failure("cannot remove", display(relative), std::make_error_code(std::errc::invalid_argument)));
    }
    if (above.empty()) {
        auto area = duplicate(area_.get(), path_);
        if (!area) return std::unexpected(std::move(area.error()));
        return StagingFolder(std::move(*area), path_.string()).remove(name);
    }
    if (!status(above)) return {};
    auto parent = folder(above);
    if (!parent) return std::unexpected(std::move(parent.error()));
    return parent->remove(name);
}

std::expected<void, CopyError> StagingArea::remove_from_hub(std::string_view name) const {
    if (!util::is_plain_entry_name(name) || name == kStagingAreaName) {
        return std::unexpected(failure("cannot remove", hub_path_ / std::string(name), std::make_error_code(std::errc::invalid_argument)));
    }
    // Only the worker's own entry, moved into the area as judged.
    auto removed = remove_tree_at(hub_.get(), name, hub_path_ / std::string(name), {}, this);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return {};
}

void StagingArea::remove_old_stagings(std::string_view repo_dir_name, const WalkBounds& bounds) const {
    const SourceWalk walk(bounds);
    std::vector<std::string> old;
    // A descriptor of its own: a listing moves the offset, which duplicates share.
    const util::UniqueFd hub(::openat(hub_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!hub.valid()) return;
    const auto listed = visit_folder(hub.get(), [&](std::string_view name, unsigned char) {
        if (walk.stopped()) return Listing::Stop;
        if (earlier_staging_name(name, repo_dir_name)) old.emplace_back(name);
        return Listing::Continue;
    });
    if (!listed) return;
    // Another user's entries under such names are left there, all of them
    // told in one WARN; in a hub only the worker writes, every entry is its own.
    const bool only_worker = only_worker_writes(hub.get());
    ForeignEntries foreign;
    for (const std::string& name : old) {
        if (walk.stopped()) break;
        const fs::path path = hub_path_ / name;
        struct stat status {};
        if (!only_worker && ::fstatat(hub.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            !workers_entry_in(hub.get(), status)) {
            foreign.add(name, status.st_uid);
            continue;
        }
        const auto judged = judge_own_entry(hub_.get(), name, path);
        if (!judged || !*judged) continue;
        if (auto removed = remove_judged_at(hub_.get(), name, EntryIdentity::of(**judged), this, path, bounds); !removed) {
            if (removed.error().kind == CopyError::Kind::Cancelled) break;
            area_logger.warn("could not remove an earlier release's staging folder",
                             {{"path", path.string()}, {"error", removed.error().display()}});
        }
    }
    foreign.warn(area_logger,
                 "other users' entries under names earlier releases staged the repository under are left there, "
                 "not removed",
                 hub_path_);
}

}  // namespace tamber_worker::cache
