/*
 * Turns telemetry values into JSON for outgoing messages. One table of names and bits serves the
 * throttle reason conversion in both directions. The field tables of the codecs use the float
 * helpers, while the serialize functions fill in an object the caller owns.
 */
#include "protocol/telemetry.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tamber_worker::protocol {

namespace {

struct ThrottleReason {
    std::string_view name;
    std::uint64_t bit;
};

// The controller's order, which is not the order of the bits.
constexpr std::array<ThrottleReason, 8> kThrottleReasons{{
    {"applications_clocks_setting", 0x2},
    {"sw_power_cap", 0x4},
    {"sync_boost", 0x10},
    {"display_clock_setting", 0x100},
    {"hw_slowdown", 0x8},
    {"sw_thermal_slowdown", 0x20},
    {"hw_thermal_slowdown", 0x40},
    {"hw_power_brake", 0x80},
}};

}  // namespace

std::vector<std::string> throttle_reason_names(std::uint64_t mask) {
    std::vector<std::string> names;
    // Walking the table rather than the mask fixes the order: 0x18 gives "sync_boost" (0x10)
    // before "hw_slowdown" (0x8), and a bit such as 0x1 is dropped.
    for (const ThrottleReason& reason : kThrottleReasons) {
        if ((mask & reason.bit) != 0) names.emplace_back(reason.name);
    }
    return names;
}

std::uint64_t throttle_reason_bits(const std::vector<std::string>& reasons) {
    std::uint64_t bits = 0;
    for (const ThrottleReason& reason : kThrottleReasons) {
        // A name listed twice sets its bit once, since each table row is looked up in the list.
        if (std::find(reasons.begin(), reasons.end(), reason.name) != reasons.end()) bits |= reason.bit;
    }
    return bits;
}

json::Value finite_or_null(const double& value) {
    // JSON has no number for NaN or infinity, so null stands in.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

json::Value optional_finite_or_null(const std::optional<double>& value) {
    if (!value) return nullptr;
    return finite_or_null(*value);
}

WsMessage ActivityEvent::to_value() const { return outbound_message(std::string(kActivityEventType), json::write(*this)); }

void serialize_gpu_stats_field(json::Value& object, const std::vector<GpuStat>& stats) {
    object["gpus"] = json::write(stats);
}

void serialize_engine_samples_field(json::Value& object, const std::vector<EngineSample>& samples) {
    object["engineSamples"] = json::write(samples);
}

void serialize_gpu_health_field(json::Value& object, const std::vector<GpuHealth>& health) {
    object["health"] = json::write(health);
}

}  // namespace tamber_worker::protocol
