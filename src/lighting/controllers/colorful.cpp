// Colorful iGame boards: checksummed colour frames; nothing to read back.
#include "lighting/controllers/families.hpp"

namespace tamber_worker::lighting {

namespace {

// Builds on WriteOnlyController because the board's state cannot be read. Its one effect,
// "direct", ends in the same colour frame as set_color.
class Colorful final : public WriteOnlyController {
public:
    Colorful(I2cBusPtr bus, std::uint8_t address) : WriteOnlyController(0x61), chip_(std::move(bus), address) {}

    std::string vendor() const override { return "colorful"; }
    std::string model() const override { return "Colorful iGame"; }

    std::expected<void, RgbError> set_color(Rgb c) override {
        std::array<std::uint8_t, 11> frame{0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, c.red, c.green, c.blue, 0, 0};
        std::uint16_t sum = 0;
        // The checksum adds the first nine bytes and goes out low byte first. The fixed bytes sum
        // to 0x2AE, so black ends in AE 02; white adds 765, giving 0x5AB and AB 05. The sum needs
        // 16 bits, as it always exceeds one byte.
        for (std::size_t i = 0; i < 9; ++i) sum = static_cast<std::uint16_t>(sum + frame[i]);
        frame[9] = static_cast<std::uint8_t>(sum & 0xFF);
        frame[10] = static_cast<std::uint8_t>(sum >> 8);
        return chip_.send(frame);
    }

    std::vector<EffectDescriptor> effects() const override { return {effect_descriptor("direct", "Direct", 1)}; }

    std::expected<void, RgbError> apply_effect(const ValidatedEffect& e) override {
        // An effect with another id or with extra parameters is refused before anything is
        // written.
        if (e.id == "direct" && e.has_form(false, false, false)) return set_color(color_at(e.colors, 0));
        return std::unexpected(unexpected_form_error(e));
    }

private:
    RegisterChip chip_;
};

}  // namespace

RgbControllerPtr make_colorful_controller(I2cBusPtr bus, std::uint8_t address) {
    return std::make_unique<Colorful>(std::move(bus), address);
}

}  // namespace tamber_worker::lighting
