/*
 * Reads lighting requests out of JSON, checks them, and ties a GPU index to a physical card. The
 * read functions look only at the payload and stop at the first problem, so the order of the
 * checks decides which refusal a caller sees. Whether an effect exists and accepts its parameters
 * is settled later by validate_led_effect, once a controller's effect list is at hand. The lookup
 * functions read the GPU inventory from the backend and match on its index field. The code keeps
 * no state and writes to no card.
 */
#include "lighting/led_request.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "hardware/pcie_aer.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::lighting {

namespace {

using router::CommandError;

// Unsigned and signed integers are read through their own 64-bit type before the range check, so
// nothing is cut off by the final cast. 4294967295 is accepted, while 4294967296, -1, 1.0 and "1"
// all give nullopt.
std::optional<std::uint32_t> gpu_index_value(const json::Value& value) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(number);
    }
    const auto number = value.get<std::int64_t>();
    if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

// A member holding JSON null still yields a pointer, so callers see it as present but of the wrong
// type. Only an absent key or a non-object gives nullptr. The pointer refers into the object and
// lives no longer than it.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The outer expected says whether the value was valid, the inner optional whether it was given at
// all. An absent key is a success with an empty optional; 100 passes, while 101, -1, 50.0 and null
// are refused.
std::expected<std::optional<std::uint8_t>, CommandError> percent_member(const json::Value& object,
                                                                        std::string_view key) {
    const json::Value* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    const auto number = gpu_index_value(*value);
    if (!number || *number > 100) {
        return std::unexpected(CommandError::bad_payload(fmt::format("{} must be an integer from 0 to 100", key)));
    }
    // The cast cannot lose anything, because the check above leaves at most 100.
    return static_cast<std::uint8_t>(*number);
}

// Trimmed, ASCII letters lower-cased.
std::string normalized(std::string_view text) {
    // Letters are lowered by hand so that the result does not depend on the process locale and
    // bytes outside A to Z stay as they are.
    std::string out(util::trim_white_space(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// In read_led_request a missing intent and one that is not a string both arrive here as an empty
// optional, so both print as None.
std::string optional_text_debug(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", json::errors::quoted(*text)) : std::string("None");
}

// Checks run in the order effect, colors, direction, speed, brightness. A colors member that is
// not an array, or a direction that is not a string, counts as not given, whereas a badly typed
// speed or brightness is refused. The effect name is taken as written and the number of colours is
// not limited here; both are judged by validate_led_effect.
std::expected<LedEffectRequest, CommandError> parse_led_effect(const json::Value& object) {
    LedEffectRequest request;
    const json::Value* effect = member(object, "effect");
    // The string test has to come before get_ref, which may only be used on a value that really is
    // a string.
    if (effect == nullptr || !effect->is_string() || effect->get_ref<const std::string&>().empty()) {
        return std::unexpected(CommandError::bad_payload("missing or invalid effect"));
    }
    request.effect = effect->get<std::string>();
    if (const json::Value* colors = member(object, "colors"); colors != nullptr && colors->is_array()) {
        for (const json::Value& color : *colors) {
            if (!color.is_string()) return std::unexpected(CommandError::bad_payload("effect colors must be hex strings"));
            // One unreadable colour refuses the whole request; the others keep the order they were
            // sent in.
            auto rgb = Rgb::from_hex(color.get_ref<const std::string&>());
            if (!rgb) return std::unexpected(CommandError::bad_payload(rgb.error()));
            request.colors.push_back(*rgb);
        }
    }
    if (const json::Value* direction = member(object, "direction"); direction != nullptr && direction->is_string()) {
        const auto& text = direction->get_ref<const std::string&>();
        if (text == "left") {
            request.direction = LedDirection::Left;
        } else if (text == "right") {
            request.direction = LedDirection::Right;
        } else {
            return std::unexpected(CommandError::bad_payload(
                fmt::format("direction must be \"left\" or \"right\", got {}", json::errors::quoted(text))));
        }
    }
    auto speed = percent_member(object, "speed");
    if (!speed) return std::unexpected(std::move(speed.error()));
    // The parsed value is itself optional, so "not given" stays distinct from 0.
    // validate_led_effect depends on that difference.
    request.speed = *speed;
    auto brightness = percent_member(object, "brightness");
    if (!brightness) return std::unexpected(std::move(brightness.error()));
    request.brightness = *brightness;
    return request;
}

// The effect's members sit beside gpuIndices in the same object, which is why the payload itself
// goes to parse_led_effect. Index errors are reported before effect errors.
std::expected<LedBatchRequest, CommandError> read_led_batch(const json::Value& payload) {
    const json::Value* indices = member(payload, "gpuIndices");
    if (indices == nullptr || !indices->is_array()) {
        return std::unexpected(CommandError::bad_payload("missing or invalid gpuIndices"));
    }
    // The size is checked before any element is read, which also bounds the duplicate search
    // below.
    if (indices->empty() || indices->size() > 32) {
        return std::unexpected(CommandError::bad_payload("gpuIndices must contain between 1 and 32 GPUs"));
    }
    LedBatchRequest batch;
    for (const json::Value& value : *indices) {
        const auto index = gpu_index_value(value);
        if (!index) return std::unexpected(CommandError::bad_payload("invalid GPU index in gpuIndices"));
        // A linear search is enough here: 32 distinct indices need 0 + 1 + ... + 31 = 496
        // comparisons at most. A list such as [0, 2, 0] is refused at its third element.
        if (std::find(batch.gpu_indices.begin(), batch.gpu_indices.end(), *index) != batch.gpu_indices.end()) {
            return std::unexpected(CommandError::bad_payload("gpuIndices must not contain duplicates"));
        }
        batch.gpu_indices.push_back(*index);
    }
    auto effect = parse_led_effect(payload);
    if (!effect) return std::unexpected(std::move(effect.error()));
    batch.effect = std::move(*effect);
    return batch;
}

std::expected<LedRequest, CommandError> read_led_request(const json::Value& payload) {
    LedRequest request;
    const json::Value* index = member(payload, "gpuIndex");
    // Absent, wrongly typed and out-of-range indices all end in the same refusal.
    const auto gpu_index = index != nullptr ? gpu_index_value(*index) : std::nullopt;
    if (!gpu_index) return std::unexpected(CommandError::bad_payload("missing or invalid gpuIndex"));
    request.gpu_index = *gpu_index;

    const json::Value* intent = member(payload, "intent");
    const std::optional<std::string> intent_text =
        intent != nullptr && intent->is_string() ? std::optional(intent->get<std::string>()) : std::nullopt;
    // An empty optional compares unequal to any text, so a missing intent falls through to the
    // refusal at the end of the chain.
    if (intent_text == "locate") {
        request.intent = LedIntent::Locate;
    } else if (intent_text == "clear") {
        request.intent = LedIntent::Clear;
    } else if (intent_text == "effect") {
        request.intent = LedIntent::Effect;
    } else {
        return std::unexpected(CommandError::bad_payload(fmt::format(
            "intent must be \"locate\", \"clear\" or \"effect\", got {}", optional_text_debug(intent_text))));
    }
    // The mere presence of the key is refused, even with a null value, and for all three intents.
    if (member(payload, "color") != nullptr) {
        return std::unexpected(CommandError::bad_payload("locate color is fixed to static 80%-white"));
    }
    const json::Value* restore = member(payload, "restoreEffect");
    if (request.intent == LedIntent::Effect) {
        // For the effect intent the effect's fields are read from the payload itself, while a
        // locate takes its restore effect from a nested object. A faulty effect is therefore
        // reported before a misplaced restoreEffect.
        auto effect = parse_led_effect(payload);
        if (!effect) return std::unexpected(std::move(effect.error()));
        request.effect = std::move(*effect);
    }
    if (request.intent == LedIntent::Locate) {
        if (restore != nullptr) {
            // A null restoreEffect is refused here; leaving the key out is the way to send none.
            if (!restore->is_object()) return std::unexpected(CommandError::bad_payload("missing or invalid effect"));
            auto effect = parse_led_effect(*restore);
            if (!effect) return std::unexpected(std::move(effect.error()));
            request.restore_effect = std::move(*effect);
        }
    } else if (restore != nullptr) {
        return std::unexpected(CommandError::bad_payload("restoreEffect is only valid for locate"));
    }
    return request;
}

// Ids are compared exactly, including case. The colour count is checked first, then speed,
// brightness and direction, and the first mismatch is returned.
std::expected<ValidatedEffect, RgbError> validate_led_effect(const LedEffectRequest& request,
                                                             const std::vector<EffectDescriptor>& effects) {
    const auto descriptor = std::find_if(effects.begin(), effects.end(),
                                         [&](const EffectDescriptor& d) { return d.id == request.effect; });
    const std::string quoted = json::errors::quoted(request.effect);
    if (descriptor == effects.end()) {
        return std::unexpected(RgbError::unsupported(fmt::format("unknown RGB effect {}", quoted)));
    }
    // The count stops at 255, so 300 colours are judged as 255: a maximum of 8 refuses them with
    // "got 255", while a maximum of 255 lets them pass. That second case is the one the resize
    // below handles, since shorter lists have already been compared by their real size.
    const std::size_t count = std::min<std::size_t>(request.colors.size(), 255);
    if (count < descriptor->colors_min || count > descriptor->colors_max) {
        return std::unexpected(RgbError::unsupported(fmt::format("effect {} expects {}..={} colors, got {}", quoted,
                                                                 descriptor->colors_min, descriptor->colors_max, count)));
    }
    // A parameter must be given exactly when the effect takes it. Given but not taken reads "does
    // not accept", taken but not given reads "requires"; neither case is ignored or filled with a
    // default.
    const auto check = [&](bool given, bool taken, std::string_view name) -> std::expected<void, RgbError> {
        if (given == taken) return {};
        return std::unexpected(RgbError::unsupported(
            fmt::format("effect {} {} parameter {}", quoted, given ? "does not accept" : "requires", name)));
    };
    if (auto checked = check(request.speed.has_value(), descriptor->speed, "speed"); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked = check(request.brightness.has_value(), descriptor->brightness, "brightness"); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked = check(request.direction.has_value(), descriptor->direction, "direction"); !checked) {
        return std::unexpected(checked.error());
    }
    ValidatedEffect validated{request.effect, request.colors, {request.speed, request.brightness, request.direction}};
    // A controller sizes its colour writes by the effect's maximum; more never reach it.
    if (validated.colors.size() > descriptor->colors_max) validated.colors.resize(descriptor->colors_max);
    return validated;
}

std::optional<std::string> led_uuid_from_gpu(const gpu::GpuInfo& gpu) {
    // A MIG instance without a parent UUID gives no result rather than its own UUID, which would
    // name the instance and not the card.
    const std::optional<std::string>& uuid = gpu.gpu_uuid_kind == "mig" ? gpu.parent_gpu_uuid : gpu.gpu_uuid;
    if (!uuid) return std::nullopt;
    std::string text = normalized(*uuid);
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<LedGpuIdentity> led_identity_from_gpu(const gpu::GpuInfo& gpu) {
    const auto address = hardware::normalize_pci_bus_id(gpu.pci_bus_id.value_or(""));
    if (!address) return std::nullopt;
    const auto uuid = led_uuid_from_gpu(gpu);
    // The UUID is optional here and passed on as empty when unknown. The view points into the
    // local uuid, which outlives the call.
    auto identity = LedGpuIdentity::normalize(*address, gpu.name, gpu.vendor,
                                              uuid ? std::optional<std::string_view>(*uuid) : std::nullopt);
    if (!identity) return std::nullopt;
    return std::move(*identity);
}

namespace {

// Looks for the inventory's own index field, not the position in the vector: with entries numbered
// 1 and 3, index 3 is found and index 0 is unknown. An unknown index is the payload's error, a
// card without an identity is not.
std::expected<LedGpuIdentity, CommandError> identity_of_index(const std::vector<gpu::GpuInfo>& inventory,
                                                              std::uint32_t index) {
    const auto gpu = std::find_if(inventory.begin(), inventory.end(),
                                  [index](const gpu::GpuInfo& info) { return info.index == index; });
    if (gpu == inventory.end()) return std::unexpected(CommandError::bad_payload(fmt::format("unknown GPU index {}", index)));
    auto identity = led_identity_from_gpu(*gpu);
    if (!identity) return std::unexpected(CommandError::message(fmt::format("GPU {} has no usable PCI bus id", index)));
    return std::move(*identity);
}

}  // namespace

std::expected<LedGpuIdentity, CommandError> find_led_gpu(const gpu::GpuBackend& backend, std::uint32_t index) {
    auto inventory = backend.inventory();
    // An unreadable inventory becomes a plain message, not a bad payload, because the request is
    // not at fault.
    if (!inventory) return std::unexpected(CommandError::message(inventory.error()));
    return identity_of_index(*inventory, index);
}

// One inventory reading serves all indices, so the targets come from the same listing. The result
// follows the order of the indices, and the first one that cannot be resolved discards the whole
// batch. Duplicates are not removed here; read_led_batch has refused them.
std::expected<std::vector<LedTarget>, CommandError> resolve_led_batch_targets(const gpu::GpuBackend& backend,
                                                                              const std::vector<std::uint32_t>& indices) {
    auto inventory = backend.inventory();
    if (!inventory) return std::unexpected(CommandError::message(inventory.error()));
    std::vector<LedTarget> targets;
    for (std::uint32_t index : indices) {
        auto identity = identity_of_index(*inventory, index);
        if (!identity) return std::unexpected(std::move(identity.error()));
        targets.emplace_back(index, std::move(*identity));
    }
    return targets;
}

}  // namespace tamber_worker::lighting
