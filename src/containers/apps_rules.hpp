// The fences of the apps module: companion containers and their networks
// carry one name prefix, so these commands can never reach the worker's own
// containers or its engines; an app's data lives strictly below the folder
// "apps" of the manifest's data root.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "router/module.hpp"

namespace tamber_worker::containers {

inline constexpr std::string_view kAppNamePrefix = "tmbr-app-";
// The app data folder, inside the data root; payloads name it "apps/".
inline constexpr std::string_view kAppDataFolder = "apps";

// A container or network name made of the prefix and at least one more byte,
// after any leading "/" (the engine lists names with one).
[[nodiscard]] std::expected<void, router::CommandError> check_app_container_name(std::string_view name);

// A canonical relative path strictly below "apps/".
[[nodiscard]] std::expected<void, router::CommandError> check_app_data_subdir(std::string_view data_subdir);

// Whether `path` (already canonical) is one of the roots or lies below one,
// compared component by component; each root is resolved first, and a root
// that cannot be resolved counts for nothing.
[[nodiscard]] bool resolves_within_roots(const std::filesystem::path& path,
                                         std::span<const std::filesystem::path> roots);

// Whether `path` is `root` or lies below it, component by component, both
// taken as they stand.
[[nodiscard]] bool is_at_or_below(const std::filesystem::path& path, const std::filesystem::path& root);

// The manifest's data root, trimmed; empty when it declares none. Error:
// "cannot read manifest: {}".
[[nodiscard]] std::expected<std::string, router::CommandError> read_data_root(
    const std::filesystem::path& manifest_path);

// A path as text for the controller (invalid UTF-8 replaced).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace tamber_worker::containers
