// Replay of the lighting effects that outlive a restart: at start-up every
// effect stored in the worker state is put back on its card when that card is
// still in the machine, and becomes the card's remembered effect.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/io_error.hpp"
#include "gpu/backend.hpp"
#include "lighting/led_state.hpp"

namespace tamber_worker::startup {

enum class LedReplayMode {
    // Apply each effect to its card.
    Apply,
    // Only remember each effect for its card: a handover replacement, whose
    // predecessor still drives the cards.
    RememberOnly,
};

// The GPU of the inventory that a stored identity names: by UUID when one was
// stored (the card may have moved slots; a GPU without a UUID never matches),
// else by PCI address, name and vendor.
[[nodiscard]] const gpu::GpuInfo* find_replay_gpu(const lighting::LedGpuIdentity& stored,
                                                  const std::vector<gpu::GpuInfo>& inventory);

// Blocking. Reads the worker state beside `manifest` (under the worker state
// lock, released before any card is touched) and replays each stored effect
// whose card is present; returns how many were replayed. Entries that cannot
// be read or replayed are logged and stay stored. Fails only when the worker
// state cannot be read.
[[nodiscard]] std::expected<std::size_t, core::IoError> replay_durable_led_effects(
    const std::filesystem::path& manifest, const std::vector<gpu::GpuInfo>& inventory,
    lighting::LedSharedState& shared, LedReplayMode mode = LedReplayMode::Apply);

}  // namespace tamber_worker::startup
