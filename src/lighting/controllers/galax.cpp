// Galax/KFA2 boards: v1 (RTX 20/30) and v2 (RTX 50), 8-bit registers read back.
#include <algorithm>

#include "lighting/controllers/families.hpp"

namespace tamber_worker::lighting {

namespace {

// Registers 0x02 to 0x04 take red, green and blue, while 0x05 and 0x06 together choose the mode.
// The class keeps no copy of what it wrote; snapshot reads the five registers from the chip.
class GalaxV1 final : public RgbController {
public:
    GalaxV1(I2cBusPtr bus, std::uint8_t address) : chip_(std::move(bus), address) {}

    std::string vendor() const override { return "galax"; }
    std::string model() const override { return "Galax/KFA2 v1"; }
    std::string restore_capability() const override { return "exact"; }

    // The closing pair 0x00, 0x01 is the one apply_effect uses for "static", so a plain colour
    // also ends an animation that was running.
    std::expected<void, RgbError> set_color(Rgb c) override {
        return chip_.write({{0x02, c.red}, {0x03, c.green}, {0x04, c.blue}, {0x05, 0x00}, {0x06, 0x01}});
    }
    // Off is static mode with a default-constructed colour, not a separate command.
    std::expected<void, RgbError> turn_off() override { return set_color({}); }

    std::expected<Bytes, RgbError> snapshot() override {
        // This order is the snapshot layout: restore writes byte i back to the i-th register
        // listed here, so both must change together.
        static constexpr std::array<std::uint8_t, 5> kRegisters{0x02, 0x03, 0x04, 0x05, 0x06};
        auto values = chip_.read(kRegisters);
        if (!values) return std::unexpected(std::move(values.error()));
        return tag_snapshot(0x23, *values);
    }

    std::expected<void, RgbError> restore(std::span<const std::uint8_t> snapshot) override {
        auto data = untag_snapshot(snapshot, 0x23);
        if (!data) return std::unexpected(std::move(data.error()));
        // Fewer than five bytes cannot fill the registers, so the lights go off instead. Bytes
        // beyond the fifth are ignored.
        if (data->size() < 5) return turn_off();
        return chip_.write(
            {{0x02, (*data)[0]}, {0x03, (*data)[1]}, {0x04, (*data)[2]}, {0x05, (*data)[3]}, {0x06, (*data)[4]}});
    }

    std::vector<EffectDescriptor> effects() const override {
        return {effect_descriptor("static", "Static", 1), effect_descriptor("breathing", "Breathing", 1),
                effect_descriptor("rainbow", "Rainbow", 0), effect_descriptor("cycle-breathing", "Cycle Breathing", 0)};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        struct Mode {
            std::string_view id;
            std::uint8_t first;
            std::uint8_t second;
        };
        static constexpr std::array<Mode, 4> kModes{
            {{"static", 0x00, 0x01}, {"breathing", 0x04, 0x00}, {"rainbow", 0x84, 0x02}, {"cycle-breathing", 0x84, 0x40}}};
        const auto mode = std::find_if(kModes.begin(), kModes.end(), [&](const Mode& m) { return m.id == e.id; });
        // No effect here accepts speed, brightness or direction; a request carrying one is refused
        // before anything is written.
        if (mode == kModes.end() || !e.has_form(false, false, false)) return std::unexpected(unexpected_form_error(e));
        // "static" and "breathing" bring one colour. The two rainbow-like effects bring none, and
        // the colour registers then keep their old values.
        if (e.colors.size() == 1) {
            const Rgb c = e.colors.front();
            if (auto done = chip_.write({{0x02, c.red}, {0x03, c.green}, {0x04, c.blue}}); !done) return done;
        }
        return chip_.write({{0x05, mode->first}, {0x06, mode->second}});
    }

private:
    RegisterChip chip_;
};

// Mode selection is split over two registers here: 0x30 holds the mode and 0x27 tells external
// sync apart from the chip's own effects. Speed goes to both 0x21 and 0x22, brightness to 0x2D.
class GalaxV2 final : public RgbController {
public:
    GalaxV2(I2cBusPtr bus, std::uint8_t address) : chip_(std::move(bus), address) {}

    std::string vendor() const override { return "galax"; }
    std::string model() const override { return "Galax/KFA2 v2"; }
    std::string restore_capability() const override { return "exact"; }

    std::expected<void, RgbError> set_color(Rgb c) override {
        return chip_.write({{0x02, c.red}, {0x03, c.green}, {0x04, c.blue}, {0x27, 0x00}, {0x30, 0x01}, {0x2D, 0x64}});
    }
    std::expected<void, RgbError> turn_off() override { return set_color({}); }

    std::expected<Bytes, RgbError> snapshot() override {
        auto values = chip_.read(kSnapshotRegisters);
        if (!values) return std::unexpected(std::move(values.error()));
        return tag_snapshot(0x51, *values);
    }

    std::expected<void, RgbError> restore(std::span<const std::uint8_t> snapshot) override {
        auto data = untag_snapshot(snapshot, 0x51);
        if (!data) return std::unexpected(std::move(data.error()));
        // The length must match exactly, unlike in the v1 class, because the loop below takes one
        // byte for each listed register.
        if (data->size() != kSnapshotRegisters.size()) return turn_off();
        // Registers are written one at a time in list order, so the mode in 0x30 comes last. An
        // error ends the loop and leaves the earlier registers already restored.
        for (std::size_t i = 0; i < kSnapshotRegisters.size(); ++i) {
            if (auto done = chip_.write(kSnapshotRegisters[i], (*data)[i]); !done) return done;
        }
        return {};
    }

    std::vector<EffectDescriptor> effects() const override {
        return {effect_descriptor("off", "Off", 0),
                {"static", "Static", 1, 1, true, true, false},
                {"breathing", "Breathing", 1, 1, true, true, false},
                {"rainbow", "Rainbow", 0, 0, true, true, false},
                effect_descriptor("external-sync", "External Sync", 0)};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        struct Mode {
            std::string_view id;
            std::uint8_t mode;
            bool parameters;
        };
        // "static" and "external-sync" share mode 1 and differ only in the value written to 0x27
        // at the end.
        static constexpr std::array<Mode, 5> kModes{
            {{"off", 0x19, false}, {"static", 1, true}, {"breathing", 2, true}, {"rainbow", 0x16, true}, {"external-sync", 1, false}}};
        const auto mode = std::find_if(kModes.begin(), kModes.end(), [&](const Mode& m) { return m.id == e.id; });
        // Effects marked with parameters need both speed and brightness, the others neither. The
        // dereferences of the two optionals below depend on this check.
        if (mode == kModes.end() || !e.has_form(mode->parameters, mode->parameters, false)) {
            return std::unexpected(unexpected_form_error(e));
        }
        if (e.colors.size() == 1) {
            const Rgb c = e.colors.front();
            if (auto done = chip_.write({{0x02, c.red}, {0x03, c.green}, {0x04, c.blue}}); !done) return done;
        }
        if (mode->parameters) {
            const auto speed = static_cast<std::uint8_t>(scale_percent(std::min<unsigned>(*e.parameters.speed, 100), 9));
            // Adding 150 before the division rounds and shifts the result to 1 through 3: 0
            // percent gives 150 / 100 = 1, 50 gives 250 / 100 = 2 and 100 gives 350 / 100 = 3.
            const auto brightness = static_cast<std::uint8_t>((std::min<unsigned>(*e.parameters.brightness, 100) * 2 + 150) / 100);
            if (auto done = chip_.write({{0x21, speed}, {0x22, speed}, {0x2D, brightness}}); !done) return done;
        }
        // 0x27 is written for every effect, so leaving external sync clears it. Mode follows
        // colour and parameters, which are then already in place.
        return chip_.write({{0x27, static_cast<std::uint8_t>(e.id == "external-sync" ? 1 : 0)}, {0x30, mode->mode}});
    }

private:
    // Shared by snapshot and restore; its order is the byte order of a stored snapshot, and its
    // size is the length restore demands.
    static constexpr std::array<std::uint8_t, 8> kSnapshotRegisters{0x02, 0x03, 0x04, 0x21, 0x22, 0x27, 0x2D, 0x30};

    RegisterChip chip_;
};

}  // namespace

RgbControllerPtr make_galax_controller(I2cBusPtr bus, std::uint8_t address, bool v2) {
    if (v2) return std::make_unique<GalaxV2>(std::move(bus), address);
    return std::make_unique<GalaxV1>(std::move(bus), address);
}

}  // namespace tamber_worker::lighting
