// What every lighting task shares: opening a card's controller, refusing a
// card that is being located, applying an effect and remembering it, saving
// it in the worker state, and the lighting layer's errors as command errors.
// Callers hold the hardware lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/io_error.hpp"
#include "lighting/led_state.hpp"
#include "router/module.hpp"

namespace tamber_worker::lighting {

// The first controller that answers on the card's adapters, or NoController
// "{pci}: {reason}".
[[nodiscard]] std::expected<RgbControllerPtr, RgbError> open_rgb_controller(const LightingHardware& hardware,
                                                                            std::string_view pci_bdf);

// Refuses a located GPU, then opens its controller.
[[nodiscard]] std::expected<RgbControllerPtr, router::CommandError> prepare_led_target(LedSharedState& shared,
                                                                                       std::uint32_t gpu_index,
                                                                                       std::string_view pci_bdf);

// Validates, applies and remembers; the reply {"ok", "gpuIndex", "intent", "effect", "vendor", "chip"}.
[[nodiscard]] std::expected<json::Value, router::CommandError> apply_led_effect(LedState& state, std::uint32_t gpu_index,
                                                                                RgbController& controller,
                                                                                const LedEffectRequest& request);

void remember_led_effect(LedStateData& locked, std::uint32_t gpu_index, const LedEffectRequest& request);

[[nodiscard]] router::CommandError rgb_error_to_command_error(const RgbError& error);

[[nodiscard]] std::expected<void, core::IoError> persist_led_effect(const std::filesystem::path& manifest,
                                                                    const LedGpuIdentity& identity,
                                                                    const LedEffectRequest& request);

}  // namespace tamber_worker::lighting
