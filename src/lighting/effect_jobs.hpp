// The blocking jobs of the effect intents: one GPU, or one effect on several
// GPUs at once (one thread per card, all cards changing together). Applied
// effects are saved in the worker state; a failed save never undoes one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "lighting/led_request.hpp"
#include "lighting/led_state.hpp"

namespace tamber_worker::lighting {

[[nodiscard]] std::expected<json::Value, router::CommandError> apply_and_persist_led_effect(
    LedSharedState& shared, const std::filesystem::path& manifest, std::uint32_t gpu_index,
    const LedGpuIdentity& identity, const LedEffectRequest& request);

// Per-GPU failures are inside the reply; fails only when a thread cannot be started.
[[nodiscard]] std::expected<json::Value, router::CommandError> run_led_effect_batch(
    LedSharedState& shared, const std::filesystem::path& manifest, const std::vector<LedTarget>& targets,
    const LedEffectRequest& request);

}  // namespace tamber_worker::lighting
