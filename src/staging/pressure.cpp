#include "staging/pressure.hpp"

namespace tamber_worker::staging {

util::WakeAll& inference_pressure_changed() {
    static util::WakeAll changed;
    return changed;
}

bool pressure_is_throttled(const protocol::InferencePressure& pressure) {
    return pressure.mode == "throttled" && pressure.floor_bytes_per_second.value_or(0) > 0;
}

void store_inference_pressure(core::InferencePressureState& state, util::WakeAll& changed,
                              const protocol::InferencePressure& pressure) {
    // The floor applies whenever pressure does, also while a relayed inference
    // stream alone causes it; so it is kept whatever "active" says.
    state.floor_bytes_per_second.store(pressure_is_throttled(pressure) ? *pressure.floor_bytes_per_second : 0);
    changed.notify_all();
    state.active.store(pressure.active);
    state.set.store(true);
    // Once more when pressure ended: a transfer paused in strict mode resumes.
    if (!pressure.active) changed.notify_all();
}

json::Value inference_pressure_reply(const protocol::InferencePressure& pressure) {
    const bool throttled = pressure_is_throttled(pressure);
    json::Value reply = json::Value::object();
    reply["active"] = pressure.active;
    reply["mode"] = throttled ? "throttled" : "strict";
    reply["floorBytesPerSecond"] = throttled ? json::Value(*pressure.floor_bytes_per_second) : json::Value(nullptr);
    return reply;
}

json::Value update_inference_pressure(const protocol::InferencePressure& pressure) {
    store_inference_pressure(core::inference_pressure_state(), inference_pressure_changed(), pressure);
    return inference_pressure_reply(pressure);
}

}  // namespace tamber_worker::staging
