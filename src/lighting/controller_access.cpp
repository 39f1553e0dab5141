/*
 * Opens the controller of a card by its PCI address and applies effects to it for the lighting
 * commands. A command first goes through prepare_led_target, which refuses a card being located
 * and probes its adapters, and then through apply_led_effect, which validates, writes to the chip
 * and records the request. The shared state is locked only for short lookups and updates, not
 * while the bus is in use. Lighting errors are turned into command errors on the way out.
 */
#include "lighting/controller_access.hpp"

#include <variant>

#include <fmt/format.h>

#include "lighting/catalogue.hpp"
#include "lighting/led_request.hpp"
#include "node/worker_state.hpp"

namespace tamber_worker::lighting {

std::shared_ptr<LedSharedState> process_led_state() {
    // A function-local static is built once, on the first call, even when threads race for it;
    // every caller shares the same state.
    static const std::shared_ptr<LedSharedState> state = std::make_shared<LedSharedState>();
    return state;
}

// Tries each adapter of the card in turn and returns the first controller found. An adapter that
// cannot be opened or has no known chip does not end the search, as a card can own several; the
// two flags only choose the error text at the end.
std::expected<RgbControllerPtr, RgbError> open_rgb_controller(const LightingHardware& hardware,
                                                              std::string_view pci_bdf) {
    bool answered_nothing_known = false;
    bool unopenable = false;
    for (const GpuI2cAdapter& adapter : list_gpu_i2c_adapters(hardware.sysfs)) {
        if (adapter.pci_bdf != pci_bdf) continue;
        auto bus = hardware.open_bus(adapter.bus);
        if (!bus) {
            unopenable = true;
            continue;
        }
        const PciIds ids = read_pci_ids(pci_bdf, hardware.sysfs);
        auto probed = probe_rgb_controller(std::move(*bus), ids.subsystem_device.has_value(), match_rgb_catalogue(ids));
        if (auto* outcome = std::get_if<ProbeOutcome>(&probed)) return std::move(outcome->controller);
        answered_nothing_known = true;  // the bus is closed here
    }
    std::string_view reason = "no GPU i2c bus found in sysfs";
    // A bus that opened but stayed silent outranks one that could not be opened. With one adapter
    // of each sort the error says that no known controller answered.
    if (answered_nothing_known) {
        reason = "i2c bus present but no known RGB controller answered";
    } else if (unopenable) {
        reason = "i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel module, run the worker as root)";
    }
    return std::unexpected(RgbError::no_controller(fmt::format("{}: {}", pci_bdf, reason)));
}

std::expected<RgbControllerPtr, router::CommandError> prepare_led_target(LedSharedState& shared, std::uint32_t gpu_index,
                                                                         std::string_view pci_bdf) {
    {
        // The lock covers only the lookup and is released before the adapters are probed.
        const std::lock_guard lock(shared.state.mutex);
        if (shared.state.data.active_locates.contains(gpu_index)) {
            return std::unexpected(router::CommandError::message(
                fmt::format("GPU {} is being located; clear locate before applying an effect", gpu_index)));
        }
    }
    auto controller = open_rgb_controller(shared.hardware, pci_bdf);
    if (!controller) return std::unexpected(rgb_error_to_command_error(controller.error()));
    return std::move(*controller);
}

// The order is validate, write, remember: a request that is rejected or fails on the bus leaves
// the remembered effect as it was. The request is stored in its original form, not as the
// validated effect sent to the chip.
std::expected<json::Value, router::CommandError> apply_led_effect(LedState& state, std::uint32_t gpu_index,
                                                                  RgbController& controller,
                                                                  const LedEffectRequest& request) {
    auto validated = validate_led_effect(request, controller.effects());
    if (!validated) return std::unexpected(rgb_error_to_command_error(validated.error()));
    if (auto applied = controller.apply_effect(*validated); !applied) {
        return std::unexpected(rgb_error_to_command_error(applied.error()));
    }
    {
        const std::lock_guard lock(state.mutex);
        remember_led_effect(state.data, gpu_index, request);
    }
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["gpuIndex"] = gpu_index;
    reply["intent"] = "effect";
    reply["effect"] = request.effect;
    reply["vendor"] = controller.vendor();
    reply["chip"] = controller.model();
    return reply;
}

// Replaces any earlier effect of the same GPU. It takes no lock itself, so the caller must already
// hold the state's mutex, as apply_led_effect does.
void remember_led_effect(LedStateData& locked, std::uint32_t gpu_index, const LedEffectRequest& request) {
    locked.remembered_effects.insert_or_assign(gpu_index, request);
}

router::CommandError rgb_error_to_command_error(const RgbError& error) {
    switch (error.kind) {
        case RgbError::Kind::NoController: return router::CommandError::capability_unavailable(error.text);
        case RgbError::Kind::InvalidColor: return router::CommandError::bad_payload(error.text);
        case RgbError::Kind::I2c:
        case RgbError::Kind::Unsupported: return router::CommandError::message(error.display());
    }
    // Reached only for a kind outside the enum, since the switch handles each enumerator.
    return router::CommandError::message(error.display());
}

std::expected<void, core::IoError> persist_led_effect(const std::filesystem::path& manifest,
                                                      const LedGpuIdentity& identity, const LedEffectRequest& request) {
    return node::persist_led_effects(manifest, {DurableLedEffect{identity, request}});
}

}  // namespace tamber_worker::lighting
