/*
 * Keeps one process-wide snapshot behind a mutex: publishing replaces it, readers get a copy they
 * can use without the lock, and the cache layer is handed the matching digest with each
 * publication.
 */
#include "staging/cache_status.hpp"

#include <mutex>

#include "cache/status_digest.hpp"
#include "util/hashing.hpp"

namespace tamber_worker::staging {

namespace {

struct SnapshotCell {
    std::mutex mutex;
    std::optional<CacheStatusSnapshot> snapshot;
};

SnapshotCell& cell() {
    static SnapshotCell instance;
    return instance;
}

}  // namespace

void publish_cache_status_snapshot(std::vector<json::Value> rows, json::Value verdict) {
    json::Value document = json::Value::object();
    // Copies the rows, since the originals are moved into the snapshot below before its digest is
    // computed; the digest text is dumped from this document, not from the emptied vector.
    document["status"] = json::Value(rows);
    document["ready"] = verdict;
    CacheStatusSnapshot snapshot{.status = std::move(rows),
                                 .ready = std::move(verdict),
                                 .digest = util::fnv1a_hex_digest(json::dump(document))};
    cache::publish_cache_status_digest(snapshot.digest);
    const std::lock_guard lock(cell().mutex);
    cell().snapshot = std::move(snapshot);
}

std::optional<CacheStatusSnapshot> latest_cache_status_snapshot() {
    const std::lock_guard lock(cell().mutex);
    return cell().snapshot;
}

void invalidate_cache_snapshots() {
    cache::publish_cache_status_digest("");
    const std::lock_guard lock(cell().mutex);
    cell().snapshot.reset();
}

}  // namespace tamber_worker::staging
