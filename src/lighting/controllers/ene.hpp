// ASUS boards: the ENE lighting chip (16-bit register space, one colour per
// LED) and the older Aura chip with a handful of 8-bit registers.
#pragma once

#include "lighting/rgb_controller.hpp"

namespace tamber_worker::lighting {

// ENE register access through the chip's pointer register (address `address`).
[[nodiscard]] std::expected<std::uint8_t, RgbError> ene_read_register(I2cBus& bus, std::uint8_t address,
                                                                      std::uint16_t reg);
[[nodiscard]] std::expected<void, RgbError> ene_write_register(I2cBus& bus, std::uint8_t address, std::uint16_t reg,
                                                               std::uint8_t value);
[[nodiscard]] std::expected<void, RgbError> ene_write_block(I2cBus& bus, std::uint8_t address, std::uint16_t reg,
                                                            const std::array<std::uint8_t, 3>& bytes);

struct EneLayout {
    unsigned led_count = 1;  // 1..64
    std::uint16_t direct_base = 0x8000;
    std::uint16_t effect_base = 0x8010;

    bool operator==(const EneLayout&) const = default;
};

// The layout a chip's version text and configuration table give.
[[nodiscard]] EneLayout ene_layout(std::span<const std::uint8_t> version, std::span<const std::uint8_t> config);

[[nodiscard]] RgbControllerPtr make_ene_controller(I2cBusPtr bus, std::uint8_t address, EneLayout layout);
[[nodiscard]] RgbControllerPtr make_aura_controller(I2cBusPtr bus, std::uint8_t address);

}  // namespace tamber_worker::lighting
