// cmd:health_check: waits, through the worker, until an HTTP service on a
// port of the host's loopback address answers with a success status.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "router/module.hpp"

namespace tamber_worker::containers {

inline constexpr std::chrono::seconds kHealthCheckAttemptLimit{5};
inline constexpr std::chrono::seconds kHealthCheckPause{5};

// Tries at once, then after each failed attempt waits `pause`, until a 2xx
// answer (null result) or the payload's deadline has passed after a failed
// attempt ("health check on port {}{} timed out after {}ms").
[[nodiscard]] boost::asio::awaitable<router::CommandResult> run_health_check(
    json::Value payload, std::chrono::steady_clock::duration pause = kHealthCheckPause);

}  // namespace tamber_worker::containers
