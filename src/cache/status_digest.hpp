// The digest of the latest cache-disk status, as the heartbeat carries it so
// that the controller knows when to fetch the status again. The cache status
// task publishes it; "" until it has.
#pragma once

#include <string>

namespace tamber_worker::cache {

// 16 lower-case hexadecimal digits, or "" before the first publication.
[[nodiscard]] std::string latest_cache_status_digest();
void publish_cache_status_digest(std::string digest);

}  // namespace tamber_worker::cache
