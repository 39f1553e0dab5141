#include "containers/health_check.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/docker/health_probe.hpp"
#include "protocol/container_commands.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::containers {

namespace asio = boost::asio;

// A longer timeout would overflow the clock's arithmetic; a year is far past
// the module's limit for the command, which ends a check long before.
constexpr std::uint64_t kLongestHealthCheckMs = 365ull * 24 * 3600 * 1000;

asio::awaitable<router::CommandResult> run_health_check(json::Value payload, std::chrono::steady_clock::duration pause) {
    auto read = json::read<protocol::docker::HealthCheckPayload>(payload);
    if (!read) co_return std::unexpected(router::CommandError::bad_payload(read.error().text()));
    const auto& check = *read;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(check.timeout_ms, kLongestHealthCheckMs));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // A path that does not start with "/" would run into the port: no
        // such URL exists, so every attempt fails.
        if (check.path.starts_with('/')) {
            auto probing = engine::probe_engine_health("127.0.0.1", check.port, check.path, kHealthCheckAttemptLimit);
            const auto status = co_await std::move(probing);
            if (status && *status >= 200 && *status <= 299) co_return json::Value(nullptr);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return std::unexpected(router::CommandError::message(fmt::format(
                "health check on port {}{} timed out after {}ms", check.port, check.path, check.timeout_ms)));
        }
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tamber_worker::containers
