// EVGA boards: Pascal and Turing (registers read back), Ampere (multi-byte
// messages) and the GP102 chip at its fixed address.
#include <algorithm>
#include <optional>

#include "lighting/catalogue.hpp"
#include "lighting/controllers/families.hpp"

namespace tamber_worker::lighting {

namespace {

using RegisterValues = std::initializer_list<std::pair<std::uint8_t, std::uint8_t>>;

// Works through four registers: 0x09 to 0x0B hold red, green and blue, and 0x0C holds the mode (0
// off, 1 static, 2 rainbow, 5 breathing). Nothing else is written, so reading these four back is
// enough to undo a change.
class EvgaPascal final : public RgbController {
public:
    EvgaPascal(I2cBusPtr bus, std::uint8_t address) : chip_(std::move(bus), address) {}

    std::string vendor() const override { return "evga"; }
    std::string model() const override { return "EVGA Pascal"; }
    std::string restore_capability() const override { return "exact"; }

    std::expected<void, RgbError> set_color(Rgb c) override { return write_color(c, 1); }
    // Only the mode changes; the colour registers keep their values, so a snapshot taken while off
    // still carries the last colour.
    std::expected<void, RgbError> turn_off() override { return chip_.write(0x0C, 0); }

    std::expected<Bytes, RgbError> snapshot() override {
        // This order is the snapshot's byte layout, which restore() indexes by position, so the
        // two must change together.
        static constexpr std::array<std::uint8_t, 4> kRegisters{0x09, 0x0A, 0x0B, 0x0C};
        auto values = chip_.read(kRegisters);
        if (!values) return std::unexpected(std::move(values.error()));
        return tag_snapshot(0xE1, *values);
    }

    std::expected<void, RgbError> restore(std::span<const std::uint8_t> snapshot) override {
        auto data = untag_snapshot(snapshot, 0xE1);
        if (!data) return std::unexpected(std::move(data.error()));
        // A payload too short to index turns the lighting off instead; bytes past the fourth are
        // ignored.
        if (data->size() < 4) return turn_off();
        return chip_.write({{0x09, (*data)[0]}, {0x0A, (*data)[1]}, {0x0B, (*data)[2]}, {0x0C, (*data)[3]}});
    }

    std::vector<EffectDescriptor> effects() const override {
        return {effect_descriptor("off", "Off", 0), effect_descriptor("static", "Static", 1),
                effect_descriptor("rainbow", "Rainbow", 0), effect_descriptor("breathing", "Breathing", 1)};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        // None of the four effects takes speed, brightness or direction, so one check serves them
        // all. An unknown id falls out of the block to the same error as a wrong form.
        if (e.has_form(false, false, false)) {
            if (e.id == "off") return turn_off();
            if (e.id == "static") return set_color(color_at(e.colors, 0));
            if (e.id == "rainbow") return chip_.write(0x0C, 2);
            if (e.id == "breathing") return write_color(color_at(e.colors, 0), 5);
        }
        return std::unexpected(unexpected_form_error(e));
    }

private:
    // The mode goes last, so it is selected with the new colour already in place, and a failed
    // colour write leaves the old mode standing.
    std::expected<void, RgbError> write_color(Rgb c, std::uint8_t mode) {
        return chip_.write({{0x09, c.red}, {0x0A, c.green}, {0x0B, c.blue}, {0x0C, mode}});
    }

    RegisterChip chip_;
};

// Two colours, each followed by its brightness, sit in 0x6C to 0x6F and 0x70 to 0x73; the mode is
// in 0x60, and timing words fill 0x62 to 0x69 and 0x74 to 0x75. Changes to these go through
// unlocked(), while snapshot() reads without it.
class EvgaTuring final : public RgbController {
public:
    EvgaTuring(I2cBusPtr bus, std::uint8_t address) : chip_(std::move(bus), address) {}

    std::string vendor() const override { return "evga"; }
    std::string model() const override { return "EVGA Turing"; }
    std::string restore_capability() const override { return "exact"; }

    // Writes what write_mode() would for mode 1 with a black second colour and brightness 0x64,
    // which is 100, the highest value apply_effect() lets through.
    std::expected<void, RgbError> set_color(Rgb c) override {
        return unlocked([&] {
            return chip_.write({{0x6C, c.red}, {0x6D, c.green}, {0x6E, c.blue}, {0x6F, 0x64}, {0x70, 0}, {0x71, 0},
                                {0x72, 0}, {0x73, 0x64}, {0x60, 1}});
        });
    }

    std::expected<void, RgbError> turn_off() override { return write_mode(0, {}, {}, 0, std::nullopt, false); }

    // The payload is 23 bytes: register 0x19, then the 22 registers 0x60 to 0x75. That range
    // covers all that write_mode() sets inside the unlocked section, timing included.
    std::expected<Bytes, RgbError> snapshot() override {
        Bytes registers{0x19};
        for (std::uint8_t reg = 0x60; reg <= 0x75; ++reg) registers.push_back(reg);
        auto values = chip_.read(registers);
        if (!values) return std::unexpected(std::move(values.error()));
        return tag_snapshot(0xE2, *values);
    }

    std::expected<void, RgbError> restore(std::span<const std::uint8_t> snapshot) override {
        auto data = untag_snapshot(snapshot, 0xE2);
        if (!data) return std::unexpected(std::move(data.error()));
        // The length must match exactly here. The check comes before unlocked() because turn_off()
        // opens a sequence of its own.
        if (data->size() != 23) return turn_off();
        return unlocked([&]() -> std::expected<void, RgbError> {
            if (auto done = chip_.write(0x19, (*data)[0]); !done) return done;
            // Byte 0 belongs to 0x19, so register 0x60 + i is found at 1 + i. The loop ends with
            // 0x73 from byte 20, leaving bytes 21 and 22 for 0x74 and 0x75.
            for (std::uint8_t i = 0; i < 20; ++i) {
                if (auto done = chip_.write(static_cast<std::uint8_t>(0x60 + i), (*data)[1 + i]); !done) return done;
            }
            return chip_.write({{0x74, (*data)[21]}, {0x75, (*data)[22]}});
        });
    }

    // The three flags stand for speed, brightness and direction, and must agree with the
    // has_form() arguments in apply_effect(), or an advertised effect would be refused.
    std::vector<EffectDescriptor> effects() const override {
        return {effect_descriptor("off", "Off", 0),
                {"static", "Static", 1, 1, false, true, false},
                {"spectrum-cycle", "Spectrum Cycle", 0, 0, false, true, false},
                {"breathing", "Breathing", 1, 2, true, true, false},
                {"flashing", "Flashing", 1, 2, true, true, false}};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        const auto brightness = static_cast<std::uint8_t>(std::min<unsigned>(e.parameters.brightness.value_or(0), 100));
        // The cap also protects the unsigned subtractions below: both would wrap round to huge
        // values from a speed of 126 upwards.
        const unsigned speed = std::min<unsigned>(e.parameters.speed.value_or(0), 100);
        const Rgb first = color_at(e.colors, 0);
        const Rgb second = color_at(e.colors, 1);
        if (e.id == "off" && e.has_form(false, false, false)) return turn_off();
        if (e.id == "static" && e.has_form(false, true, false)) return write_mode(1, first, {}, brightness, std::nullopt, false);
        if (e.id == "spectrum-cycle" && e.has_form(false, true, false)) {
            return write_mode(15, {}, {}, brightness, std::nullopt, false);
        }
        if (e.id == "breathing" && e.has_form(true, true, false)) {
            // Comes to 125 - speed: 125 at speed 0, 75 at 50 and 25 at 100. A higher speed
            // therefore means a shorter time.
            return write_mode(0x22, first, second, brightness, (12550 - 100 * speed) / 100, false);
        }
        if (e.id == "flashing" && e.has_form(true, true, false)) {
            // Comes to 250 - 2 * speed, so 250 at speed 0 and 50 at 100. The final true makes
            // write_mode() zero two of the five timing words.
            return write_mode(0x33, first, second, brightness, (25050 - 200 * speed) / 100, true);
        }
        return std::unexpected(unexpected_form_error(e));
    }

private:
    // Brackets a change between the opening writes to 0x0E and the closing ones to 0x08 and 0x0E.
    // An error is returned at once, so the closing writes follow only a change that succeeded.
    // Calls must not be nested, since the inner one would close the sequence before the outer
    // change had finished.
    template <class Change>
    std::expected<void, RgbError> unlocked(Change change) {
        if (auto done = chip_.write({{0x0E, 0xE5}, {0x0E, 0xE9}, {0x0E, 0xF5}, {0x0E, 0xF9}}); !done) return done;
        if (auto done = change(); !done) return done;
        return chip_.write({{0x08, 0x01}, {0x0E, 0xF0}, {0x0E, 0xE0}});
    }

    // Writes colours, then timing if given, then the mode, so the mode is selected only once its
    // parameters are in place. Both colours share one brightness.
    std::expected<void, RgbError> write_mode(std::uint8_t mode, Rgb a, Rgb b, std::uint8_t brightness,
                                             std::optional<unsigned> timing, bool half) {
        return unlocked([&]() -> std::expected<void, RgbError> {
            if (auto done = chip_.write({{0x6C, a.red}, {0x6D, a.green}, {0x6E, a.blue}, {0x6F, brightness},
                                         {0x70, b.red}, {0x71, b.green}, {0x72, b.blue}, {0x73, brightness}});
                !done) {
                return done;
            }
            // Without a timing these ten registers keep what an earlier effect left in them.
            if (timing) {
                // Breathing at speed 0 passes 125, giving 1250 or 0x04E2, sent low byte first:
                // 0xE2 to 0x74 and 0x04 to 0x75. The largest timing passed, 250, gives 2500, well
                // within 16 bits.
                const auto t = static_cast<std::uint16_t>(*timing * 10);
                // Setting `half` does not halve the time: it zeroes the words at 0x62 and 0x64,
                // while those at 0x66, 0x68 and 0x74 still take t.
                const std::uint16_t v = half ? 0 : t;
                const auto low = [](std::uint16_t x) { return static_cast<std::uint8_t>(x & 0xFF); };
                const auto high = [](std::uint16_t x) { return static_cast<std::uint8_t>(x >> 8); };
                if (auto done = chip_.write({{0x74, low(t)}, {0x75, high(t)}, {0x64, low(v)}, {0x65, high(v)},
                                             {0x68, low(t)}, {0x69, high(t)}, {0x62, low(v)}, {0x63, high(v)},
                                             {0x66, low(t)}, {0x67, high(t)}});
                    !done) {
                    return done;
                }
            }
            return chip_.write(0x60, mode);
        });
    }

    RegisterChip chip_;
};

// Each change is a run of messages: preamble(), the effect's data, then commit() with the mode
// number. In these messages the second byte counts the bytes after it, so it must be adjusted
// whenever a field is added or removed.
class EvgaAmpere final : public WriteOnlyController {
public:
    EvgaAmpere(I2cBusPtr bus, std::uint8_t address) : WriteOnlyController(0xE3), chip_(std::move(bus), address) {}

    std::string vendor() const override { return "evga"; }
    std::string model() const override { return "EVGA Ampere"; }

    // The same message send_effect() builds for static, with brightness fixed at 0xFF. The
    // inherited turn_off() also comes through here, so it commits mode 1 in black, whereas the
    // "off" effect commits mode 0.
    std::expected<void, RgbError> set_color(Rgb c) override {
        if (auto done = preamble(); !done) return done;
        const std::array<std::uint8_t, 6> color{0xC1, 0x04, 0xFF, c.red, c.green, c.blue};
        if (auto done = chip_.send(color); !done) return done;
        return commit(1);
    }

    std::vector<EffectDescriptor> effects() const override {
        const auto sb = [](std::string id, std::string label, std::uint8_t min, std::uint8_t max) {
            return EffectDescriptor{std::move(id), std::move(label), min, max, true, true, false};
        };
        return {effect_descriptor("off", "Off", 0),
                {"static", "Static", 1, 1, false, true, false},
                sb("breathing", "Breathing", 1, 2),
                sb("spectrum-cycle", "Spectrum Cycle", 0, 0),
                sb("color-cycle", "Color Cycle", 2, 7),
                sb("rainbow-wave", "Rainbow Wave", 0, 0),
                sb("wave", "Wave", 1, 1),
                sb("star", "Star", 0, 0),
                {"color-stack", "Color Stack", 2, 7, true, true, true}};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        // Ties each id to its mode number and the parameters it must carry. The flags have to
        // match those listed in effects().
        struct Mode {
            std::string_view id;
            std::uint8_t mode;
            bool speed;
            bool brightness;
            bool direction;
        };
        static constexpr std::array<Mode, 9> kModes{{{"off", 0, false, false, false},
                                                     {"static", 1, false, true, false},
                                                     {"breathing", 2, true, true, false},
                                                     {"spectrum-cycle", 3, true, true, false},
                                                     {"color-cycle", 4, true, true, false},
                                                     {"rainbow-wave", 5, true, true, false},
                                                     {"wave", 6, true, true, false},
                                                     {"star", 7, true, true, false},
                                                     {"color-stack", 8, true, true, true}}};
        const auto mode = std::find_if(kModes.begin(), kModes.end(), [&](const Mode& m) { return m.id == e.id; });
        // Refusing before the preamble means an unsuitable effect sends nothing to the chip.
        if (mode == kModes.end() || !e.has_form(mode->speed, mode->brightness, mode->direction)) {
            return std::unexpected(unexpected_form_error(e));
        }
        if (auto done = preamble(); !done) return done;
        // Mode 0 has no data message; the preamble and commit alone switch the lighting off.
        if (mode->mode != 0) {
            if (auto done = send_effect(e, mode->mode); !done) return done;
        }
        return commit(mode->mode);
    }

private:
    std::expected<void, RgbError> send_effect(const ValidatedEffect& e, std::uint8_t mode) {
        const unsigned s = std::min<unsigned>(e.parameters.speed.value_or(0), 100);
        const auto bf = static_cast<std::uint8_t>(scale_percent(std::min<unsigned>(e.parameters.brightness.value_or(0), 100), 255));
        // Blends linearly from slow at speed 0 to fast at speed 100, adding 50 to round to
        // nearest. For word(20000, 1000), speed 50 gives 10500; for word(355, 10), speed 25 gives
        // 268.75, rounded to 269.
        const auto word = [s](unsigned slow, unsigned fast) {
            return static_cast<std::uint16_t>(((100 - s) * slow + s * fast + 50) / 100);
        };
        const std::uint16_t t = word(20000, 1000);
        const auto low = [](std::uint16_t x) { return static_cast<std::uint8_t>(x & 0xFF); };
        const auto high = [](std::uint16_t x) { return static_cast<std::uint8_t>(x >> 8); };
        const Rgb c0 = color_at(e.colors, 0);
        const Rgb c1 = color_at(e.colors, 1);
        // The first byte follows from the mode in steps of four: static (1) gives 0xC1, breathing
        // (2) 0xC5 and color-stack (8) 0xDD. Renumbering kModes would change it.
        Bytes message{static_cast<std::uint8_t>(0xBD + 4 * mode)};
        if (e.id == "static") {
            message.insert(message.end(), {0x04, bf, c0.red, c0.green, c0.blue});
        } else if (e.id == "breathing") {
            message.insert(message.end(),
                           {0x09, bf, c0.red, c0.green, c0.blue, c1.red, c1.green, c1.blue, low(t), high(t)});
        } else if (e.id == "spectrum-cycle" || e.id == "rainbow-wave") {
            message.insert(message.end(), {0x03, bf, low(t), high(t)});
        } else if (e.id == "wave") {
            const std::uint16_t w = word(355, 10);
            message.insert(message.end(), {0x06, bf, c0.red, c0.green, c0.blue, low(w), high(w)});
        } else if (e.id == "star") {
            const std::uint16_t star = word(10000, 500);
            message.insert(message.end(), {0x03, bf, low(star), high(star)});
        } else {
            // color-cycle and color-stack: up to seven colour groups in a 31-byte block.
            const std::size_t count = std::min<std::size_t>(e.colors.size(), 7);
            // The colour count travels in this separate message, ahead of the block, because the
            // block has a fixed size and does not say how many of its groups are in use.
            const std::array<std::uint8_t, 6> header{static_cast<std::uint8_t>(e.id == "color-stack" ? 0xE6 : 0xE5), 0x04,
                                                     static_cast<std::uint8_t>(count), 0xFF, 0xFF, 0xFF};
            if (auto done = chip_.send(header); !done) return done;
            if (e.id == "color-stack") {
                // Only color-stack sends this extra message; Left goes out as 1 and anything else
                // as 0.
                const std::array<std::uint8_t, 6> direction{
                    0xEB, 0x04, static_cast<std::uint8_t>(e.parameters.direction == LedDirection::Left ? 1 : 0), 0xFF, 0xFF,
                    0xFF};
                if (auto done = chip_.send(direction); !done) return done;
            }
            std::array<std::uint8_t, 31> block;
            // Groups beyond count stay at 0xFF, brightness byte included.
            block.fill(0xFF);
            // 0x1E is 30, the number of bytes that follow in the block: seven groups of four and a
            // two-byte time.
            block[0] = 0x1E;
            // Group i starts at 1 + 4 * i with brightness, then red, green and blue. The seventh
            // ends at byte 28, so the cap of seven keeps colours clear of the time in bytes 29 and
            // 30.
            for (std::size_t i = 0; i < count; ++i) {
                const Rgb c = e.colors[i];
                block[1 + 4 * i] = bf;
                block[2 + 4 * i] = c.red;
                block[3 + 4 * i] = c.green;
                block[4 + 4 * i] = c.blue;
            }
            block[29] = low(t);
            block[30] = high(t);
            message.insert(message.end(), block.begin(), block.end());
        }
        return chip_.send(message);
    }

    std::expected<void, RgbError> preamble() {
        static constexpr std::array<std::uint8_t, 6> kPreamble{0xB2, 0x04, 0xC6, 0xEB, 0xEA, 0x15};
        return chip_.send(kPreamble);
    }

    // Ends each sequence. The mode must be the one whose data was just sent; 0x09 counts the mode,
    // seven 0xFF bytes and the final 0x01.
    std::expected<void, RgbError> commit(std::uint8_t mode) {
        const std::array<std::uint8_t, 11> message{0xC0, 0x09, mode, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
        return chip_.send(message);
    }

    RegisterChip chip_;
};

// Has a single static colour and no brightness or speed. Turning off uses the inherited
// turn_off(), which writes black through set_color() and so leaves 0x0C at 1.
class EvgaGp102 final : public WriteOnlyController {
public:
    explicit EvgaGp102(I2cBusPtr bus) : WriteOnlyController(0xE4), chip_(std::move(bus), kEvgaGp102Address) {}

    std::string vendor() const override { return "evga"; }
    std::string model() const override { return "EVGA GP102"; }

    std::expected<void, RgbError> set_color(Rgb c) override {
        // The order matters: the list is written as it stands, with the colour bytes between the
        // opening 0xE5 and 0xE9 and the closing 0xE0 on register 0x0E. A failure part way skips
        // the rest.
        return chip_.write({{0x0C, 0x01}, {0x0E, 0xE5}, {0x0E, 0xE9}, {0x09, c.red}, {0x0A, c.green}, {0x0B, c.blue},
                            {0x0E, 0xE0}});
    }

    std::vector<EffectDescriptor> effects() const override {
        return {effect_descriptor("off", "Off", 0), effect_descriptor("direct", "Direct", 1)};
    }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        if (e.has_form(false, false, false)) {
            if (e.id == "off") return turn_off();
            if (e.id == "direct") return set_color(color_at(e.colors, 0));
        }
        return std::unexpected(unexpected_form_error(e));
    }

private:
    RegisterChip chip_;
};

}  // namespace

// The generation decides the register protocol and is taken on trust: nothing is read from the
// chip to confirm it.
RgbControllerPtr make_evga_controller(I2cBusPtr bus, std::uint8_t address, EvgaGeneration generation) {
    switch (generation) {
        case EvgaGeneration::Pascal: return std::make_unique<EvgaPascal>(std::move(bus), address);
        case EvgaGeneration::Turing: return std::make_unique<EvgaTuring>(std::move(bus), address);
        case EvgaGeneration::Ampere: return std::make_unique<EvgaAmpere>(std::move(bus), address);
    }
    // Reached only by a value outside the three enumerators, each of which returns above.
    return nullptr;
}

RgbControllerPtr make_evga_gp102_controller(I2cBusPtr bus) { return std::make_unique<EvgaGp102>(std::move(bus)); }

}  // namespace tamber_worker::lighting
