// Removing chosen units from a probed source folder (cmd:delete_model_folder_units):
// only what the probe described, after proving check by check that the
// folder still is what was probed, and re-checking every file just before it
// goes. Blocking.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model_import/owner_access.hpp"
#include "node/manifest.hpp"
#include "protocol/model_import.hpp"
#include "router/module.hpp"

namespace tamber_worker::model_import {

namespace fs = std::filesystem;

[[nodiscard]] std::expected<protocol::DeleteModelFolderUnitsResponse, router::CommandError> cleanup_model_folder_units(
    const std::string& path, const protocol::ProbeModelFolderResponse& expected,
    const std::vector<std::string>& selected_unit_ids, const std::optional<node::Manifest>& manifest);

// Removes the tree at `path` without following any link (a link at the root
// itself is removed as a link), at most `depth_limit` levels deep, with the
// rights `access` lends (another user's for a tree that user can change).
[[nodiscard]] std::expected<void, std::string> remove_tree_without_following(
    const fs::path& path, unsigned depth_limit, const TreeAccess& access = *TreeAccess::worker());

}  // namespace tamber_worker::model_import
