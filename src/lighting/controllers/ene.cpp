/*
 * Drives two families of ASUS lighting chips. EneGpu reaches 16-bit registers by writing a pointer
 * first and works from a layout that says where the colour blocks lie and how many LEDs there are;
 * AuraGpuDirect writes four 8-bit registers directly. The free functions at the end carry the
 * pointer protocol and derive the layout, and the identification of an ENE chip relies on them
 * before any controller exists. Multi-step writes stop at the first error and do not undo the
 * steps already taken.
 */
#include "lighting/controllers/ene.hpp"

#include <algorithm>
#include <array>

#include "util/utf8.hpp"

namespace tamber_worker::lighting {

namespace {

// Holds 1 while the chip shows the direct colour block and 0 while it runs an effect. All the
// control registers here share the high byte 0x80, which ene_write_register depends on.
constexpr std::uint16_t kDirectMode = 0x8020;
constexpr std::uint16_t kEffectMode = 0x8021;
constexpr std::uint16_t kEffectSpeed = 0x8022;
constexpr std::uint16_t kEffectDirection = 0x8023;
// Written with 1 as the last step after the mode registers change; plain colour writes in direct
// mode go without it.
constexpr std::uint16_t kApply = 0x80A0;
// Each class marks its snapshots with its own tag and passes the same tag when unpacking them in
// restore.
constexpr std::uint8_t kEneTag = 0xE0;
constexpr std::uint8_t kAuraTag = 0xA0;

// Versions that keep the LED count in configuration byte 3 instead of byte 2; they also use the
// colour blocks at 0x8100 and 0x8160.
constexpr std::array<std::string_view, 7> kConfigByte3Versions{
    "AUMA0-E6K5-0107", "AUMA0-E6K5-1110", "AUMA0-E6K5-1111", "AUMA0-E6K5-1107",
    "AUMA0-E6K5-0008", "AUMA0-E6K5-1113", "AUMA0-E6K5-1114"};
// Versions with the same colour blocks but the LED count in byte 2.
constexpr std::array<std::string_view, 5> kHighBlockVersions{"AUDA0-E6K5-0101", "AUMA0-E6K5-0106", "AUMA0-E6K5-0105",
                                                             "AUMA0-E6K5-0104", "ROG STRIX ARION"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The chip stores blue before green, so the colour {1, 2, 3} is sent as 1, 3, 2.
std::array<std::uint8_t, 3> red_blue_green(Rgb color) { return {color.red, color.blue, color.green}; }

// Owns the bus and remembers whether it has put the chip in direct mode. Colours live in two
// blocks of three bytes per LED, one for effects and one for direct mode, and kDirectMode selects
// between them.
class EneGpu final : public RgbController {
public:
    EneGpu(I2cBusPtr bus, std::uint8_t address, EneLayout layout)
        : bus_(std::move(bus)), address_(address), layout_(layout) {}

    std::string vendor() const override { return "asus-ene"; }
    std::string model() const override { return "ENE-6K5xx"; }
    unsigned zone_count() const override { return layout_.led_count; }
    std::string restore_capability() const override { return "exact"; }

    std::expected<void, RgbError> set_color(Rgb color) override {
        // The switch to direct mode is sent only when needed, so repeated colour changes cost just
        // the colour writes. The flag is set after both writes succeed; a failure leaves it false
        // and the next call tries again.
        if (!direct_mode_) {
            if (auto done = write_register(kDirectMode, 1); !done) return done;
            if (auto done = write_register(kApply, 1); !done) return done;
            direct_mode_ = true;
        }
        return write_colors(layout_.direct_base, color);
    }

    // Stays in direct mode and writes the default colour to each LED; it does not use the chip's
    // own "off" effect.
    std::expected<void, RgbError> turn_off() override { return set_color({}); }

    // Stores the four mode registers, then the effect colours, then the direct colours; restore
    // relies on exactly this order. With 3 LEDs that is 4 + 9 + 9 = 22 bytes before the tag is
    // added. Any failed read abandons the snapshot, so a partial one is never returned.
    std::expected<Bytes, RgbError> snapshot() override {
        Bytes state;
        for (std::uint16_t reg : {kDirectMode, kEffectMode, kEffectSpeed, kEffectDirection}) {
            if (auto done = read_into(state, reg, 1); !done) return std::unexpected(std::move(done.error()));
        }
        for (std::uint16_t base : {layout_.effect_base, layout_.direct_base}) {
            if (auto done = read_into(state, base, 3 * layout_.led_count); !done) {
                return std::unexpected(std::move(done.error()));
            }
        }
        return tag_snapshot(kEneTag, state);
    }

    // Writes both colour blocks first and the mode registers afterwards, ending with kApply, so
    // the restored mode starts with its colours in place. All length checks come before the first
    // write, so a short snapshot leaves the chip untouched.
    std::expected<void, RgbError> restore(std::span<const std::uint8_t> snapshot) override {
        auto data = untag_snapshot(snapshot, kEneTag);
        if (!data) return std::unexpected(std::move(data.error()));
        const std::size_t colors = 3 * layout_.led_count;
        if (data->size() < 4) return std::unexpected(RgbError::unsupported("ENE snapshot too short"));
        // The needed size follows from this chip's LED count: with 3 LEDs, 4 + 2 * 9 = 22 bytes. A
        // snapshot from a chip with fewer LEDs fails here.
        if (data->size() < 4 + 2 * colors) return std::unexpected(RgbError::unsupported("ENE snapshot is incomplete"));
        const std::span<const std::uint8_t> effect_colors(data->data() + 4, colors);
        const std::span<const std::uint8_t> direct_colors(data->data() + 4 + colors, data->size() - 4 - colors);
        if (auto done = write_blocks(layout_.effect_base, effect_colors); !done) return done;
        // Only groups that fit the chip's own LED count are written back.
        if (auto done = write_blocks(layout_.direct_base, direct_colors.first(std::min(direct_colors.size(), colors)));
            !done) {
            return done;
        }
        const std::uint8_t direct = (*data)[0];
        const std::array<std::pair<std::uint16_t, std::uint8_t>, 5> registers{{{kEffectMode, (*data)[1]},
                                                                             {kEffectSpeed, (*data)[2]},
                                                                             {kEffectDirection, (*data)[3]},
                                                                             {kDirectMode, direct},
                                                                             {kApply, 1}}};
        for (const auto& [reg, value] : registers) {
            if (auto done = write_register(reg, value); !done) return done;
        }
        // Keeps the remembered mode in step with what was just written; otherwise the next
        // set_color could skip the switch and write colours the chip does not show.
        direct_mode_ = direct == 1;
        return {};
    }

    std::vector<EffectDescriptor> effects() const override {
        return {effect_descriptor("off", "Off", 0),
                effect_descriptor("direct", "Direct", 1),
                effect_descriptor("static", "Static", 1),
                effect_descriptor("breathing", "Breathing", 1, true),
                effect_descriptor("flashing", "Flashing", 1, true),
                effect_descriptor("spectrum-cycle", "Spectrum Cycle", 0, true),
                effect_descriptor("rainbow", "Rainbow", 0, true, false, true),
                effect_descriptor("chase-fade", "Chase Fade", 1, true, false, true),
                effect_descriptor("chase", "Chase", 1, true, false, true),
                effect_descriptor("random-flicker", "Random Flicker", 0, true)};
    }

    // Looks the effect up, writes its colour if it has one, then its registers. "direct" is
    // handled first because it is not a value of kEffectMode but the other setting of kDirectMode.
    std::expected<void, RgbError> apply_effect(const ValidatedEffect& effect) override {
        if (effect.id == "direct" && effect.has_form(false, false, false)) return set_color(color_at(effect.colors, 0));
        struct Mode {
            std::string_view id;
            std::uint8_t mode;
            bool speed;
            bool direction;
        };
        // Gives the kEffectMode value of each effect and whether it takes a speed and a direction.
        // The ids and flags must agree with effects(), or an advertised effect would be refused
        // below. The mode values have gaps, so they cannot be derived from the position.
        static constexpr std::array<Mode, 9> kModes{{{"off", 0, false, false},
                                                     {"static", 1, false, false},
                                                     {"breathing", 2, true, false},
                                                     {"flashing", 3, true, false},
                                                     {"spectrum-cycle", 4, true, false},
                                                     {"rainbow", 5, true, true},
                                                     {"chase-fade", 7, true, true},
                                                     {"chase", 9, true, true},
                                                     {"random-flicker", 13, true, false}}};
        const auto mode = std::find_if(kModes.begin(), kModes.end(), [&](const Mode& m) { return m.id == effect.id; });
        if (mode == kModes.end() || !effect.has_form(mode->speed, false, mode->direction)) {
            return std::unexpected(unexpected_form_error(effect));
        }
        const auto& parameters = effect.parameters;
        // The percentage is inverted before it is scaled, so a higher requested speed gives a
        // lower register value. Effects without a speed write 0.
        const std::uint8_t speed =
            parameters.speed ? static_cast<std::uint8_t>(scale_percent(inverted_speed(*parameters.speed), 4)) : 0;
        // Only Right gives 1; anything else, including effects that take no direction, gives 0.
        const std::uint8_t direction = parameters.direction == LedDirection::Right ? 1 : 0;
        // Effects without a colour leave the effect block as it is. The colour goes out before the
        // registers so that it is in place when kApply is written.
        if (!effect.colors.empty()) {
            if (auto done = write_colors(layout_.effect_base, color_at(effect.colors, 0)); !done) return done;
        }
        const std::array<std::pair<std::uint16_t, std::uint8_t>, 5> registers{{{kEffectSpeed, speed},
                                                                             {kEffectDirection, direction},
                                                                             {kEffectMode, mode->mode},
                                                                             {kDirectMode, 0},
                                                                             {kApply, 1}}};
        for (const auto& [reg, value] : registers) {
            if (auto done = write_register(reg, value); !done) return done;
        }
        // The chip has left direct mode, so the next set_color must switch it back.
        direct_mode_ = false;
        return {};
    }

private:
    std::expected<void, RgbError> write_register(std::uint16_t reg, std::uint8_t value) {
        return ene_write_register(*bus_, address_, reg, value);
    }

    // Sends one three-byte block per LED, with the blocks three registers apart: from base 0x8100
    // the third LED starts at 0x8106.
    std::expected<void, RgbError> write_colors(std::uint16_t base, Rgb color) {
        for (unsigned i = 0; i < layout_.led_count; ++i) {
            const auto reg = static_cast<std::uint16_t>(base + 3 * i);
            if (auto done = ene_write_block(*bus_, address_, reg, red_blue_green(color)); !done) return done;
        }
        return {};
    }

    // The bytes come from a snapshot and are already in the chip's order, so unlike in
    // write_colors nothing is swapped. Only whole groups of three are written; one or two left
    // over at the end are ignored.
    std::expected<void, RgbError> write_blocks(std::uint16_t base, std::span<const std::uint8_t> bytes) {
        for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
            const auto reg = static_cast<std::uint16_t>(base + i);
            if (auto done = ene_write_block(*bus_, address_, reg, {bytes[i], bytes[i + 1], bytes[i + 2]}); !done) {
                return done;
            }
        }
        return {};
    }

    // Appends to out, so successive calls build up one snapshot. After a failure out may hold part
    // of the range, and the caller must discard it.
    std::expected<void, RgbError> read_into(Bytes& out, std::uint16_t first, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            auto value = ene_read_register(*bus_, address_, static_cast<std::uint16_t>(first + i));
            if (!value) return std::unexpected(std::move(value.error()));
            out.push_back(*value);
        }
        return {};
    }

    I2cBusPtr bus_;
    std::uint8_t address_;
    EneLayout layout_;
    // Starts false whatever mode the chip is in, so the first set_color always sends the switch.
    bool direct_mode_ = false;
};

// Uses registers 0x04 to 0x07 for red, green, blue and mode. There is no apply step and no
// remembered mode: each colour change rewrites all four.
class AuraGpuDirect final : public RgbController {
public:
    AuraGpuDirect(I2cBusPtr bus, std::uint8_t address) : bus_(std::move(bus)), address_(address) {}

    std::string vendor() const override { return "asus-aura"; }
    std::string model() const override { return "ENE/ITE (Aura direct)"; }
    std::string restore_capability() const override { return "exact"; }

    std::expected<void, RgbError> set_color(Rgb color) override { return write_all(color, 1); }
    std::expected<void, RgbError> turn_off() override { return set_color({}); }

    std::expected<Bytes, RgbError> snapshot() override {
        Bytes state;
        for (std::uint8_t reg : {0x04, 0x05, 0x06, 0x07}) {
            const std::array<std::uint8_t, 1> command{reg};
            auto value = bus_->write_read(address_, command, 1);
            if (!value) return std::unexpected(std::move(value.error()));
            // An empty reply is stored as 0 so that the snapshot keeps the four bytes restore asks
            // for.
            state.push_back(value->empty() ? 0 : value->front());
        }
        return tag_snapshot(kAuraTag, state);
    }

    std::expected<void, RgbError> restore(std::span<const std::uint8_t> snapshot) override {
        auto data = untag_snapshot(snapshot, kAuraTag);
        if (!data) return std::unexpected(std::move(data.error()));
        if (data->size() < 4) return std::unexpected(RgbError::unsupported("Aura snapshot too short"));
        // Register 0x07, the mode, is written last, after the colours it uses.
        for (std::uint8_t i = 0; i < 4; ++i) {
            if (auto done = write(static_cast<std::uint8_t>(0x04 + i), (*data)[i]); !done) return done;
        }
        return {};
    }

    std::vector<EffectDescriptor> effects() const override {
        return {effect_descriptor("off", "Off", 0),           effect_descriptor("direct", "Direct", 1),
                effect_descriptor("static", "Static", 1),     effect_descriptor("breathing", "Breathing", 1),
                effect_descriptor("flashing", "Flashing", 1), effect_descriptor("spectrum-cycle", "Spectrum Cycle", 0)};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& effect) override {
        // No effect of this chip takes parameters, so one check up front covers them all; an
        // unknown id reaches the error at the end.
        if (!effect.has_form(false, false, false)) return std::unexpected(unexpected_form_error(effect));
        const Rgb color = color_at(effect.colors, 0);
        if (effect.id == "off") return turn_off();
        if (effect.id == "direct" || effect.id == "static") return write_all(color, 1);
        if (effect.id == "breathing") return write_all(color, 2);
        if (effect.id == "flashing") return write_all(color, 3);
        // Writes the mode alone, so the colour registers keep their last values.
        if (effect.id == "spectrum-cycle") return write(0x07, 4);
        return std::unexpected(unexpected_form_error(effect));
    }

private:
    std::expected<void, RgbError> write(std::uint8_t reg, std::uint8_t value) {
        const std::array<std::uint8_t, 2> bytes{reg, value};
        return bus_->write(address_, bytes);
    }

    std::expected<void, RgbError> write_all(Rgb color, std::uint8_t mode) {
        const std::array<std::pair<std::uint8_t, std::uint8_t>, 4> registers{
            {{0x04, color.red}, {0x05, color.green}, {0x06, color.blue}, {0x07, mode}}};
        for (const auto& [reg, value] : registers) {
            if (auto done = write(reg, value); !done) return done;
        }
        return {};
    }

    I2cBusPtr bus_;
    std::uint8_t address_;
};

}  // namespace

// Takes two transfers: the first sets the register pointer, the second sends 0x81 and reads the
// byte. Register 0x1C02 gives the pointer bytes 00 1C 02. No other access to the chip may come
// between them, as the read depends on the pointer. An empty reply is returned as 0, not as an
// error.
std::expected<std::uint8_t, RgbError> ene_read_register(I2cBus& bus, std::uint8_t address, std::uint16_t reg) {
    const std::array<std::uint8_t, 3> pointer{0x00, static_cast<std::uint8_t>(reg >> 8),
                                              static_cast<std::uint8_t>(reg & 0xFF)};
    if (auto done = bus.write(address, pointer); !done) return std::unexpected(std::move(done.error()));
    const std::array<std::uint8_t, 1> read_command{0x81};
    auto value = bus.write_read(address, read_command, 1);
    if (!value) return std::unexpected(std::move(value.error()));
    return value->empty() ? 0 : value->front();
}

std::expected<void, RgbError> ene_write_register(I2cBus& bus, std::uint8_t address, std::uint16_t reg,
                                                 std::uint8_t value) {
    // The high byte is fixed at 0x80 and only the low byte of reg is used, so reg must lie in
    // 0x8000 to 0x80FF. The control registers above do; colour blocks at 0x8100 and up need
    // ene_write_block.
    const std::array<std::uint8_t, 3> pointer{0x00, 0x80, static_cast<std::uint8_t>(reg & 0xFF)};
    if (auto done = bus.write(address, pointer); !done) return done;
    const std::array<std::uint8_t, 2> data{0x01, value};
    return bus.write(address, data);
}

// Writes one LED's three bytes in a single transfer after the pointer, which carries the full
// 16-bit address. The bytes go out as given, so the caller must already have them in the chip's
// order.
std::expected<void, RgbError> ene_write_block(I2cBus& bus, std::uint8_t address, std::uint16_t reg,
                                              const std::array<std::uint8_t, 3>& bytes) {
    const std::array<std::uint8_t, 3> pointer{0x00, static_cast<std::uint8_t>(reg >> 8),
                                              static_cast<std::uint8_t>(reg & 0xFF)};
    if (auto done = bus.write(address, pointer); !done) return done;
    const std::array<std::uint8_t, 5> data{0x03, 0x03, bytes[0], bytes[1], bytes[2]};
    return bus.write(address, data);
}

// Derives the layout from the version text and the configuration table. The text ends at the first
// zero byte or, without one, at the end of the span. Text that is not valid UTF-8 is cleared and
// so matches no list, which leaves the default bases and the count in byte 2.
EneLayout ene_layout(std::span<const std::uint8_t> version, std::span<const std::uint8_t> config) {
    const auto zero = std::find(version.begin(), version.end(), std::uint8_t{0});
    std::string text(version.begin(), zero);
    if (!util::is_valid_utf8(text)) text.clear();
    EneLayout layout;
    std::size_t count_byte = 2;
    if (listed(kConfigByte3Versions, text)) {
        // The leading 1 is only a placeholder; led_count is set from the table below.
        layout = {1, 0x8100, 0x8160};
        count_byte = 3;
    } else if (listed(kHighBlockVersions, text)) {
        layout = {1, 0x8100, 0x8160};
    }
    const unsigned count = count_byte < config.size() ? config[count_byte] : 0;
    // A count of 0 or a table too short to hold it becomes 1, and 200 would become 64, so loops
    // over the LEDs always run and stay bounded.
    layout.led_count = std::clamp(count, 1U, 64U);
    return layout;
}

RgbControllerPtr make_ene_controller(I2cBusPtr bus, std::uint8_t address, EneLayout layout) {
    return std::make_unique<EneGpu>(std::move(bus), address, layout);
}

RgbControllerPtr make_aura_controller(I2cBusPtr bus, std::uint8_t address) {
    return std::make_unique<AuraGpuDirect>(std::move(bus), address);
}

}  // namespace tamber_worker::lighting
