// Inference activity on this node as transfers see it: the engine requests the
// data gateway is relaying right now, and the controller's last word on
// inference (active or not, and the floor rate it allows transfers while
// inference runs). Before the controller has spoken in a session, a node with
// any engine route counts as busy. Every transfer pacer reads the one
// process-wide state through `transfer_rate_cap` or `node_rate_cap`.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/process_state.hpp"
#include "engine/routes.hpp"
#include "util/bandwidth_limiter.hpp"
#include "util/wake_all.hpp"

namespace tamber_worker::engine {

// Engine requests being relayed now, their response streams included.
[[nodiscard]] std::atomic<std::uint32_t>& relayed_inference_requests();

// Rung on every change of the pressure: the controller's updates and the end
// of the last relayed request.
[[nodiscard]] util::WakeAll& inference_pressure_changed();

struct PressureReading {
    enum class Kind { Inactive, ActiveWithFloor, ActiveWithoutFloor };
    Kind kind = Kind::Inactive;
    std::uint64_t floor = 0;

    bool operator==(const PressureReading&) const = default;
};

[[nodiscard]] PressureReading current_inference_pressure(const core::InferencePressureState& controller,
                                                         std::uint32_t relayed, const EngineRouteTable& routes);
// The process's state and route table.
[[nodiscard]] PressureReading current_inference_pressure();

// The cap a transfer applies now: none, or the floor in bytes per second.
// While inference is active without a floor this waits until that changes.
// Observes cancellation.
[[nodiscard]] boost::asio::awaitable<std::optional<std::uint64_t>> transfer_rate_cap();

// The same state as the source of a bandwidth limiter's node-wide cap.
[[nodiscard]] util::RateCapSource& node_rate_cap();

// One relayed engine request more / less; the end of the last one wakes the
// waiting transfers.
void begin_inference_relay();
void end_inference_relay();

}  // namespace tamber_worker::engine
