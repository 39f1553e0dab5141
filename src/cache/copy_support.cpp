#include "cache/copy_support.hpp"

#include <cctype>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "cache/entry_owner.hpp"
#include "cache/source_tree.hpp"

namespace tamber_worker::cache::copy_detail {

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

}  // namespace tamber_worker::cache::copy_detail
