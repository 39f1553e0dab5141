#include "cache/publish_replace.hpp"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "cache/copy_support.hpp"
#include "cache/entry_owner.hpp"
#include "cache/hub_layout.hpp"
#include "cache/in_place_replace.hpp"
#include "cache/name_moves.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/revision_carry.hpp"
#include "cache/source_tree.hpp"
#include "cache/staging_tree.hpp"
#include "cache/tree_copy.hpp"
#include "util/log.hpp"

namespace tamber_worker::cache {

namespace copy_detail {
namespace {

const log::Target publish_logger{"tamber_worker::cache::copy"};

// The revision the hub's repository `name` resolves to when it is the
// worker's own folder; none for anything else.
std::optional<std::string> own_published_revision(const StagingArea& area, const std::string& name) {
    auto repo = open_own_repository(area, name, {}, {});
    if (!repo || !repo->valid()) return std::nullopt;
    return published_revision(repo->get());
}

// Judges every link of the staging folder `tree` (a folder the worker made,
// held open by `held`) as it resolves once published at `destination`; the
// error names the first that does not stay inside.
std::expected<void, CopyError> judge_written_tree(const StagingFolder& held, const fs::path& tree,
                                                  const fs::path& destination) {
    struct stat status {};
    if (::fstat(held.fd(), &status) != 0 || !workers_entry_in(held.fd(), status)) {
        return std::unexpected(message_error(
            fmt::format("refusing to publish {}: it is not a folder this worker made", tree.string())));
    }
    auto folder = SourceFolder::open_root(held_path(held.fd()));
    if (!folder) return std::unexpected(named(std::move(folder.error()), held.fd(), tree));
    const WalkBounds bounds = written_tree_bounds();
    auto shape = read_tree_shape(*folder, nullptr, bounds);
    if (!shape) return std::unexpected(named(std::move(shape.error()), held.fd(), tree));
    shape->above = published_names(destination);
    auto refused = refused_link(*shape, bounds);
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) return std::unexpected(message_error(std::move((*refused)->problem)));
    return {};
}

// Whether the hub entry `name` is the folder `held` holds open.
bool is_held_folder(const StagingArea& area, const std::string& name, const StagingFolder& held) {
    const auto at = hub_entry(area, name);
    struct stat own {};
    return at && ::fstat(held.fd(), &own) == 0 && same_inode(*at, own);
}


// Where a replaced repository waits in the area while a file system without
// the exchange flag replaces it, and where a copy that could not be put back
// stays for the next attempt.
std::string replaced_name(const std::string& name) { return name + ".replaced"; }

CopyError rename_failed_error(int error) {
    return context_error("rename staged dir failed", {error, std::generic_category()});
}
std::unexpected<CopyError> rename_failed(int error) { return std::unexpected(rename_failed_error(error)); }

// The name was taken by another entry while the new copy was moved in.
CopyError name_taken(const StagingArea& area, const std::string& name, const fs::path& destination) {
    const auto present = hub_entry(area, name);
    return message_error(fmt::format(
        "refusing to publish {}: the name was taken while the repository was moved in{}", destination.string(),
        present ? fmt::format(" (it holds {} of {})", entry_kind_text(*present), owner_text(present->st_uid))
                : std::string()));
}

// A copy an earlier replace left in the area (`replaced_name`) goes back
// under its name when the name is free; once the name holds a complete
// repository of the worker's own it is obsolete and removed. Whatever else
// holds the name, the copy stays, and the error names both.
std::expected<void, CopyError> restore_replaced(const StagingArea& area, const std::string& name,
                                                const fs::path& destination) {
    const std::string aside = replaced_name(name);
    const auto kept = identity_at(area.fd(), aside);
    if (!kept) return {};
    const auto present = hub_entry(area, name);
    if (!present) {
        const NameMoveResult back = move_into_free_name(area.fd(), aside, area.hub_fd(), name, *kept);
        if (back.outcome == NameMove::Moved) {
            publish_logger.info("put back the repository an earlier replace left in the staging area",
                                   {{"path", destination.string()}});
            return {};
        }
    } else if (S_ISDIR(present->st_mode) && workers_entry_in(area.hub_fd(), *present) &&
               own_published_revision(area, name)) {
        if (auto removed = area.remove(aside); !removed) {
            publish_logger.warn("could not delete an obsolete replaced repository",
                                   {{"path", area.display(aside)}, {"error", removed.error().display()}});
        }
        return {};
    } else if (S_ISDIR(present->st_mode) && workers_entry_in(area.hub_fd(), *present)) {
        // The worker's own folder without a revision yet: the earlier copy
        // stays until one is complete.
        return {};
    }
    const auto now = hub_entry(area, name);
    return std::unexpected(message_error(fmt::format(
        "cannot put back the repository {}: {}; its copy is kept at {}, from where the next staging restores it",
        destination.string(),
        now ? fmt::format("the name holds {} of {}", entry_kind_text(*now), owner_text(now->st_uid))
            : std::string("the rename failed"),
        area.display(aside))));
}

// A file system that cannot exchange: the name must never be free, so the
// new copy's entries move into the old repository folder (`old`, held since
// it was judged) and what is left of the staging folder is removed
// (cache/in_place_replace.hpp). The staging identity stays behind with it.
// Where another user may write inside the old folder, the replace is refused
// and the old copy keeps serving.
std::expected<void, CopyError> replace_without_exchange(const StagingArea& area, const std::string& from,
                                                        const StagingFolder& held, int old,
                                                        std::optional<std::string_view> identity_name,
                                                        const fs::path& destination) {
    std::vector<std::string> kept;
    if (identity_name) kept.emplace_back(*identity_name);
    if (auto replaced = replace_in_place(held.fd(), old, destination, kept); !replaced) return replaced;
    if (auto removed = area.remove(from); !removed) {
        publish_logger.warn("could not delete what was left of a staging folder; the staging purge removes it",
                            {{"path", area.display(from)}, {"error", removed.error().display()}});
    }
    return {};
}
}  // namespace
}  // namespace copy_detail

std::expected<std::shared_ptr<StagingArea>, CopyError> staging_area_of(const fs::path& destination) {
    using namespace copy_detail;
    fs::path repo = destination.lexically_normal();
    if (!repo.has_filename()) repo = repo.parent_path();
    const fs::path hub = repo.parent_path();
    const std::string name = repo.filename().string();
    if (hub.filename() != kHubDirName || name.empty() || name == "." || name == ".." ||
        name.starts_with(kStagingAreaName)) {
        return std::unexpected(context_error(
            fmt::format("cannot stage {}: it is not a repository folder in a cache's hub folder", destination.string()),
            std::make_error_code(std::errc::invalid_argument)));
    }
    // For a caller that holds no area of this root: the walk from `/` is the
    // one judgement of it (a caller holding one passes it instead).
    return StagingArea::of(hub.parent_path());
}

std::expected<void, CopyError> replace_repository(const StagingArea& area, std::string_view staged,
                                                  const fs::path& destination, ReplacePolicy policy,
                                                  std::optional<std::string_view> identity_name) {
    using namespace copy_detail;
    const std::string name = destination.filename().string();
    const std::string from(staged);
    const fs::path staging = area.display(staged);
    if (!area.status(staged)) {
        return std::unexpected(context_error(fmt::format("cannot open the staging folder {}", staging.string()),
                                             std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    // Inside the worker's own area: nobody else can have put it there.
    auto held = area.folder(staged);
    if (!held) return std::unexpected(std::move(held.error()));
    struct stat new_status {};
    if (::fstat(held->fd(), &new_status) != 0) {
        return std::unexpected(context_error(fmt::format("cannot read the staging folder {}", staging.string()),
                                             last_system_error()));
    }
    // A copy an earlier replace could not put back goes back first.
    if (auto restored = restore_replaced(area, name, destination); !restored) return restored;

    // The repository replaced, held open from its judgement on: what is
    // carried from it and what is moved aside must be this folder.
    Descriptor old;
    struct stat old_status {};
    if (const auto existing = hub_entry(area, name)) {
        if (!workers_entry_in(area.hub_fd(), *existing)) {
            return std::unexpected(
                CopyError{CopyError::Kind::Text, foreign_entry_text("refusing to replace", destination, *existing), {}});
        }
        if (!S_ISDIR(existing->st_mode)) {
            return std::unexpected(CopyError{
                CopyError::Kind::Text,
                fmt::format("refusing to replace {}: it is not a repository directory", destination.string()), {}});
        }
        // The worker's folder is the worker's own only with the worker's
        // marker beside it, judged by the rule every reader uses: another
        // user's entry under the marker's name, or a link, is no marker.
        if (policy == ReplacePolicy::OwnedOnly && !workers_marker_at(area.hub_fd(), name)) {
            return std::unexpected(CopyError{
                CopyError::Kind::Text,
                fmt::format("refusing to replace {}: it holds a repository this worker does not own "
                            "(no ownership marker); remove it or purge its staging state",
                            destination.string()),
                {}});
        }
        old = open_hub_repository(area, name);
        if (!old.valid() || ::fstat(old.get(), &old_status) != 0 || !same_inode(old_status, *existing)) {
            return std::unexpected(message_error(fmt::format(
                "refusing to replace {}: the repository folder changed while it was looked at", destination.string())));
        }
        publish_logger.debug("carrying the other revisions", {{"path", destination.string()}});
        if (auto carried = carry_other_revisions(old.get(), *held, destination); !carried) return carried;
    }
    // The tree that is published is judged, not only the trees read: a
    // staging folder whose links do not all resolve inside is never published.
    publish_logger.debug("judging the written tree", {{"path", staging.string()}});
    if (auto judged = judge_written_tree(*held, staging, destination); !judged) {
        // Only a refusal discards: a judgement stopped (a shutdown) or unable
        // to read for now leaves a complete staging for the next attempt.
        if (!judged.error().refused()) return judged;
        publish_logger.debug("removing a refused staging folder", {{"path", staging.string()}});
        if (auto removed = area.remove(staged); !removed) {
            publish_logger.warn("could not delete a refused staging folder; the staging purge removes it",
                                   {{"path", staging.string()}, {"error", removed.error().display()}});
        }
        return judged;
    }
    const EntryIdentity new_identity = EntryIdentity::of(new_status);
    publish_logger.debug("moving the copy into the hub", {{"path", destination.string()}});
    if (!old.valid()) {
        // Into an absent name only: whatever another user put there since
        // is neither replaced nor written through.
        const NameMoveResult moved = move_into_free_name(area.fd(), from, area.hub_fd(), name, new_identity);
        if (moved.outcome == NameMove::Failed) return rename_failed(moved.error);
        if (moved.outcome == NameMove::Taken) return std::unexpected(name_taken(area, name, destination));
    } else {
        // The new copy and the old one change places in one step: the name is
        // never without a repository, and the old one lands in the area.
        if (rename_between(area.fd(), from, area.hub_fd(), name, RENAME_EXCHANGE)) {
            struct stat moved {};
            if (::fstatat(area.fd(), from.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(moved, old_status)) {
                // Another user put something of theirs under the name just
                // before: it came into the area and is removed there, never followed.
                publish_logger.warn("the repository folder was exchanged while it was replaced; what came in its "
                                       "place is removed from the staging area",
                                       {{"path", destination.string()}});
            }
            // The new copy is in place: only now is the old one removed.
            publish_logger.debug("removing the replaced repository", {{"path", staging.string()}});
            if (auto removed = area.remove(staged); !removed) {
                publish_logger.warn("could not delete the replaced repository; the staging purge removes it",
                                       {{"path", staging.string()}, {"error", removed.error().display()}});
            }
        } else {
            if (errno != EINVAL) return rename_failed(errno);
            if (auto replaced = replace_without_exchange(area, from, *held, old.get(), identity_name, destination);
                !replaced) {
                return replaced;
            }
            // The old folder stayed under the name and holds the new copy now.
            const auto at = hub_entry(area, name);
            if (!at || !same_inode(*at, old_status)) {
                return std::unexpected(message_error(fmt::format(
                    "refusing to publish {}: the repository folder was exchanged while it was replaced",
                    destination.string())));
            }
            publish_logger.debug("published in place", {{"path", destination.string()}});
            return {};
        }
    }
    if (!is_held_folder(area, name, *held)) {
        return std::unexpected(message_error(fmt::format(
            "refusing to publish {}: the repository folder was exchanged while it was moved", destination.string())));
    }
    // From the folder held, which is the one published: no path below the
    // destination is looked up again.
    if (identity_name) {
        if (auto removed = held->remove(*identity_name); !removed) {
            return std::unexpected(failed_because("remove staging identity failed", removed.error()));
        }
    }
    publish_logger.debug("published", {{"path", destination.string()}});
    return {};
}

}  // namespace tamber_worker::cache
