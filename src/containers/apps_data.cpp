#include "containers/apps_data.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "containers/app_container.hpp"
#include "containers/apps_rules.hpp"
#include "hardware/host_module.hpp"
#include "node/storage_roots.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::containers {

namespace fs = std::filesystem;
using router::CommandError;

namespace {

constexpr int kDirectoryFlags = O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC;

enum class MissingPart { Create, Fail };

// The walk shared by creation and purge: from "/" through every component of
// the absolute `path`, never through a link.
std::expected<DirectoryFd, std::error_code> walk_directories(const fs::path& path, MissingPart missing) {
    if (!path.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    DirectoryFd directory(::open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (directory.get() < 0) return std::unexpected(util::last_system_error());
    for (const auto& component : path.relative_path()) {
        if (component.empty()) continue;
        // Only a resolved path is walked; a "." or ".." left in it would
        // lead somewhere the checks never looked.
        if (component == "." || component == "..") {
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        }
        int next = ::openat(directory.get(), component.c_str(), kDirectoryFlags);
        if (next < 0 && errno == ENOENT && missing == MissingPart::Create) {
            if (::mkdirat(directory.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::unexpected(util::last_system_error());
            }
            next = ::openat(directory.get(), component.c_str(), kDirectoryFlags);
        }
        if (next < 0) return std::unexpected(util::last_system_error());
        directory = DirectoryFd(next);
    }
    return directory;
}

// The names in an open directory, "." and ".." left out.
std::expected<std::vector<std::string>, std::error_code> entry_names(int directory) {
    const int copy = ::dup(directory);
    if (copy < 0) return std::unexpected(util::last_system_error());
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        const auto error = util::last_system_error();
        ::close(copy);
        return std::unexpected(error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int read_errno = errno;
    ::closedir(stream);
    if (read_errno != 0) return std::unexpected(std::error_code(read_errno, std::generic_category()));
    return names;
}

// Removes the directory `name` in `parent` with everything below it. Each
// entry is opened as a directory without following links; what does not open
// as one (a file, a link, anything else) is unlinked itself, so a link is
// never followed, even one swapped in while the tree is removed.
std::expected<void, std::error_code> remove_directory_tree(int parent, const std::string& name) {
    DirectoryFd directory(::openat(parent, name.c_str(), kDirectoryFlags));
    if (directory.get() < 0) return std::unexpected(util::last_system_error());
    auto names = entry_names(directory.get());
    if (!names) return std::unexpected(names.error());
    for (const std::string& entry : *names) {
        auto removed = remove_directory_tree(directory.get(), entry);
        if (removed) continue;
        if (removed.error() != std::errc::not_a_directory && removed.error() != std::errc::too_many_symbolic_link_levels) {
            return removed;
        }
        if (::unlinkat(directory.get(), entry.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(util::last_system_error());
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(util::last_system_error());
    return {};
}

CommandError refused_outside(std::string_view verb, const fs::path& resolved, const fs::path& apps) {
    return CommandError::message(
        fmt::format("refusing to {} {}: it resolves outside {}", verb, path_text(resolved), path_text(apps)));
}

}  // namespace

DirectoryFd& DirectoryFd::operator=(DirectoryFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DirectoryFd::~DirectoryFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<DirectoryFd, std::error_code> open_or_create_directory_nofollow(const fs::path& path) {
    return walk_directories(path, MissingPart::Create);
}

std::expected<fs::path, CommandError> prepare_app_data_dir(const std::string& data_root, const std::string& data_subdir) {
    const fs::path root(data_root);
    const fs::path directory = root / data_subdir;
    const fs::path apps = root / kAppDataFolder;
    const auto cannot_create = [&](const std::string& why) {
        return CommandError::message(fmt::format("cannot create {}: {}", path_text(directory), why));
    };

    // Judge where the directory would be before anything is created: the
    // existing part of the path with its links resolved, the rest as named.
    std::error_code error;
    const fs::path absolute = fs::absolute(directory, error);
    if (error) return std::unexpected(cannot_create(error.message()));
    const auto resolved = hardware::resolve_host_path(absolute);
    if (!resolved) return std::unexpected(cannot_create(resolved.error().text()));
    const auto resolved_apps = hardware::resolve_host_path(fs::absolute(apps, error));
    if (error || !resolved_apps) return std::unexpected(refused_outside("bind", *resolved, apps));
    const auto verdict = node::node_path_policy(resolved->native());
    if (verdict.kind != node::PathVerdict::Kind::Selectable) return std::unexpected(CommandError::message(verdict.reason));
    // Strictly below: one app's data directory is never the whole folder.
    if (!is_at_or_below(*resolved, *resolved_apps) || is_at_or_below(*resolved_apps, *resolved)) {
        return std::unexpected(refused_outside("bind", *resolved, apps));
    }

    // Create what is missing of the resolved path, never through a link, and
    // secure the directory that was opened, not whatever the name leads to.
    auto opened = open_or_create_directory_nofollow(*resolved);
    if (!opened) return std::unexpected(cannot_create(opened.error().message()));
    if (::fchmod(opened->get(), 0700) != 0) {
        return std::unexpected(
            CommandError::message(fmt::format("cannot secure {}: {}", path_text(directory), util::last_system_error().message())));
    }

    auto source = resolve_bind_source(directory.native());
    if (!source) return std::unexpected(CommandError::message(source.error().display()));
    const std::array roots{apps};
    if (!resolves_within_roots(*source, roots)) return std::unexpected(refused_outside("bind", *source, apps));
    return std::move(*source);
}

std::expected<PurgeOutcome, CommandError> purge_app_data(const std::string& data_root, const std::string& data_subdir) {
    const fs::path root(data_root);
    const fs::path apps = root / kAppDataFolder;
    std::error_code error;
    const fs::path target = fs::canonical(root / data_subdir, error);
    if (error) return PurgeOutcome::NothingToRemove;

    const std::array roots{apps};
    if (!resolves_within_roots(target, roots)) return std::unexpected(refused_outside("purge", target, apps));
    const fs::path canonical_apps = fs::canonical(apps, error);
    const bool whole_root = (is_at_or_below(target, apps) && is_at_or_below(apps, target)) ||
                            (!error && is_at_or_below(target, canonical_apps) && is_at_or_below(canonical_apps, target));
    if (whole_root) return std::unexpected(CommandError::message("refusing to purge the whole apps data root"));

    // Delete through the checked path only: its parent is reached without
    // following a link, so a component swapped for one since the check
    // fails the purge instead of leading out of the folder.
    const auto cannot_purge = [&](const std::error_code& why) {
        return CommandError::message(fmt::format("cannot purge {}: {}", path_text(target), why.message()));
    };
    auto parent = walk_directories(target.parent_path(), MissingPart::Fail);
    if (!parent) return std::unexpected(cannot_purge(parent.error()));
    auto removed = remove_directory_tree(parent->get(), target.filename().native());
    if (!removed) {
        // Another purge got there first.
        if (removed.error() == std::errc::no_such_file_or_directory) return PurgeOutcome::NothingToRemove;
        return std::unexpected(cannot_purge(removed.error()));
    }
    return PurgeOutcome::Removed;
}

}  // namespace tamber_worker::containers
