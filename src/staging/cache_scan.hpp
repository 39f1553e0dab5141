// Hub caches on the host that the worker does not use yet: the usual places
// of the hub's own tools, each user's home and the hub variables.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/entry_owner.hpp"
#include "node/storage_roots.hpp"
#include "util/json.hpp"

namespace tamber_worker::staging {

inline constexpr std::size_t kMaxFoundCaches = 32;

// The places looked at, in order: "/root/.cache/huggingface",
// "/var/lib/tamber/hf-cache", "<home entry>/.cache/huggingface" for the
// first 64 entries of "/home", then HF_HOME and HF_HUB_CACHE when set.
[[nodiscard]] std::vector<std::filesystem::path> default_hub_cache_candidates();

// The roots the worker already uses. The primary's folder, judged once from
// `/` (cache/primary_cache.hpp), by device and inode (its hub too) and by its
// path as configured: it is never read by a name. A mounted origin and every
// further cache root by their paths, each resolved where it resolves.
struct KnownCacheRoots {
    std::vector<std::filesystem::path> paths;
    std::vector<cache::EntryIdentity> folders;
};

// Blocking. The known roots of `roots`; the primary's refusal (naming the
// folder and the fix) when the judgement refuses it.
[[nodiscard]] std::expected<KnownCacheRoots, std::string> known_cache_roots(const node::CacheRoots& roots);

// Blocking. One row {"path", "repoCount", "totalGb", "writable", "ownerUid"}
// per hub cache root found through the candidates (a candidate holding a
// "hub" folder, or being one itself), skipping known roots, roots the node
// path policy does not let an operator pick, roots already found and roots
// without a complete model; at most 32 rows. Each candidate's folder is
// opened once and matched against the known folders before anything in it
// is read; the root, its hub and their repositories are then read through
// descriptors, the hub opened beneath its root without following a link.
[[nodiscard]] std::vector<json::Value> scan_hub_caches(const std::vector<std::filesystem::path>& candidates,
                                                       const KnownCacheRoots& known);

}  // namespace tamber_worker::staging
