#include "cache/staging_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "cache/folder_listing.hpp"

namespace tamber_worker::cache {

namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

CopyError write_error(std::string_view what, const std::string& path, std::error_code error) {
    return {CopyError::Kind::Context, fmt::format("{} {}", what, path.empty() ? std::string(".") : path), error};
}

// Removes everything inside the folder `dir` (a descriptor it owns).
std::expected<void, std::error_code> empty_folder(int dir, unsigned depth) {
    // Deeper than any tree the worker writes: a cycle cannot exist without
    // links, which are removed, never entered, so this only bounds the stack.
    if (depth > 4096) return std::unexpected(std::make_error_code(std::errc::too_many_links));
    std::vector<std::string> names;
    const auto listed = visit_folder(dir, [&names](std::string_view name, unsigned char) {
        names.emplace_back(name);
        return Listing::Continue;
    });
    if (!listed) return std::unexpected(std::error_code(listed.error(), std::generic_category()));
    for (const std::string& name : names) {
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) return std::unexpected(last_error());
        const util::UniqueFd below(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!below.valid()) return std::unexpected(last_error());
        if (auto emptied = empty_folder(below.get(), depth + 1); !emptied) return emptied;
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(last_error());
    }
    return {};
}

std::expected<void, std::error_code> remove_at(int parent, const char* name) {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return std::unexpected(last_error());
    const util::UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return errno == ENOENT ? std::expected<void, std::error_code>{} : std::unexpected(last_error());
    if (auto emptied = empty_folder(folder.get(), 0); !emptied) return emptied;
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
}

// The parent of `path` opened (made when absent; the worker's own folders,
// reached however the path leads), and the last component's name.
std::expected<std::pair<util::UniqueFd, std::string>, std::error_code> open_parent(const fs::path& path,
                                                                                   bool make) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    const std::string name = normal.filename().native();
    if (name.empty() || name == "." || name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const fs::path parent = normal.parent_path();
    if (make && !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return std::unexpected(error);
    }
    util::UniqueFd fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_error());
    return std::pair{std::move(fd), name};
}

}  // namespace

std::expected<void, std::error_code> remove_tree(const fs::path& path) {
    auto parent = open_parent(path, false);
    if (!parent) {
        if (parent.error() == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(parent.error());
    }
    return remove_at(parent->first.get(), parent->second.c_str());
}

std::expected<StagingFolder, CopyError> StagingFolder::make(const fs::path& path) {
    auto parent = open_parent(path, true);
    if (!parent) return std::unexpected(write_error("cannot make the folder", path.string(), parent.error()));
    const int dir = parent->first.get();
    const char* name = parent->second.c_str();
    for (int attempt = 0; attempt < 3; ++attempt) {
        util::UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid()) return StagingFolder(std::move(fd), {});
        if (errno == ENOENT) {
            if (::mkdirat(dir, name, 0777) != 0 && errno != EEXIST) {
                return std::unexpected(write_error("cannot make the folder", path.string(), last_error()));
            }
        } else if (auto removed = remove_at(dir, name); !removed) {
            return std::unexpected(write_error("cannot remove what lies under the name of", path.string(), removed.error()));
        }
    }
    return std::unexpected(write_error("cannot make the folder", path.string(), std::make_error_code(std::errc::not_a_directory)));
}

std::expected<StagingFolder, CopyError> StagingFolder::open(const fs::path& path) {
    auto parent = open_parent(path, false);
    if (!parent) return std::unexpected(write_error("cannot open", path.string(), parent.error()));
    util::UniqueFd fd(::openat(parent->first.get(), parent->second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(write_error("cannot open", path.string(), last_error()));
    return StagingFolder(std::move(fd), {});
}

std::string StagingFolder::child(std::string_view name) const {
    return path_.empty() ? std::string(name) : fmt::format("{}/{}", path_, name);
}

std::expected<StagingFolder, CopyError> StagingFolder::folder(std::string_view name) const {
    const std::string own(name);
    for (int attempt = 0; attempt < 3; ++attempt) {
        util::UniqueFd fd(::openat(fd_.get(), own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid()) return StagingFolder(std::move(fd), child(name));
        if (errno == ENOENT) {
            if (::mkdirat(fd_.get(), own.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::unexpected(write_error("cannot make the folder", child(name), last_error()));
            }
        } else if (auto removed = remove_at(fd_.get(), own.c_str()); !removed) {
            return std::unexpected(write_error("cannot remove what lies under the name of", child(name), removed.error()));
        }
    }
    return std::unexpected(write_error("cannot make the folder", child(name), std::make_error_code(std::errc::not_a_directory)));
}

std::optional<struct stat> StagingFolder::status(std::string_view name) const {
    const std::string own(name);
    struct stat status {};
    if (::fstatat(fd_.get(), own.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return status;
}

std::expected<util::UniqueFd, CopyError> StagingFolder::file(std::string_view name, int flags, mode_t mode) const {
    const std::string own(name);
    util::UniqueFd fd(::openat(fd_.get(), own.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return std::unexpected(write_error("cannot write", child(name), last_error()));
    return fd;
}

std::expected<void, CopyError> StagingFolder::link(std::string_view name, const std::string& target) const {
    const std::string own(name);
    if (::symlinkat(target.c_str(), fd_.get(), own.c_str()) == 0) return {};
    if (errno != EEXIST) return std::unexpected(write_error("cannot make the symbolic link", child(name), last_error()));
    if (auto removed = remove(name); !removed) return removed;
    if (::symlinkat(target.c_str(), fd_.get(), own.c_str()) != 0) {
        return std::unexpected(write_error("cannot make the symbolic link", child(name), last_error()));
    }
    return {};
}

std::expected<void, CopyError> StagingFolder::remove(std::string_view name) const {
    const std::string own(name);
    if (auto removed = remove_at(fd_.get(), own.c_str()); !removed) {
        return std::unexpected(write_error("cannot remove", child(name), removed.error()));
    }
    return {};
}

}  // namespace tamber_worker::cache
