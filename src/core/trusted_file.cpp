#include "core/trusted_file.hpp"

#include <fcntl.h>
#include <limits.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/folder_writers.hpp"
#include "util/system_text.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::core {

namespace {

using Kind = TrustedFileError::Kind;

TrustedFileError trusted_file_error(Kind kind, const std::filesystem::path& path, std::string why, std::string fix,
                                    int error = 0) {
    return TrustedFileError{
        .kind = kind, .path = path.string(), .why = std::move(why), .fix = std::move(fix), .error = error};
}

TrustedFileError system_refused(const std::filesystem::path& path, int error) {
    if (error == ENOENT) {
        return trusted_file_error(Kind::NotFound, path, "is missing", fmt::format("make {}", path.string()), error);
    }
    return trusted_file_error(Kind::Unreadable, path, fmt::format("cannot be read: {}", util::system_text(error)),
                              fmt::format("make {} a file the worker's user can read", path.string()), error);
}

std::string_view kind_of_entry(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

// The folder the file is read from, opened to look the file up beneath it:
// the one place where the folders on the way are taken.
std::expected<util::UniqueFd, TrustedFileError> open_folder_of_trusted_file(const std::filesystem::path& path,
                                                                            const std::filesystem::path& folder,
                                                                            const TrustedFolders& folders) {
    if (folders.open) return folders.open(folder);
    util::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(system_refused(path, errno));
    return fd;
}

// A folder others may write by its mode (the rule below the path judgement).
std::optional<TrustedFolders::Verdict> writable_by_others(const std::filesystem::path& folder, const struct stat& status) {
    const bool others_write = (status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0);
    if (!others_write) return std::nullopt;
    return TrustedFolders::Verdict{.why = fmt::format("may be written by other users (mode {:04o})", status.st_mode & 07777),
                                   .fix = fmt::format("chmod go-w {}", folder.string())};
}

std::string link_target(int folder, const std::string& name) {
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0) return "?";
    return std::string(target.data(), static_cast<std::size_t>(length));
}

// Whether a link found at `path` may be followed: root's or the worker's,
// in a folder only they can change. Nothing when it may.
std::optional<TrustedFileError> untrusted_link(const std::filesystem::path& path, int folder_fd,
                                               const std::filesystem::path& folder, const struct stat& link,
                                               uid_t worker, const TrustedFolders& folders) {
    if (link.st_uid != 0 && link.st_uid != worker) {
        return trusted_file_error(
            Kind::NotTrusted, path, fmt::format("is a symbolic link owned by uid {}", link.st_uid),
            fmt::format("replace the link with the file itself, or with a link of root's (chown -h root {})",
                        path.string()));
    }
    struct stat status {};
    if (::fstat(folder_fd, &status) != 0) return system_refused(folder, errno);
    const auto problem =
        folders.judge_link_folder ? folders.judge_link_folder(folder, status, worker) : writable_by_others(folder, status);
    if (problem) {
        return trusted_file_error(Kind::NotTrusted, path,
                                  fmt::format("is a symbolic link in {}, which {}: another user could change it",
                                              folder.string(), problem->why),
                                  fmt::format("replace the link with the file itself, or {}", problem->fix));
    }
    return std::nullopt;
}

}  // namespace

std::string TrustedFileError::text() const { return fmt::format("{} {}: {}", path, why, fix); }

core::IoError as_io_error(const TrustedFileError& error) {
    if (error.not_found()) return core::IoError{core::IoError::Kind::NotFound, error.text()};
    if (error.kind == Kind::Unreadable && (error.error == EACCES || error.error == EPERM)) {
        return core::IoError{core::IoError::Kind::PermissionDenied, error.text()};
    }
    return core::IoError::invalid_data(error.text());
}

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kLinkLimit = 40;

// Not a regular file: said as what it is.
TrustedFileError not_regular(const std::filesystem::path& path, mode_t mode) {
    const std::string_view what = kind_of_entry(mode);
    return trusted_file_error(
        Kind::NotRegular, path,
        what == "not a regular file" ? std::string("is not a regular file") : fmt::format("is {}, not a regular file", what),
        fmt::format("replace {} with a regular file", path.string()), S_ISDIR(mode) ? EISDIR : 0);
}

// The file opened, and the path it was reached as (the target, when links led there).
struct OpenedEntry {
    util::UniqueFd file;
    std::filesystem::path reached;
    bool through_link = false;
};

// What another user could change about the target `reached` of the link
// `path`, said of the link: the target and why; it is mended at the link,
// never through it.
TrustedFileError through_link(const std::filesystem::path& path, const std::filesystem::path& reached,
                              TrustedFileError found) {
    found.why = fmt::format("is a symbolic link to {}, which {}", reached.string(), found.why);
    if (found.kind == Kind::NotTrusted) {
        found.fix = fmt::format("replace the link {} with the file itself, or with a link to a file beneath folders "
                                "only root or the worker's user can change",
                                path.string());
    }
    found.path = path.string();
    return found;
}

// The file `name` beneath the folder `folder` (`folder_fd`), opened without
// waiting on it. A link is followed one hop at a time as the walker of the
// folders follows links: the link judged (its owner, its folder), then the
// folder of its target opened and judged from `/` (`folders.open`), then the
// target looked up beneath it. Something that is no regular file (a FIFO, a
// device) is refused by its status, never opened.
std::expected<OpenedEntry, TrustedFileError> open_trusted_entry(const std::filesystem::path& path,
                                                                std::filesystem::path folder, util::UniqueFd folder_fd,
                                                                std::string name, Links links, uid_t worker,
                                                                const TrustedFolders& folders) {
    std::filesystem::path reached = path;
    std::string first_target;
    for (int hops = 0;; ++hops) {
        const bool linked = hops > 0;
        const auto refused = [&](TrustedFileError error) {
            return std::unexpected(linked ? through_link(path, reached, std::move(error)) : std::move(error));
        };
        const auto dangling = [&](int error) {
            return std::unexpected(trusted_file_error(
                Kind::DanglingLink, path, fmt::format("is a symbolic link to {}, which is missing", first_target),
                fmt::format("make the link lead to the file, or remove {}", path.string()), error));
        };
        struct stat entry {};
        if (::fstatat(folder_fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (linked && error == ENOENT) return dangling(error);
            return std::unexpected(system_refused(path, error));
        }
        if (!S_ISLNK(entry.st_mode)) {
            // Never opened: opening a device can have an effect of its own.
            if (!S_ISREG(entry.st_mode)) return std::unexpected(not_regular(path, entry.st_mode));
            util::UniqueFd file(::openat(folder_fd.get(), name.c_str(),
                                         O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
            if (!file.valid()) {
                const int error = errno;
                if (error == ELOOP) {
                    // It became a link after it was looked at: someone changes it.
                    return refused(trusted_file_error(Kind::NotTrusted, reached, "changed into a link while it was read",
                                                      fmt::format("check who changes {}", reached.string()), error));
                }
                if (linked && error == ENOENT) return dangling(error);
                return std::unexpected(system_refused(path, error));
            }
            return OpenedEntry{std::move(file), reached, linked};
        }
        if (links == Links::Never) {
            // The system's word for it is what O_NOFOLLOW gives.
            return std::unexpected(trusted_file_error(
                Kind::NotRegular, path, "is a symbolic link, where the worker keeps a file of its own",
                fmt::format("remove the link {}: the worker writes the file anew", path.string()), ELOOP));
        }
        if (auto untrusted = untrusted_link(reached, folder_fd.get(), folder, entry, worker, folders)) {
            return refused(std::move(*untrusted));
        }
        if (hops == kLinkLimit) return std::unexpected(system_refused(path, ELOOP));
        const std::string target = link_target(folder_fd.get(), name);
        if (!linked) first_target = target;
        // Its target walked as the kernel would: from `/`, or from the link's own folder.
        const std::filesystem::path next = std::filesystem::path(target).is_absolute() ? std::filesystem::path(target)
                                                                                       : folder / target;
        reached = next;
        const std::filesystem::path next_name = next.filename();
        if (next_name.empty() || next_name == "." || next_name == "..") {
            return std::unexpected(trusted_file_error(Kind::NotRegular, path, "is a folder, not a regular file",
                                                      fmt::format("replace {} with a regular file", path.string()),
                                                      EISDIR));
        }
        folder = next.has_parent_path() ? next.parent_path() : std::filesystem::path(".");
        auto opened = open_folder_of_trusted_file(next, folder, folders);
        if (!opened) {
            if (opened.error().not_found()) return dangling(ENOENT);
            // Said of the folder on the way, not of the target beneath it.
            return std::unexpected(through_link(path, next, std::move(opened.error())));
        }
        folder_fd = std::move(*opened);
        name = next_name.string();
    }
}

}  // namespace

std::expected<TrustedFile, TrustedFileError> read_trusted_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                               Links links, uid_t worker, const TrustedFolders& folders) {
    const std::filesystem::path name_part = path.filename();
    const bool plain_name = !name_part.empty() && name_part != "." && name_part != "..";
    const std::filesystem::path folder =
        !plain_name ? path : (path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));

    OpenedEntry opened;
    if (!plain_name) {
        // A path that ends in a folder's name ("x/", "x/.."): nothing to look up beneath it.
        opened.file.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        if (!opened.file.valid()) return std::unexpected(system_refused(path, errno));
        opened.reached = path;
    } else {
        auto held = open_folder_of_trusted_file(path, folder, folders);
        if (!held) return std::unexpected(std::move(held.error()));
        auto entry = open_trusted_entry(path, folder, std::move(*held), name_part.string(), links, worker, folders);
        if (!entry) return std::unexpected(std::move(entry.error()));
        opened = std::move(*entry);
    }
    const util::UniqueFd& file = opened.file;
    const std::filesystem::path& reached = opened.reached;
    const auto refused = [&](TrustedFileError error) {
        return std::unexpected(opened.through_link ? through_link(path, reached, std::move(error)) : std::move(error));
    };

    TrustedFile read;
    if (::fstat(file.get(), &read.status) != 0) return std::unexpected(system_refused(path, errno));
    const struct stat& status = read.status;
    if (!S_ISREG(status.st_mode)) return std::unexpected(not_regular(path, status.st_mode));
    // Judged as every folder on the way to it: whoever else may write it could choose what is read.
    if (auto verdict = judge_trusted_entry(file.get(), status, worker, reached.string())) {
        if (verdict->owner) {
            return refused(trusted_file_error(
                Kind::NotTrusted, reached, fmt::format("is owned by uid {}, neither root nor the worker's user", status.st_uid),
                fmt::format("check its content, then chown root {}", reached.string())));
        }
        return refused(trusted_file_error(Kind::NotTrusted, reached,
                                          fmt::format("{} (mode {:04o})", verdict->why, status.st_mode & 07777),
                                          fmt::format("check its content, then {}", verdict->fix)));
    }
    const auto too_large = [&](std::string_view size) {
        return trusted_file_error(Kind::TooLarge, path,
                                  fmt::format("is {}more than the {} bytes such a file may be", size, max_bytes),
                                  fmt::format("replace {} with the file meant to be there", path.string()), EFBIG);
    };
    if (static_cast<std::uint64_t>(status.st_size) > max_bytes) {
        TrustedFileError error = too_large(fmt::format("{} bytes, ", status.st_size));
        error.size = static_cast<std::uint64_t>(status.st_size);
        return std::unexpected(std::move(error));
    }
    // At most one byte more than the bound: a file that grows while it is
    // read (or a size the file system does not tell) is cut off there.
    std::array<char, 16384> buffer{};
    for (;;) {
        const std::size_t room = max_bytes + 1 - read.bytes.size();
        const ssize_t count = ::read(file.get(), buffer.data(), std::min(room, buffer.size()));
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_refused(path, errno));
        }
        if (count == 0) break;
        read.bytes.append(buffer.data(), static_cast<std::size_t>(count));
        if (read.bytes.size() > max_bytes) return std::unexpected(too_large(""));
    }
    return read;
}

}  // namespace tamber_worker::core
