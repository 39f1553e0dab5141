// The error of the lighting hardware layer: the bus, the probe and every
// controller family answer with it.
#pragma once

#include <string>

namespace tamber_worker::lighting {

struct RgbError {
    enum class Kind {
        NoController,  // "no controllable RGB controller for {}"
        I2c,           // "i2c error: {}"
        InvalidColor,  // "invalid color: {}"
        Unsupported,   // "unsupported: {}"
    };

    Kind kind = Kind::I2c;
    std::string text;

    [[nodiscard]] static RgbError no_controller(std::string text) { return {Kind::NoController, std::move(text)}; }
    [[nodiscard]] static RgbError i2c(std::string text) { return {Kind::I2c, std::move(text)}; }
    [[nodiscard]] static RgbError invalid_color(std::string text) { return {Kind::InvalidColor, std::move(text)}; }
    [[nodiscard]] static RgbError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }

    [[nodiscard]] std::string display() const;

    bool operator==(const RgbError&) const = default;
};

}  // namespace tamber_worker::lighting
