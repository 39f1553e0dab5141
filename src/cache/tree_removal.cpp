#include "cache/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cache/folder_listing.hpp"
#include "cache/staging_area.hpp"
#include "node/path_trust.hpp"
#include "util/file_at.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::cache {

namespace {

namespace fs = std::filesystem;

const log::Target removal_logger{"tamber_worker::cache::tree_removal"};

// Passes over one folder before its removal gives up: another user who keeps
// adding entries to a folder of theirs inside the tree is not waited out.
constexpr int kRemovalEmptyingPasses = 4;
// Names past this length are shortened in the name moved aside (NAME_MAX).
constexpr std::size_t kRemovalAsideNameLimit = 200;

CopyError removal_failure(const std::string& path, std::error_code error) {
    return {CopyError::Kind::Context, fmt::format("cannot remove {}", path), error};
}

CopyError removal_refusal(const std::string& path, std::string_view why) {
    return {.kind = CopyError::Kind::Text,
            .text = fmt::format("refusing to remove {}: {}", path, why),
            .error = {},
            .cause = CopyError::Cause::Refused};
}

// `prefix`, the name (without what an earlier move aside added) and a
// random tag: a name moved aside again keeps the shape the purge knows.
std::string removal_aside_name(std::string_view prefix, std::string_view name) {
    constexpr std::size_t kTag = 17;  // "-" and 16 hex digits
    if (name.starts_with(kDiscardedPrefix) && name.size() > kDiscardedPrefix.size() + kTag &&
        name[name.size() - kTag] == '-' &&
        name.substr(name.size() - kTag + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
        name = name.substr(kDiscardedPrefix.size(), name.size() - kDiscardedPrefix.size() - kTag);
    }
    std::random_device random;
    return fmt::format("{}{}-{:08x}{:08x}", prefix, name.substr(0, kRemovalAsideNameLimit), random(), random());
}

// "owned by uid 65534 (nobody)", for refusals and WARNs.
std::string owned_by(const struct stat& status) { return fmt::format("owned by {}", owner_text(status.st_uid)); }

class TreeRemover {
public:
    TreeRemover(const WalkBounds& bounds, MountIdentity mount) : walk_(bounds), bounds_(bounds), mount_(mount) {}

    // Removes the entry `name` of the held folder `dir` (the path `path`).
    std::expected<void, CopyError> remove(int dir, const std::string& name, const std::string& path, unsigned depth) {
        for (int attempt = 0; attempt < kRemovalEmptyingPasses; ++attempt) {
            struct stat status {};
            if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) return {};
                return std::unexpected(removal_failure(path, util::last_system_error()));
            }
            if (!S_ISDIR(status.st_mode)) {
                if (::unlinkat(dir, name.c_str(), 0) == 0) {
                    count(status);
                    return {};
                }
                if (errno == ENOENT) return {};
                // Exchanged for a folder since: judged again.
                if (errno == EISDIR || errno == EPERM) continue;
                return std::unexpected(removal_failure(path, util::last_system_error()));
            }
            util::UniqueFd below(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below.valid()) {
                if (errno == ENOENT) return {};
                // Exchanged for a link or a file since: judged again.
                if (errno == ELOOP || errno == ENOTDIR) continue;
                return std::unexpected(removal_failure(path, util::last_system_error()));
            }
            const auto mount = mount_identity(below.get());
            if (!mount) return std::unexpected(removal_failure(path, util::last_system_error()));
            if (!same_mount(*mount, mount_)) {
                return std::unexpected(removal_refusal(path, "it lies on another file system (a mount inside the tree)"));
            }
            if (depth >= kRemovalDepthLimit) {
                return std::unexpected(
                    removal_refusal(path, fmt::format("it is nested more than {} folders deep", kRemovalDepthLimit)));
            }
            for (int pass = 0;; ++pass) {
                if (auto emptied = empty(below.get(), path, depth + 1); !emptied) return emptied;
                if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
                if (errno != ENOTEMPTY && errno != EEXIST) {
                    return std::unexpected(removal_failure(path, util::last_system_error()));
                }
                if (pass + 1 >= kRemovalEmptyingPasses) return std::unexpected(removal_failure(path, util::last_system_error()));
            }
        }
        return std::unexpected(
            removal_failure(path, std::make_error_code(std::errc::resource_unavailable_try_again)));
    }

    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

    // Before each entry: the stop, the cancellation, the shutdown, the limit.
    std::expected<void, CopyError> next(const std::string& path) {
        if (walk_.stopped()) return std::unexpected(CopyError{CopyError::Kind::Cancelled, {}, {}});
        if (++listed_ > removal_entry_limit(bounds_)) {
            return std::unexpected(removal_refusal(
                path, fmt::format("the tree holds more than {} entries", removal_entry_limit(bounds_))));
        }
        return {};
    }

private:
    // Removes everything inside the held folder `dir` (the path `path`).
    std::expected<void, CopyError> empty(int dir, const std::string& path, unsigned depth) {
        std::vector<std::string> names;
        std::optional<CopyError> failure;
        const auto listed = visit_folder(dir, [&](std::string_view name, unsigned char) {
            if (auto admitted = next(path); !admitted) {
                failure = std::move(admitted.error());
                return Listing::Stop;
            }
            names.emplace_back(name);
            return Listing::Continue;
        });
        if (failure) return std::unexpected(std::move(*failure));
        if (!listed) return std::unexpected(removal_failure(path, {listed.error(), std::generic_category()}));
        for (const std::string& name : names) {
            if (auto removed = remove(dir, name, fmt::format("{}/{}", path, name), depth); !removed) return removed;
        }
        return {};
    }

    void count(const struct stat& status) {
        if (!S_ISREG(status.st_mode)) return;
        // The last name of a file met before shows one link left.
        const std::pair<dev_t, ino_t> inode{status.st_dev, status.st_ino};
        if (seen_.contains(inode)) return;
        if (status.st_nlink > 1) seen_.insert(inode);
        bytes_ += static_cast<std::uint64_t>(status.st_size);
    }

    SourceWalk walk_;
    const WalkBounds& bounds_;
    MountIdentity mount_;
    std::uint64_t listed_ = 0;
    std::uint64_t bytes_ = 0;
    std::set<std::pair<dev_t, ino_t>> seen_;
};

// Where a judged entry is moved before it is emptied: the private area, or
// (none at hand, or the area on another file system) the folder it lies in.
struct Destination {
    int dir = -1;
    std::string name;
    std::string shown;
};

// renameat2 between two held folders; false with errno set when it failed.
bool rename_with(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags) {
    return ::syscall(SYS_renameat2, from_dir, from.c_str(), to_dir, to.c_str(), flags) == 0;
}

// Whether the held folders `a` and `b` are the same folder.
bool same_folder(int a, int b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && EntryIdentity::of(first) == EntryIdentity::of(second);
}

// The entry found at `to` after the move is not the one judged: another user
// exchanged the name between the judgement and the rename. It goes back
// under its own name; when the name is taken meanwhile, or the file system
// refuses the flag, it stays where it was moved, under a name that says so
// and that no purge removes. The refusal names the path, the entry's owner
// and where it lies now.
CopyError put_back(int parent, const std::string& name, const std::string& shown, const Destination& to,
                   const struct stat& found) {
    const std::string exchanged =
        fmt::format("the name was exchanged after it was judged, for an entry {}", owned_by(found));
    bool back = rename_with(to.dir, to.name, parent, name, RENAME_NOREPLACE);
    if (!back && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the flag (NFS, FUSE): a plain rename while
        // the name is still free, so the name is not left empty.
        struct stat taken {};
        if (::fstatat(parent, name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
        } else if (errno == ENOENT) {
            back = ::renameat(to.dir, to.name.c_str(), parent, name.c_str()) == 0;
        }
    }
    if (back) {
        removal_logger.warn("an entry to be removed was exchanged by another user; it was put back, not removed",
                            {{"path", shown}, {"owner_uid", found.st_uid}});
        return removal_refusal(shown, fmt::format("{}; it was put back", exchanged));
    }
    const std::error_code refused = util::last_system_error();
    const std::string kept = removal_aside_name(kExchangedPrefix, name);
    std::string where = to.shown;
    if (::renameat(to.dir, to.name.c_str(), to.dir, kept.c_str()) == 0) {
        where = (fs::path(to.shown).parent_path() / kept).string();
    }
    removal_logger.warn("an entry to be removed was exchanged by another user and cannot be put back; it is left "
                        "where it was moved",
                        {{"path", shown}, {"owner_uid", found.st_uid}, {"left_at", where}, {"error", refused.message()}});
    return removal_refusal(
        shown, fmt::format("{}; it cannot be put back ({}) and is left at {}", exchanged, refused.message(), where));
}

// Moves the entry `name` of `parent` to a new ".discarded-…" name in the held
// folder `dir` (shown as `dir_shown`); false with errno set when it failed.
bool move_aside(int parent, const std::string& name, int dir, const fs::path& dir_shown, Destination& to) {
    to = {dir, removal_aside_name(kDiscardedPrefix, name), {}};
    to.shown = (dir_shown / to.name).string();
    return ::renameat(parent, name.c_str(), dir, to.name.c_str()) == 0;
}

// The opening every removal of one named entry of the held folder `parent`
// shares: a plain entry name, the tree's file system taken from `parent`,
// the first entry admitted against `bounds`, and the entry's status (not
// followed). `then(remover, name, shown, status)` removes what is found; an
// absent entry is no error and `then` is not called.
template <typename Then>
std::expected<RemovedTree, CopyError> remove_named(int parent, std::string_view name, const fs::path& display,
                                                   const WalkBounds& bounds, Then&& then) {
    const std::string shown = display.string();
    const std::string own(name);
    if (!util::is_plain_entry_name(own)) {
        return std::unexpected(removal_failure(shown, std::make_error_code(std::errc::invalid_argument)));
    }
    const auto mount = mount_identity(parent);
    if (!mount) return std::unexpected(removal_failure(shown, util::last_system_error()));
    TreeRemover remover(bounds, *mount);
    if (auto admitted = remover.next(shown); !admitted) return std::unexpected(std::move(admitted.error()));
    struct stat status {};
    if (::fstatat(parent, own.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return RemovedTree{};
        return std::unexpected(removal_failure(shown, util::last_system_error()));
    }
    return std::forward<Then>(then)(remover, own, shown, status);
}

}  // namespace

std::expected<RemovedTree, CopyError> remove_judged_at(int parent, std::string_view name, EntryIdentity judged,
                                                       const StagingArea* area, const fs::path& display,
                                                       const WalkBounds& bounds) {
    return remove_named(parent, name, display, bounds,
                        [&](TreeRemover& remover, const std::string& own, const std::string& shown,
                            const struct stat& status) -> std::expected<RemovedTree, CopyError> {
        if (EntryIdentity::of(status) != judged) {
            return std::unexpected(
                removal_refusal(shown, fmt::format("it is no longer the entry judged (it holds one {})", owned_by(status))));
        }
        // Inside the private area nobody else renames: removed where it lies.
        if (area != nullptr && same_folder(parent, area->fd())) {
            if (auto gone = remover.remove(parent, own, shown, 0); !gone) return std::unexpected(std::move(gone.error()));
            return RemovedTree{true, remover.bytes()};
        }
        // The name is freed first by one rename between held folders, and what
        // is emptied is what was judged: not whatever someone puts under the
        // name while the walk runs. Without an area (or with one on another file
        // system) the entry is moved aside in its own folder.
        Destination to;
        bool moved = area != nullptr && move_aside(parent, own, area->fd(), area->path(), to);
        if (!moved && (area == nullptr || errno == EXDEV)) moved = move_aside(parent, own, parent, display.parent_path(), to);
        if (!moved) {
            if (errno == ENOENT) return RemovedTree{};
            if (errno == EBUSY) return std::unexpected(removal_refusal(shown, "it is a mount point"));
            return std::unexpected(removal_failure(shown, util::last_system_error()));
        }
        struct stat found {};
        if (::fstatat(to.dir, to.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(removal_failure(to.shown, util::last_system_error()));
        }
        if (EntryIdentity::of(found) != judged) return std::unexpected(put_back(parent, own, shown, to, found));
        if (auto gone = remover.remove(to.dir, to.name, to.shown, 0); !gone) return std::unexpected(std::move(gone.error()));
        return RemovedTree{true, remover.bytes()};
    });
}

bool only_worker_writes(int folder) {
    struct stat status {};
    if (::fstat(folder, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    if (!workers_entry_in(folder, status)) return false;
    // The mode bits, and an ACL's entries: the one judgement of other writers.
    return !node::others_may_write(folder, status, ::geteuid(), {});
}

std::expected<std::optional<struct stat>, CopyError> judge_own_entry(int parent, std::string_view name,
                                                                    const fs::path& display) {
    const std::string own(name);
    const std::string shown = display.string();
    if (!util::is_plain_entry_name(own)) {
        return std::unexpected(removal_failure(shown, std::make_error_code(std::errc::invalid_argument)));
    }
    struct stat status {};
    if (::fstatat(parent, own.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(removal_failure(shown, util::last_system_error()));
    }
    if (!workers_entry_in(parent, status) && !only_worker_writes(parent)) {
        removal_logger.warn("not removing another user's entry under a name the worker removes; it is left there",
                            {{"path", shown}, {"owner_uid", status.st_uid}});
        return std::unexpected(removal_refusal(shown, fmt::format("it is {}, not by the worker", owned_by(status))));
    }
    return status;
}

std::expected<RemovedTree, CopyError> remove_tree_at(int parent, std::string_view name, const fs::path& display,
                                                     const WalkBounds& bounds, const StagingArea* area) {
    // A removal already stopped ends before anything is looked at.
    if (SourceWalk(bounds).stopped()) return std::unexpected(CopyError{CopyError::Kind::Cancelled, {}, {}});
    auto judged = judge_own_entry(parent, name, display);
    if (!judged) return std::unexpected(std::move(judged.error()));
    if (!*judged) return RemovedTree{};
    return remove_judged_at(parent, name, EntryIdentity::of(**judged), area, display, bounds);
}

std::expected<util::UniqueFd, CopyError> open_folder_nofollow(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    const std::string name = normal.filename().native();
    if (name.empty() || name == "." || name == "..") {
        util::UniqueFd fd(::open(normal.empty() ? "." : normal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid()) return std::unexpected(CopyError{CopyError::Kind::Context, fmt::format("cannot open {}", path.string()), util::last_system_error()});
        return fd;
    }
    const fs::path above = normal.parent_path();
    const util::UniqueFd above_fd(::open(above.empty() ? "." : above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!above_fd.valid()) {
        return std::unexpected(CopyError{CopyError::Kind::Context, fmt::format("cannot open {}", above.string()), util::last_system_error()});
    }
    util::UniqueFd fd(::openat(above_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(CopyError{CopyError::Kind::Context, fmt::format("cannot open {}", path.string()), util::last_system_error()});
    }
    return fd;
}

std::expected<util::UniqueFd, CopyError> open_folder_without_links(const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    auto failure = [&path](int error) {
        return std::unexpected(
            CopyError{CopyError::Kind::Context, fmt::format("cannot open {}", path.string()), {error, std::system_category()}});
    };
    if (!normal.is_absolute()) return failure(EINVAL);
    util::UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) return failure(errno);
    for (const auto& component : normal.relative_path()) {
        const std::string name = component.native();
        if (name.empty() || name == ".") continue;
        if (name == "..") return failure(EINVAL);
        util::UniqueFd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return failure(errno == ENOTDIR ? ELOOP : errno);
        at = std::move(next);
    }
    return at;
}

std::expected<RemovedTree, CopyError> remove_own_tree(int parent, std::string_view name, const fs::path& display,
                                                      const WalkBounds& bounds) {
    return remove_named(parent, name, display, bounds,
                        [&](TreeRemover& remover, const std::string& own, const std::string& shown,
                            const struct stat&) -> std::expected<RemovedTree, CopyError> {
        if (auto gone = remover.remove(parent, own, shown, 0); !gone) return std::unexpected(std::move(gone.error()));
        return RemovedTree{true, remover.bytes()};
    });
}

std::expected<RemovedTree, CopyError> remove_entry(const fs::path& path, const WalkBounds& bounds) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    auto parent = open_folder_nofollow(normal.parent_path().empty() ? fs::path(".") : normal.parent_path());
    if (!parent) {
        if (parent.error().error == std::errc::no_such_file_or_directory) return RemovedTree{};
        return std::unexpected(std::move(parent.error()));
    }
    return remove_tree_at(parent->get(), normal.filename().native(), path, bounds);
}

}  // namespace tamber_worker::cache
