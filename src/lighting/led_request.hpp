// What a "cmd:host_led" payload may say, checked in a fixed order with the
// exact refusals; an effect request checked against a controller's effects;
// and a request's GPU index turned into the identity of a physical card.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu/backend.hpp"
#include "node/persisted_led_effect.hpp"
#include "lighting/rgb_controller.hpp"
#include "router/module.hpp"
#include "util/json.hpp"

namespace tamber_worker::lighting {

enum class LedIntent { Locate, Clear, Effect };

struct LedRequest {
    std::uint32_t gpu_index = 0;
    LedIntent intent = LedIntent::Locate;
    // Exactly for the effect intent.
    std::optional<LedEffectRequest> effect;
    // Only for locate.
    std::optional<LedEffectRequest> restore_effect;
};

struct LedBatchRequest {
    std::vector<std::uint32_t> gpu_indices;
    LedEffectRequest effect;
};

using LedTarget = std::pair<std::uint32_t, LedGpuIdentity>;

[[nodiscard]] std::expected<LedBatchRequest, router::CommandError> read_led_batch(const json::Value& payload);
[[nodiscard]] std::expected<LedRequest, router::CommandError> read_led_request(const json::Value& payload);
[[nodiscard]] std::expected<LedEffectRequest, router::CommandError> parse_led_effect(const json::Value& object);

// The request checked against a controller's effects. The colours handed on
// never exceed the effect's own maximum.
[[nodiscard]] std::expected<ValidatedEffect, RgbError> validate_led_effect(const LedEffectRequest& request,
                                                                           const std::vector<EffectDescriptor>& effects);

[[nodiscard]] std::expected<LedGpuIdentity, router::CommandError> find_led_gpu(const gpu::GpuBackend& backend,
                                                                               std::uint32_t index);
[[nodiscard]] std::expected<std::vector<LedTarget>, router::CommandError> resolve_led_batch_targets(
    const gpu::GpuBackend& backend, const std::vector<std::uint32_t>& indices);

// The parent card's UUID for a MIG instance, else the GPU's; normalised, none when blank.
[[nodiscard]] std::optional<std::string> led_uuid_from_gpu(const gpu::GpuInfo& gpu);
// None when the GPU's PCI bus id does not normalise (or its name or vendor is blank).
[[nodiscard]] std::optional<LedGpuIdentity> led_identity_from_gpu(const gpu::GpuInfo& gpu);

// "None" or "Some(\"text\")", as optional texts show in messages.
[[nodiscard]] std::string optional_text_debug(const std::optional<std::string>& text);

}  // namespace tamber_worker::lighting
