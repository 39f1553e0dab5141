#include "engine/inference_pressure.hpp"

namespace tamber_worker::engine {

InferencePressureState& inference_pressure_state() {
    static InferencePressureState state;
    return state;
}

util::WakeAll& inference_pressure_changed() {
    static util::WakeAll changed;
    return changed;
}

PressureReading current_inference_pressure(const InferencePressureState& state, const EngineRouteTable& routes) {
    bool active = state.relayed_requests.load() != 0 || state.active.load();
    if (!active && !state.set.load()) {
        // The controller has said nothing in this session: a launched engine
        // may be serving.
        active = !routes.empty();
    }
    if (!active) return {};
    const std::uint64_t floor = state.floor_bytes_per_second.load();
    if (floor > 0) return {PressureReading::Kind::ActiveWithFloor, floor};
    return {PressureReading::Kind::ActiveWithoutFloor, 0};
}

PressureReading current_inference_pressure() {
    return current_inference_pressure(inference_pressure_state(), process_engine_routes());
}

boost::asio::awaitable<std::optional<std::uint64_t>> transfer_rate_cap() {
    auto paused = [] { return current_inference_pressure().kind == PressureReading::Kind::ActiveWithoutFloor; };
    for (;;) {
        // The waiter is registered before the state is read again, so a wake
        // between the reading and the wait is not lost.
        auto resumed = inference_pressure_changed().wait_until([&paused] { return !paused(); });
        co_await std::move(resumed);
        const PressureReading reading = current_inference_pressure();
        if (reading.kind == PressureReading::Kind::Inactive) co_return std::nullopt;
        if (reading.kind == PressureReading::Kind::ActiveWithFloor) co_return reading.floor;
    }
}

void begin_inference_relay() { inference_pressure_state().relayed_requests.fetch_add(1); }

void end_inference_relay(InferencePressureState& state, util::WakeAll& changed) {
    std::uint32_t count = state.relayed_requests.load();
    while (!state.relayed_requests.compare_exchange_weak(count, count == 0 ? 0 : count - 1)) {
    }
    if (count <= 1) changed.notify_all();
}

void end_inference_relay() { end_inference_relay(inference_pressure_state(), inference_pressure_changed()); }

}  // namespace tamber_worker::engine
