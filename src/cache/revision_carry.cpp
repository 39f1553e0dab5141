#include "cache/revision_carry.hpp"

#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "cache/copy_support.hpp"
#include "cache/source_tree.hpp"
#include "cache/tree_copy.hpp"

namespace tamber_worker::cache::copy_detail {

namespace {

// The check of a copy that is neither paced nor stopped.
std::expected<void, CopyError> no_check(std::optional<std::uint64_t>) { return {}; }

}  // namespace

// Links the snapshots of revisions the new copy lacks, and the blobs their
// links lead to, from the old repository (the worker's own, held open as
// `old_repo`, read like any tree it does not own) into the new one (the
// staging folder `new_root`). Links that do not resolve inside, in the old
// tree or in the merged one, are not carried.
std::expected<void, CopyError> carry_other_revisions(int old_repo, const StagingFolder& new_root,
                                                     const fs::path& destination) {
    // What cannot be read fails the publish: the revisions it holds are
    // never dropped silently, and the staging is kept. A stop is no failure
    // to read: it ends the carry as cancelled.
    const auto cannot_carry = [&destination, old_repo](const CopyError& cause) {
        if (cause.kind == CopyError::Kind::Cancelled) return std::unexpected(cause);
        return std::unexpected(CopyError{
            .kind = CopyError::Kind::Text,
            .text = fmt::format("cannot carry the other revisions of {}: {}", destination.string(),
                                named(cause, old_repo, destination).display()),
            .error = cause.error,
            .cause = cause.transient() ? CopyError::Cause::Transient : CopyError::Cause::Other});
    };
    auto old_root = SourceFolder::open_root(held_path(old_repo));
    if (!old_root) return cannot_carry(old_root.error());
    struct stat snapshots_status {};
    if (::fstatat(old_root->fd(), "snapshots", &snapshots_status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        return {};
    }
    auto old_snapshots = old_root->folder("snapshots");
    if (!old_snapshots) return cannot_carry(old_snapshots.error());
    auto old_shape = read_tree_shape(*old_root);
    if (!old_shape) return cannot_carry(old_shape.error());
    old_shape->above = published_names(destination);
    std::set<std::string> blobs;
    std::set<std::string> carried_links;

    std::function<std::expected<void, CopyError>(const SourceFolder&, const StagingFolder&)> carry;
    carry = [&](const SourceFolder& from, const StagingFolder& to) -> std::expected<void, CopyError> {
        auto entries = from.entries();
        if (!entries) return std::unexpected(std::move(entries.error()));
        for (const SourceEntry& entry : *entries) {
            if (stopping_for_shutdown()) return std::unexpected(cancelled_error());
            const std::string path = from.child(entry.name);
            if (entry.kind == EntryKind::Folder) {
                auto below = from.folder(entry.name);
                if (!below) return std::unexpected(std::move(below.error()));
                auto made = to.folder(entry.name);
                if (!made) return std::unexpected(std::move(made.error()));
                if (auto done = carry(*below, *made); !done) return done;
            } else if (entry.kind == EntryKind::Link) {
                auto target = from.link(entry.name);
                if (!target) return cannot_carry(target.error());
                const auto judged = old_shape->links.find(path);
                if (judged == old_shape->links.end() || judged->second != *target) continue;
                const LinkResolution resolved = resolve_link(*old_shape, path);
                if (resolved.outcome != LinkResolution::Outcome::Inside) continue;
                if (resolved.path.starts_with("blobs/") && resolved.path.find('/', 6) == std::string::npos) {
                    blobs.insert(resolved.path.substr(6));
                }
                if (auto made = to.link(entry.name, *target); !made) return made;
                carried_links.insert(path);
            } else if (entry.kind == EntryKind::File) {
                if (auto done = link_or_copy_file(from, entry.name, to, no_check, true, nullptr); !done) return done;
            }
        }
        return {};
    };

    auto revisions = old_snapshots->entries();
    if (!revisions) return std::unexpected(std::move(revisions.error()));
    auto new_snapshots = new_root.folder("snapshots");
    if (!new_snapshots) return std::unexpected(std::move(new_snapshots.error()));
    for (const SourceEntry& revision : *revisions) {
        if (stopping_for_shutdown()) return std::unexpected(cancelled_error());
        if (revision.kind != EntryKind::Folder || new_snapshots->status(revision.name)) continue;
        auto from = old_snapshots->folder(revision.name);
        if (!from) return cannot_carry(from.error());
        auto to = new_snapshots->folder(revision.name);
        if (!to) return std::unexpected(std::move(to.error()));
        if (auto done = carry(*from, *to); !done) return done;
    }
    if (!blobs.empty()) {
        auto old_blobs = old_root->folder("blobs");
        if (!old_blobs) return cannot_carry(old_blobs.error());
        auto new_blobs = new_root.folder("blobs");
        if (!new_blobs) return std::unexpected(std::move(new_blobs.error()));
        for (const std::string& blob : blobs) {
            if (stopping_for_shutdown()) return std::unexpected(cancelled_error());
            struct stat status {};
            if (new_blobs->status(blob)) continue;
            if (::fstatat(old_blobs->fd(), blob.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return cannot_carry(CopyError::read_failure(fmt::format("cannot read blobs/{}", blob), errno));
            }
            if (!S_ISREG(status.st_mode)) continue;
            if (auto done = link_or_copy_file(*old_blobs, blob, *new_blobs, no_check, true, nullptr); !done) return done;
        }
    }
    // Judged again in the merged tree: a carried link that does not resolve
    // inside there (its blob was not carried, the new tree changed what it
    // passes through) is dropped, until every carried link resolves.
    for (std::size_t round = 0; round <= carried_links.size(); ++round) {
        auto merged_root = SourceFolder::open_root(held_path(new_root.fd()));
        if (!merged_root) return std::unexpected(std::move(merged_root.error()));
        auto merged = read_tree_shape(*merged_root);
        if (!merged) return std::unexpected(std::move(merged.error()));
        merged->above = published_names(destination);
        bool dropped = false;
        for (const std::string& path : carried_links) {
            if (!merged->links.contains(path) || !link_problem(*merged, path)) continue;
            if (auto removed = remove_below(new_root, path); !removed) return removed;
            dropped = true;
        }
        if (!dropped) break;
    }
    return {};
}

}  // namespace tamber_worker::cache::copy_detail
