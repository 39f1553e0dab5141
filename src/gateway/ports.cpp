/*
 * Reads the gateway's switch and ports from the environment and keeps the bound port in one
 * process-wide atomic, where 0 means not bound. Publishing stores the port and then wakes the
 * waiters, whose condition reads that same atomic again.
 */
#include "gateway/ports.hpp"

#include <atomic>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "node/handover.hpp"
#include "util/ascii.hpp"
#include "util/wake_all.hpp"

namespace tamber_worker::gateway {

namespace {

std::atomic<std::uint16_t>& bound_port_cell() {
    // A function-local static is constructed on first use, so the order in which source files
    // initialise their globals does not matter.
    static std::atomic<std::uint16_t> port{0};
    return port;
}

util::WakeAll& gateway_readiness() {
    static util::WakeAll wake;
    return wake;
}

}  // namespace

bool data_gateway_enabled() {
    const std::optional<std::string> value = core::env_var_nonempty("TMBR_DATA_GATEWAY");
    core::warn_unless_word("TMBR_DATA_GATEWAY", value, {"off", "on"}, core::WordMatch::IgnoringAsciiCase, "on");
    return !(value && util::equal_ignoring_ascii_case(*value, "off"));
}

std::uint16_t configured_data_port() { return core::env_nonzero_u16_or("TMBR_DATA_PORT", kDefaultDataPort); }

std::uint16_t data_gateway_port() {
    if (const std::optional<node::HandoverEnv> handover = node::HandoverEnv::from_env()) return handover->gateway_port;
    return configured_data_port();
}

std::uint16_t model_transfer_port() {
    return core::env_nonzero_u16_or("TMBR_MODEL_TRANSFER_PORT", kDefaultModelTransferPort);
}

std::uint16_t gateway_bound_port() { return bound_port_cell().load(); }

void publish_gateway_bound_port(std::uint16_t port) {
    // The store has to precede the wake-up: a task woken first could still read 0 and go back to
    // waiting.
    bound_port_cell().store(port);
    gateway_readiness().notify_all();
}

boost::asio::awaitable<bool> wait_for_gateway_bound(std::chrono::steady_clock::time_point deadline) {
    return gateway_readiness().wait_until([] { return gateway_bound_port() != 0; }, deadline);
}

}  // namespace tamber_worker::gateway
