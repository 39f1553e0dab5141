// The latest cache status of the node, as the last refresh, deletion, eviction
// or periodic status task left it: the status rows of the cache disks and the
// shared origin, the readiness verdict, and the digest the heartbeat carries
// so the controller knows when to fetch them again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tamber_worker::staging {

struct CacheStatusSnapshot {
    std::vector<json::Value> status;
    json::Value ready;
    // FNV-1a of the compact text of {"status": rows, "ready": verdict}.
    std::string digest;
};

// Stores the rows and the verdict with their digest as the latest cache
// status, replacing what was there.
void publish_cache_status_snapshot(std::vector<json::Value> rows, json::Value verdict);

// A copy of the latest cache status; none before the first publication and
// after an invalidation.
[[nodiscard]] std::optional<CacheStatusSnapshot> latest_cache_status_snapshot();

// Forgets the latest cache status, so that readers see none until the next
// publication, and the cached readings of the shared origin, so that the next
// measurement looks at it afresh.
void invalidate_cache_snapshots();

}  // namespace tamber_worker::staging
