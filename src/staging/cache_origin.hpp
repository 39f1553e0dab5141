// What the cache commands ask of the shared origin: can it be read, and which
// revision of a repository does it hold.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "node/manifest.hpp"

namespace tamber_worker::staging {

// None when the origin is there and its root can be listed, else why not.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> origin_unreadable_reason(
    const node::SharedOrigin& origin, boost::asio::thread_pool& blocking);

// The revision of the origin's resolved snapshot of `repo_id`; none when the
// origin holds no complete snapshot of it; an error text when reading fails.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> origin_snapshot_revision(
    const node::SharedOrigin& origin, std::string repo_id, boost::asio::thread_pool& blocking);

}  // namespace tamber_worker::staging
