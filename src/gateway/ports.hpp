// The ports of the data gateway and the model transfer listener as the rest of
// the worker sees them: the configured ones, and the port the gateway has
// actually bound, published by the gateway task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace tamber_worker::gateway {

inline constexpr std::uint16_t kDefaultDataPort = 8300;
inline constexpr std::uint16_t kDefaultModelTransferPort = 8301;

// Off only when TMBR_DATA_GATEWAY is "off" in any ASCII case (with a warning
// once for a value other than "off" and "on").
[[nodiscard]] bool data_gateway_enabled();

// TMBR_DATA_PORT as a decimal u16; unset, unparsable or 0 gives 8300.
[[nodiscard]] std::uint16_t configured_data_port();

// The handover gateway port in a replacement process, else the configured one.
[[nodiscard]] std::uint16_t data_gateway_port();

// TMBR_MODEL_TRANSFER_PORT as a decimal u16; unset, unparsable or 0 gives 8301.
[[nodiscard]] std::uint16_t model_transfer_port();

// The port the data gateway listens on, 0 while it is not bound.
[[nodiscard]] std::uint16_t gateway_bound_port();

// Called by the gateway task when its listener is bound (or 0 when it stops);
// wakes every task waiting for the gateway.
void publish_gateway_bound_port(std::uint16_t port);

// True once the gateway is bound (at once when it already is), false when
// `deadline` comes first. Checks the port again after every wake-up.
[[nodiscard]] boost::asio::awaitable<bool> wait_for_gateway_bound(std::chrono::steady_clock::time_point deadline);

}  // namespace tamber_worker::gateway
