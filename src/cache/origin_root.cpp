/*
 * Opens a mounted origin from its root and hands back held descriptors, so that each later step
 * resolves one name beneath a folder already opened. Reading goes from root to hub to repository
 * and accepts a root that others may write; writing goes from root to hub and judges both. Where a
 * result holds an optional, absence is an empty success and refusal is the error, so callers test
 * the two separately. Opening a repository has no empty form and reports an absent hub as an
 * error.
 */
#include "cache/origin_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cache/entry_owner.hpp"
#include "cache/hub_layout.hpp"
#include "node/path_trust.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::cache {

namespace fs = std::filesystem;

std::expected<std::optional<node::JudgedFolder>, CopyError> open_origin_root(const fs::path& root) {
    auto judged = node::open_judged_folder(root, node::MakeMissing::No, ::geteuid(), node::LastFolder::OthersMayWrite);
    if (!judged) {
        // Not there, or no folder.
        if (judged.error().unusable) return std::nullopt;
        return std::unexpected(CopyError::refusal(
            fmt::format("refusing to read the shared origin {}: {}", root.string(), judged.error().text())));
    }
    return std::move(*judged);
}

std::expected<std::optional<node::JudgedFolder>, node::UntrustedFolder> judge_origin_hub_to_write(
    const node::JudgedFolder& root, node::MakeMissing make) {
    // The primary's judgement of its hub, from the root held.
    auto hub = node::open_judged_child(root, kHubDirName, make);
    if (hub) return std::move(*hub);
    if (hub.error().missing) return std::nullopt;
    const node::UntrustedFolder& refused = hub.error();
    // A second try under another owner can only help when the owner was the obstacle. Without a
    // known status there is no owner to compare, and a folder of root or of the worker was refused
    // for some other reason, so the first judgement stands.
    if (!refused.status_known || refused.owner == 0 || refused.owner == ::geteuid()) {
        return std::unexpected(std::move(hub.error()));
    }
    // Another user's: the worker's own only where the file system gives the
    // worker's new files that user, and only as a folder of its own.
    const std::string name(kHubDirName);
    struct stat entry {};
    // Looked at without following a link, so a hub that is a link fails the directory test. For
    // example, with a refused owner of 65534 the code goes on only if workers_uid_in also gives
    // 65534 for this root; if it gives 1000, the first judgement is returned.
    if (::fstatat(root.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode) ||
        entry.st_uid != refused.owner || workers_uid_in(root.fd.get()) != refused.owner) {
        return std::unexpected(std::move(hub.error()));
    }
    auto squashed = node::open_judged_child(root, kHubDirName, node::MakeMissing::No, refused.owner);
    if (!squashed) return std::unexpected(std::move(squashed.error()));
    // The folder looked at, not one a link swapped in since leads to.
    struct stat opened {};
    // Device and inode are compared together, because an inode number is unique only within one
    // file system.
    if (::fstat(squashed->fd.get(), &opened) != 0 || opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino) {
        return std::unexpected(std::move(hub.error()));
    }
    return std::move(*squashed);
}

std::expected<OriginToWrite, node::UntrustedFolder> judge_origin_to_write(const fs::path& root,
                                                                        node::MakeMissing make_hub) {
    // Unlike open_origin_root, an absent root is an error here, while an absent hub still succeeds
    // with an empty hub when make_hub is No.
    auto judged = node::open_judged_folder(root, node::MakeMissing::No);
    if (!judged) return std::unexpected(std::move(judged.error()));
    auto hub = judge_origin_hub_to_write(*judged, make_hub);
    if (!hub) return std::unexpected(std::move(hub.error()));
    return OriginToWrite{std::move(*judged), std::move(*hub)};
}

std::string origin_write_refusal(const fs::path& root, const node::UntrustedFolder& refused) {
    return fmt::format("refusing to write into the shared origin {}: {}", root.string(), refused.text());
}

std::expected<std::optional<OriginHub>, CopyError> open_origin_hub_to_read(const fs::path& root) {
    auto judged = open_origin_root(root);
    if (!judged) return std::unexpected(std::move(judged.error()));
    // Not there, or no folder: an origin without models.
    if (!*judged) return std::nullopt;
    // Named as configured in messages, as the listing has always named it.
    const fs::path hub = (root / kHubDirName).lexically_normal();
    const std::string name(kHubDirName);
    util::UniqueFd fd(::openat((*judged)->fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return OriginHub{std::move(fd), hub};
    // Saved at once, as the fstatat below may overwrite errno.
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    // With O_DIRECTORY and O_NOFOLLOW together, Linux can report a link as ENOTDIR, just as it
    // does a plain file. Only the fstatat tells them apart: a link is refused, while a plain file
    // counts as no hub.
    if (error == ELOOP || error == ENOTDIR) {
        struct stat status {};
        const bool link = error == ELOOP || (::fstatat((*judged)->fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                             S_ISLNK(status.st_mode));
        if (!link) return std::nullopt;
        return std::unexpected(
            CopyError::refusal(fmt::format("refusing hub folder {}: it is a symbolic link", hub.string())));
    }
    return std::unexpected(CopyError{CopyError::Kind::Context, fmt::format("cannot open {}", hub.string()),
                                     std::error_code(error, std::generic_category())});
}

std::expected<SourceFolder, CopyError> open_origin_repository(const fs::path& root, std::string_view repo_dir_name) {
    auto hub = open_origin_hub_to_read(root);
    if (!hub) return std::unexpected(std::move(hub.error()));
    // ENOENT lets a caller treat an absent hub like an absent repository by testing one error
    // code.
    if (!*hub) {
        return std::unexpected(CopyError{CopyError::Kind::Context,
                                         fmt::format("cannot open {}", (root / kHubDirName / repo_dir_name).string()),
                                         std::error_code(ENOENT, std::generic_category())});
    }
    return SourceFolder::open_repository_at((*hub)->fd.get(), repo_dir_name, (*hub)->path / repo_dir_name);
}

}  // namespace tamber_worker::cache
