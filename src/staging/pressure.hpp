// The controller's word on inference running on this node. While inference
// runs, model and image transfers pause (strict) or keep to a floor rate
// (throttled); the transfer rate cap reads the process-wide state and waits on
// its change notification.
#pragma once

#include <cstdint>

#include "core/process_state.hpp"
#include "protocol/staging.hpp"
#include "util/json.hpp"
#include "util/wake_all.hpp"

namespace tamber_worker::staging {

// Wakes every reader waiting for the pressure state to change. Readers check
// the state again after every wake-up.
[[nodiscard]] util::WakeAll& inference_pressure_changed();

// "throttled" only for exactly that mode with a floor above 0.
[[nodiscard]] bool pressure_is_throttled(const protocol::InferencePressure& pressure);

// Stores the new setting (floor, then active, then set) and wakes the readers
// after the floor is written and, when pressure ended, again at the end.
void store_inference_pressure(core::InferencePressureState& state, util::WakeAll& changed,
                              const protocol::InferencePressure& pressure);

// {"active", "mode", "floorBytesPerSecond"}: the effective setting, the floor
// null in strict mode.
[[nodiscard]] json::Value inference_pressure_reply(const protocol::InferencePressure& pressure);

// cmd:update_inference_pressure on the process-wide state.
[[nodiscard]] json::Value update_inference_pressure(const protocol::InferencePressure& pressure);

}  // namespace tamber_worker::staging
