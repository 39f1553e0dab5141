/*
 * Folds the relay counter, the controller's state and the route table into one reading: inactive,
 * active with a floor rate, or active without one. Transfers use it in two ways:
 * `transfer_rate_cap` suspends the caller while there is no floor, and `node_rate_cap` answers at
 * once and exposes the wake to wait on. Both depend on the shared wake being rung after the state
 * has changed.
 */
#include "engine/inference_pressure.hpp"

namespace tamber_worker::engine {

std::atomic<std::uint32_t>& relayed_inference_requests() {
    static std::atomic<std::uint32_t> count{0};
    return count;
}

util::WakeAll& inference_pressure_changed() {
    static util::WakeAll changed;
    return changed;
}

PressureReading current_inference_pressure(const core::InferencePressureState& controller, std::uint32_t relayed,
                                           const EngineRouteTable& routes) {
    bool active = relayed != 0 || controller.active.load();
    if (!active && !controller.set.load()) {
        // The controller has said nothing in this session: a launched engine
        // may be serving.
        active = !routes.empty();
    }
    if (!active) return {};
    // A floor of zero stands for no floor at all, and the reading then pauses transfers.
    const std::uint64_t floor = controller.floor_bytes_per_second.load();
    if (floor > 0) return {PressureReading::Kind::ActiveWithFloor, floor};
    return {PressureReading::Kind::ActiveWithoutFloor, 0};
}

PressureReading current_inference_pressure() {
    return current_inference_pressure(core::inference_pressure_state(), relayed_inference_requests().load(),
                                      process_engine_routes());
}

boost::asio::awaitable<std::optional<std::uint64_t>> transfer_rate_cap() {
    auto paused = [] { return current_inference_pressure().kind == PressureReading::Kind::ActiveWithoutFloor; };
    for (;;) {
        // The waiter is registered before the state is read again, so a wake
        // between the reading and the wait is not lost.
        auto resumed = inference_pressure_changed().wait_until([&paused] { return !paused(); });
        co_await std::move(resumed);
        // The state may have moved again since the wake, so it is read afresh; if it is once more
        // active without a floor, the loop goes back to waiting.
        const PressureReading reading = current_inference_pressure();
        if (reading.kind == PressureReading::Kind::Inactive) co_return std::nullopt;
        if (reading.kind == PressureReading::Kind::ActiveWithFloor) co_return reading.floor;
    }
}

namespace {

class NodeRateCap final : public util::RateCapSource {
public:
    [[nodiscard]] std::optional<std::uint64_t> current_cap() const override {
        const PressureReading reading = current_inference_pressure();
        switch (reading.kind) {
            case PressureReading::Kind::Inactive: return std::nullopt;
            case PressureReading::Kind::ActiveWithFloor: return reading.floor;
            // Zero is not the same as no cap: this call cannot wait, so it reports the pause as a
            // rate of zero.
            case PressureReading::Kind::ActiveWithoutFloor: return 0;
        }
        return std::nullopt;
    }
    [[nodiscard]] util::WakeAll& changes() override { return inference_pressure_changed(); }
};

}  // namespace

util::RateCapSource& node_rate_cap() {
    static NodeRateCap source;
    return source;
}

// No wake is rung, since a start can only raise the pressure and `transfer_rate_cap` waits for a
// pause to end.
void begin_inference_relay() { relayed_inference_requests().fetch_add(1); }

void end_inference_relay() {
    auto& count = relayed_inference_requests();
    std::uint32_t current = count.load();
    // A failed exchange reloads `current`, so the new value is worked out again from the latest
    // count. Zero stays zero instead of wrapping to 2^32-1 when an end has no matching begin.
    while (!count.compare_exchange_weak(current, current == 0 ? 0 : current - 1)) {
    }
    // `current` holds the count before the decrement, so 1 means that the last relay has just
    // ended.
    if (current <= 1) inference_pressure_changed().notify_all();
}

}  // namespace tamber_worker::engine
