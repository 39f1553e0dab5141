/*
 * Checks names, subfolders and paths for companion app containers, and reads the data root from
 * the node's manifest. The name and subfolder checks report a refusal as a bad payload, while an
 * unreadable manifest gives a plain message error. The path checks share one comparison:
 * resolves_within_roots makes a root canonical and hands it to is_at_or_below, which works on the
 * path text alone and never touches the disk.
 */
#include "containers/apps_rules.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "node/manifest.hpp"
#include "protocol/container_commands.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::containers {

namespace fs = std::filesystem;
using router::CommandError;

namespace {

// The components of a path, without the empty one a trailing "/" leaves.
std::vector<fs::path> components_of(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : path) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

}  // namespace

std::expected<void, CommandError> check_app_container_name(std::string_view name) {
    std::string_view rest = name;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // The size test refuses the bare prefix: "/tmbr-app-x" passes once its slash is gone,
    // "tmbr-app-" does not.
    if (rest.starts_with(kAppNamePrefix) && rest.size() > kAppNamePrefix.size()) return {};
    return std::unexpected(CommandError::bad_payload(fmt::format(
        "refusing to launch {}: a companion app container must be named {}<slug>", name, kAppNamePrefix)));
}

std::expected<void, CommandError> check_app_data_subdir(std::string_view data_subdir) {
    if (auto refused = protocol::apps::check_data_subdir(data_subdir)) {
        return std::unexpected(CommandError::bad_payload(std::move(*refused)));
    }
    return {};
}

bool is_at_or_below(const fs::path& path, const fs::path& root) {
    const auto path_parts = components_of(path);
    const auto root_parts = components_of(root);
    // A shorter path cannot lie below the root, and this test also keeps path_parts[i] in range in
    // the loop.
    if (path_parts.size() < root_parts.size()) return false;
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
        // Whole components are compared, so "/data/apps2" is not below "/data/apps", which a plain
        // text prefix test would accept.
        if (path_parts[i] != root_parts[i]) return false;
    }
    return true;
}

bool resolves_within_roots(const fs::path& path, std::span<const fs::path> roots) {
    for (const fs::path& root : roots) {
        std::error_code error;
        const fs::path resolved = fs::canonical(root, error);
        if (error) continue;
        if (is_at_or_below(path, resolved)) return true;
    }
    return false;
}

std::expected<std::string, CommandError> read_data_root(const fs::path& manifest_path) {
    auto manifest = node::Manifest::from_json(manifest_path);
    if (!manifest) {
        return std::unexpected(CommandError::message(fmt::format("cannot read manifest: {}", manifest.error().text)));
    }
    return std::string(util::trim_white_space(manifest->data_root));
}

std::string path_text(const fs::path& path) { return util::utf8_lossy(path.native()); }

}  // namespace tamber_worker::containers
