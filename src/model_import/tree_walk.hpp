// The one recursive walk of an import source's tree, shared by the probe
// (which measures a repository or a raw folder) and the plan (which lists the
// files of a repository's active snapshot). It reads every directory in name
// order down to kMaxSourceDepth levels, runs the check once per entry, refuses
// names that are not UTF-8 or not canonical relative paths, follows symbolic
// links only to regular files inside the boundary, and refuses every other
// kind of entry. What a walk makes of the files it meets is its visitor's.
#pragma once

#include <expected>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "model_import/plan.hpp"

namespace tamber_worker::model_import {

// The words a walk's refusals use: "source" or "snapshot", and the label of
// the relative-path rule ("source path", "snapshot file path").
struct TreeWalkWords {
    std::string_view noun;
    std::string_view path_label;
};

// One regular file the walk met: directly, or through a symbolic link (then
// `resolved` is the link's canonical target and `status` the target's).
struct WalkedFile {
    const std::string& rel_path;
    const fs::path& path;
    const fs::path* resolved = nullptr;
    const struct stat& status;
};

struct TreeVisitor {
    // A link's target text as read, or the errno value when it could not be
    // read; called before the link is resolved. An error ends the walk.
    std::function<std::expected<void, router::CommandError>(const fs::path& link,
                                                            const std::expected<std::string, int>& target)>
        on_link;
    std::function<std::expected<void, router::CommandError>(const WalkedFile&)> on_file;
    // Every entry as listed (its status not followed), before it is looked
    // at further; optional. An error ends the walk.
    std::function<std::expected<void, router::CommandError>(const fs::path& path, const struct stat& status)> on_entry;
    // A folder's listing stops after this many names and one more.
    std::size_t listing_limit = SIZE_MAX;
};

[[nodiscard]] std::expected<void, router::CommandError> walk_import_tree(const TreeWalkWords& words,
                                                                         const fs::path& dir,
                                                                         const fs::path& boundary,
                                                                         const ImportCheck& check,
                                                                         const TreeVisitor& visitor);

}  // namespace tamber_worker::model_import
