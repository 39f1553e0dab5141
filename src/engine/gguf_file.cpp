#include "engine/gguf_file.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "cache/repository.hpp"
#include "cache/weights_manifest.hpp"
#include "engine/runtime.hpp"
#include "util/ascii.hpp"
#include "util/file_at.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::engine {

namespace fs = std::filesystem;

namespace {

// A sharded set or a single file, by the first of its files in byte order.
struct GgufGroup {
    std::string base_name;
    std::string file;
    // Every file of the set, `file` first.
    std::vector<std::string> files;
};

std::vector<GgufGroup> gguf_groups(const fs::path& snapshot) {
    std::vector<std::string> files;
    cache::collect_gguf_files(snapshot, std::nullopt, files);
    std::ranges::sort(files);
    std::vector<GgufGroup> groups;
    for (auto& file : files) {
        std::string base = cache::gguf_shard_base_name(file);
        const auto known = std::ranges::find_if(groups, [&](const GgufGroup& group) { return group.base_name == base; });
        if (known != groups.end()) {
            known->files.push_back(std::move(file));
        } else {
            groups.push_back(GgufGroup{.base_name = std::move(base), .file = file, .files = {file}});
        }
    }
    return groups;
}

std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool group_matches_pin(const GgufGroup& group, std::string_view pinned) {
    const std::string pinned_base = cache::gguf_shard_base_name(pinned);
    const std::string_view file_name = last_component(group.file);
    return group.base_name == pinned_base || group.file == pinned || file_name == pinned ||
           cache::gguf_shard_base_name(file_name) == pinned_base;
}

// A sharded set's base name is the shards' shared name in lower case, so an
// operator who names the set as the shards spell it ("model-Q4_K_M.gguf" for
// "model-Q4_K_M-00001-of-00002.gguf") is matched here, without case. Single
// files keep their names as written and are matched only as written.
bool sharded_group_matches_pin_without_case(const GgufGroup& group, std::string_view pinned) {
    if (group.base_name == group.file) return false;
    const std::string pinned_base = cache::gguf_shard_base_name(pinned);
    return util::equal_ignoring_ascii_case(group.base_name, pinned_base) ||
           util::equal_ignoring_ascii_case(cache::gguf_shard_base_name(last_component(group.file)), pinned_base);
}

std::string joined_base_names(const std::vector<GgufGroup>& groups) {
    std::string text;
    for (const auto& group : groups) {
        if (!text.empty()) text += ", ";
        text += group.base_name;
    }
    return text;
}

}  // namespace

std::string snapshot_file_path(std::string_view repo_id, std::string_view revision, std::string_view file) {
    return fmt::format("hub/{}/snapshots/{}/{}", cache::repo_dir_name(repo_id), revision, file);
}

bool is_plain_path_component(std::string_view text) { return util::is_plain_entry_name(text); }

std::expected<std::string, std::string> resolve_gguf_file(const fs::path& host_path, std::string_view container_path,
                                                          std::string_view runtime_name,
                                                          const protocol::ModelRef& model) {
    const std::string& repo_id = model.hf_repo;
    // Only the worker's own repository is launched from: another user's
    // folder or a link at the name is refused, whatever it holds.
    auto opened = cache::Repository::open(cache::hub_dir(host_path), cache::repo_dir_name(repo_id));
    if (!opened) return std::unexpected(fmt::format("model {} cannot be launched: {}", repo_id, opened.error().text));
    if (!*opened) return std::unexpected(fmt::format("model {} is not staged (no revision ref)", repo_id));
    const cache::Repository& repository = **opened;

    // The controller's revision becomes part of a path only as one plain
    // folder name: "../.." must not lead the engine to files outside the cache.
    std::optional<std::string> revision;
    if (model.revision) {
        const std::string_view given = util::trim_white_space(*model.revision);
        if (is_plain_path_component(given) && repository.status_beneath(fmt::format("snapshots/{}", given))) {
            revision = std::string(given);
        }
    }
    if (!revision) revision = repository.revision();
    if (!revision) return std::unexpected(fmt::format("model {} is not staged (no revision ref)", repo_id));

    const std::string snapshot = "snapshots/" + *revision;
    if (!repository.status_beneath(snapshot)) {
        return std::unexpected(fmt::format("model {} snapshot {} is missing from the cache", repo_id, *revision));
    }

    const std::vector<GgufGroup> groups = gguf_groups(repository.held_path() / snapshot);
    const GgufGroup* chosen = nullptr;
    const std::string_view pinned = model.gguf_file ? util::trim_white_space(*model.gguf_file) : std::string_view();
    if (!pinned.empty()) {
        // A pin that matches as written wins over one that matches only without case.
        auto found = std::ranges::find_if(groups, [&](const GgufGroup& group) { return group_matches_pin(group, pinned); });
        if (found == groups.end()) {
            found = std::ranges::find_if(
                groups, [&](const GgufGroup& group) { return sharded_group_matches_pin_without_case(group, pinned); });
        }
        if (found == groups.end()) {
            return std::unexpected(fmt::format("model {} does not stage the pinned GGUF file \"{}\"; staged: {}", repo_id,
                                               pinned, groups.empty() ? "none" : joined_base_names(groups)));
        }
        chosen = &*found;
    } else if (groups.empty()) {
        return std::unexpected(fmt::format(
            "model {} has no .gguf file in its staged snapshot — this engine loads a local GGUF file", repo_id));
    } else if (groups.size() > 1) {
        return std::unexpected(fmt::format(
            "model {} stages {} GGUF quantisations side by side ({}); pin the file to launch on the recipe (gguf_file) "
            "or keep a single quantisation",
            repo_id, groups.size(), joined_base_names(groups)));
    } else {
        chosen = &groups.front();
    }

    // The engine reads every file of the set; one that leads out of the
    // repository is not the model's, whatever it holds.
    for (const std::string& file : chosen->files) {
        if (auto reached = cache::open_file_beneath(repository, snapshot, file, O_PATH); !reached) {
            return std::unexpected(fmt::format("model {} cannot be launched: {}", repo_id, reached.error().display()));
        }
    }

    std::string root(runtime_name == kDockerRuntimeName ? container_path : std::string_view(host_path.native()));
    while (!root.empty() && root.back() == '/') root.pop_back();
    return fmt::format("{}/{}", root, snapshot_file_path(repo_id, *revision, chosen->file));
}

}  // namespace tamber_worker::engine
