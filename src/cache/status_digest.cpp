/*
 * Holds one process-wide string behind a mutex; publishing replaces it, and a reader gets a copy
 * made while the lock is still held.
 */
#include "cache/status_digest.hpp"

#include <mutex>

namespace tamber_worker::cache {

namespace {

struct DigestCell {
    std::mutex mutex;
    std::string digest;
};

DigestCell& cell() {
    static DigestCell digest;
    return digest;
}

}  // namespace

std::string latest_cache_status_digest() {
    std::lock_guard lock(cell().mutex);
    return cell().digest;
}

void publish_cache_status_digest(std::string digest) {
    std::lock_guard lock(cell().mutex);
    cell().digest = std::move(digest);
}

}  // namespace tamber_worker::cache
