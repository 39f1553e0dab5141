// What the whole-repository copies (cache/cache_copy.hpp), the tree copy
// (cache/tree_copy.hpp), the publish (cache/publish_replace.hpp) and the
// carry of old revisions (cache/revision_carry.hpp) share: their error
// texts, the path of a folder held open, and the checks of a repository
// name in the hub (opened from the hub's descriptor, never followed, its
// owner checked). Internal to those files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "cache/copy_errors.hpp"
#include "cache/staging_area.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache::copy_detail {

namespace fs = std::filesystem;
using Descriptor = util::UniqueFd;

[[nodiscard]] CopyError context_error(std::string context, std::error_code error);
[[nodiscard]] CopyError message_error(std::string text);
// `what` failed because of `error`: its whole text (the path it names and
// its cause) kept, and what it says about the source.
[[nodiscard]] CopyError failed_because(std::string_view what, const CopyError& error);
[[nodiscard]] CopyError cancelled_error();
[[nodiscard]] std::error_code last_system_error();
[[nodiscard]] CopyError write_failed(const std::string& path, std::error_code error);

// The status of the hub entry `name` itself (a link not followed); none when absent.
[[nodiscard]] std::optional<struct stat> hub_entry(const StagingArea& area, const std::string& name);
// The hub's repository folder `name` opened without following a link.
[[nodiscard]] Descriptor open_hub_repository(const StagingArea& area, const std::string& name);
[[nodiscard]] bool same_inode(const struct stat& a, const struct stat& b);

// The folder `fd` holds, as a path the tree reader opens: only that folder, never a name looked up again.
[[nodiscard]] std::string held_path(int fd);
// `error` with the held folder's path (`held_path(fd)`) in its text named as `display`.
[[nodiscard]] CopyError named(CopyError error, int fd, const fs::path& display);

// "a symbolic link", "a folder", … for messages.
[[nodiscard]] const char* entry_kind_text(const struct stat& status);
// "{refusing} {destination}: it is a folder of uid N (name), not this
// worker's": what another user put under a name the worker needs.
[[nodiscard]] std::string foreign_entry_text(std::string_view refusing, const fs::path& destination,
                                             const struct stat& status);

// The hub's repository `name` when it is a folder of the worker's own,
// opened without following and its owner checked on the opened folder; an
// invalid descriptor when the name is free; anything else (another user's
// folder, a link, a file) refused with a text naming it and its owner.
[[nodiscard]] std::expected<Descriptor, CopyError> open_own_repository(const StagingArea& area, const std::string& name,
                                                                       const fs::path& destination,
                                                                       std::string_view refusing);

// The revision the repository folder `repo` (held open) resolves to, when
// its snapshot folder is there; read through descriptors only.
[[nodiscard]] std::optional<std::string> published_revision(int repo);

}  // namespace tamber_worker::cache::copy_detail
