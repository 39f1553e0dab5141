// Hub caches on the host that the worker does not use yet: the usual places
// of the hub's own tools, each user's home and the hub variables.
#pragma once

#include <filesystem>
#include <vector>

#include "node/storage_roots.hpp"
#include "util/json.hpp"

namespace tamber_worker::staging {

inline constexpr std::size_t kMaxFoundCaches = 32;

// The places looked at, in order: "/root/.cache/huggingface",
// "/var/lib/tamber/hf-cache", "<home entry>/.cache/huggingface" for the
// first 64 entries of "/home", then HF_HOME and HF_HUB_CACHE when set.
[[nodiscard]] std::vector<std::filesystem::path> default_hub_cache_candidates();

// The roots the worker already uses: the primary cache, a mounted origin and
// every further cache root, each resolved where it resolves.
[[nodiscard]] std::vector<std::filesystem::path> known_cache_roots(const node::CacheRoots& roots);

// Blocking. One row {"path", "repoCount", "totalGb", "writable", "ownerUid"}
// per hub cache root found through the candidates (a candidate holding a
// "hub" folder, or being one itself), skipping known roots, roots the node
// path policy does not let an operator pick, roots already found and roots
// without a complete model; at most 32 rows.
[[nodiscard]] std::vector<json::Value> scan_hub_caches(const std::vector<std::filesystem::path>& candidates,
                                                       const std::vector<std::filesystem::path>& known_roots);

}  // namespace tamber_worker::staging
