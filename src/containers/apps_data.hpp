// An app's data directory on the host: created for a launch and removed by a
// purge. The worker runs as root and the directories sit under a folder that
// the apps themselves write into, so neither operation follows a symbolic link
// out of the app data folder: paths are resolved and judged first, then
// walked one component at a time from the root with O_NOFOLLOW, and every
// change is made through the directory that was opened.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "router/module.hpp"

namespace tamber_worker::containers {

// An open directory descriptor, closed when it goes.
class DirectoryFd {
public:
    DirectoryFd() = default;
    explicit DirectoryFd(int fd) : fd_(fd) {}
    DirectoryFd(DirectoryFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DirectoryFd& operator=(DirectoryFd&& other) noexcept;
    DirectoryFd(const DirectoryFd&) = delete;
    DirectoryFd& operator=(const DirectoryFd&) = delete;
    ~DirectoryFd();

    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Opens the absolute `path`, creating its missing directories, walking from
// "/" one component at a time without following a link: a component that is
// a symbolic link (or not a directory) fails the walk with the system's
// error. New directories get 0777 less the umask.
[[nodiscard]] std::expected<DirectoryFd, std::error_code> open_or_create_directory_nofollow(
    const std::filesystem::path& path);

// The launch's data directory: `data_root`/`data_subdir` created and set to
// 0700, once its existing part has been resolved and found selectable and
// inside the app data folder. Gives the canonical directory to bind.
// Errors (plain): the node path policy's reason, "refusing to bind {}: it
// resolves outside {}", "cannot create {}: {}", "cannot secure {}: {}".
[[nodiscard]] std::expected<std::filesystem::path, router::CommandError> prepare_app_data_dir(
    const std::string& data_root, const std::string& data_subdir);

// Whether the purge deleted a directory.
enum class PurgeOutcome { Removed, NothingToRemove };

// cmd:app_purge_data's work once the payload passed the rules. Errors
// (plain): "the node manifest declares no dataRoot — nothing to purge" is the
// caller's; here "refusing to purge {}: it resolves outside {}", "refusing to
// purge the whole apps data root", "cannot purge {}: {}".
[[nodiscard]] std::expected<PurgeOutcome, router::CommandError> purge_app_data(const std::string& data_root,
                                                                               const std::string& data_subdir);

}  // namespace tamber_worker::containers
