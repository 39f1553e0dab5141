#include "cache/origin_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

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
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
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
    if (!*hub) {
        return std::unexpected(CopyError{CopyError::Kind::Context,
                                         fmt::format("cannot open {}", (root / kHubDirName / repo_dir_name).string()),
                                         std::error_code(ENOENT, std::generic_category())});
    }
    return SourceFolder::open_repository_at((*hub)->fd.get(), repo_dir_name, (*hub)->path / repo_dir_name);
}

}  // namespace tamber_worker::cache
