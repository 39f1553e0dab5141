// Inference activity on this node as transfers see it: the requests the data
// gateway is relaying to engines right now, and the controller's last word on
// inference (active or not, and the floor rate it allows transfers while
// inference runs). Before the controller has spoken in a session, a node with
// any engine route counts as busy. Every transfer pacer reads the one
// process-wide state through `transfer_rate_cap`.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/routes.hpp"
#include "util/wake_all.hpp"

namespace tamber_worker::engine {

struct InferencePressureState {
    // The controller's floor while inference is active; 0 = transfers stop.
    std::atomic<std::uint64_t> floor_bytes_per_second{0};
    // The controller says inference is active.
    std::atomic<bool> active{false};
    // The controller has spoken in the current session; cleared when it ends.
    std::atomic<bool> set{false};
    // Engine requests the gateway is relaying now, their response streams included.
    std::atomic<std::uint32_t> relayed_requests{0};
};

// The process's state and its change notification.
[[nodiscard]] InferencePressureState& inference_pressure_state();
[[nodiscard]] util::WakeAll& inference_pressure_changed();

struct PressureReading {
    enum class Kind { Inactive, ActiveWithFloor, ActiveWithoutFloor };
    Kind kind = Kind::Inactive;
    std::uint64_t floor = 0;

    bool operator==(const PressureReading&) const = default;
};

[[nodiscard]] PressureReading current_inference_pressure(const InferencePressureState& state,
                                                         const EngineRouteTable& routes);
// The process's state and route table.
[[nodiscard]] PressureReading current_inference_pressure();

// The cap a transfer applies now: none, or the floor in bytes per second.
// While inference is active without a floor this waits until that changes.
// Observes cancellation.
[[nodiscard]] boost::asio::awaitable<std::optional<std::uint64_t>> transfer_rate_cap();

// One relayed engine request more / less on the process's state; the end of
// the last one wakes the waiting transfers.
void begin_inference_relay();
void end_inference_relay();
// The same on any state (tests use their own).
void end_inference_relay(InferencePressureState& state, util::WakeAll& changed);

}  // namespace tamber_worker::engine
