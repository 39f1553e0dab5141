#include "cache/tree_copy.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/copy_support.hpp"
#include "cache/folder_listing.hpp"
#include "cache/hub_layout.hpp"
#include "util/bandwidth_limiter.hpp"
#include "util/saturating.hpp"

namespace tamber_worker::cache {

namespace copy_detail {

// The shape of the source with every link judged as it will resolve once
// published at `destination`; the error names the first link that may not be
// recreated.
std::expected<TreeShape, CopyError> judged_shape(const SourceFolder& source, const fs::path& destination,
                                                 std::map<std::string, std::uint64_t>* sizes, const WalkBounds& bounds) {
    auto shape = read_copied_shape(source, sizes, bounds);
    if (!shape) return shape;
    shape->above = published_names(destination);
    auto refused = refused_link(*shape, bounds);
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) return std::unexpected(message_error(std::move((*refused)->problem)));
    return shape;
}

std::expected<std::optional<LinkRefusal>, CopyError> refused_link(const TreeShape& shape, const WalkBounds& bounds) {
    const SourceWalk walk(bounds);
    auto refused = first_refused_link(shape, [&walk] { return walk.stopped(); });
    if (!refused) return std::unexpected(cancelled_error());
    return std::move(*refused);
}

// A walk of the source ends with the copy's stop or cancellation.
WalkBounds walk_bounds(const SharedCopyOptions& options) {
    return WalkBounds{.stop = options.stop, .cancelled = options.cancelled};
}
namespace {

// Recreates the judged link `link` of `shape` (its path and target text)
// under its name in `to`, replacing whatever lies there. The text is the one
// the judgement read, not read again: what is written is what was judged,
// whatever the source holds under the name by now, and a million links are
// read once instead of twice.
std::expected<void, CopyError> recreate_link(const StagingFolder& to, std::string_view name, LinkEntry link,
                                             const TreeShape& shape) {
    if (auto problem = link_problem(shape, link->first)) return std::unexpected(message_error(std::move(*problem)));
    return to.link(name, link->second);
}

// A hard link in `to` to the inode `source` holds open: linked from the
// descriptor, never by a path that a swapped folder could redirect.
bool hard_link(const SourceFile& source, const StagingFolder& to, const std::string& name) {
    if (::linkat(source.fd.get(), "", to.fd(), name.c_str(), AT_EMPTY_PATH) == 0) return true;
    const std::string proc = fmt::format("/proc/self/fd/{}", source.fd.get());
    return ::linkat(AT_FDCWD, proc.c_str(), to.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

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

namespace {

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

// One entry of a folder as the judged shape holds it: its name (a view into
// the shape's path) and kind, and for a link its judged path and target.
struct JudgedEntry {
    std::string_view name;
    EntryKind kind = EntryKind::File;
    LinkEntry link;
};

// The path a key of the shape's sets and map stands for.
const std::string& shape_key_path(const std::string& path) { return path; }
const std::string& shape_key_path(const std::pair<const std::string, std::string>& link) { return link.first; }

// Adds the entries of `paths` (a set or map of the shape, ordered by path)
// that lie directly in the folder `prefix` ("" for the repository, else the
// folder's path and "/") to `into`, as `kind`. What lies deeper is skipped a
// sub-folder at a time, so a folder costs its own entries only.
template <typename Paths>
void judged_entries_in(const Paths& paths, const std::string& prefix, EntryKind kind, std::vector<JudgedEntry>& into) {
    auto at = paths.lower_bound(prefix);
    while (at != paths.end()) {
        const std::string& path = shape_key_path(*at);
        if (!path.starts_with(prefix)) break;
        const std::string_view rest = std::string_view(path).substr(prefix.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            JudgedEntry entry{.name = rest, .kind = kind};
            if constexpr (std::is_same_v<Paths, std::map<std::string, std::string>>) entry.link = at;
            into.push_back(entry);
            ++at;
            continue;
        }
        // Past every path below the sub-folder: '0' follows '/'.
        std::string past = prefix;
        past.append(rest.substr(0, slash)).push_back('0');
        at = paths.lower_bound(past);
    }
}

// The entries of the folder at `path` (relative to the repository) as the
// shape holds them: folders, then files, then links, each in path order.
std::vector<JudgedEntry> judged_folder(const TreeShape& shape, const std::string& path) {
    const std::string prefix = path.empty() ? std::string() : path + "/";
    std::vector<JudgedEntry> entries;
    judged_entries_in(shape.directories, prefix, EntryKind::Folder, entries);
    judged_entries_in(shape.files, prefix, EntryKind::File, entries);
    judged_entries_in(shape.links, prefix, EntryKind::Link, entries);
    return entries;
}

// Reproduces the folder `from` in `to` as the judged shape holds it, the
// source not listed again: what was judged is what is copied, and an entry
// that came into the source since is not. Folders are made and entered,
// links recreated with their judged text, files copied through `copy_file`;
// a judged entry that is gone or became another kind fails the copy by name
// as it is opened, and anything on another mount is refused; `check` before
// every entry. At the repository's top "refs" goes last: a reader of a
// repository copied in place never sees a revision whose files are not
// there yet.
std::expected<void, CopyError> copy_folder_at(const SourceFolder& from, const StagingFolder& to, const TreeCopy& how) {
    std::vector<JudgedEntry> entries = judged_folder(how.shape, from.path());
    if (from.depth() == 0) {
        const auto refs = std::ranges::find(entries, std::string_view("refs"), &JudgedEntry::name);
        if (refs != entries.end()) std::rotate(refs, refs + 1, entries.end());
    }
    for (const JudgedEntry& entry : entries) {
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
                done = recreate_link(to, entry.name, entry.link, how.shape);
                break;
            case EntryKind::File:
                done = how.copy_file(from, std::string(entry.name), to);
                break;
            case EntryKind::Other:
                done = std::unexpected(unsupported_entry(from.display(entry.name)));
                break;
        }
        if (!done) return done;
    }
    return {};
}

}  // namespace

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
namespace {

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

}  // namespace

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

}  // namespace copy_detail

std::expected<std::uint64_t, CopyError> bytes_already_staged(const fs::path& source, const fs::path& staged,
                                                             unsigned depth) {
    using namespace copy_detail;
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
    using namespace copy_detail;
    auto folder = SourceFolder::open_repository(source);
    if (!folder) return std::unexpected(std::move(folder.error()));
    const auto shape = judged_shape(*folder, destination, nullptr, walk_bounds(options));
    if (!shape) return std::unexpected(shape.error());
    if (auto copied = copy_tree_at(*folder, into, options, *shape); !copied) return copied;
    // The copy is judged again from what it holds, with what the folder held
    // before (an earlier attempt's entries, which the shape never saw): a
    // link that leads out is removed and refused.
    auto written = SourceFolder::open_root(fmt::format("/proc/self/fd/{}", into.fd()));
    if (!written) return std::unexpected(std::move(written.error()));
    const WalkBounds written_bounds = written_tree_bounds(walk_bounds(options));
    auto copy_shape = read_tree_shape(*written, nullptr, written_bounds);
    if (!copy_shape) return std::unexpected(std::move(copy_shape.error()));
    copy_shape->above = published_names(destination);
    auto refused = refused_link(*copy_shape, written_bounds);
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) {
        (void)remove_below(into, (*refused)->path);
        return std::unexpected(message_error(std::move((*refused)->problem)));
    }
    return {};
}

}  // namespace tamber_worker::cache
