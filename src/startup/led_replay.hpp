// Replay of the lighting effects that outlive a restart: at start-up every
// effect stored in the worker state is put back on its card when that card is
// still in the machine.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gpu/backend.hpp"
#include "core/io_error.hpp"
#include "node/persisted_led_effect.hpp"

namespace tamber_worker::startup {

// Applies one effect to the card it names; the error says why it could not.
using LedEffectApplier =
    std::function<std::expected<void, std::string>(const node::DurableLedEffect& effect, const gpu::GpuInfo& card)>;

// Whether an effect's card identity names this GPU: the same UUID when both
// carry one, else the same PCI address (domain width and letter case ignored).
[[nodiscard]] bool effect_names_gpu(const node::LedGpuIdentity& identity, const gpu::GpuInfo& card);

// Blocking. Loads the worker state beside `manifest` under the worker state
// lock and applies each stored effect whose card is in `inventory`; returns how
// many were applied. An entry that does not read is skipped with a warning.
// With no applier (no lighting controller in this process) nothing is applied
// and the count is 0. Fails only when the worker state cannot be read.
[[nodiscard]] std::expected<std::size_t, core::IoError> replay_durable_led_effects(const std::filesystem::path& manifest,
                                                                            const std::vector<gpu::GpuInfo>& inventory,
                                                                            const LedEffectApplier& apply);

}  // namespace tamber_worker::startup
