// ENE and Aura direct controllers against device models: the byte sequences
// of colours, effects, snapshots and restores, and their refusals.
#include <gtest/gtest.h>

#include "lighting/controllers/ene.hpp"
#include "support/i2c_models.hpp"

namespace tamber_worker::lighting {
namespace {

using test_support::EneChipModel;
using test_support::I2cModelHost;
using test_support::RegisterFile;

// Runs the two direct lighting controllers against modelled chips on a fake I2C host and compares
// every recorded write byte for byte. A fixture places a chip on bus 1 and builds the controller
// on that bus; a test then calls the controller and builds the expected list with the helpers
// below. Each recorded write starts with the device address. The ENE controller remembers whether
// it is in direct mode, so the order of calls within one fixture changes what it sends, and
// clearing the transcript separates the setup writes from those under test.
constexpr std::uint8_t kEne = 0x67;

// The two writes of one ENE register write.
void ene_register(std::vector<Bytes>& out, std::uint8_t reg_low, std::uint8_t value) {
    // Selects the register, high byte first; the value that follows goes to whatever was selected
    // last, so the pair must stay in this order. Register 0x20 with value 1 gives {67 00 80 20},
    // then {67 01 01}.
    out.push_back({kEne, 0x00, 0x80, reg_low});
    out.push_back({kEne, 0x01, value});
}

// The two writes of one ENE colour block.
void ene_block(std::vector<Bytes>& out, std::uint16_t reg, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
    // The address is split high byte first: 0x8013 becomes 0x80, 0x13.
    out.push_back({kEne, 0x00, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg & 0xFF)});
    // The three bytes go out as passed, without reordering, so a caller expecting a colour must
    // already give red, blue, green.
    out.push_back({kEne, 0x03, 0x03, b0, b1, b2});
}

// The host is declared before the controller and so is destroyed after it. The shared chip pointer
// lets a test preset registers behind the controller's back.
struct EneFixture {
    I2cModelHost host;
    std::shared_ptr<EneChipModel> chip = std::make_shared<EneChipModel>("AUDA0-E6K5-9999", 3);
    RgbControllerPtr controller;

    explicit EneFixture(unsigned leds = 3) {
        host.add(1, kEne, chip);
        // 0x8000 is where direct colours land and 0x8010 where effect colours land, three bytes
        // per LED. The LED count goes to the controller only; the chip model is always built with
        // 3.
        controller = make_ene_controller(*host.opener()(1), kEne, {leds, 0x8000, 0x8010});
    }
};

ValidatedEffect effect(std::string id, std::vector<Rgb> colors = {}, EffectParameters parameters = {}) {
    return {std::move(id), std::move(colors), parameters};
}

TEST(EneController, SetColorEntersDirectModeOnce) {
    EneFixture fixture;
    ASSERT_TRUE(fixture.controller->set_color({0xFF, 0, 0}));
    std::vector<Bytes> expected;
    ene_register(expected, 0x20, 1);
    ene_register(expected, 0xA0, 1);
    // One colour fills all three LEDs, whose blocks lie three bytes apart.
    for (std::uint16_t reg : {0x8000, 0x8003, 0x8006}) ene_block(expected, reg, 0xFF, 0x00, 0x00);
    EXPECT_EQ(fixture.host.writes(), expected);

    // Clears the record but not the controller's state: it is still in direct mode, so only the
    // colour blocks may follow.
    fixture.host.clear_transcript();
    ASSERT_TRUE(fixture.controller->set_color({0, 0xFF, 0}));  // green: red, blue, green order
    expected.clear();
    for (std::uint16_t reg : {0x8000, 0x8003, 0x8006}) ene_block(expected, reg, 0x00, 0x00, 0xFF);
    EXPECT_EQ(fixture.host.writes(), expected);
    EXPECT_EQ(fixture.controller->zone_count(), 3u);
}

TEST(EneController, EffectsWriteSpeedDirectionModeAndApply) {
    struct Case {
        const char* name;
        ValidatedEffect effect;
        std::uint8_t speed;
        std::uint8_t direction;
        std::uint8_t mode;
        bool colors;
    };
    // Speed runs backwards, from 4 at 0 percent to 0 at 100: 50 gives 2, 75 gives 1, while 10
    // stays at 4 and 60 at 2. A value of 255 is treated like 100. Effects without a speed still
    // write 0, and of the two directions only Right writes 1.
    const std::vector<Case> cases{
        {"breathing 100", effect("breathing", {{1, 2, 3}}, {.speed = 100}), 0, 0, 2, true},
        {"breathing 0", effect("breathing", {{1, 2, 3}}, {.speed = 0}), 4, 0, 2, true},
        {"breathing 50", effect("breathing", {{1, 2, 3}}, {.speed = 50}), 2, 0, 2, true},
        {"breathing 255", effect("breathing", {{1, 2, 3}}, {.speed = 255}), 0, 0, 2, true},
        {"rainbow right", effect("rainbow", {}, {.speed = 75, .direction = LedDirection::Right}), 1, 1, 5, false},
        {"chase left", effect("chase", {{1, 2, 3}}, {.speed = 10, .direction = LedDirection::Left}), 4, 0, 9, true},
        {"static", effect("static", {{1, 2, 3}}), 0, 0, 1, true},
        {"off", effect("off"), 0, 0, 0, false},
        {"random flicker", effect("random-flicker", {}, {.speed = 60}), 2, 0, 13, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A new fixture per case keeps direct mode and old writes from leaking into the next one.
        EneFixture fixture;
        ASSERT_TRUE(fixture.controller->apply_effect(test.effect));
        std::vector<Bytes> expected;
        if (test.colors) {
            // Effect colours use the second colour area, and {1, 2, 3} leaves as 1, 3, 2 because
            // blue goes before green.
            for (std::uint16_t reg : {0x8010, 0x8013, 0x8016}) ene_block(expected, reg, 1, 3, 2);
        }
        ene_register(expected, 0x22, test.speed);
        ene_register(expected, 0x23, test.direction);
        ene_register(expected, 0x21, test.mode);
        // Direct mode is switched off after the mode is set, and the write to 0xA0 comes last to
        // apply it all.
        ene_register(expected, 0x20, 0);
        ene_register(expected, 0xA0, 1);
        EXPECT_EQ(fixture.host.writes(), expected);
    }
}

TEST(EneController, EffectLeavesDirectModeSoTheNextColourReentersIt) {
    EneFixture fixture(1);
    ASSERT_TRUE(fixture.controller->set_color({1, 1, 1}));
    ASSERT_TRUE(fixture.controller->apply_effect(effect("static", {{2, 2, 2}})));
    fixture.host.clear_transcript();
    // The "direct" effect takes the same path as set_color. The static effect before it wrote 0 to
    // 0x20, so the controller has to write 1 again; a stale flag would leave only the colour block
    // here.
    ASSERT_TRUE(fixture.controller->apply_effect(effect("direct", {{9, 8, 7}})));
    std::vector<Bytes> expected;
    ene_register(expected, 0x20, 1);
    ene_register(expected, 0xA0, 1);
    ene_block(expected, 0x8000, 9, 7, 8);
    EXPECT_EQ(fixture.host.writes(), expected);
}

TEST(EneController, RefusesUnknownEffectsAndWrongForms) {
    EneFixture fixture;
    const auto meteor = fixture.controller->apply_effect(effect("meteor"));
    ASSERT_FALSE(meteor);
    EXPECT_EQ(meteor.error().display(), "unsupported: effect meteor has unexpected validated parameter form none");
    // Breathing needs a speed as well as its colour, so leaving the parameters empty is refused.
    const auto breathing = fixture.controller->apply_effect(effect("breathing", {{1, 2, 3}}));
    ASSERT_FALSE(breathing);
    EXPECT_EQ(breathing.error().text, "effect breathing has unexpected validated parameter form none");
    // The form in the message joins the names of the parameters that are set. Rainbow accepts
    // speed, but not speed with brightness.
    const auto rainbow = fixture.controller->apply_effect(effect("rainbow", {}, {.speed = 1, .brightness = 2}));
    EXPECT_EQ(rainbow.error().text, "effect rainbow has unexpected validated parameter form speed+brightness");
    // All three refusals happen before anything reaches the bus.
    EXPECT_TRUE(fixture.host.writes().empty());
    EXPECT_EQ(fixture.controller->effects().size(), 10u);
    EXPECT_EQ(fixture.controller->effects()[6], (EffectDescriptor{"rainbow", "Rainbow", 0, 0, true, false, true}));
}

TEST(EneController, SnapshotAndRestoreRoundTrip) {
    EneFixture fixture(2);
    auto& registers = fixture.chip->registers;
    registers[0x8020] = 0;
    registers[0x8021] = 9;
    registers[0x8022] = 3;
    registers[0x8023] = 1;
    // Every byte gets a different value, so a swapped or shifted register shows up in the
    // comparison.
    for (std::uint16_t i = 0; i < 6; ++i) {
        registers[static_cast<std::uint16_t>(0x8010 + i)] = static_cast<std::uint8_t>(0x10 + i);
        registers[static_cast<std::uint16_t>(0x8000 + i)] = static_cast<std::uint8_t>(0x20 + i);
    }
    const auto snapshot = fixture.controller->snapshot();
    ASSERT_TRUE(snapshot);
    // The layout is the tag 0xE0, registers 0x20 to 0x23, the effect colours, then the direct
    // colours: 1 + 4 + 6 + 6 = 17 bytes for two LEDs.
    EXPECT_EQ(*snapshot, (Bytes{0xE0, 0, 9, 3, 1, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25}));

    // Overwrites the direct colours and enters direct mode, so that the restore has something to
    // undo.
    ASSERT_TRUE(fixture.controller->set_color({0xFF, 0xFF, 0xFF}));
    fixture.host.clear_transcript();
    ASSERT_TRUE(fixture.controller->restore(*snapshot));
    std::vector<Bytes> expected;
    // Saved bytes go back in chip order, with no swap of blue and green. Both colour areas are
    // written before the registers.
    ene_block(expected, 0x8010, 0x10, 0x11, 0x12);
    ene_block(expected, 0x8013, 0x13, 0x14, 0x15);
    ene_block(expected, 0x8000, 0x20, 0x21, 0x22);
    ene_block(expected, 0x8003, 0x23, 0x24, 0x25);
    ene_register(expected, 0x21, 9);
    ene_register(expected, 0x22, 3);
    ene_register(expected, 0x23, 1);
    // The saved value of 0x20 is written after mode, speed and direction, and the apply write
    // closes the sequence.
    ene_register(expected, 0x20, 0);
    ene_register(expected, 0xA0, 1);
    EXPECT_EQ(fixture.host.writes(), expected);
    // Restored to effect mode: the next colour enters direct mode again.
    fixture.host.clear_transcript();
    ASSERT_TRUE(fixture.controller->set_color({0, 0, 0}));
    // Two register writes of two transfers each plus two blocks of two make 8; without re-entering
    // direct mode there would be 4.
    EXPECT_EQ(fixture.host.writes().size(), 8u);
}

TEST(EneController, ShortForeignAndIncompleteSnapshotsWriteNothing) {
    EneFixture fixture(2);
    // Parentheses make this 17 copies of 0xE0, so the first byte is a valid tag and only the
    // length can be at fault.
    const Bytes full(17, 0xE0);
    struct Case {
        Bytes snapshot;
        const char* text;
    };
    // Sixteen bytes hold the registers but lack the last colour byte; three do not even cover the
    // four registers. An empty snapshot has no tag and counts as foreign, as does the Aura tag
    // 0xA0.
    const std::vector<Case> cases{
        {Bytes(full.begin(), full.begin() + 16), "ENE snapshot is incomplete"},
        {{0xE0, 1, 2}, "ENE snapshot too short"},
        {{}, "restore called with a snapshot from a different controller"},
        {{0xA0, 0, 0, 0, 0}, "restore called with a snapshot from a different controller"},
    };
    for (const Case& test : cases) {
        const auto restored = fixture.controller->restore(test.snapshot);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), RgbError::unsupported(test.text));
    }
    EXPECT_TRUE(fixture.host.writes().empty());
}

TEST(EneController, StopsAtTheFirstFailedTransfer) {
    EneFixture fixture;
    fixture.host.fail_transfers(1);
    const auto done = fixture.controller->set_color({1, 2, 3});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "i2c error: I2C_RDWR ioctl failed: Input/output error");
    // The failed transfer is itself recorded, so a count of one shows that nothing was sent after
    // it.
    EXPECT_EQ(fixture.host.transcript().size(), 1u);
}

struct AuraFixture {
    I2cModelHost host;
    std::shared_ptr<RegisterFile> chip = std::make_shared<RegisterFile>();
    RgbControllerPtr controller;

    AuraFixture() {
        host.add(1, 0x29, chip);
        controller = make_aura_controller(*host.opener()(1), 0x29);
    }
};

TEST(AuraController, RegisterWritesPerEffect) {
    struct Case {
        ValidatedEffect effect;
        std::vector<Bytes> writes;
    };
    // Colours go to 0x04 to 0x06 in plain red, green, blue order, and the mode in 0x07 comes last.
    // Off has no mode of its own: it is static with black. An effect without colours writes the
    // mode alone.
    const std::vector<Case> cases{
        {effect("flashing", {{0x10, 0x20, 0x30}}), {{0x29, 0x04, 0x10}, {0x29, 0x05, 0x20}, {0x29, 0x06, 0x30}, {0x29, 0x07, 3}}},
        {effect("breathing", {{1, 2, 3}}), {{0x29, 0x04, 1}, {0x29, 0x05, 2}, {0x29, 0x06, 3}, {0x29, 0x07, 2}}},
        {effect("static", {{1, 2, 3}}), {{0x29, 0x04, 1}, {0x29, 0x05, 2}, {0x29, 0x06, 3}, {0x29, 0x07, 1}}},
        {effect("spectrum-cycle"), {{0x29, 0x07, 4}}},
        {effect("off"), {{0x29, 0x04, 0}, {0x29, 0x05, 0}, {0x29, 0x06, 0}, {0x29, 0x07, 1}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.effect.id);
        AuraFixture fixture;
        ASSERT_TRUE(fixture.controller->apply_effect(test.effect));
        EXPECT_EQ(fixture.host.writes(), test.writes);
    }
    AuraFixture fixture;
    // These effects take no speed here, so the same breathing that passed above is refused once
    // one is set.
    const auto refused = fixture.controller->apply_effect(effect("breathing", {{1, 2, 3}}, {.speed = 50}));
    EXPECT_EQ(refused.error().text, "effect breathing has unexpected validated parameter form speed");
    EXPECT_TRUE(fixture.host.writes().empty());
}

TEST(AuraController, SnapshotRestoresTheFourRegisters) {
    AuraFixture fixture;
    fixture.chip->registers = {{0x04, 7}, {0x05, 8}, {0x06, 9}, {0x07, 2}};
    const auto snapshot = fixture.controller->snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, (Bytes{0xA0, 7, 8, 9, 2}));
    fixture.host.clear_transcript();
    ASSERT_TRUE(fixture.controller->restore(*snapshot));
    EXPECT_EQ(fixture.host.writes(), (std::vector<Bytes>{{0x29, 0x04, 7}, {0x29, 0x05, 8}, {0x29, 0x06, 9}, {0x29, 0x07, 2}}));
    // The tag matches, but two values cannot fill four registers.
    EXPECT_EQ(fixture.controller->restore(Bytes{0xA0, 1, 2}).error().text, "Aura snapshot too short");
}

TEST(RgbControllerHelpers, ColorAtRepeatsTheLastAndDefaultsToBlack) {
    const Rgb red{0xFF, 0, 0};
    // Index 2 lies past the single colour, so the last one is repeated; an empty list gives black
    // instead of reading out of range.
    EXPECT_EQ(color_at({red}, 2), red);
    EXPECT_EQ(color_at({}, 0), Rgb{});
    EXPECT_EQ(tag_snapshot(0x33, Bytes{1, 2}), (Bytes{0x33, 1, 2}));
}

}  // namespace
}  // namespace tamber_worker::lighting
