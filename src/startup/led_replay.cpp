/*
 * Restores stored lighting effects on the cards of the current inventory. The stored entries are
 * read and converted under the worker state lock; with the lock released, each is matched to a
 * card by find_replay_gpu and handed to replay_one, which drives the hardware in Apply mode and
 * records the effect in the shared LED state. A bad entry, an absent card or a failed replay is
 * logged and skipped, so one failure does not stop the rest.
 */
#include "startup/led_replay.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "hardware/pcie_aer.hpp"
#include "lighting/controller_access.hpp"
#include "lighting/led_request.hpp"
#include "node/worker_state.hpp"

namespace tamber_worker::startup {

namespace {

const log::Target led_replay_logger{"tamber_worker::startup::led_replay"};

// The stored effect replayed on `gpu`; the error is the failure's text.
std::expected<void, std::string> replay_one(const lighting::DurableLedEffect& effect, const gpu::GpuInfo& gpu,
                                            lighting::LedSharedState& shared, LedReplayMode mode) {
    // Required in every mode: a card without a usable address is refused even when the hardware
    // would not be touched.
    const auto address = hardware::normalize_pci_bus_id(gpu.pci_bus_id.value_or(""));
    if (!address) return std::unexpected(fmt::format("GPU {} has no usable PCI bus id", gpu.index));
    if (mode == LedReplayMode::Apply) {
        auto controller = lighting::open_rgb_controller(shared.hardware, *address);
        if (!controller) return std::unexpected(controller.error().display());
        // Checked against the effects this controller offers now, as the request was stored in an
        // earlier run.
        auto validated = lighting::validate_led_effect(effect.request, (*controller)->effects());
        if (!validated) return std::unexpected(validated.error().display());
        if (auto applied = (*controller)->apply_effect(*validated); !applied) {
            return std::unexpected(applied.error().display());
        }
    }
    // Reached only after the hardware accepted the effect, or directly when the mode is not Apply.
    // The mutex is taken this late so that it is not held during hardware access. The effect is
    // filed under the card's present index, not one from the stored entry.
    const std::lock_guard lock(shared.state.mutex);
    lighting::remember_led_effect(shared.state.data, gpu.index, effect.request);
    return {};
}

}  // namespace

// The result points into `inventory`, so it is valid only while that vector is alive and
// unchanged; null means no card matched.
const gpu::GpuInfo* find_replay_gpu(const lighting::LedGpuIdentity& stored, const std::vector<gpu::GpuInfo>& inventory) {
    for (const gpu::GpuInfo& gpu : inventory) {
        // A stored UUID decides alone: a card that differs in it is passed over even if its PCI
        // address matches.
        if (stored.gpu_uuid) {
            if (lighting::led_uuid_from_gpu(gpu) == stored.gpu_uuid) return &gpu;
            continue;
        }
        const auto identity = lighting::led_identity_from_gpu(gpu);
        // Without a UUID all three must agree, so a different model placed in the same slot does
        // not inherit the effect.
        if (identity && identity->pci_bdf == stored.pci_bdf && identity->gpu_name == stored.gpu_name &&
            identity->vendor == stored.vendor) {
            return &gpu;
        }
    }
    return nullptr;
}

std::expected<std::size_t, core::IoError> replay_durable_led_effects(const std::filesystem::path& manifest,
                                                                     const std::vector<gpu::GpuInfo>& inventory,
                                                                     lighting::LedSharedState& shared,
                                                                     LedReplayMode mode) {
    std::vector<lighting::DurableLedEffect> accepted;
    std::vector<std::string> rejected;
    {
        // Held for loading and converting only; the warnings and the slower hardware work follow
        // after this scope.
        const std::lock_guard lock(node::worker_state_lock());
        auto state = node::load_worker_state(node::worker_state_path(manifest));
        if (!state) return std::unexpected(std::move(state.error()));
        for (std::size_t i = 0; i < state->led_effects.size(); ++i) {
            auto entry = lighting::PersistedLedEffect::from_value(state->led_effects[i]);
            // Failures of either conversion step end up in the same error, reported below with the
            // entry's position in the stored list.
            auto effect = entry ? entry->to_effect() : std::unexpected(std::move(entry.error()));
            if (effect) {
                accepted.push_back(std::move(*effect));
            } else {
                rejected.push_back(fmt::format("LED state entry {}: {}", i, effect.error().text));
            }
        }
    }
    for (const std::string& text : rejected) led_replay_logger.warn("ignoring invalid durable LED state entry", {{"error", text}});

    std::size_t count = 0;
    for (const lighting::DurableLedEffect& effect : accepted) {
        const lighting::LedGpuIdentity& stored = effect.identity;
        const gpu::GpuInfo* gpu = find_replay_gpu(stored, inventory);
        std::expected<void, std::string> replayed;
        if (gpu != nullptr) {
            replayed = replay_one(effect, *gpu, shared, mode);
        } else {
            replayed = std::unexpected(fmt::format("saved GPU identity is not present (uuid={}, pciBdf={})",
                                                   lighting::optional_text_debug(stored.gpu_uuid), stored.pci_bdf));
        }
        // Counts entries, not cards: two stored entries for one card are both replayed in stored
        // order and add 2.
        if (replayed) {
            ++count;
            continue;
        }
        led_replay_logger.warn("could not replay durable LED effect",
                    {{"gpu_uuid", stored.gpu_uuid ? json::Value(*stored.gpu_uuid) : json::Value(nullptr)},
                     {"pci_bdf", stored.pci_bdf},
                     {"error", replayed.error()}});
    }
    return count;
}

}  // namespace tamber_worker::startup
