// The one interface every lighting controller family implements, the effect
// descriptors a controller publishes, the checked effect it receives, and the
// helpers the families share.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lighting/i2c_bus.hpp"
#include "node/persisted_led_effect.hpp"
#include "lighting/rgb_error.hpp"

namespace tamber_worker::lighting {

// The effect and card records the worker state keeps (node/) serve the
// lighting code under their own names.
using node::DurableLedEffect;
using node::LedDirection;
using node::LedEffectRequest;
using node::LedGpuIdentity;
using node::PersistedLedEffect;
using node::Rgb;

struct EffectDescriptor {
    std::string id;
    std::string label;
    std::uint8_t colors_min = 0;
    std::uint8_t colors_max = 0;
    bool speed = false;
    bool brightness = false;
    bool direction = false;

    bool operator==(const EffectDescriptor&) const = default;
};

// The parameters an effect takes, with their values; which of the three are
// present is the parameter form.
struct EffectParameters {
    std::optional<std::uint8_t> speed;
    std::optional<std::uint8_t> brightness;
    std::optional<LedDirection> direction;

    bool operator==(const EffectParameters&) const = default;
};

struct ValidatedEffect {
    std::string id;
    // Never more than the descriptor's colorsMax.
    std::vector<Rgb> colors;
    EffectParameters parameters;

    // "none", "speed", "speed+brightness", ...
    [[nodiscard]] std::string form_name() const;
    [[nodiscard]] bool has_form(bool speed, bool brightness, bool direction) const;
};

class RgbController {
public:
    virtual ~RgbController() = default;

    [[nodiscard]] virtual std::string vendor() const = 0;
    [[nodiscard]] virtual std::string model() const = 0;
    [[nodiscard]] virtual unsigned zone_count() const { return 1; }
    // "exact" or "off".
    [[nodiscard]] virtual std::string restore_capability() const = 0;
    [[nodiscard]] virtual std::expected<void, RgbError> set_color(Rgb color) = 0;
    [[nodiscard]] virtual std::expected<Bytes, RgbError> snapshot() = 0;
    [[nodiscard]] virtual std::expected<void, RgbError> restore(std::span<const std::uint8_t> snapshot) = 0;
    [[nodiscard]] virtual std::expected<void, RgbError> turn_off() = 0;
    [[nodiscard]] virtual std::vector<EffectDescriptor> effects() const = 0;
    [[nodiscard]] virtual std::expected<void, RgbError> apply_effect(const ValidatedEffect& effect) = 0;
};

using RgbControllerPtr = std::unique_ptr<RgbController>;

// The colour at `index`, the last one past the end, black for none.
[[nodiscard]] Rgb color_at(const std::vector<Rgb>& colors, std::size_t index);
[[nodiscard]] Bytes tag_snapshot(std::uint8_t tag, std::span<const std::uint8_t> bytes);
// The bytes after the tag, or Unsupported "restore called with a snapshot from a different controller".
[[nodiscard]] std::expected<Bytes, RgbError> untag_snapshot(std::span<const std::uint8_t> snapshot, std::uint8_t tag);
// Unsupported "effect {id} has unexpected validated parameter form {form}".
[[nodiscard]] RgbError unexpected_form_error(const ValidatedEffect& effect);

// Round-half-up percentage scaling: (percent * scale + 50) / 100.
[[nodiscard]] constexpr unsigned scale_percent(unsigned percent, unsigned scale) { return (percent * scale + 50) / 100; }
// A speed counted as a period: 100 - speed, 0 for anything above 100.
[[nodiscard]] constexpr unsigned inverted_speed(unsigned speed) { return speed > 100 ? 0 : 100 - speed; }

// A descriptor built in one line.
[[nodiscard]] EffectDescriptor effect_descriptor(std::string id, std::string label, std::uint8_t colors,
                                                 bool speed = false, bool brightness = false, bool direction = false);

}  // namespace tamber_worker::lighting
