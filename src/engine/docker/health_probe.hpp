// One probe of an engine's health endpoint: an HTTP GET on its own
// connection, bounded in time as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tamber_worker::engine {

// Bound on one probe: resolving, connecting, sending and the reply's head.
inline constexpr std::chrono::seconds kHealthProbeTimeout{5};

// "http://{host}:{port}{path}".
[[nodiscard]] std::string engine_health_url(std::string_view host, std::uint16_t port, std::string_view path);

// GET `path` at host:port; gives the reply's status (only its head is read)
// or the reason the request failed.
[[nodiscard]] boost::asio::awaitable<std::expected<unsigned, std::string>> probe_engine_health(
    std::string host, std::uint16_t port, std::string path,
    std::chrono::steady_clock::duration timeout = kHealthProbeTimeout);

}  // namespace tamber_worker::engine
