/*
 * Helpers shared by the lighting controller families: they name and test an effect's parameter
 * form, pick colours, frame snapshots and build descriptors. tag_snapshot and untag_snapshot are a
 * pair: one puts a tag byte before the saved state, the other refuses bytes that do not start with
 * it.
 */
#include "lighting/rgb_controller.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tamber_worker::lighting {

std::string ValidatedEffect::form_name() const {
    std::string name;
    const auto add = [&name](std::string_view part) {
        if (!name.empty()) name += '+';
        name += part;
    };
    if (parameters.speed) add("speed");
    if (parameters.brightness) add("brightness");
    if (parameters.direction) add("direction");
    return name.empty() ? "none" : name;
}

// An exact match: a parameter that is present but not asked for fails as a missing one does. With
// speed and brightness set, has_form(true, false, false) is false.
bool ValidatedEffect::has_form(bool speed, bool brightness, bool direction) const {
    return parameters.speed.has_value() == speed && parameters.brightness.has_value() == brightness &&
           parameters.direction.has_value() == direction;
}

Rgb color_at(const std::vector<Rgb>& colors, std::size_t index) {
    if (colors.empty()) return {};
    return index < colors.size() ? colors[index] : colors.back();
}

Bytes tag_snapshot(std::uint8_t tag, std::span<const std::uint8_t> bytes) {
    Bytes snapshot(1 + bytes.size());
    snapshot[0] = tag;
    std::ranges::copy(bytes, snapshot.begin() + 1);
    return snapshot;
}

std::expected<Bytes, RgbError> untag_snapshot(std::span<const std::uint8_t> snapshot, std::uint8_t tag) {
    // The empty test must come first, since front() on an empty span is undefined.
    if (snapshot.empty() || snapshot.front() != tag) {
        return std::unexpected(RgbError::unsupported("restore called with a snapshot from a different controller"));
    }
    return Bytes(snapshot.begin() + 1, snapshot.end());
}

RgbError unexpected_form_error(const ValidatedEffect& effect) {
    return RgbError::unsupported(
        fmt::format("effect {} has unexpected validated parameter form {}", effect.id, effect.form_name()));
}

// The count serves as both minimum and maximum, so 2 means exactly two colours.
EffectDescriptor effect_descriptor(std::string id, std::string label, std::uint8_t colors, bool speed, bool brightness,
                                   bool direction) {
    return {std::move(id), std::move(label), colors, colors, speed, brightness, direction};
}

}  // namespace tamber_worker::lighting
