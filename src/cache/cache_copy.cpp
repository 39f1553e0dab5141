#include "cache/cache_copy.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/entry_owner.hpp"
#include "cache/file_copy.hpp"
#include "cache/name_moves.hpp"
#include "cache/folder_listing.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/staging_tree.hpp"
#include "util/log.hpp"
#include "util/bandwidth_limiter.hpp"
#include "util/saturating.hpp"
#include "util/white_space.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

namespace {

const log::Target cache_copy_logger{"tamber_worker::cache::copy"};
constexpr std::string_view kStagingReaderMarkText = "read through descriptors\n";

CopyError context_error(std::string context, std::error_code error) {
    return {CopyError::Kind::Context, std::move(context), error};
}
CopyError message_error(std::string text) { return CopyError::refusal(std::move(text)); }
// `what` failed because of `error`: its whole text (the path it names and
// its cause) kept, and what it says about the source.
CopyError failed_because(std::string_view what, const CopyError& error) {
    return {CopyError::Kind::Text, fmt::format("{}: {}", what, error.display()), error.error, error.cause};
}
CopyError cancelled_error() { return {CopyError::Kind::Cancelled, {}, {}}; }
std::error_code last_system_error() { return {errno, std::generic_category()}; }
CopyError write_failed(const std::string& path, std::error_code error) {
    return context_error(fmt::format("cannot write {}", path), error);
}
using Descriptor = util::UniqueFd;
// The check of a copy that is neither paced nor stopped.
std::expected<void, CopyError> no_check(std::optional<std::uint64_t>) { return {}; }

// The status of the hub entry `name` itself (a link not followed); none when absent.
std::optional<struct stat> hub_entry(const StagingArea& area, const std::string& name) {
    struct stat status {};
    if (::fstatat(area.hub_fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return status;
}

// The hub's repository folder `name` opened without following a link.
Descriptor open_hub_repository(const StagingArea& area, const std::string& name) {
    return Descriptor(::openat(area.hub_fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder `fd` holds, as a path the tree reader opens: only that folder, never a name looked up again.
std::string held_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// `error` with the held folder's path (`held_path(fd)`) in its text named as `display`.
CopyError named(CopyError error, int fd, const fs::path& display) {
    const std::string held = held_path(fd);
    for (std::size_t at = error.text.find(held); at != std::string::npos; at = error.text.find(held, at)) {
        const std::size_t end = at + held.size();
        // "/proc/self/fd/3" inside "/proc/self/fd/31" is another descriptor.
        if (end < error.text.size() && std::isdigit(static_cast<unsigned char>(error.text[end])) != 0) {
            at = end;
            continue;
        }
        error.text.replace(at, held.size(), display.string());
        at += display.string().size();
    }
    return error;
}

// "a symbolic link", "a folder", … for messages.
const char* entry_kind_text(const struct stat& status) {
    if (S_ISLNK(status.st_mode)) return "a symbolic link";
    if (S_ISDIR(status.st_mode)) return "a folder";
    if (S_ISREG(status.st_mode)) return "a file";
    return "a special file";
}

// "{refusing} {destination}: it is a folder of uid N (name), not this
// worker's": what another user put under a name the worker needs.
std::string foreign_entry_text(std::string_view refusing, const fs::path& destination, const struct stat& status) {
    return fmt::format("{} {}: it is {} of {}, not this worker's", refusing, destination.string(),
                       entry_kind_text(status), owner_text(status.st_uid));
}

// The hub's repository `name` when it is a folder of the worker's own,
// opened without following and its owner checked on the opened folder; an
// invalid descriptor when the name is free; anything else (another user's
// folder, a link, a file) refused with a text naming it and its owner.
std::expected<Descriptor, CopyError> open_own_repository(const StagingArea& area, const std::string& name,
                                                         const fs::path& destination, std::string_view refusing) {
    Descriptor repo = open_hub_repository(area, name);
    struct stat status {};
    if (!repo.valid()) {
        const auto present = hub_entry(area, name);
        if (!present) return Descriptor();
        status = *present;
    } else if (::fstat(repo.get(), &status) != 0) {
        return std::unexpected(context_error(fmt::format("cannot read {}", destination.string()), last_system_error()));
    }
    if (repo.valid() && workers_entry_in(area.hub_fd(), status)) return repo;
    return std::unexpected(CopyError{CopyError::Kind::Text, foreign_entry_text(refusing, destination, status), {}});
}

// The revision the repository folder `repo` (held open) resolves to, when
// its snapshot folder is there; read through descriptors only.
std::optional<std::string> published_revision(int repo) {
    auto folder = SourceFolder::open_root(held_path(repo));
    if (!folder) return std::nullopt;
    auto revision = read_ref_revision(*folder);
    if (!revision) return std::nullopt;
    auto snapshots = folder->folder("snapshots");
    if (!snapshots || !snapshots->folder(*revision)) return std::nullopt;
    return revision;
}

// The revision the hub's repository `name` resolves to when it is the
// worker's own folder; none for anything else.
std::optional<std::string> own_published_revision(const StagingArea& area, const std::string& name) {
    auto repo = open_own_repository(area, name, {}, {});
    if (!repo || !repo->valid()) return std::nullopt;
    return published_revision(repo->get());
}

// The shape of the source with every link judged as it will resolve once
// published at `destination`; the error names the first link that may not be
// recreated.
std::expected<TreeShape, CopyError> judged_shape(const SourceFolder& source, const fs::path& destination,
                                                 std::map<std::string, std::uint64_t>* sizes = nullptr,
                                                 const WalkBounds& bounds = {}) {
    auto shape = read_tree_shape(source, sizes, bounds);
    if (!shape) return shape;
    shape->above = published_names(destination);
    if (auto refused = first_refused_link(*shape)) return std::unexpected(message_error(std::move(refused->problem)));
    return shape;
}

// A walk of the source ends with the copy's stop or cancellation.
WalkBounds walk_bounds(const SharedCopyOptions& options) {
    return WalkBounds{.stop = options.stop, .cancelled = options.cancelled};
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
    auto shape = read_tree_shape(*folder, nullptr, written_tree_bounds());
    if (!shape) return std::unexpected(named(std::move(shape.error()), held.fd(), tree));
    shape->above = published_names(destination);
    if (auto refused = first_refused_link(*shape)) return std::unexpected(message_error(std::move(refused->problem)));
    return {};
}

// Whether the hub entry `name` is the folder `held` holds open.
bool is_held_folder(const StagingArea& area, const std::string& name, const StagingFolder& held) {
    const auto at = hub_entry(area, name);
    struct stat own {};
    return at && ::fstat(held.fd(), &own) == 0 && same_inode(*at, own);
}

// Recreates the link `name` of `from` in `to` with the target text the tree
// was judged with, replacing whatever lies there; a link whose text changed
// since is refused.
std::expected<void, CopyError> recreate_link(const SourceFolder& from, const StagingFolder& to, const std::string& name,
                                             const TreeShape& shape) {
    auto target = from.link(name);
    if (!target) return std::unexpected(std::move(target.error()));
    const std::string path = from.child(name);
    const auto judged = shape.links.find(path);
    if (judged == shape.links.end() || judged->second != *target) {
        return std::unexpected(message_error(fmt::format(
            "refusing symbolic link {} -> {}: it changed while the repository was copied", path, *target)));
    }
    if (auto problem = link_problem(shape, path)) return std::unexpected(message_error(std::move(*problem)));
    return to.link(name, *target);
}

// A hard link in `to` to the inode `source` holds open: linked from the
// descriptor, never by a path that a swapped folder could redirect.
bool hard_link(const SourceFile& source, const StagingFolder& to, const std::string& name) {
    if (::linkat(source.fd.get(), "", to.fd(), name.c_str(), AT_EMPTY_PATH) == 0) return true;
    const std::string proc = fmt::format("/proc/self/fd/{}", source.fd.get());
    return ::linkat(AT_FDCWD, proc.c_str(), to.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The file `name` of `from` in `to`: a hard link when linking works, the
// file has no other link (`own_tree`: the worker's own copy, whose files may
// have) and its owner and mode let it be shared (`may_hard_link`), else its
// whole bytes with the source's permission bits (`copied_mode`). Reports the
// linked length or the copied blocks through `check`.
std::expected<void, CopyError> link_or_copy_file(const SourceFolder& from, const std::string& name,
                                                 const StagingFolder& to, const BlockCheck& check, bool own_tree,
                                                 const MountIdentity* repository) {
    const std::string path = from.child(name);
    const FileAttempt attempt = [&](const SourceFile& source, bool again) -> std::expected<bool, CopyError> {
        if (!again && (own_tree || source.status.st_nlink == 1) && may_hard_link(source.status) &&
            hard_link(source, to, name)) {
            if (auto checked = check(static_cast<std::uint64_t>(source.status.st_size)); !checked) {
                return std::unexpected(std::move(checked.error()));
            }
            return true;
        }
        auto out = to.file(name, O_WRONLY | O_CREAT | O_TRUNC);
        if (!out) return std::unexpected(std::move(out.error()));
        auto copied = copy_whole_bytes(source, out->get(), 0, path, check);
        if (!copied || !*copied) return copied;
        if (::fchmod(out->get(), copied_mode(source.status.st_mode)) != 0) {
            return std::unexpected(write_failed(path, last_system_error()));
        }
        return true;
    };
    return copy_whole_file(from, name, repository, attempt);
}

// What a tree copy does with one regular file of `from`.
using FileCopy =
    std::function<std::expected<void, CopyError>(const SourceFolder& from, const std::string& name, const StagingFolder& to)>;

// How `copy_folder_at` reproduces a tree: the judged shape, what becomes of
// a file, the check before every entry and the mount the repository lies on.
struct TreeCopy {
    const TreeShape& shape;
    FileCopy copy_file;
    BlockCheck check;
    MountIdentity repository;
};

// The mount of the repository folder `root`, for `TreeCopy`.
std::expected<MountIdentity, CopyError> repository_mount(const SourceFolder& root) {
    auto identity = mount_identity(root.fd());
    if (!identity) return std::unexpected(context_error("cannot read the repository folder", last_system_error()));
    return *identity;
}

// Reproduces the folder `from` in `to`: folders made and entered, links
// recreated where the shape lets them, files through `copy_file`, anything
// on another mount or of another kind refused; `check` before every entry.
// At the repository's top "refs" goes last: a reader of a repository copied
// in place never sees a revision whose files are not there yet.
std::expected<void, CopyError> copy_folder_at(const SourceFolder& from, const StagingFolder& to, const TreeCopy& how) {
    auto entries = from.entries();
    if (!entries) return std::unexpected(std::move(entries.error()));
    if (from.depth() == 0) {
        const auto refs = std::ranges::find(*entries, std::string("refs"), &SourceEntry::name);
        if (refs != entries->end()) std::rotate(refs, refs + 1, entries->end());
    }
    for (const SourceEntry& entry : *entries) {
        if (auto checked = how.check(std::nullopt); !checked) return checked;
        std::expected<void, CopyError> done;
        switch (entry.kind) {
            case EntryKind::Folder: {
                auto below = from.folder(entry.name);
                if (!below) return std::unexpected(std::move(below.error()));
                if (auto problem = other_mount_problem(how.repository, below->fd(), from.display(entry.name))) {
                    return std::unexpected(std::move(*problem));
                }
                auto made = to.folder(entry.name);
                if (!made) return std::unexpected(std::move(made.error()));
                done = copy_folder_at(*below, *made, how);
                break;
            }
            case EntryKind::Link:
                done = recreate_link(from, to, entry.name, how.shape);
                break;
            case EntryKind::File:
                done = how.copy_file(from, entry.name, to);
                break;
            case EntryKind::Other:
                done = std::unexpected(unsupported_entry(from.display(entry.name)));
                break;
        }
        if (!done) return done;
    }
    return {};
}

std::expected<void, CopyError> link_tree_at(const SourceFolder& from, const StagingFolder& to, const TreeShape& shape,
                                            const BlockCheck& check) {
    if (auto checked = check(std::nullopt); !checked) return checked;
    auto mount = repository_mount(from);
    if (!mount) return std::unexpected(std::move(mount.error()));
    TreeCopy how{.shape = shape, .check = check, .repository = *mount};
    how.copy_file = [&check, &how](const SourceFolder& folder, const std::string& name, const StagingFolder& into) {
        return link_or_copy_file(folder, name, into, check, false, &how.repository);
    };
    return copy_folder_at(from, to, how);
}

// Removes the entry at `path` (relative, "/"-separated) below `root`.
std::expected<void, CopyError> remove_below(const StagingFolder& root, const std::string& path) {
    const std::size_t slash = path.find('/');
    if (slash == std::string::npos) return root.remove(path);
    const std::string first = path.substr(0, slash);
    const auto status = root.status(first);
    if (!status || !S_ISDIR(status->st_mode)) return {};
    auto below = root.folder(first);
    if (!below) return std::unexpected(std::move(below.error()));
    return remove_below(*below, path.substr(slash + 1));
}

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

// Is `destination` (reached however its path leads: the worker's own) the
// very folder `source` holds open? Judged by the opened folders, not by
// their paths: an origin's repository folder swapped for a link to the
// destination is refused when it is opened, never taken for the
// destination. A link under the destination's name is followed only when
// the worker's user made it (an operator's choice), never another user's.
bool is_destination(const SourceFolder& source, const StagingArea& area, const std::string& name) {
    struct stat opened {};
    struct stat other {};
    if (::fstat(source.fd(), &opened) != 0 || ::fstatat(area.hub_fd(), name.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (S_ISLNK(other.st_mode) &&
        (!workers_entry_in(area.hub_fd(), other) || ::fstatat(area.hub_fd(), name.c_str(), &other, 0) != 0)) {
        return false;
    }
    return same_inode(opened, other);
}

std::expected<void, CopyError> write_small_file(const StagingFolder& folder, std::string_view name,
                                                std::string_view text) {
    auto out = folder.file(name, O_WRONLY | O_CREAT | O_TRUNC);
    if (!out) return std::unexpected(std::move(out.error()));
    if (auto written = write_all(out->get(), text.data(), text.size()); !written) {
        return std::unexpected(write_failed(folder.child(name), written.error()));
    }
    return {};
}

// One regular file of the resumable copy: complete files are skipped,
// shorter ones extended from their length, longer ones copied again; any
// other entry under the file's name is removed first. A file that changed
// while it was copied is copied again from its start (what was staged of it
// reported discarded); when it changes again nothing of it stays staged, so
// a next attempt cannot extend a torn copy.
std::expected<void, CopyError> copy_file_resumable(const SourceFolder& from, const std::string& name,
                                                   const StagingFolder& to, const SharedCopyOptions& options,
                                                   const MountIdentity& repository) {
    const std::atomic<bool> never_stop{false};
    const std::atomic<bool>& stop = options.stop != nullptr ? *options.stop : never_stop;
    // The bytes of this file counted as staged: the length resumed and what was written since.
    std::uint64_t counted = 0;
    const BlockCheck paced = [&options, &stop, &counted](std::optional<std::uint64_t> bytes) -> std::expected<void, CopyError> {
        if (!bytes) {
            if ((options.cancelled && options.cancelled()) || stop.load() || stopping_for_shutdown()) {
                return std::unexpected(cancelled_error());
            }
            return {};
        }
        // The limiter paces a block before it is reported.
        if (options.limiter != nullptr && !options.limiter->acquire_blocking(*bytes, stop)) {
            return std::unexpected(cancelled_error());
        }
        counted += *bytes;
        if (options.progress) options.progress(ProgressUpdate::Received, *bytes);
        return {};
    };
    auto discard = [&]() -> std::expected<void, CopyError> {
        if (auto removed = to.remove(name); !removed) return removed;
        if (counted > 0 && options.progress) options.progress(ProgressUpdate::Discarded, counted);
        counted = 0;
        return {};
    };
    const std::string path = from.child(name);
    // The last attempt saw the file change: what it staged is not the file.
    bool torn = false;
    const FileAttempt attempt = [&](const SourceFile& source, bool again) -> std::expected<bool, CopyError> {
        const auto size = static_cast<std::uint64_t>(source.status.st_size);
        // The length already staged; none when nothing of the file is.
        std::optional<std::uint64_t> have;
        torn = false;
        if (again) {
            if (auto discarded = discard(); !discarded) return std::unexpected(std::move(discarded.error()));
        } else if (const auto present = to.status(name)) {
            if (S_ISREG(present->st_mode)) {
                have = static_cast<std::uint64_t>(present->st_size);
            } else if (auto removed = to.remove(name); !removed) {
                return std::unexpected(std::move(removed.error()));
            }
        }
        if (have > size) {
            if (auto removed = to.remove(name); !removed) return std::unexpected(std::move(removed.error()));
            if (options.progress) options.progress(ProgressUpdate::Discarded, size);
            have.reset();
        }
        // Kept bytes are continued only from the very file they came from.
        const std::string identity = mounted_source_identity(source.status);
        if (have && options.sources != nullptr && !options.sources->proven(path, identity)) {
            if (auto removed = to.remove(name); !removed) return std::unexpected(std::move(removed.error()));
            if (*have > 0 && options.progress) options.progress(ProgressUpdate::Discarded, *have);
            have.reset();
        }
        // An empty file too is made, not taken for complete when absent.
        if (have == size) return true;
        if (options.sources != nullptr) {
            if (auto recorded = options.sources->record(path, identity); !recorded) {
                return std::unexpected(std::move(recorded.error()));
            }
        }
        counted = have.value_or(0);
        auto out = to.file(name, O_WRONLY | O_CREAT | (counted == 0 ? O_TRUNC : 0));
        if (!out) return std::unexpected(std::move(out.error()));
        auto copied = copy_whole_bytes(source, out->get(), counted, path, paced);
        if (copied && !*copied) torn = true;
        if (!copied || !*copied) return copied;
        if (::fsync(out->get()) != 0) return std::unexpected(write_failed(path, last_system_error()));
        return true;
    };
    auto done = copy_whole_file(from, name, &repository, attempt);
    if (!done && torn) (void)discard();
    return done;
}

std::expected<void, CopyError> copy_tree_at(const SourceFolder& from, const StagingFolder& to,
                                            const SharedCopyOptions& options, const TreeShape& shape) {
    auto mount = repository_mount(from);
    if (!mount) return std::unexpected(std::move(mount.error()));
    // A stop is seen between entries too, not only between blocks.
    const BlockCheck stopped = [&options](std::optional<std::uint64_t>) -> std::expected<void, CopyError> {
        if ((options.cancelled && options.cancelled()) || (options.stop != nullptr && options.stop->load()) ||
            stopping_for_shutdown()) {
            return std::unexpected(cancelled_error());
        }
        return {};
    };
    TreeCopy how{.shape = shape, .check = stopped, .repository = *mount};
    how.copy_file = [&options, &how](const SourceFolder& folder, const std::string& name, const StagingFolder& into) {
        return copy_file_resumable(folder, name, into, options, how.repository);
    };
    return copy_folder_at(from, to, how);
}

// The bytes of the files listed in `sizes` (paths relative to the
// repository) that the folder `staged` already holds, per file the smaller
// of the two lengths.
std::uint64_t staged_bytes(const std::map<std::string, std::uint64_t>& sizes, int staged, const std::string& prefix,
                           unsigned depth) {
    if (depth > kCopyDepthLimit) return 0;
    std::uint64_t total = 0;
    (void)visit_folder(staged, [&](std::string_view name, unsigned char) {
        if (stopping_for_shutdown()) return Listing::Stop;
        const std::string own(name);
        const std::string path = prefix.empty() ? own : fmt::format("{}/{}", prefix, name);
        struct stat status {};
        if (::fstatat(staged, own.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return Listing::Continue;
        if (S_ISDIR(status.st_mode)) {
            const Descriptor below(::openat(staged, own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (below.valid()) total = util::saturating_add(total, staged_bytes(sizes, below.get(), path, depth + 1));
        } else if (S_ISREG(status.st_mode)) {
            if (const auto size = sizes.find(path); size != sizes.end()) {
                total = util::saturating_add(total, std::min(size->second, static_cast<std::uint64_t>(status.st_size)));
            }
        }
        return Listing::Continue;
    });
    return total;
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
            cache_copy_logger.info("put back the repository an earlier replace left in the staging area",
                                   {{"path", destination.string()}});
            return {};
        }
    } else if (S_ISDIR(present->st_mode) && workers_entry_in(area.hub_fd(), *present) &&
               own_published_revision(area, name)) {
        if (auto removed = area.remove(aside); !removed) {
            cache_copy_logger.warn("could not delete an obsolete replaced repository",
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

// A file system that cannot exchange: the old copy goes aside into the
// area, the new one in, and the old one back with a plain rename when the
// new one cannot go in. A copy that cannot be put back stays in the area
// under `replaced_name`, named in the error, for the next attempt. On
// success the old copy is removed.
std::expected<void, CopyError> replace_without_exchange(const StagingArea& area, const std::string& from,
                                                        const std::string& name, const EntryIdentity& old_identity,
                                                        const EntryIdentity& new_identity,
                                                        const fs::path& destination) {
    const std::string aside = replaced_name(name);
    if (identity_at(area.fd(), aside)) {
        return std::unexpected(message_error(fmt::format(
            "refusing to replace {}: an earlier copy of it is kept at {}; it is restored once the name holds no "
            "incomplete repository", destination.string(), area.display(aside))));
    }
    if (::renameat(area.hub_fd(), name.c_str(), area.fd(), aside.c_str()) != 0) {
        return std::unexpected(context_error("move replaced repository aside failed", last_system_error()));
    }
    if (const auto moved = identity_at(area.fd(), aside); moved != old_identity) {
        // Not the folder judged: it goes back under the name it came from.
        if (moved) (void)move_into_free_name(area.fd(), aside, area.hub_fd(), name, *moved);
        return std::unexpected(message_error(fmt::format(
            "refusing to replace {}: the repository folder changed while it was replaced", destination.string())));
    }
    const NameMoveResult moved = move_into_free_name(area.fd(), from, area.hub_fd(), name, new_identity);
    if (moved.outcome == NameMove::Moved) {
        if (auto removed = area.remove(aside); !removed) {
            cache_copy_logger.warn("could not delete the replaced repository; the next replace removes it",
                                   {{"path", area.display(aside)}, {"error", removed.error().display()}});
        }
        return {};
    }
    const CopyError why = moved.outcome == NameMove::Taken ? name_taken(area, name, destination)
                                                           : rename_failed_error(moved.error);
    const NameMoveResult back = move_into_free_name(area.fd(), aside, area.hub_fd(), name, old_identity);
    if (back.outcome == NameMove::Moved) return std::unexpected(why);
    CopyError kept = why;
    kept.kind = CopyError::Kind::Text;
    kept.text = fmt::format("{}; the replaced repository could not be put back and is kept at {}, from where the "
                            "next staging restores it",
                            why.display(), area.display(aside));
    return std::unexpected(std::move(kept));
}
}  // namespace

std::expected<std::shared_ptr<StagingArea>, CopyError> staging_area_of(const fs::path& destination) {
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
    return StagingArea::of(hub.parent_path());
}

std::expected<void, CopyError> replace_repository(const StagingArea& area, std::string_view staged,
                                                  const fs::path& destination, ReplacePolicy policy,
                                                  std::optional<std::string_view> identity_name) {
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
        // The marker beside the repository, looked at as before: its presence
        // is what counts, read from the hub's descriptor.
        struct stat marker {};
        const std::string marker_name = name + std::string(kOwnershipMarkerSuffix);
        if (policy == ReplacePolicy::OwnedOnly && ::fstatat(area.hub_fd(), marker_name.c_str(), &marker, 0) != 0) {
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
        if (auto carried = carry_other_revisions(old.get(), *held, destination); !carried) return carried;
    }
    // The tree that is published is judged, not only the trees read: a
    // staging folder whose links do not all resolve inside is never published.
    if (auto judged = judge_written_tree(*held, staging, destination); !judged) {
        // Only a refusal discards: a judgement stopped (a shutdown) or unable
        // to read for now leaves a complete staging for the next attempt.
        if (!judged.error().refused()) return judged;
        if (auto removed = area.remove(staged); !removed) {
            cache_copy_logger.warn("could not delete a refused staging folder; the staging purge removes it",
                                   {{"path", staging.string()}, {"error", removed.error().display()}});
        }
        return judged;
    }
    const EntryIdentity new_identity = EntryIdentity::of(new_status);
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
                cache_copy_logger.warn("the repository folder was exchanged while it was replaced; what came in its "
                                       "place is removed from the staging area",
                                       {{"path", destination.string()}});
            }
            // The new copy is in place: only now is the old one removed.
            if (auto removed = area.remove(staged); !removed) {
                cache_copy_logger.warn("could not delete the replaced repository; the staging purge removes it",
                                       {{"path", staging.string()}, {"error", removed.error().display()}});
            }
        } else {
            if (errno != EINVAL) return rename_failed(errno);
            if (auto replaced = replace_without_exchange(area, from, name, EntryIdentity::of(old_status),
                                                         new_identity, destination);
                !replaced) {
                return replaced;
            }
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
    return {};
}

std::expected<void, CopyError> link_checkpoint(const LinkContext& context, std::optional<std::uint64_t> bytes) {
    if ((context.cancelled && context.cancelled()) || stopping_for_shutdown()) return std::unexpected(cancelled_error());
    if (context.progress) context.progress(kLinkDetail, bytes.value_or(0), context.expected_bytes);
    return {};
}

std::expected<void, CopyError> link_from_referenced_cache_task(LinkContext context) {
    auto source = SourceFolder::open_repository(context.source);
    if (!source) return std::unexpected(std::move(source.error()));
    auto area = staging_area_of(context.destination);
    if (!area) return std::unexpected(failed_because("create staging dir failed", area.error()));
    const std::string name = context.destination.filename().string();
    if (is_destination(*source, **area, name)) return {};
    (*area)->remove_old_stagings(name);
    const std::string staged = StagingArea::repo_staging_name(name);
    const auto shape = judged_shape(*source, context.destination, nullptr, WalkBounds{.cancelled = context.cancelled});
    if (!shape) return std::unexpected(shape.error());
    auto made = (*area)->fresh(staged);
    if (!made) return std::unexpected(std::move(made.error()));
    const BlockCheck check = [&context](std::optional<std::uint64_t> bytes) { return link_checkpoint(context, bytes); };
    if (auto linked = link_tree_at(*source, *made, *shape, check); !linked) return linked;
    if (auto checked = link_checkpoint(context, std::nullopt); !checked) return checked;
    return replace_repository(**area, staged, context.destination, context.policy);
}

std::expected<std::uint64_t, CopyError> bytes_already_staged(const fs::path& source, const fs::path& staged,
                                                             unsigned depth) {
    auto folder = SourceFolder::open_repository(source);
    if (!folder) return std::unexpected(std::move(folder.error()));
    std::map<std::string, std::uint64_t> sizes;
    if (auto shape = read_tree_shape(*folder, &sizes); !shape) return std::unexpected(std::move(shape.error()));
    auto opened = StagingFolder::open(staged);
    if (!opened) return 0;
    return staged_bytes(sizes, opened->fd(), {}, depth);
}

std::expected<void, CopyError> copy_tree_into(const fs::path& source, const StagingFolder& into,
                                              const fs::path& destination, const SharedCopyOptions& options) {
    auto folder = SourceFolder::open_repository(source);
    if (!folder) return std::unexpected(std::move(folder.error()));
    const auto shape = judged_shape(*folder, destination, nullptr, walk_bounds(options));
    if (!shape) return std::unexpected(shape.error());
    if (auto copied = copy_tree_at(*folder, into, options, *shape); !copied) return copied;
    // The copy is judged again from what it holds: a link that leads out (the
    // folder changed meanwhile) is removed and refused.
    auto written = SourceFolder::open_root(fmt::format("/proc/self/fd/{}", into.fd()));
    if (!written) return std::unexpected(std::move(written.error()));
    auto copy_shape = read_tree_shape(*written, nullptr, written_tree_bounds(walk_bounds(options)));
    if (!copy_shape) return std::unexpected(std::move(copy_shape.error()));
    copy_shape->above = published_names(destination);
    if (auto refused = first_refused_link(*copy_shape)) {
        (void)remove_below(into, refused->path);
        return std::unexpected(message_error(std::move(refused->problem)));
    }
    return {};
}

std::expected<void, CopyError> stage_from_shared_cache(const fs::path& source, const fs::path& destination,
                                                       const SharedCopyOptions& options) {
    auto folder = SourceFolder::open_repository(source);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto held_area = staging_area_of(destination);
    if (!held_area) return std::unexpected(failed_because("create staging dir failed", held_area.error()));
    const StagingArea& area = **held_area;
    const std::string name = destination.filename().string();
    if (is_destination(*folder, area, name)) return {};
    const auto revision = read_ref_revision(*folder);
    if (!revision) return std::unexpected(message_error("source repo has no valid revision"));
    // What earlier releases left beside the repository is never continued.
    area.remove_old_stagings(name);
    const std::string staged = StagingArea::revision_staging_name(name, *revision);

    // Only a folder of this revision that this reader wrote (its mark), the
    // worker's own down to its last entry and judged as it would be
    // published, is continued; anything else under the staging name is
    // discarded, never followed.
    auto resumed = area.resume(staged, {.identity_name = kStagingIdentityName,
                                        .identity = *revision,
                                        .mark_name = kStagingReaderMarkName,
                                        .destination = destination});
    if (!resumed) {
        // A staging folder that could not be checked is kept, and says why.
        if (resumed.error().kind != CopyError::Kind::Context) return std::unexpected(std::move(resumed.error()));
        return std::unexpected(failed_because("create staging dir failed", resumed.error()));
    }
    if (resumed->discarded && options.progress) options.progress(ProgressUpdate::Restart, 0);
    const StagingFolder* made = &resumed->folder;
    auto sources = StagingSources::open(area, staged, resumed->discarded);
    if (!sources) return std::unexpected(std::move(sources.error()));
    SharedCopyOptions copy_options = options;
    copy_options.sources = sources->get();
    // The staging folder and the record of its sources go together.
    auto drop_staging = [&area, &staged] {
        (void)area.remove(staged);
        StagingSources::remove(area, staged);
    };
    if (auto written = write_small_file(*made, kStagingIdentityName, *revision); !written) {
        return std::unexpected(failed_because("write staging identity failed", written.error()));
    }
    if (auto marked = write_small_file(*made, kStagingReaderMarkName, kStagingReaderMarkText); !marked) {
        return std::unexpected(failed_because("write staging identity failed", marked.error()));
    }

    // A refusal (a link that leads out, an entry swapped while it was read,
    // an unsupported or too deep entry) discards what this attempt staged.
    // Anything else (cancelled, stopped, a write that failed, a source that
    // could not be read for now or changed while it was read) keeps it for
    // the next attempt, and a read failure says so.
    auto discard_on_refusal = [&drop_staging](CopyError error) {
        if (error.refused()) {
            drop_staging();
        } else if (error.transient() && error.kind == CopyError::Kind::Message) {
            error.text = fmt::format("{} (what was copied is kept; the next staging resumes it)", error.text);
        }
        return std::unexpected(std::move(error));
    };
    std::map<std::string, std::uint64_t> sizes;
    const auto shape = judged_shape(*folder, destination, &sizes, walk_bounds(options));
    if (!shape) return discard_on_refusal(shape.error());
    if (options.progress) options.progress(ProgressUpdate::Baseline, staged_bytes(sizes, made->fd(), {}, 0));
    if (auto copied = copy_tree_at(*folder, *made, copy_options, *shape); !copied) {
        return discard_on_refusal(copied.error());
    }

    // Only the worker's own folder under the name is taken as finished by
    // another writer or as a destination at another revision: another
    // user's folder or a link there is refused by name, and what this
    // staging copied is kept for the next attempt.
    const auto refusing = "refusing to replace";
    auto present = open_own_repository(area, name, destination, refusing);
    if (!present) return std::unexpected(std::move(present.error()));
    if (present->valid()) {
        const auto published = published_revision(present->get());
        if (published == *revision) {
            drop_staging();
            return {};
        }
        if (published && !options.replace_other_revision) {
            return std::unexpected(CopyError{CopyError::Kind::PublishConflict, *published, {}});
        }
    }
    if (::unlinkat(made->fd(), std::string(kStagingReaderMarkName).c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(context_error("remove staging identity failed", last_system_error()));
    }
    auto replaced = replace_repository(area, staged, destination, options.policy, kStagingIdentityName);
    if (!replaced) {
        // Another writer of the worker's own finished the same copy first.
        auto finished = open_own_repository(area, name, destination, refusing);
        if (finished && finished->valid() && published_revision(finished->get()) == *revision) {
            drop_staging();
            return {};
        }
        // A staging still in the area stays resumable: it gets its mark back.
        if (area.status(staged)) (void)write_small_file(*made, kStagingReaderMarkName, kStagingReaderMarkText);
        return replaced;
    }
    StagingSources::remove(area, staged);
    return replaced;
}

}  // namespace tamber_worker::cache
