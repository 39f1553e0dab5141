// Locate: light every zone of one card in a fixed white so an operator finds
// it, keeping its controller open and what it showed before; clear: put the
// card back (its restore preset, else its snapshot). One card at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "lighting/led_state.hpp"
#include "router/module.hpp"

namespace tamber_worker::lighting {

// Static 80 % white.
inline constexpr Rgb kLocateColor{0xCC, 0xCC, 0xCC};

struct LocateInput {
    std::filesystem::path manifest;
    std::uint32_t gpu_index = 0;
    LedGpuIdentity identity;
    std::optional<LedEffectRequest> restore_effect;
};

// The blocking locate task; takes the hardware lock.
[[nodiscard]] std::expected<json::Value, router::CommandError> locate_gpu(LedSharedState& shared,
                                                                          const LocateInput& input);
// The blocking clear task; takes the hardware lock.
[[nodiscard]] std::expected<json::Value, router::CommandError> clear_locate_task(LedSharedState& shared,
                                                                                 std::uint32_t gpu_index);

// Under the caller's hardware lock.
[[nodiscard]] std::expected<json::Value, router::CommandError> clear_locate(LedState& state, std::uint32_t gpu_index);
[[nodiscard]] std::expected<void, router::CommandError> clear_other_locates(LedState& state, std::uint32_t keep);

[[nodiscard]] json::Value locate_reply(std::uint32_t gpu_index, const RgbController& controller, bool preset_known);

}  // namespace tamber_worker::lighting
