// Small file-system and record helpers of the staging commands and the model
// staging pipeline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/hub_layout.hpp"
#include "node/storage_roots.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::staging {

// One key of a command payload, read leniently: absent, of another JSON type
// than `T` reads (an integer out of range included), or in a payload that is
// not an object, it counts as absent. The command decides what absent means.
template <class T>
[[nodiscard]] std::optional<T> lenient_key(const json::Value& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    const auto member = payload.find(std::string(key));
    if (member == payload.end()) return std::nullopt;
    auto value = json::read<T>(*member);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The cache's one loader of the roots, so commands and the status task agree.
using cache::load_cache_roots;

// root/"hub"/"models--{owner}--{name}".
[[nodiscard]] std::filesystem::path hub_repo_dir(const std::filesystem::path& root, std::string_view repo_id);

// {"path", "freedGb"}, the amount a number.
[[nodiscard]] json::Value freed_space_result(const std::string& path, double freed_gb);

// Modification times and the snapshot directory modified last belong to the hub layout.
using cache::latest_subdirectory;
using cache::modified_epoch_ms;

// Whether an entry of `directory` is named "models--…"; false when it cannot be listed.
[[nodiscard]] bool dir_has_hub_repos(const std::filesystem::path& directory);

// "<entry>/.cache/huggingface" for each of the first 64 entries of `home`, in
// listing order; none when it cannot be listed.
[[nodiscard]] std::vector<std::filesystem::path> home_hub_cache_candidates(
    const std::filesystem::path& home = "/home");

// Whether `paths` holds `path`, compared component by component.
[[nodiscard]] bool paths_contain(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& path);

// The first status row whose "critical" is true.
[[nodiscard]] std::optional<json::Value> first_critical_disk(const std::vector<json::Value>& rows);

}  // namespace tamber_worker::staging
