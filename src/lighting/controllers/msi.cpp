// MSI boards, chip at 0x68: v1 (RTX 20/30, registers read back) and v2 (ITE9,
// RTX 40/50, every register write followed by a 20 ms pause).
#include <algorithm>

#include "lighting/controllers/families.hpp"

namespace tamber_worker::lighting {

namespace {

// Marks snapshots of both generations; restore tells them apart by length and by the first data
// byte.
constexpr std::uint8_t kMsiTag = 0x33;
// Registers for red, green and blue, one row per colour zone. Snapshot and restore also rely on
// this order.
constexpr std::array<std::array<std::uint8_t, 3>, 3> kColorTable{{{0x30, 0x31, 0x32}, {0x27, 0x28, 0x29}, {0x2A, 0x2B, 0x2C}}};

// One effect with the mode byte for register 0x22 on each generation. The colors flag says whether
// the effect uses colours from the request.
struct MsiMode {
    std::string_view id;
    std::uint8_t v1;
    std::uint8_t v2;  // 0: not on v2
    bool colors;
};

// Holds the ids of both generations, so it is wider than either list in effects(): "stack" has a
// v2 value although v2 does not offer it. "off" is missing because apply_effect handles it before
// the lookup.
constexpr std::array<MsiMode, 21> kMsiModes{{
    {"static", 0x13, 0x13, true},     {"rainbow", 8, 8, false},         {"rainbow-wave", 8, 8, false},
    {"wave", 0x1F, 8, true},          {"raindrop", 0x1A, 0x1A, true},    {"magic", 7, 7, false},
    {"color-cycle", 7, 7, true},      {"patrolling", 5, 5, true},        {"streaming", 6, 6, false},
    {"lightning", 0x15, 0x15, false}, {"meteor", 0x16, 0x16, true},      {"stack", 0x0D, 0x0D, true},
    {"rhythm", 0x0B, 0, true},        {"flowing", 9, 9, true},           {"whirling", 0x0F, 0x0F, true},
    {"twisting", 0x11, 0x11, true},   {"laminating", 0x1D, 0x1D, true},  {"fade-in", 0x14, 0x14, true},
    {"breathing", 4, 4, true},        {"flashing", 2, 2, true},          {"double-flashing", 3, 3, true},
}};

// One class serves both generations, with v2_ choosing the control register, the pauses, the mode
// column and the way colours are sent. Register 0x22 takes the mode, 0x36 brightness and 0x38
// speed.
class MsiGpu final : public RgbController {
public:
    MsiGpu(I2cBusPtr bus, std::uint8_t address, bool v2, Sleeper sleep)
        : chip_(std::move(bus), address), v2_(v2), sleep_(std::move(sleep)) {}

    std::string vendor() const override { return "msi"; }
    std::string model() const override { return v2_ ? "MSI-ITE9 (v2)" : "MSI-GPU (v1)"; }
    // A v2 snapshot holds no register values, so the most restore can do there is switch the
    // lights off.
    std::string restore_capability() const override { return v2_ ? "off" : "exact"; }

    std::expected<void, RgbError> set_color(Rgb c) override {
        // Every sequence that changes the lighting begins by clearing the control register, here,
        // in restore and in apply_effect.
        if (auto done = msi_write(control(), 0); !done) return done;
        // On v2, 0x22 first receives 0x1C and gets its real mode only after the colours;
        // apply_effect follows the same order.
        if (v2_) {
            if (auto done = msi_write(0x22, 0x1C); !done) return done;
        }
        // Only the first colour zone is written. Full brightness and then mode 0x13, "static",
        // follow, so the mode is set once its colour is in place.
        for (const auto& [reg, value] : {std::pair<std::uint8_t, std::uint8_t>{0x30, c.red}, {0x31, c.green},
                                         {0x32, c.blue}, {0x36, 100}, {0x22, 0x13}}) {
            if (auto done = msi_write(reg, value); !done) return done;
        }
        return {};
    }

    std::expected<void, RgbError> turn_off() override { return set_color({}); }

    std::expected<Bytes, RgbError> snapshot() override {
        // A marker without state: restore finds fewer than 13 data bytes and turns the lights off.
        if (v2_) return Bytes{kMsiTag, 0x00};
        // The nine colour registers come first, in kColorTable order, so they can be copied as one
        // block below.
        static constexpr std::array<std::uint8_t, 12> kRegisters{0x30, 0x31, 0x32, 0x27, 0x28, 0x29,
                                                                 0x2A, 0x2B, 0x2C, 0x22, 0x36, 0x38};
        auto values = chip_.read(kRegisters);
        if (!values) return std::unexpected(std::move(values.error()));
        // The stored order differs from the read order: a 1, then mode (0x22), brightness (0x36)
        // and speed (0x38), then the nine colour bytes from index 4. That makes 13 bytes, the
        // minimum restore accepts.
        Bytes state{0x01, (*values)[9], (*values)[10], (*values)[11]};
        state.insert(state.end(), values->begin(), values->begin() + 9);
        return tag_snapshot(kMsiTag, state);
    }

    std::expected<void, RgbError> restore(std::span<const std::uint8_t> snapshot) override {
        auto data = untag_snapshot(snapshot, kMsiTag);
        if (!data) return std::unexpected(std::move(data.error()));
        if (data->size() < 13 || (*data)[0] != 1) return turn_off();
        if (auto done = chip_.write(control(), 0); !done) return done;
        // Dividing by 3 gives the zone and the remainder gives the channel: i = 5 takes data byte
        // 9 and writes it to kColorTable[1][2], register 0x29.
        for (std::size_t i = 0; i < 9; ++i) {
            if (auto done = chip_.write(kColorTable[i / 3][i % 3], (*data)[4 + i]); !done) return done;
        }
        // The mode is listed last, after colours, speed and brightness.
        return chip_.write({{0x38, (*data)[3]}, {0x36, (*data)[2]}, {0x22, (*data)[1]}});
    }

    std::vector<EffectDescriptor> effects() const override {
        // Shorthand for effects that take both speed and brightness; direction is off unless asked
        // for.
        const auto sb = [](std::string id, std::string label, std::uint8_t min, std::uint8_t max, bool direction = false) {
            return EffectDescriptor{std::move(id), std::move(label), min, max, true, true, direction};
        };
        if (!v2_) {
            return {effect_descriptor("off", "Off", 0),
                    {"static", "Static", 1, 3, false, true, false},
                    sb("rainbow", "Rainbow", 0, 0),
                    sb("raindrop", "Raindrop", 1, 3),
                    sb("magic", "Magic", 0, 0),
                    sb("patrolling", "Patrolling", 1, 3),
                    sb("streaming", "Streaming", 0, 0),
                    sb("lightning", "Lightning", 0, 0),
                    sb("wave", "Wave", 1, 3),
                    sb("meteor", "Meteor", 1, 3),
                    sb("stack", "Stack", 1, 3),
                    sb("rhythm", "Rhythm", 1, 3),
                    sb("flowing", "Flowing", 1, 3),
                    sb("whirling", "Whirling", 1, 3),
                    sb("twisting", "Twisting", 1, 3),
                    sb("laminating", "Laminating", 1, 3),
                    sb("fade-in", "Fade In", 1, 3),
                    sb("breathing", "Breathing", 1, 3),
                    sb("flashing", "Flashing", 1, 3),
                    sb("double-flashing", "Double Flashing", 1, 3)};
        }
        return {effect_descriptor("off", "Off", 0),
                {"static", "Static", 1, 1, false, true, false},
                sb("rainbow-wave", "Rainbow Wave", 0, 0, true),
                sb("magic", "Magic", 0, 0),
                sb("color-cycle", "Color Cycle", 1, 3),
                sb("patrolling", "Patrolling", 1, 3),
                sb("streaming", "Streaming", 0, 0),
                sb("lightning", "Lightning", 0, 0),
                sb("wave", "Wave", 1, 3, true),
                sb("meteor", "Meteor", 1, 3),
                sb("flowing", "Flowing", 1, 3),
                sb("whirling", "Whirling", 1, 3),
                sb("fade-in", "Fade In", 1, 2),
                sb("breathing", "Breathing", 1, 2),
                sb("flashing", "Flashing", 1, 3),
                sb("double-flashing", "Double Flashing", 1, 3)};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        // Mode 1 in 0x22 is all "off" needs; colours, brightness and speed are left as they were.
        if (e.id == "off" && e.has_form(false, false, false)) {
            if (auto done = msi_write(control(), 0); !done) return done;
            return msi_write(0x22, 1);
        }
        // Accepts brightness alone, speed with brightness, or all three. Direction without speed
        // is refused.
        if (!e.has_form(false, true, false) && !e.has_form(true, true, false) && !e.has_form(true, true, true)) {
            return std::unexpected(unexpected_form_error(e));
        }
        const auto found = std::find_if(kMsiModes.begin(), kMsiModes.end(), [&](const MsiMode& m) { return m.id == e.id; });
        // A v2 value of 0 means the effect does not exist there, as with "rhythm", and is rejected
        // before any register is touched.
        if (found == kMsiModes.end() || (v2_ && found->v2 == 0)) {
            return std::unexpected(RgbError::unsupported(fmt_not_available(e.id)));
        }
        // Left sets bit 1, and anything else, including no direction, gives 0. Only "rainbow-wave"
        // and "wave" on v2 use it.
        const std::uint8_t direction_bits = e.parameters.direction == LedDirection::Left ? 2 : 0;
        if (auto done = msi_write(control(), 0); !done) return done;
        unsigned floor = 0;
        const bool colors = found->colors && !e.colors.empty();
        if (!v2_) {
            // All three zones are written whenever the effect uses colours and at least one was
            // given, so color_at also answers for zones without a colour of their own.
            for (std::size_t i = 0; colors && i < kColorTable.size(); ++i) {
                if (auto done = msi_write_color(i, color_at(e.colors, i)); !done) return done;
            }
        } else {
            floor = 20;
            if (auto done = msi_write(0x22, 0x1C); !done) return done;
            // Register 0x46 is written only for the four effects below and otherwise keeps its
            // value. "wave" combines a fixed 1 with the direction: 1 | 2 = 3 for left, 1
            // otherwise.
            std::optional<std::uint8_t> option;
            if (e.id == "rainbow-wave") option = direction_bits;
            if (e.id == "wave") option = static_cast<std::uint8_t>(1 | direction_bits);
            if (e.id == "color-cycle") option = 1;
            if (e.id == "magic") option = 0;
            if (option) {
                if (auto done = msi_write(0x46, *option); !done) return done;
            }
            // On v2 the way colours are sent depends on the effect: three blocks at 0x27 to 0x29
            // here, two blocks for "breathing" and "fade-in", and for the rest just the first
            // zone's registers.
            if (e.id == "color-cycle" || e.id == "wave") {
                for (std::uint8_t i = 0; i < 3; ++i) {
                    if (auto done = msi_write_block(static_cast<std::uint8_t>(0x27 + i), color_at(e.colors, i)); !done) {
                        return done;
                    }
                }
            } else if (e.id == "breathing" || e.id == "fade-in") {
                for (std::uint8_t i = 0; i < 2; ++i) {
                    if (auto done = msi_write_block(static_cast<std::uint8_t>(0x27 + i), color_at(e.colors, i)); !done) {
                        return done;
                    }
                }
            } else if (colors) {
                if (auto done = msi_write_color(0, color_at(e.colors, 0)); !done) return done;
            }
        }
        const unsigned brightness = std::min<unsigned>(e.parameters.brightness.value_or(0), 100);
        // On v1 the floor is 0 and the percentage passes through unchanged. On v2 it is squeezed
        // into 20 to 100: 0 percent gives 2050 / 100 = 20 and 50 gives 6050 / 100 = 60.
        if (auto done = msi_write(0x36, static_cast<std::uint8_t>((brightness * 100 + floor * (100 - brightness) + 50) / 100));
            !done) {
            return done;
        }
        // "static" has no speed, so 0x38 is left alone. The table runs downwards, a faster setting
        // giving a smaller value, and the cap at 100 bounds the index into its three entries.
        if (e.parameters.speed) {
            static constexpr std::array<std::uint8_t, 3> kSpeeds{4, 2, 1};
            const unsigned speed = std::min<unsigned>(*e.parameters.speed, 100);
            if (auto done = msi_write(0x38, kSpeeds[scale_percent(speed, 2)]); !done) return done;
        }
        // Written last, replacing the 0x1C that v2 received earlier.
        return msi_write(0x22, v2_ ? found->v2 : found->v1);
    }

private:
    static std::string fmt_not_available(std::string_view id) {
        return "effect " + std::string(id) + " is not available on MSI GPU";
    }

    std::uint8_t control() const { return v2_ ? 0x2E : 0x26; }

    // Passes the result through unchanged. The wait follows only a successful v2 write; an error
    // returns at once, since callers stop there.
    std::expected<void, RgbError> pause_after(std::expected<void, RgbError> done) {
        if (done && v2_) sleep_(std::chrono::milliseconds(20));
        return done;
    }

    std::expected<void, RgbError> msi_write(std::uint8_t reg, std::uint8_t value) {
        return pause_after(chip_.write(reg, value));
    }

    // The bounds check guards the table lookup. Each channel is a separate write, so on v2 one
    // colour costs three pauses.
    std::expected<void, RgbError> msi_write_color(std::size_t zone, Rgb c) {
        if (zone >= kColorTable.size()) return std::unexpected(RgbError::unsupported("MSI GPU has only 3 colour zones"));
        const auto& triple = kColorTable[zone];
        if (auto done = msi_write(triple[0], c.red); !done) return done;
        if (auto done = msi_write(triple[1], c.green); !done) return done;
        return msi_write(triple[2], c.blue);
    }

    // Sends one colour as a single transfer with a single pause. The bytes after the register go
    // blue, green, red, the reverse of msi_write_color.
    std::expected<void, RgbError> msi_write_block(std::uint8_t reg, Rgb c) {
        const std::array<std::uint8_t, 4> bytes{reg, c.blue, c.green, c.red};
        return pause_after(chip_.send(bytes));
    }

    RegisterChip chip_;
    bool v2_;
    // Called only when v2_ is set.
    Sleeper sleep_;
};

}  // namespace

RgbControllerPtr make_msi_controller(I2cBusPtr bus, std::uint8_t address, bool v2, Sleeper sleep) {
    return std::make_unique<MsiGpu>(std::move(bus), address, v2, std::move(sleep));
}

}  // namespace tamber_worker::lighting
