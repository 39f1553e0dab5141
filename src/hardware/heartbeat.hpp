// The heartbeat of a controller session: every 10 seconds a small message
// with a beat number, the digests of the managed containers and of the cache
// status (the controller fetches either again when its digest changed), and
// whether the GPU backend can count the GPUs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "router/module.hpp"

namespace tamber_worker::hardware {

inline constexpr std::string_view kHeartbeatType = "worker:heartbeat";
inline constexpr std::chrono::seconds kHeartbeatPeriod{10};

struct Heartbeat {
    std::string node_id;
    std::uint64_t seq = 0;
    std::string containers_digest;
    std::string cache_digest;
    // The GPU backend's device-count error; none when the count succeeds.
    std::optional<std::string> gpu_error;

    // {"nodeId", "seq", "digests": {"containers", "cache"}, "gpuError"}.
    [[nodiscard]] json::Value to_value() const;
};

// The beat numbered `seq`, read from the context and the process snapshots now.
[[nodiscard]] Heartbeat read_heartbeat(const router::ModuleContext& context, std::uint64_t seq);

// The task body: a beat at once, then one every `period`, numbered from 0 (a
// dropped beat still uses its number). The GPU error goes in full in the first
// beat that has it and when it changes; a beat that repeats it carries its
// head and " (unchanged)". Runs until the session aborts it.
[[nodiscard]] boost::asio::awaitable<void> send_heartbeat(std::shared_ptr<const router::ModuleContext> context,
                                                          std::chrono::steady_clock::duration period = kHeartbeatPeriod);

}  // namespace tamber_worker::hardware
