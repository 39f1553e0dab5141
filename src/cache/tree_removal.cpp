#include "cache/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cache/folder_listing.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

namespace {

namespace fs = std::filesystem;

// Passes over one folder before its removal gives up: another user who keeps
// adding entries to a folder of theirs inside the tree is not waited out.
constexpr int kRemovalEmptyingPasses = 4;
// Names past this length are shortened in the name moved aside (NAME_MAX).
constexpr std::size_t kRemovalAsideNameLimit = 200;

std::error_code removal_errno() { return {errno, std::generic_category()}; }

CopyError removal_failure(const std::string& path, std::error_code error) {
    return {CopyError::Kind::Context, fmt::format("cannot remove {}", path), error};
}

CopyError removal_refusal(const std::string& path, std::string_view why) {
    return {.kind = CopyError::Kind::Text,
            .text = fmt::format("refusing to remove {}: {}", path, why),
            .error = {},
            .cause = CopyError::Cause::Refused};
}

std::string removal_aside_name(std::string_view name) {
    std::random_device random;
    return fmt::format("{}{}-{:08x}{:08x}", kDiscardedPrefix, name.substr(0, kRemovalAsideNameLimit), random(), random());
}

class TreeRemover {
public:
    TreeRemover(const WalkBounds& bounds, MountIdentity mount) : walk_(bounds), bounds_(bounds), mount_(mount) {}

    // Removes the entry `name` of the held folder `dir` (the path `path`).
    std::expected<void, CopyError> remove(int dir, const std::string& name, const std::string& path, unsigned depth) {
        for (int attempt = 0; attempt < kRemovalEmptyingPasses; ++attempt) {
            struct stat status {};
            if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) return {};
                return std::unexpected(removal_failure(path, removal_errno()));
            }
            if (!S_ISDIR(status.st_mode)) {
                if (::unlinkat(dir, name.c_str(), 0) == 0) {
                    count(status);
                    return {};
                }
                if (errno == ENOENT) return {};
                // Exchanged for a folder since: judged again.
                if (errno == EISDIR || errno == EPERM) continue;
                return std::unexpected(removal_failure(path, removal_errno()));
            }
            util::UniqueFd below(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below.valid()) {
                if (errno == ENOENT) return {};
                // Exchanged for a link or a file since: judged again.
                if (errno == ELOOP || errno == ENOTDIR) continue;
                return std::unexpected(removal_failure(path, removal_errno()));
            }
            const auto mount = mount_identity(below.get());
            if (!mount) return std::unexpected(removal_failure(path, removal_errno()));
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
                    return std::unexpected(removal_failure(path, removal_errno()));
                }
                if (pass + 1 >= kRemovalEmptyingPasses) return std::unexpected(removal_failure(path, removal_errno()));
            }
        }
        return std::unexpected(
            removal_failure(path, std::make_error_code(std::errc::resource_unavailable_try_again)));
    }

    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

    // Before each entry: the stop, the cancellation, the shutdown, the limit.
    std::expected<void, CopyError> next(const std::string& path) {
        if (walk_.stopped()) return std::unexpected(CopyError{CopyError::Kind::Cancelled, {}, {}});
        if (++listed_ > bounds_.entry_limit) {
            return std::unexpected(
                removal_refusal(path, fmt::format("the tree holds more than {} entries", bounds_.entry_limit)));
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

}  // namespace

std::expected<RemovedTree, CopyError> remove_tree_at(int parent, std::string_view name, const fs::path& display,
                                                     const WalkBounds& bounds) {
    const std::string shown = display.string();
    const std::string own(name);
    if (own.empty() || own == "." || own == ".." || own.find('/') != std::string::npos) {
        return std::unexpected(removal_failure(shown, std::make_error_code(std::errc::invalid_argument)));
    }
    const auto mount = mount_identity(parent);
    if (!mount) return std::unexpected(removal_failure(shown, removal_errno()));
    TreeRemover remover(bounds, *mount);
    if (auto admitted = remover.next(shown); !admitted) return std::unexpected(std::move(admitted.error()));

    struct stat status {};
    if (::fstatat(parent, own.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return RemovedTree{};
        return std::unexpected(removal_failure(shown, removal_errno()));
    }
    // The name is freed first, and what is walked is what lay under it: not
    // whatever someone puts under the name while the walk runs. A name moved
    // aside already is not moved again.
    std::string removed = own;
    std::string removed_shown = shown;
    if (S_ISDIR(status.st_mode) && !own.starts_with(kDiscardedPrefix)) {
        std::string aside = removal_aside_name(own);
        if (::renameat(parent, own.c_str(), parent, aside.c_str()) != 0) {
            if (errno == ENOENT) return RemovedTree{};
            if (errno == EBUSY) {
                return std::unexpected(removal_refusal(shown, "it is a mount point"));
            }
            return std::unexpected(removal_failure(shown, removal_errno()));
        }
        removed_shown = (display.parent_path() / aside).string();
        removed = std::move(aside);
    }
    if (auto gone = remover.remove(parent, removed, removed_shown, 0); !gone) {
        return std::unexpected(std::move(gone.error()));
    }
    return RemovedTree{true, remover.bytes()};
}

std::expected<util::UniqueFd, CopyError> open_folder_nofollow(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    const std::string name = normal.filename().native();
    if (name.empty() || name == "." || name == "..") {
        util::UniqueFd fd(::open(normal.empty() ? "." : normal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid()) return std::unexpected(CopyError{CopyError::Kind::Context, fmt::format("cannot open {}", path.string()), removal_errno()});
        return fd;
    }
    const fs::path above = normal.parent_path();
    const util::UniqueFd above_fd(::open(above.empty() ? "." : above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!above_fd.valid()) {
        return std::unexpected(CopyError{CopyError::Kind::Context, fmt::format("cannot open {}", above.string()), removal_errno()});
    }
    util::UniqueFd fd(::openat(above_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(CopyError{CopyError::Kind::Context, fmt::format("cannot open {}", path.string()), removal_errno()});
    }
    return fd;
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
