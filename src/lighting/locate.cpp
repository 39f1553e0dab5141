/*
 * Lights one card in a fixed colour so that it can be found, and later puts back what it showed
 * before. locate_gpu opens or reuses the card's controller, ends other locates, records how to
 * restore the card and lights it; clear_locate restores it and drops the record. The record in
 * active_locates owns the open controller between the two. The hardware lock is taken first and
 * held for a whole task, with state.mutex taken inside it for shorter stretches.
 */
#include "lighting/locate.hpp"

#include <fmt/format.h>

#include "lighting/controller_access.hpp"
#include "lighting/led_request.hpp"

namespace tamber_worker::lighting {

namespace {

using router::CommandError;

// This is the same check clear_locate makes before applying a preset, so an effect that passes
// here is one the card can later be returned to.
bool offered(const LedEffectRequest& effect, const std::vector<EffectDescriptor>& effects) {
    return validate_led_effect(effect, effects).has_value();
}

}  // namespace

// The colour fields are fixed: 0xcc is 204, and 204 / 255 = 0.8, which matches the brightness of
// 80.
json::Value locate_reply(std::uint32_t gpu_index, const RgbController& controller, bool preset_known) {
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["gpuIndex"] = gpu_index;
    reply["intent"] = "locate";
    reply["vendor"] = controller.vendor();
    reply["chip"] = controller.model();
    reply["zones"] = controller.zone_count();
    reply["restoreCapability"] = controller.restore_capability();
    reply["restorePresetKnown"] = preset_known;
    reply["color"] = "cccccc";
    reply["brightness"] = 80;
    reply["animation"] = "static";
    return reply;
}

// The caller must hold neither the hardware lock nor state.mutex, since both are taken here. A
// repeated locate reuses the open controller and the first snapshot; a first one opens the card,
// takes a snapshot and registers it.
std::expected<json::Value, CommandError> locate_gpu(LedSharedState& shared, const LocateInput& input) {
    const std::lock_guard hardware(shared.hardware_lock);
    LedState& state = shared.state;

    // The card's controller: the located entry's, or a newly opened one.
    RgbControllerPtr opened;
    std::vector<EffectDescriptor> effects;
    bool located = false;
    {
        // The lock ends with this block because clear_other_locates takes the same mutex further
        // down.
        const std::lock_guard lock(state.mutex);
        if (const auto entry = state.data.active_locates.find(input.gpu_index); entry != state.data.active_locates.end()) {
            located = true;
            effects = entry->second.controller->effects();
        }
    }
    if (!located) {
        // Until it is registered, the controller is owned by this function, so an early return
        // closes it again.
        auto controller = open_rgb_controller(shared.hardware, input.identity.pci_bdf);
        if (!controller) return std::unexpected(rgb_error_to_command_error(controller.error()));
        opened = std::move(*controller);
        effects = opened->effects();
    }

    // A restore effect is saved before the card changes, and only when this
    // card can show it: saving one it cannot show would replace a good entry.
    const bool restore_usable = input.restore_effect && offered(*input.restore_effect, effects);
    if (restore_usable) {
        if (auto saved = persist_led_effect(input.manifest, input.identity, *input.restore_effect); !saved) {
            return std::unexpected(CommandError::message(
                fmt::format("cannot save the pre-Locate LED effect before changing the card: {}", saved.error().text)));
        }
    }

    // Other cards are restored before this one is lit, so two locates do not overlap. If one
    // cannot be restored, this card is not lit.
    if (auto cleared = clear_other_locates(state, input.gpu_index); !cleared) return std::unexpected(cleared.error());

    if (located) {
        const std::lock_guard lock(state.mutex);
        // The entry is still there: clear_other_locates skips this index, and clear_locate_task
        // cannot run while the hardware lock is held.
        ActiveLocate& entry = state.data.active_locates.at(input.gpu_index);
        // Without a usable restore effect the earlier preset stays. No new snapshot is taken, as
        // it would record the locate colour instead of the card's former state.
        if (restore_usable) entry.restore_preset = input.restore_effect;
        if (auto lit = entry.controller->set_color(kLocateColor); !lit) {
            return std::unexpected(rgb_error_to_command_error(lit.error()));
        }
        return locate_reply(input.gpu_index, *entry.controller, entry.restore_preset.has_value());
    }

    // A usable restore effect becomes the preset. One that was sent but does not fit the card
    // leaves the preset empty, so clearing uses the snapshot; the remembered effect is considered
    // only when none was sent.
    std::optional<LedEffectRequest> preset;
    if (restore_usable) {
        preset = input.restore_effect;
    } else if (!input.restore_effect) {
        const std::lock_guard lock(state.mutex);
        if (const auto remembered = state.data.remembered_effects.find(input.gpu_index);
            remembered != state.data.remembered_effects.end() && offered(remembered->second, effects)) {
            preset = remembered->second;
        }
    }

    // This must come before set_color, or the locate colour would be saved as the state to
    // restore. On failure the card is left unlit and unregistered.
    auto snapshot = opened->snapshot();
    if (!snapshot) return std::unexpected(rgb_error_to_command_error(snapshot.error()));
    // The result is kept and returned only after the entry is registered below.
    const auto lit = opened->set_color(kLocateColor);
    // Built now because preset and opened are moved into the entry below.
    json::Value reply = locate_reply(input.gpu_index, *opened, preset.has_value());
    {
        // Registered even when lighting failed, so that a clear can restore the snapshot.
        const std::lock_guard lock(state.mutex);
        state.data.active_locates.insert_or_assign(input.gpu_index,
                                                   ActiveLocate{std::move(*snapshot), std::move(preset), std::move(opened)});
    }
    if (!lit) return std::unexpected(rgb_error_to_command_error(lit.error()));
    return reply;
}

// Takes only state.mutex; callers hold the hardware lock, as locate_gpu and clear_locate_task do.
// Clearing a card that is not located succeeds with a note.
std::expected<json::Value, CommandError> clear_locate(LedState& state, std::uint32_t gpu_index) {
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["gpuIndex"] = gpu_index;
    reply["intent"] = "clear";
    const std::lock_guard lock(state.mutex);
    const auto entry = state.data.active_locates.find(gpu_index);
    if (entry == state.data.active_locates.end()) {
        reply["note"] = "no active locate";
        return reply;
    }
    RgbController& controller = *entry->second.controller;
    // A preset takes precedence over the snapshot, which is used only when there is none.
    if (entry->second.restore_preset) {
        auto validated = validate_led_effect(*entry->second.restore_preset, controller.effects());
        if (!validated) return std::unexpected(rgb_error_to_command_error(validated.error()));
        if (auto applied = controller.apply_effect(*validated); !applied) {
            return std::unexpected(rgb_error_to_command_error(applied.error()));
        }
    } else if (auto restored = controller.restore(entry->second.snapshot); !restored) {
        return std::unexpected(rgb_error_to_command_error(restored.error()));
    }
    // Reached only once the card is restored. The failures above return with the entry still in
    // place, so a clear can be tried again with the same controller and snapshot.
    state.data.active_locates.erase(entry);
    return reply;
}

// The indices are gathered first because clear_locate locks the same mutex and erases from the map
// being walked. With entries 0, 1 and 2 and keep 1, it clears 0 and then 2; if 0 fails, 2 is not
// attempted.
std::expected<void, CommandError> clear_other_locates(LedState& state, std::uint32_t keep) {
    std::vector<std::uint32_t> others;
    {
        const std::lock_guard lock(state.mutex);
        for (const auto& [index, entry] : state.data.active_locates) {
            if (index != keep) others.push_back(index);
        }
    }
    for (std::uint32_t index : others) {
        if (auto cleared = clear_locate(state, index); !cleared) return std::unexpected(cleared.error());
    }
    return {};
}

std::expected<json::Value, CommandError> clear_locate_task(LedSharedState& shared, std::uint32_t gpu_index) {
    // Supplies the hardware lock that clear_locate leaves to its caller; locate_gpu already holds
    // it and so calls clear_locate by way of clear_other_locates instead.
    const std::lock_guard hardware(shared.hardware_lock);
    return clear_locate(shared.state, gpu_index);
}

}  // namespace tamber_worker::lighting
