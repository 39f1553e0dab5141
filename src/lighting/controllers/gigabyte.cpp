// Gigabyte boards: Fusion v1 (4-byte commands sent byte by byte), Fusion 2
// (8-byte packets, five zones) and Fusion 2 Blackwell (64-byte reports, six
// zones). None can be read back.
#include <algorithm>

#include "lighting/controllers/families.hpp"

namespace tamber_worker::lighting {

namespace {

// One row of a controller's mode table, linking an effect id to the byte the chip expects and to
// the parameters the request must carry.
struct GigabyteMode {
    std::string_view id;
    std::uint8_t mode;
    // The form the effect takes: brightness alone, or speed and brightness.
    bool speed;
};

// Returns null both for an unknown id and for a request of the wrong form, which callers report as
// the same error. Brightness is required of every effect looked up here. The result points into
// the caller's table, so that table must outlive its use; the callers pass static arrays.
const GigabyteMode* find_mode(std::span<const GigabyteMode> modes, const ValidatedEffect& e) {
    const auto found = std::find_if(modes.begin(), modes.end(), [&](const GigabyteMode& m) { return m.id == e.id; });
    if (found == modes.end() || !e.has_form(found->speed, true, false)) return nullptr;
    return &*found;
}

// Effects without a speed, such as "static", still need a value for the speed byte of their packet
// and get 50.
unsigned speed_percent(const ValidatedEffect& e) { return std::min<unsigned>(e.parameters.speed.value_or(50), 100); }
// find_mode already insists on brightness, so the default of 100 matters only for the Blackwell
// "off" effect, which skips that lookup.
unsigned brightness_percent(const ValidatedEffect& e) { return std::min<unsigned>(e.parameters.brightness.value_or(100), 100); }

// Talks to the bus directly rather than through a RegisterChip, because each byte of a command
// travels as its own write. Command 0x40 carries the colour and 0x88 carries mode, speed and
// brightness.
class FusionV1 final : public WriteOnlyController {
public:
    FusionV1(I2cBusPtr bus, std::uint8_t address) : WriteOnlyController(0x71), bus_(std::move(bus)), address_(address) {}

    std::string vendor() const override { return "gigabyte-fusion"; }
    std::string model() const override { return "Gigabyte Fusion v1"; }

    std::expected<void, RgbError> set_color(Rgb c) override {
        if (auto done = send_command({0x40, c.red, c.green, c.blue}); !done) return done;
        // Mode 1 is "static", and 0x63 is 99, the upper limit apply_effect scales brightness to.
        // Sending it after the colour also replaces any animation left running.
        return send_command({0x88, 0x01, 0x05, 0x63});
    }

    // Each id and its speed flag must agree with the table in apply_effect, or an advertised
    // effect would be refused there.
    std::vector<EffectDescriptor> effects() const override {
        return {{"static", "Static", 1, 1, false, true, false},
                {"breathing", "Breathing", 1, 1, true, true, false},
                {"flashing", "Flashing", 1, 1, true, true, false},
                {"double-flashing", "Double Flashing", 1, 1, true, true, false},
                {"color-cycle", "Color Cycle", 0, 0, true, true, false},
                {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false}};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        static constexpr std::array<GigabyteMode, 6> kModes{{{"static", 1, false},
                                                             {"breathing", 2, true},
                                                             {"flashing", 4, true},
                                                             {"double-flashing", 8, true},
                                                             {"color-cycle", 16, true},
                                                             {"spectrum-cycle", 17, true}}};
        const GigabyteMode* mode = find_mode(kModes, e);
        if (mode == nullptr) return std::unexpected(unexpected_form_error(e));
        // The two cycle effects carry no colour, so the 0x40 command is left out for them.
        if (e.colors.size() == 1) {
            const Rgb c = e.colors.front();
            if (auto done = send_command({0x40, c.red, c.green, c.blue}); !done) return done;
        }
        return send_command({0x88, mode->mode, static_cast<std::uint8_t>(scale_percent(speed_percent(e), 9)),
                             static_cast<std::uint8_t>(scale_percent(brightness_percent(e), 99))});
    }

private:
    std::expected<void, RgbError> send_byte(std::uint8_t address, std::uint8_t byte) {
        const std::array<std::uint8_t, 1> bytes{byte};
        return bus_->write(address, bytes);
    }

    // Sends the four bytes in order and stops at the first failed write, so the rest of the
    // command is not sent.
    std::expected<void, RgbError> send_command(std::array<std::uint8_t, 4> command) {
        for (std::uint8_t byte : command) {
            if (auto done = send_byte(address_, byte); !done) return done;
        }
        // At address 0x62 four zero bytes follow every command, making eight writes in place of
        // four. Both the colour and the mode command get them, since both pass through here.
        if (address_ == 0x62) {
            for (int i = 0; i < 4; ++i) {
                if (auto done = send_byte(0x62, 0x00); !done) return done;
            }
        }
        return {};
    }

    I2cBusPtr bus_;
    std::uint8_t address_;
};

// Every zone is set in two steps: a 0x88 packet naming the zone with its mode, speed and
// brightness, then one or more packets with its colours.
class Fusion2 final : public WriteOnlyController {
public:
    Fusion2(I2cBusPtr bus, std::uint8_t address) : WriteOnlyController(0x72), chip_(std::move(bus), address) {}

    std::string vendor() const override { return "gigabyte-fusion"; }
    std::string model() const override { return "Gigabyte Fusion 2"; }
    unsigned zone_count() const override { return 5; }

    std::expected<void, RgbError> set_color(Rgb c) override {
        for (std::uint8_t zone = 0; zone < 5; ++zone) {
            // Zones count from 0 in the loop but from 1 in the packet, so byte 5 runs from 1 to 5.
            // The values before it are mode 1, speed 2 and brightness 99.
            if (auto done = send({0x88, 0x01, 0x02, 0x63, 0x00, static_cast<std::uint8_t>(zone + 1), 0x00, 0x00}); !done) {
                return done;
            }
            if (auto done = send(single_color(zone, 1, c)); !done) return done;
        }
        return {};
    }

    std::vector<EffectDescriptor> effects() const override {
        return {{"static", "Static", 1, 1, false, true, false},
                {"breathing", "Breathing", 1, 1, true, true, false},
                {"color-cycle", "Color Cycle", 0, 0, true, true, false},
                {"flashing", "Flashing", 1, 1, true, true, false},
                {"double-flashing", "Double Flashing", 1, 1, true, true, false},
                {"gradient", "Gradient", 1, 1, true, true, false},
                {"wave", "Wave", 1, 1, true, true, false},
                {"color-shift", "Color Shift", 2, 8, true, true, false},
                {"tricolor", "Tricolor", 3, 3, true, true, false}};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        static constexpr std::array<GigabyteMode, 9> kModes{{{"static", 1, false},
                                                             {"breathing", 2, true},
                                                             {"color-cycle", 3, true},
                                                             {"flashing", 4, true},
                                                             {"gradient", 5, true},
                                                             {"color-shift", 6, true},
                                                             {"wave", 7, true},
                                                             {"double-flashing", 8, true},
                                                             {"tricolor", 11, true}}};
        const GigabyteMode* mode = find_mode(kModes, e);
        if (mode == nullptr) return std::unexpected(unexpected_form_error(e));
        // These two effects use a list of colours; the others have at most one and take the
        // single_color path.
        const bool color_slots = e.id == "color-shift" || e.id == "tricolor";
        // Byte 4 depends on the effect: the number of colours for the list effects, at most 8, a
        // fixed 8 for "gradient" and 0 otherwise. A "tricolor" request with three colours sends 3.
        std::uint8_t extra = 0;
        if (e.id == "gradient") extra = 8;
        if (color_slots) extra = static_cast<std::uint8_t>(std::min<std::size_t>(e.colors.size(), 8));
        const auto speed = static_cast<std::uint8_t>(scale_percent(speed_percent(e), 5));
        const auto brightness = static_cast<std::uint8_t>(scale_percent(brightness_percent(e), 99));
        // An error returns at once, so zones before the failing one already show the new effect
        // while later ones keep the old.
        for (std::uint8_t zone = 0; zone < 5; ++zone) {
            if (auto done = send({0x88, mode->mode, speed, brightness, extra, static_cast<std::uint8_t>(zone + 1), 0, 0});
                !done) {
                return done;
            }
            // "color-cycle" takes no colours, so its zones get the mode packet alone.
            if (e.id == "color-cycle") continue;
            if (color_slots) {
                // Four packets of two colours fill eight slots per zone. The first byte moves by 4
                // for each zone: zone 0 uses 0xB0 to 0xB3, zone 4 uses 0xC0 to 0xC3. Indices 0 to
                // 7 are requested even when "tricolor" supplies three, so color_at has to answer
                // for indices past the end of the list.
                for (std::uint8_t k = 0; k < 4; ++k) {
                    const Rgb a = color_at(e.colors, 2U * k);
                    const Rgb b = color_at(e.colors, 2U * k + 1);
                    if (auto done = send({static_cast<std::uint8_t>(0xB0 + 4 * zone + k), mode->mode, a.red, a.green, a.blue,
                                          b.red, b.green, b.blue});
                        !done) {
                        return done;
                    }
                }
            } else if (auto done = send(single_color(zone, mode->mode, color_at(e.colors, 0))); !done) {
                return done;
            }
        }
        return {};
    }

private:
    // The layout depends on the zone. Zones 0 and 1 get identical 0xB0 packets with the colour
    // twice, and zone 2 gets 0xB1 with the colour once; only the 0x88 packet sent just before
    // names these zones, so that order matters. Zones 3 and 4 use 0x40, which has no mode byte but
    // carries the zone number, 4 or 5.
    static std::array<std::uint8_t, 8> single_color(std::uint8_t zone, std::uint8_t mode, Rgb c) {
        if (zone < 2) return {0xB0, mode, c.red, c.green, c.blue, c.red, c.green, c.blue};
        if (zone == 2) return {0xB1, mode, c.red, c.green, c.blue, 0x00, 0x00, 0x00};
        return {0x40, c.red, c.green, c.blue, static_cast<std::uint8_t>(zone + 1), 0x00, 0x00, 0x00};
    }

    // The array type fixes every packet at eight bytes; a shorter braced list would be padded with
    // zeros.
    std::expected<void, RgbError> send(const std::array<std::uint8_t, 8>& packet) { return chip_.send(packet); }

    RegisterChip chip_;
};

// One report holds mode, speed, brightness and colour together, so a zone needs a single transfer
// and there is no order to keep between mode and colour.
class Fusion2Blackwell final : public WriteOnlyController {
public:
    Fusion2Blackwell(I2cBusPtr bus, std::uint8_t address) : WriteOnlyController(0x75), chip_(std::move(bus), address) {}

    std::string vendor() const override { return "gigabyte-fusion"; }
    std::string model() const override { return "Gigabyte Fusion 2 Blackwell"; }
    unsigned zone_count() const override { return 6; }

    // Uses the command and mode of "direct" at full brightness, which also works out to 10. The
    // speed byte is 3 here, where "direct" through apply_effect sends 4.
    std::expected<void, RgbError> set_color(Rgb c) override { return send_all(0x16, 0, 3, 10, c); }

    std::vector<EffectDescriptor> effects() const override {
        return {effect_descriptor("off", "Off", 0),
                {"direct", "Direct", 1, 1, false, true, false},
                {"static", "Static", 1, 1, false, true, false},
                {"breathing", "Breathing", 1, 1, true, true, false},
                {"flashing", "Flashing", 1, 1, true, true, false},
                {"double-flashing", "Double Flashing", 1, 1, true, true, false},
                {"color-cycle", "Color Cycle", 0, 0, true, true, false}};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        std::uint8_t command = 0x12;
        std::uint8_t mode = 0;
        // "off" keeps command 0x12 and mode 0 from above. An "off" request that does carry
        // parameters falls into the other branch, where the table has no such id, and is refused.
        if (e.id == "off" && e.has_form(false, false, false)) {
            // Speed 50 and brightness 100 stand in for the parameters it lacks.
        } else {
            static constexpr std::array<GigabyteMode, 6> kModes{{{"direct", 0, false},
                                                                 {"static", 1, false},
                                                                 {"breathing", 2, true},
                                                                 {"flashing", 3, true},
                                                                 {"double-flashing", 4, true},
                                                                 {"color-cycle", 5, true}}};
            const GigabyteMode* found = find_mode(kModes, e);
            if (found == nullptr) return std::unexpected(unexpected_form_error(e));
            // "direct" and "off" both use mode 0, so the command byte is what separates them.
            command = e.id == "direct" ? 0x16 : 0x12;
            mode = found->mode;
        }
        // Speed lands in 1 to 6: 0 percent gives 150 / 100 = 1, 50 gives 400 / 100 = 4 and 100
        // gives 650 / 100 = 6.
        const auto speed = static_cast<std::uint8_t>((speed_percent(e) * 5 + 150) / 100);
        // Brightness lands in 1 to 10: 0 percent gives 1, 50 gives 600 / 100 = 6 and 100 gives
        // 1050 / 100 = 10. Zero percent therefore still sends 1, not 0.
        const auto brightness = static_cast<std::uint8_t>((brightness_percent(e) * 9 + 150) / 100);
        // "off" and "color-cycle" have no colours, so color_at is asked for index 0 of an empty
        // list.
        return send_all(command, mode, speed, brightness, color_at(e.colors, 0));
    }

private:
    std::expected<void, RgbError> send_all(std::uint8_t command, std::uint8_t mode, std::uint8_t speed,
                                           std::uint8_t brightness, Rgb c) {
        for (std::uint8_t zone = 0; zone < 6; ++zone) {
            // Built afresh and zeroed for each zone, so byte 8 and bytes 10 to 63, which are not
            // assigned below, go out as 0.
            std::array<std::uint8_t, 64> report{};
            report[0] = command;
            report[1] = 0x01;
            report[2] = mode;
            report[3] = speed;
            report[4] = brightness;
            report[5] = c.red;
            report[6] = c.green;
            report[7] = c.blue;
            // The zone is sent counting from 0, unlike in Fusion2, and sits at index 9, not
            // directly after the colour.
            report[9] = zone;
            if (auto done = chip_.send(report); !done) return done;
        }
        return {};
    }

    RegisterChip chip_;
};

}  // namespace

// The bus is moved into whichever controller is built, so the caller's handle is given up.
RgbControllerPtr make_gigabyte_controller(I2cBusPtr bus, std::uint8_t address, GigabyteGeneration generation) {
    switch (generation) {
        case GigabyteGeneration::FusionV1: return std::make_unique<FusionV1>(std::move(bus), address);
        case GigabyteGeneration::Fusion2: return std::make_unique<Fusion2>(std::move(bus), address);
        case GigabyteGeneration::Fusion2Blackwell: return std::make_unique<Fusion2Blackwell>(std::move(bus), address);
    }
    // Reached only when the value matches none of the enumerators above, for example after a cast
    // from a raw number.
    return nullptr;
}

}  // namespace tamber_worker::lighting
