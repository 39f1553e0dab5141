/*
 * Converts lighting effects between their stored JSON entry and the form that is applied. Reading
 * takes two steps: from_value decodes the object, then to_effect checks its contents and parses
 * the colours. Writing goes through to_value, which returns the entry together with its JSON. Both
 * directions normalise the card's identity first, so same_gpu can compare fields by plain
 * equality. Failures come back as error values, and no state is kept between calls.
 */
#include "node/persisted_led_effect.hpp"

#include <fmt/format.h>

#include "util/white_space.hpp"

namespace tamber_worker::node {

namespace {

// Only A to Z are shifted, so the result does not depend on the locale and bytes outside ASCII
// stay as they are.
std::string normalize_text(std::string_view text) {
    std::string normalized(util::trim_white_space(text));
    for (char& c : normalized) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return normalized;
}

// Gives 0 to 15, or -1 for any other character, which callers must test before using the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<Rgb, std::string> Rgb::from_hex(std::string_view text) {
    std::array<std::uint8_t, 3> bytes{};
    // The length is settled first because the loop indexes the text unchecked; a wrong length
    // skips the loop altogether.
    bool valid = text.size() == 6;
    for (std::size_t i = 0; valid && i < 3; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        // For "ff8000" the pairs give 15*16+15=255, 8*16+0=128 and 0. After a bad digit the byte
        // is meaningless, but the loop ends and the array is dropped.
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    if (!valid) {
        return std::unexpected(
            fmt::format("invalid color: expected 6 hex digits without '#', got {}", json::errors::quoted(text)));
    }
    return Rgb{bytes[0], bytes[1], bytes[2]};
}

std::string Rgb::to_hex() const { return fmt::format("{:02x}{:02x}{:02x}", red, green, blue); }

std::expected<LedGpuIdentity, core::IoError> LedGpuIdentity::normalize(std::string_view pci_bdf, std::string_view gpu_name,
                                                                 std::string_view vendor,
                                                                 std::optional<std::string_view> gpu_uuid) {
    LedGpuIdentity identity{normalize_text(pci_bdf), normalize_text(gpu_name), normalize_text(vendor), std::nullopt};
    if (gpu_uuid) {
        std::string uuid = normalize_text(*gpu_uuid);
        // A blank UUID must not be kept: two cards with empty ones would count as equal in
        // same_gpu.
        if (!uuid.empty()) identity.gpu_uuid = std::move(uuid);
    }
    if (identity.pci_bdf.empty() || identity.gpu_name.empty() || identity.vendor.empty()) {
        return std::unexpected(core::IoError::invalid_input("LED identity requires a PCI address, GPU name and vendor"));
    }
    return identity;
}

bool LedGpuIdentity::same_gpu(const LedGpuIdentity& other) const {
    // Two UUIDs decide alone, so a card moved to another PCI address still matches.
    if (gpu_uuid && other.gpu_uuid) return *gpu_uuid == *other.gpu_uuid;
    return pci_bdf == other.pci_bdf && gpu_name == other.gpu_name && vendor == other.vendor;
}

std::expected<PersistedLedEffect, core::IoError> PersistedLedEffect::from_value(const json::Value& value) {
    auto entry = json::read<PersistedLedEffect>(value);
    if (!entry) return std::unexpected(core::IoError::invalid_data(entry.error().text()));
    return std::move(*entry);
}

std::expected<DurableLedEffect, core::IoError> PersistedLedEffect::to_effect() const {
    auto identity = LedGpuIdentity::normalize(pci_bdf, gpu_name, vendor, gpu_uuid);
    // Normalize reports invalid input, but here the values come from a stored entry, so the text
    // is passed on as invalid data.
    if (!identity) return std::unexpected(core::IoError::invalid_data(std::move(identity.error().text)));
    if (effect == "locate") return std::unexpected(core::IoError::invalid_data("Locate is transient and cannot be restored"));
    DurableLedEffect durable{std::move(*identity), {effect, {}, speed, brightness, direction}};
    for (const std::string& color : colors) {
        auto rgb = Rgb::from_hex(color);
        if (!rgb) return std::unexpected(core::IoError::invalid_data(std::move(rgb.error())));
        durable.request.colors.push_back(*rgb);
    }
    // Both are unsigned bytes, so only the upper bound needs testing: 100 passes, 101 is refused,
    // and an absent value is accepted.
    if ((speed && *speed > 100) || (brightness && *brightness > 100)) {
        return std::unexpected(core::IoError::invalid_data("LED speed and brightness must be between 0 and 100"));
    }
    return durable;
}

std::expected<std::pair<PersistedLedEffect, json::Value>, core::IoError> PersistedLedEffect::to_value(
    const DurableLedEffect& durable) {
    const LedGpuIdentity& given = durable.identity;
    auto identity = LedGpuIdentity::normalize(given.pci_bdf, given.gpu_name, given.vendor, given.gpu_uuid);
    if (!identity) return std::unexpected(std::move(identity.error()));
    const LedEffectRequest& request = durable.request;
    if (request.effect == "locate") {
        return std::unexpected(core::IoError::invalid_input("Locate is transient and cannot be persisted"));
    }
    // Filled by position: several neighbouring fields are strings, so a swapped pair would still
    // compile.
    PersistedLedEffect entry{identity->gpu_uuid,   identity->pci_bdf, identity->gpu_name, identity->vendor,
                             request.effect,       {},                request.speed,      request.brightness,
                             request.direction};
    for (const Rgb& color : request.colors) entry.colors.push_back(color.to_hex());
    // Must be written before the entry is moved into the pair below.
    json::Value object = json::write(entry);
    return std::pair{std::move(entry), std::move(object)};
}

}  // namespace tamber_worker::node
