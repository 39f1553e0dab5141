// Lighting effects that outlive a restart: the stored entry of the worker
// state's "ledEffects" list, the normalised identity that ties an entry to a
// physical card, and the conversions between a stored entry and an applied
// effect. "locate" (a temporary highlight) is never stored.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/io_error.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::node {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    bool operator==(const Rgb&) const = default;

    // Exactly six hex digits RRGGBB, either case, no "#"; the error is the display
    // text "invalid color: expected 6 hex digits without '#', got \"…\"".
    [[nodiscard]] static std::expected<Rgb, std::string> from_hex(std::string_view text);
    // Six lower-case hex digits.
    [[nodiscard]] std::string to_hex() const;
};

enum class LedDirection { Left, Right };

struct LedEffectRequest {
    std::string effect;
    std::vector<Rgb> colors;
    std::optional<std::uint8_t> speed;
    std::optional<std::uint8_t> brightness;
    std::optional<LedDirection> direction;

    bool operator==(const LedEffectRequest&) const = default;
};

// Which physical card an effect belongs to; every field trimmed and with ASCII
// letters lower-cased.
struct LedGpuIdentity {
    std::string pci_bdf;
    std::string gpu_name;
    std::string vendor;
    std::optional<std::string> gpu_uuid;

    bool operator==(const LedGpuIdentity&) const = default;

    // Fails (invalid input) when the address, name or vendor is blank; a blank UUID becomes none.
    [[nodiscard]] static std::expected<LedGpuIdentity, core::IoError> normalize(std::string_view pci_bdf,
                                                                          std::string_view gpu_name,
                                                                          std::string_view vendor,
                                                                          std::optional<std::string_view> gpu_uuid);

    // One entry per card: equal UUIDs when both carry one, else the same address, name and vendor.
    [[nodiscard]] bool same_gpu(const LedGpuIdentity& other) const;
};

struct DurableLedEffect {
    LedGpuIdentity identity;
    LedEffectRequest request;

    bool operator==(const DurableLedEffect&) const = default;
};

// One stored entry, exactly as it reads from the file (not yet normalised or checked).
struct PersistedLedEffect {
    std::optional<std::string> gpu_uuid;
    std::string pci_bdf;
    std::string gpu_name;
    std::string vendor;
    std::string effect;
    std::vector<std::string> colors;
    std::optional<std::uint8_t> speed;
    std::optional<std::uint8_t> brightness;
    std::optional<LedDirection> direction;

    bool operator==(const PersistedLedEffect&) const = default;

    // Reads one list entry; an error carries the reader's text (invalid data).
    [[nodiscard]] static std::expected<PersistedLedEffect, core::IoError> from_value(const json::Value& value);
    // Checks a stored entry: identity, not "locate", colours, speed and brightness within 0..100.
    [[nodiscard]] std::expected<DurableLedEffect, core::IoError> to_effect() const;
    // The entry to store for an applied effect, with its JSON object.
    [[nodiscard]] static std::expected<std::pair<PersistedLedEffect, json::Value>, core::IoError> to_value(
        const DurableLedEffect& effect);
};

}  // namespace tamber_worker::node

namespace tamber_worker::json {

template <>
struct Codec<node::LedDirection> : EnumCodec<node::LedDirection> {
    static constexpr std::string_view name = "enum LedDirection";
    static constexpr std::array entries{EnumEntry<node::LedDirection>{"left", node::LedDirection::Left},
                                        EnumEntry<node::LedDirection>{"right", node::LedDirection::Right}};
};

template <>
struct Codec<node::PersistedLedEffect> : RecordCodec<node::PersistedLedEffect> {
    static constexpr std::string_view name = "struct PersistedLedEffect";
    static constexpr auto fields = std::tuple{
        optional("gpuUuid", &node::PersistedLedEffect::gpu_uuid).omitted_when_none(),
        required("pciBdf", &node::PersistedLedEffect::pci_bdf),
        required("gpuName", &node::PersistedLedEffect::gpu_name),
        required("vendor", &node::PersistedLedEffect::vendor),
        required("effect", &node::PersistedLedEffect::effect),
        defaulted("colors", &node::PersistedLedEffect::colors),
        optional("speed", &node::PersistedLedEffect::speed).omitted_when_none(),
        optional("brightness", &node::PersistedLedEffect::brightness).omitted_when_none(),
        optional("direction", &node::PersistedLedEffect::direction).omitted_when_none(),
    };
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject, .array = ArrayForm::Refuse};

    // An empty colour list is left out, like every absent value.
    static Value write(const node::PersistedLedEffect& entry) {
        Value object = RecordCodec<node::PersistedLedEffect>::write(entry);
        if (entry.colors.empty()) object.erase("colors");
        return object;
    }
};

}  // namespace tamber_worker::json
