// PNY and Palit boards: the Turing-Ada register controller, Lovelace (8-byte
// commands, three zones) and the ARGB Epic-X strips. None can be read back.
#include <algorithm>

#include "lighting/controllers/families.hpp"

namespace tamber_worker::lighting {

namespace {

// A request without a brightness counts as 0, so callers may compute this before they know which
// form the effect has. Values above 100 are capped first, which keeps the scaled result within the
// byte that callers narrow it to.
unsigned bright_byte(const ValidatedEffect& e) {
    return scale_percent(std::min<unsigned>(e.parameters.brightness.value_or(0), 100), 255);
}

// Drives the board through single-register writes. Registers from 0xE0 upwards hold the animated
// modes, and 0x60 with 0x6C to 0x6F hold the static colour. A sequence stops at the first failed
// write, and the registers already written keep their new values.
class PnyTuringAda final : public WriteOnlyController {
public:
    PnyTuringAda(I2cBusPtr bus, std::uint8_t address) : WriteOnlyController(0x9E), chip_(std::move(bus), address) {}

    std::string vendor() const override { return "pny"; }
    std::string model() const override { return "PNY/Palit Turing-Ada"; }

    // 0x64 is 100. It lands in register 0x6F, the same one that receives the request's brightness
    // unscaled when the static effect is applied.
    std::expected<void, RgbError> set_color(Rgb c) override { return write_static(c, 0x64); }

    std::vector<EffectDescriptor> effects() const override {
        // The first two flags of an entry say whether the effect takes a speed and a brightness.
        // They match the has_form arguments tested for the same id in apply_effect, so an entry
        // and its branch have to change together.
        return {effect_descriptor("off", "Off", 0),
                {"static", "Static", 1, 1, false, true, false},
                {"color-cycle", "Color Cycle", 0, 0, true, false, false},
                {"strobe", "Strobe", 1, 1, true, true, false}};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        const Rgb c = color_at(e.colors, 0);
        // Clears the mode register 0xE0 and then 0x60, which write_static sets to 1. The colour
        // registers keep their contents.
        if (e.id == "off" && e.has_form(false, false, false)) return chip_.write({{0xE0, 0x00}, {0x60, 0x00}});
        // The form check stands before the dereference, so brightness is only read once the form
        // has been accepted. The branches below depend on the same order.
        if (e.id == "static" && e.has_form(false, true, false)) return write_static(c, *e.parameters.brightness);
        if (e.id == "color-cycle" && e.has_form(true, false, false)) {
            // The four values land in 0xE0 to 0xE3. Speed goes into 0xE2 as it came, unlike
            // strobe, which scales it first.
            return write_block({0x01, 0x00, *e.parameters.speed, 0x1F});
        }
        if (e.id == "strobe" && e.has_form(true, true, false)) {
            const auto speed = static_cast<std::uint8_t>(scale_percent(std::min<unsigned>(*e.parameters.speed, 100), 255));
            // Nine consecutive registers: mode 2 in 0xE0, speed in 0xE2, red, green and blue in
            // 0xE4 to 0xE6, brightness in 0xE7 and 0x05 in 0xE8. Inserting or dropping a value
            // would shift everything behind it to the wrong register.
            return write_block({0x02, 0x00, speed, 0x00, c.red, c.green, c.blue, *e.parameters.brightness, 0x05});
        }
        return std::unexpected(unexpected_form_error(e));
    }

private:
    std::expected<void, RgbError> write_static(Rgb c, std::uint8_t brightness) {
        // Writing 0 to 0xE0 first takes the board out of an animated mode, since color-cycle and
        // strobe put 1 and 2 there. Each pair names its own register, so blue going out before
        // green does not swap the two.
        return chip_.write({{0xE0, 0x00}, {0x60, 0x01}, {0x6C, c.red}, {0x6E, c.blue}, {0x6D, c.green}, {0x6F, brightness}});
    }

    // The position in the list decides the register: the first value goes to 0xE0, the second to
    // 0xE1 and so on. Each value is a bus write of its own, so a failure halfway leaves the block
    // partly updated.
    std::expected<void, RgbError> write_block(std::initializer_list<std::uint8_t> values) {
        std::uint8_t reg = 0xE0;
        for (std::uint8_t value : values) {
            if (auto done = chip_.write(reg++, value); !done) return done;
        }
        return {};
    }

    RegisterChip chip_;
};

// Each command is eight bytes starting with 0x02. The second byte selects the action: 0 off, 2
// breathing, 3 color cycle, 4 wave, 5 flashing and 6 the fixed colour of one zone.
class PnyLovelace final : public WriteOnlyController {
public:
    PnyLovelace(I2cBusPtr bus, std::uint8_t address) : WriteOnlyController(0x60), chip_(std::move(bus), address) {}

    std::string vendor() const override { return "pny"; }
    std::string model() const override { return "PNY Lovelace"; }
    unsigned zone_count() const override { return 3; }

    // The fourth byte carries the zone number, so a uniform colour takes three commands. If one
    // fails, the zones before it already show the new colour.
    std::expected<void, RgbError> set_color(Rgb c) override {
        for (std::uint8_t zone = 0; zone < 3; ++zone) {
            if (auto done = send({0x02, 0x06, 0xFF, zone, 0x00, c.red, c.green, c.blue}); !done) return done;
        }
        return {};
    }

    std::expected<void, RgbError> turn_off() override { return send({0x02, 0, 0, 0, 0, 0, 0, 0}); }

    std::vector<EffectDescriptor> effects() const override {
        return {effect_descriptor("off", "Off", 0),
                effect_descriptor("static", "Static", 1),
                {"color-cycle", "Color Cycle", 0, 0, true, true, false},
                {"breathing", "Breathing", 1, 1, true, false, false},
                {"wave", "Wave", 0, 0, true, true, false},
                {"flashing", "Flashing", 1, 1, true, true, false}};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        // These values are computed before the branch is known, so a missing speed falls back to 0
        // instead of being dereferenced. Off and static ignore them.
        const unsigned g = inverted_speed(e.parameters.speed.value_or(0));
        const auto bf = static_cast<std::uint8_t>(bright_byte(e));
        const Rgb c = color_at(e.colors, 0);
        // The slot for timing has a different ceiling in each mode, so the same requested speed
        // gives different bytes: the scale is 178 for color cycle, 25 for breathing, 191 for wave
        // and 77 for flashing.
        const auto period = [g](unsigned scale) { return static_cast<std::uint8_t>(scale_percent(g, scale)); };
        if (e.id == "off" && e.has_form(false, false, false)) return turn_off();
        if (e.id == "static" && e.has_form(false, false, false)) return set_color(c);
        if (e.id == "color-cycle" && e.has_form(true, true, false)) return send({0x02, 0x03, bf, period(178), 0, 0, 0, 0});
        if (e.id == "breathing" && e.has_form(true, false, false)) {
            // Breathing takes no brightness parameter, so the third byte is a constant 0xFF where
            // the other animated modes send the scaled brightness.
            return send({0x02, 0x02, 0xFF, period(25), 0x00, c.red, c.green, c.blue});
        }
        if (e.id == "wave" && e.has_form(true, true, false)) return send({0x02, 0x04, bf, period(191), 0, 0, 0, 0});
        if (e.id == "flashing" && e.has_form(true, true, false)) {
            return send({0x02, 0x05, bf, period(77), 0x00, c.red, c.green, c.blue});
        }
        return std::unexpected(unexpected_form_error(e));
    }

private:
    std::expected<void, RgbError> send(const std::array<std::uint8_t, 8>& command) { return chip_.send(command); }

    RegisterChip chip_;
};

// Addresses LED groups by the zone numbers 4, 2 and 15, which are device numbers and not indexes.
// The extended layout adds zone 15 and two more LEDs in zone 2.
class PnyArgbEpicX final : public WriteOnlyController {
public:
    PnyArgbEpicX(I2cBusPtr bus, std::uint8_t address, bool extended)
        : WriteOnlyController(0x5E), chip_(std::move(bus), address), extended_(extended) {}

    std::string vendor() const override { return "pny"; }
    std::string model() const override { return "PNY ARGB Epic-X"; }
    unsigned zone_count() const override { return extended_ ? 4 : 3; }

    // Paints LED by LED, with a header per zone. The normal layout takes 25 + 18 = 43 bus writes
    // and the extended one 25 + 20 + 2 = 47, so a failure can leave the strip in two colours.
    std::expected<void, RgbError> set_color(Rgb c) override {
        if (auto done = paint_zone(4, 24, c); !done) return done;
        if (auto done = paint_zone(2, extended_ ? 19 : 17, c); !done) return done;
        if (extended_) return paint_zone(15, 1, c);
        return {};
    }

    std::vector<EffectDescriptor> effects() const override {
        const auto sb = [](std::string id, std::string label) {
            return EffectDescriptor{std::move(id), std::move(label), 0, 0, true, true, false};
        };
        return {effect_descriptor("off", "Off", 0), effect_descriptor("direct", "Direct", 1),
                sb("spectrum-cycle", "Spectrum Cycle"), sb("neon", "Neon"), sb("infinity", "Infinity"),
                sb("streamer", "Streamer"), sb("rainbow-wave", "Rainbow Wave")};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        if (e.id == "off" && e.has_form(false, false, false)) return send_effect(0, 0, 0);
        if (e.id == "direct" && e.has_form(false, false, false)) return set_color(color_at(e.colors, 0));
        // All animated effects share one form, so it is checked once and the id alone picks the
        // mode. An unknown id falls through to the error below.
        if (e.has_form(true, true, false)) {
            const unsigned g = inverted_speed(*e.parameters.speed);
            const auto bf = static_cast<std::uint8_t>(bright_byte(e));
            const auto speed95 = static_cast<std::uint8_t>(scale_percent(g, 95));
            // Spectrum cycle scales its speed byte to 15, where the other modes use 95.
            if (e.id == "spectrum-cycle") return send_effect(3, bf, static_cast<std::uint8_t>(scale_percent(g, 15)));
            if (e.id == "neon") return send_effect(4, bf, speed95);
            if (e.id == "infinity") return send_effect(7, bf, speed95);
            if (e.id == "streamer") return send_effect(8, bf, speed95);
            if (e.id == "rainbow-wave") return send_effect(10, bf, speed95);
        }
        return std::unexpected(unexpected_form_error(e));
    }

private:
    std::expected<void, RgbError> paint_zone(std::uint8_t zone, std::uint8_t leds, Rgb c) {
        // The header has seven bytes and is sent once per zone. The LED messages after it have
        // eight, with the LED index in the fourth byte and the colour in the last three.
        const std::array<std::uint8_t, 7> header{zone, 0x09, 0xFF, 0x00, 0x00, 0x00, 0x00};
        if (auto done = chip_.send(header); !done) return done;
        for (std::uint8_t led = 0; led < leds; ++led) {
            const std::array<std::uint8_t, 8> color{zone, 0x09, 0xFF, led, 0x00, c.red, c.green, c.blue};
            if (auto done = chip_.send(color); !done) return done;
        }
        return {};
    }

    std::expected<void, RgbError> send_effect(std::uint8_t mode, std::uint8_t bf, std::uint8_t speed) {
        // Sends the same effect to each zone in turn. Zone 15 has to stay last, because the loop
        // ends there on boards without the extended layout. Mode 0 with zero brightness and speed
        // is how off is sent.
        for (std::uint8_t zone : {4, 2, 15}) {
            if (zone == 15 && !extended_) break;
            const std::array<std::uint8_t, 8> effect{zone, mode, bf, speed, 0x00, 0x00, 0x00, 0x00};
            if (auto done = chip_.send(effect); !done) return done;
        }
        return {};
    }

    RegisterChip chip_;
    bool extended_;
};

}  // namespace

// The bus moves into the controller that is built, which then owns it. The layout flag matters
// only for the Epic-X kind.
RgbControllerPtr make_pny_controller(I2cBusPtr bus, std::uint8_t address, PnyKind kind, bool extended_layout) {
    switch (kind) {
        case PnyKind::TuringAda: return std::make_unique<PnyTuringAda>(std::move(bus), address);
        case PnyKind::Lovelace: return std::make_unique<PnyLovelace>(std::move(bus), address);
        case PnyKind::ArgbEpicX: return std::make_unique<PnyArgbEpicX>(std::move(bus), address, extended_layout);
    }
    // Reached only when the value matches none of the cases; the bus is then closed with the
    // parameter that still owns it.
    return nullptr;
}

}  // namespace tamber_worker::lighting
