// The MSI, Gigabyte, EVGA, PNY, Galax and Colorful controllers against device
// models: the byte sequences of their colours, effects and restores.
#include <gtest/gtest.h>

#include "lighting/catalogue.hpp"
#include "lighting/controllers/families.hpp"
#include "support/i2c_models.hpp"

namespace tamber_worker::lighting {
namespace {

using test_support::I2cModelHost;
using test_support::RegisterFile;
using Writes = std::vector<Bytes>;

// Checks the controllers of several card families by comparing their recorded I2C writes with
// literal byte lists. Each rig holds a fake host with one register-file chip, hands out a bus for
// the controller, and collects requested pauses instead of waiting. Tests apply an effect, a
// colour or a restore and then look at the whole transcript or at chosen positions in it. Since
// the transcript keeps growing, a test that reuses a rig clears it between steps or expects the
// writes of several calls together.
struct FamilyRig {
    I2cModelHost host;
    std::shared_ptr<RegisterFile> chip = std::make_shared<RegisterFile>();
    std::vector<std::chrono::milliseconds> pauses;

    explicit FamilyRig(std::uint8_t address) { host.add(1, address, chip); }
    I2cBusPtr bus() { return *host.opener()(1); }
    Sleeper sleeper() {
        // The lambda holds a pointer to this rig, so the rig must stay in place and outlive every
        // controller that was given the sleeper.
        return [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    }
};

// With the defaults the effect carries no colours and no parameters, which the refusal messages
// call form "none".
ValidatedEffect fx(std::string id, std::vector<Rgb> colors = {}, EffectParameters parameters = {}) {
    return {std::move(id), std::move(colors), parameters};
}

// [address, register, value] writes.
Writes registers(std::uint8_t address, std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> values) {
    Writes writes;
    // Gives one three-byte write per pair and keeps the order of the list, which the comparisons
    // depend on.
    for (const auto& [reg, value] : values) writes.push_back({address, reg, value});
    return writes;
}

// Strings write lists together in order, for sequences that mix single-register writes with longer
// blocks.
Writes joined(std::initializer_list<Writes> parts) {
    Writes all;
    for (const Writes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

constexpr Rgb kRed{0xFF, 0, 0};
constexpr Rgb kGreen{0, 0xFF, 0};
constexpr Rgb kBlue{0, 0, 0xFF};

TEST(MsiController, V1StaticRepeatsTheLastColourAndWritesBrightness) {
    FamilyRig rig(0x68);
    auto msi = make_msi_controller(rig.bus(), 0x68, false, rig.sleeper());
    ASSERT_TRUE(msi->apply_effect(fx("static", {kRed}, {.brightness = 50})));
    // The single red fills all three colour slots: 0x30 to 0x32, 0x27 to 0x29 and 0x2A to 0x2C.
    // Brightness goes out unscaled in 0x36, and the mode in 0x22 is written last.
    EXPECT_EQ(rig.host.writes(), registers(0x68, {{0x26, 0},
                                                  {0x30, 0xFF}, {0x31, 0}, {0x32, 0},
                                                  {0x27, 0xFF}, {0x28, 0}, {0x29, 0},
                                                  {0x2A, 0xFF}, {0x2B, 0}, {0x2C, 0},
                                                  {0x36, 50}, {0x22, 0x13}}));
    // Only the V2 variant asks for pauses; V1 must leave the sleeper alone.
    EXPECT_TRUE(rig.pauses.empty());
}

TEST(MsiController, V2PausesAfterEveryWriteAndScalesBrightness) {
    // The three points lie on 20 + brightness * 4 / 5, so 50 gives 60 and even a brightness of 0
    // leaves 20 in the register.
    for (const auto& [brightness, value] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0, 20}, {50, 60}, {100, 100}}) {
        FamilyRig rig(0x68);
        auto msi = make_msi_controller(rig.bus(), 0x68, true, rig.sleeper());
        ASSERT_TRUE(msi->apply_effect(fx("static", {kRed}, {.brightness = brightness})));
        EXPECT_EQ(rig.host.writes(), registers(0x68, {{0x2E, 0}, {0x22, 0x1C}, {0x30, 0xFF}, {0x31, 0}, {0x32, 0},
                                                      {0x36, value}, {0x22, 0x13}}));
        // Seven writes give seven pauses of 20 ms, so there is one after the last write too.
        EXPECT_EQ(rig.pauses, std::vector<std::chrono::milliseconds>(7, std::chrono::milliseconds(20)));
    }
}

TEST(MsiController, SpeedDirectionAndColourBlocks) {
    struct Case {
        const char* name;
        bool v2;
        ValidatedEffect effect;
        Writes expected;
    };
    // Speed becomes a step where lower is faster: 24 gives 4, 25 gives 2 and 75 gives 1, which
    // pins the edges of the ranges. On V2, Left writes 3 to 0x46 and Right writes 0. V2 colour
    // blocks carry blue, green, red, so red is 0, 0, 0xFF. Wave repeats its one colour in three
    // blocks, while breathing with two colours sends just two.
    const std::vector<Case> cases{
        {"v1 speed 24", false, fx("rainbow", {}, {.speed = 24, .brightness = 100}),
         registers(0x68, {{0x26, 0}, {0x36, 100}, {0x38, 4}, {0x22, 8}})},
        {"v1 speed 25", false, fx("magic", {}, {.speed = 25, .brightness = 100}),
         registers(0x68, {{0x26, 0}, {0x36, 100}, {0x38, 2}, {0x22, 7}})},
        {"v1 speed 75", false, fx("streaming", {}, {.speed = 75, .brightness = 100}),
         registers(0x68, {{0x26, 0}, {0x36, 100}, {0x38, 1}, {0x22, 6}})},
        {"v2 wave left", true, fx("wave", {kRed}, {.speed = 0, .brightness = 100, .direction = LedDirection::Left}),
         joined({registers(0x68, {{0x2E, 0}, {0x22, 0x1C}, {0x46, 3}}),
                 {{0x68, 0x27, 0, 0, 0xFF}, {0x68, 0x28, 0, 0, 0xFF}, {0x68, 0x29, 0, 0, 0xFF}},
                 registers(0x68, {{0x36, 100}, {0x38, 4}, {0x22, 8}})})},
        {"v2 rainbow wave right", true,
         fx("rainbow-wave", {}, {.speed = 100, .brightness = 100, .direction = LedDirection::Right}),
         registers(0x68, {{0x2E, 0}, {0x22, 0x1C}, {0x46, 0}, {0x36, 100}, {0x38, 1}, {0x22, 8}})},
        {"v2 breathing two colours", true, fx("breathing", {kRed, kBlue}, {.speed = 100, .brightness = 100}),
         joined({registers(0x68, {{0x2E, 0}, {0x22, 0x1C}}),
                 {{0x68, 0x27, 0x00, 0x00, 0xFF}, {0x68, 0x28, 0xFF, 0x00, 0x00}},
                 registers(0x68, {{0x36, 100}, {0x38, 1}, {0x22, 4}})})},
        {"off", true, fx("off"), registers(0x68, {{0x2E, 0}, {0x22, 1}})},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets its own rig, so its transcript starts empty.
        FamilyRig rig(0x68);
        auto msi = make_msi_controller(rig.bus(), 0x68, test.v2, rig.sleeper());
        ASSERT_TRUE(msi->apply_effect(test.effect));
        EXPECT_EQ(rig.host.writes(), test.expected);
    }
}

TEST(MsiController, RefusalsBeforeAnyWriteAndSnapshots) {
    FamilyRig rig(0x68);
    auto v2 = make_msi_controller(rig.bus(), 0x68, true, rig.sleeper());
    EXPECT_EQ(v2->apply_effect(fx("rhythm", {kRed}, {.speed = 1, .brightness = 1})).error().display(),
              "unsupported: effect rhythm is not available on MSI GPU");
    // Static needs a brightness on this controller, so a colour alone is refused.
    EXPECT_EQ(v2->apply_effect(fx("static", {kRed})).error().text, "effect static has unexpected validated parameter form none");
    EXPECT_TRUE(rig.host.writes().empty());
    // V2 saves no register values: the snapshot is the tag 0x33 and a 0 where V1 has a 1.
    // Restoring it therefore cannot bring the old look back.
    EXPECT_EQ(v2->snapshot(), (Bytes{0x33, 0x00}));
    ASSERT_TRUE(v2->restore(Bytes{0x33, 0x00}));
    EXPECT_EQ(rig.host.writes().back(), (Bytes{0x68, 0x22, 0x13}));  // static black

    FamilyRig v1rig(0x68);
    // The colour registers hold 1 to 9 in the order in which the controller saves them, so a
    // mix-up between slots would be visible.
    v1rig.chip->registers = {{0x30, 1}, {0x31, 2}, {0x32, 3}, {0x27, 4}, {0x28, 5}, {0x29, 6},
                             {0x2A, 7}, {0x2B, 8}, {0x2C, 9}, {0x22, 0x13}, {0x36, 80}, {0x38, 2}};
    auto v1 = make_msi_controller(v1rig.bus(), 0x68, false, v1rig.sleeper());
    const auto snapshot = v1->snapshot();
    // After the tag and the 1 come mode, brightness and speed (0x22, 0x36, 0x38), then the nine
    // colour bytes, starting with 0x30 and not with the lowest register.
    EXPECT_EQ(snapshot, (Bytes{0x33, 0x01, 0x13, 80, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    v1rig.host.clear_transcript();
    ASSERT_TRUE(v1->restore(*snapshot));
    // Restoring does not follow the snapshot's order: the colours go first, then speed, then
    // brightness, and the mode comes last as it does for an effect.
    EXPECT_EQ(v1rig.host.writes(), registers(0x68, {{0x26, 0}, {0x30, 1}, {0x31, 2}, {0x32, 3}, {0x27, 4}, {0x28, 5},
                                                    {0x29, 6}, {0x2A, 7}, {0x2B, 8}, {0x2C, 9}, {0x38, 2}, {0x36, 80},
                                                    {0x22, 0x13}}));
}

TEST(GigabyteControllers, FusionV1CommandsByteByByte) {
    FamilyRig at62(0x62);
    auto v1 = make_gigabyte_controller(at62.bus(), 0x62, GigabyteGeneration::FusionV1);
    ASSERT_TRUE(v1->set_color({0xFF, 0xFF, 0xFF}));
    Writes expected;
    // Each byte is a bus write of its own. At 0x62 both commands, 0x40 with the colour and 0x88
    // with the mode, are filled with zeros to eight bytes, which makes sixteen writes.
    for (std::uint8_t b : {0x40, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x88, 0x01, 0x05, 0x63, 0, 0, 0, 0}) expected.push_back({0x62, b});
    EXPECT_EQ(at62.host.writes(), expected);

    FamilyRig at48(0x48);
    auto plain = make_gigabyte_controller(at48.bus(), 0x48, GigabyteGeneration::FusionV1);
    ASSERT_TRUE(plain->set_color({0xFF, 0xFF, 0xFF}));
    // The same colour takes half as many writes at 0x48, so the address decides the length of a
    // command, not just its target.
    EXPECT_EQ(at48.host.writes().size(), 8u);
    at48.host.clear_transcript();
    ASSERT_TRUE(plain->apply_effect(fx("color-cycle", {}, {.speed = 100, .brightness = 100})));
    // Four bytes and no zero padding. Speed and brightness of 100 leave as 9 and 99.
    EXPECT_EQ(at48.host.writes(), (Writes{{0x48, 0x88}, {0x48, 0x10}, {0x48, 9}, {0x48, 99}}));
}

TEST(GigabyteControllers, Fusion2Packets) {
    FamilyRig rig(0x63);
    auto fusion = make_gigabyte_controller(rig.bus(), 0x63, GigabyteGeneration::Fusion2);
    ASSERT_TRUE(fusion->apply_effect(fx("static", {kRed}, {.brightness = 100})));
    const Writes writes = rig.host.writes();
    ASSERT_EQ(writes.size(), 10u);
    // A packet is eight bytes after the address, filled with zeros. Brightness 100 is sent as
    // 0x63, which is 99.
    EXPECT_EQ(writes[0], (Bytes{0x63, 0x88, 0x01, 0x03, 0x63, 0x00, 1, 0, 0}));
    // This packet has room for two colours and holds red twice; the 0xB1 packet checked next holds
    // it once, followed by zeros.
    EXPECT_EQ(writes[1], (Bytes{0x63, 0xB0, 0x01, 0xFF, 0, 0, 0xFF, 0, 0}));
    EXPECT_EQ(writes[5], (Bytes{0x63, 0xB1, 0x01, 0xFF, 0, 0, 0, 0, 0}));
    EXPECT_EQ(writes[9], (Bytes{0x63, 0x40, 0xFF, 0, 0, 5, 0, 0, 0}));

    rig.host.clear_transcript();
    ASSERT_TRUE(fusion->apply_effect(fx("tricolor", {kRed, kGreen, kBlue}, {.speed = 50, .brightness = 100})));
    const Writes tricolor = rig.host.writes();
    ASSERT_EQ(tricolor.size(), 25u);
    EXPECT_EQ(tricolor[0], (Bytes{0x63, 0x88, 11, 3, 99, 3, 1, 0, 0}));
    // The first packet takes red and green. Blue, the last in the list, then fills both places of
    // the packets checked after it.
    EXPECT_EQ(tricolor[1], (Bytes{0x63, 0xB0, 11, 0xFF, 0, 0, 0, 0xFF, 0}));
    EXPECT_EQ(tricolor[2], (Bytes{0x63, 0xB1, 11, 0, 0, 0xFF, 0, 0, 0xFF}));
    EXPECT_EQ(tricolor[4], (Bytes{0x63, 0xB3, 11, 0, 0, 0xFF, 0, 0, 0xFF}));
    EXPECT_EQ(tricolor[6], (Bytes{0x63, 0xB4, 11, 0xFF, 0, 0, 0, 0xFF, 0}));  // zone 2: 0xB0 + 4

    rig.host.clear_transcript();
    // The snapshot is nothing but the tag, so there is no colour to bring back and the controller
    // writes black.
    ASSERT_TRUE(fusion->restore(Bytes{0x72}));
    EXPECT_EQ(rig.host.writes()[1], (Bytes{0x63, 0xB0, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(fusion->restore(Bytes{0x71}).error().text, "restore called with a snapshot from a different controller");
}

TEST(GigabyteControllers, BlackwellReports) {
    FamilyRig rig(0x75);
    auto blackwell = make_gigabyte_controller(rig.bus(), 0x75, GigabyteGeneration::Fusion2Blackwell);
    // Covers both ends of the scales: 0 percent still gives 1 for speed and brightness, and 100
    // gives 6 and 10.
    for (const auto& [percent, speed, brightness] :
         std::vector<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>>{{0, 1, 1}, {100, 6, 10}}) {
        rig.host.clear_transcript();
        ASSERT_TRUE(blackwell->apply_effect(fx("breathing", {kBlue}, {.speed = percent, .brightness = percent})));
        const Writes writes = rig.host.writes();
        ASSERT_EQ(writes.size(), 6u);
        // One address byte and a 64-byte report. Comparing the full length also proves that the
        // bytes not set below stay zero.
        Bytes report(65, 0);
        report[0] = 0x75;
        report[1] = 0x12;
        report[2] = 0x01;
        report[3] = 2;
        report[4] = speed;
        report[5] = brightness;
        // Pure blue sets only the third of the three colour bytes, at offsets 6 to 8.
        report[8] = 0xFF;
        // The report under test is the last of six, one per zone; 5 is its number when counting
        // from zero.
        report[10] = 5;
        EXPECT_EQ(writes[5], report);
    }
    EXPECT_EQ(blackwell->zone_count(), 6u);
}

TEST(EvgaControllers, PascalAndTuring) {
    FamilyRig pascal_rig(0x49);
    auto pascal = make_evga_controller(pascal_rig.bus(), 0x49, EvgaGeneration::Pascal);
    ASSERT_TRUE(pascal->turn_off());
    // Restoring this snapshot gives the same write as turning off: the saved 1, 2, 3 do not reach
    // the chip.
    ASSERT_TRUE(pascal->restore(Bytes{0xE1, 1, 2, 3}));
    EXPECT_EQ(pascal_rig.host.writes(), registers(0x49, {{0x0C, 0}, {0x0C, 0}}));

    FamilyRig rig(0x49);
    auto turing = make_evga_controller(rig.bus(), 0x49, EvgaGeneration::Turing);
    ASSERT_TRUE(turing->apply_effect(fx("breathing", {kRed}, {.speed = 100, .brightness = 80})));
    // Every Turing update is wrapped in these four writes and the three closing ones, so the
    // payload starts at index 4. The index checks further down count on that.
    const Writes unlock = registers(0x49, {{0x0E, 0xE5}, {0x0E, 0xE9}, {0x0E, 0xF5}, {0x0E, 0xF9}});
    const Writes lock = registers(0x49, {{0x08, 1}, {0x0E, 0xF0}, {0x0E, 0xE0}});
    // Red and brightness 80 are sent twice, to 0x6C and to 0x70 onwards. Times are 16-bit values
    // with the low byte in the lower register: 0xFA, 0 is 250 at full speed. The mode in 0x60 is
    // written last, just before the lock.
    EXPECT_EQ(rig.host.writes(),
              joined({unlock,
                      registers(0x49, {{0x6C, 0xFF}, {0x6D, 0}, {0x6E, 0}, {0x6F, 80}, {0x70, 0xFF}, {0x71, 0}, {0x72, 0},
                                       {0x73, 80}, {0x74, 0xFA}, {0x75, 0}, {0x64, 0xFA}, {0x65, 0}, {0x68, 0xFA},
                                       {0x69, 0}, {0x62, 0xFA}, {0x63, 0}, {0x66, 0xFA}, {0x67, 0}, {0x60, 0x22}}),
                      lock}));
    rig.host.clear_transcript();
    ASSERT_TRUE(turing->apply_effect(fx("flashing", {kRed}, {.speed = 0, .brightness = 80})));
    const Writes flashing = rig.host.writes();
    // Index 12 is four unlock writes plus eight for the colours. At speed 0 the time is 0x09C4, or
    // 2500, ten times that of speed 100.
    EXPECT_EQ(flashing[12], (Bytes{0x49, 0x74, 0xC4}));
    EXPECT_EQ(flashing[13], (Bytes{0x49, 0x75, 0x09}));
    EXPECT_EQ(flashing[14], (Bytes{0x49, 0x64, 0x00}));  // half: V = 0

    const auto snapshot = turing->snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->size(), 24u);
    rig.host.clear_transcript();
    Bytes short_snapshot(*snapshot);
    // With 23 bytes instead of 24 the snapshot cannot be used, yet restore still reports success,
    // because it falls back to turning the light off.
    short_snapshot.pop_back();
    ASSERT_TRUE(turing->restore(short_snapshot));
    EXPECT_EQ(rig.host.writes()[12], (Bytes{0x49, 0x60, 0x00}));  // turned off instead
}

TEST(EvgaControllers, AmpereMessages) {
    FamilyRig rig(0x2D);
    auto ampere = make_evga_controller(rig.bus(), 0x2D, EvgaGeneration::Ampere);
    // Each update opens with this message. In the Ampere messages the byte after the command is
    // the number of bytes that follow: here 0x04 for C6 EB EA 15.
    const Bytes preamble{0x2D, 0xB2, 0x04, 0xC6, 0xEB, 0xEA, 0x15};
    // The commit closes the update, and the mode is the only byte in it that varies. Its length
    // 0x09 covers the mode, seven 0xFF and the final 1.
    const auto commit = [](std::uint8_t mode) {
        return Bytes{0x2D, 0xC0, 0x09, mode, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    };
    ASSERT_TRUE(ampere->apply_effect(fx("static", {{1, 2, 3}}, {.brightness = 100})));
    EXPECT_EQ(rig.host.writes(), (Writes{preamble, {0x2D, 0xC1, 0x04, 0xFF, 1, 2, 3}, commit(1)}));

    rig.host.clear_transcript();
    ASSERT_TRUE(ampere->apply_effect(fx("color-stack", {kRed, kGreen, kBlue},
                                        {.speed = 100, .brightness = 100, .direction = LedDirection::Right})));
    // Each colour takes four bytes, 0xFF followed by red, green and blue, so the three given here
    // use twelve.
    Bytes block{0x2D, 0xDD, 0x1E, 0xFF, 0xFF, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0xFF};
    // Growing to 31 bytes fills the four unused colour places with 0xFF. The two time bytes bring
    // it to 33: address, command, length and the 0x1E (30) bytes which that length announces.
    block.resize(1 + 1 + 29, 0xFF);
    block.push_back(0xE8);  // T = 1000
    block.push_back(0x03);
    EXPECT_EQ(rig.host.writes(), (Writes{preamble, {0x2D, 0xE6, 0x04, 0x03, 0xFF, 0xFF, 0xFF},
                                         {0x2D, 0xEB, 0x04, 0x00, 0xFF, 0xFF, 0xFF}, block, commit(8)}));
}

TEST(EvgaControllers, Gp102AlwaysTalksToItsOwnAddress) {
    I2cModelHost host;
    // A chip that would pass the GP102 test at 0x49 too.
    host.add(1, 0x49, std::make_shared<RegisterFile>(std::map<std::uint8_t, std::uint8_t>{{0x04, 0x91}}));
    host.add(1, kEvgaGp102Address, std::make_shared<RegisterFile>(std::map<std::uint8_t, std::uint8_t>{{0x04, 0x1F}}));
    auto gp102 = make_evga_gp102_controller(*host.opener()(1));
    ASSERT_TRUE(gp102->set_color(kRed));
    // The controller is built from the bus alone, with no address argument, so a chip answering at
    // 0x49 cannot draw its writes.
    for (const Bytes& write : host.writes()) EXPECT_EQ(write[0], kEvgaGp102Address);
    // The probe takes it only where it identified.
    auto bus = *host.opener()(1);
    // The candidate names the GP102 kind but at 0x49. The probe makes no controller for it and
    // hands the bus back, which is why the variant holds the bus pointer. The bus was moved in, so
    // it needed an opening of its own.
    auto probed = probe_rgb_controller(std::move(bus), true, {{false, MatchedBy::ExactBoard, RgbControllerKind::EvgaGp102, 0x49}});
    EXPECT_TRUE(std::holds_alternative<I2cBusPtr>(probed));
}

TEST(PnyControllers, RegisterLovelaceAndEpicX) {
    FamilyRig rig(0x49);
    auto pny = make_pny_controller(rig.bus(), 0x49, PnyKind::TuringAda);
    ASSERT_TRUE(pny->apply_effect(fx("static", {kRed}, {.brightness = 40})));
    // Brightness is the last write of a static colour and goes out unscaled.
    EXPECT_EQ(rig.host.writes().back(), (Bytes{0x49, 0x6F, 40}));
    rig.host.clear_transcript();
    ASSERT_TRUE(pny->apply_effect(fx("strobe", {kRed}, {.speed = 100, .brightness = 70})));
    EXPECT_EQ(rig.host.writes(), registers(0x49, {{0xE0, 2}, {0xE1, 0}, {0xE2, 255}, {0xE3, 0}, {0xE4, 0xFF}, {0xE5, 0},
                                                  {0xE6, 0}, {0xE7, 70}, {0xE8, 5}}));

    FamilyRig lovelace_rig(0x60);
    auto lovelace = make_pny_controller(lovelace_rig.bus(), 0x60, PnyKind::Lovelace);
    ASSERT_TRUE(lovelace->apply_effect(fx("breathing", {kRed}, {.speed = 0})));
    ASSERT_TRUE(lovelace->apply_effect(fx("breathing", {kRed}, {.speed = 100})));
    // The speed byte runs backwards, 25 at speed 0 and 0 at speed 100. The two calls share one
    // transcript, so their writes are compared together.
    EXPECT_EQ(lovelace_rig.host.writes(), (Writes{{0x60, 2, 2, 0xFF, 25, 0, 0xFF, 0, 0}, {0x60, 2, 2, 0xFF, 0, 0, 0xFF, 0, 0}}));

    // The extended layout adds one zone and four writes for a plain colour.
    for (const auto& [extended, writes] : std::vector<std::pair<bool, std::size_t>>{{false, 43}, {true, 47}}) {
        FamilyRig epic(0x60);
        auto controller = make_pny_controller(epic.bus(), 0x60, PnyKind::ArgbEpicX, extended);
        ASSERT_TRUE(controller->set_color(kRed));
        EXPECT_EQ(epic.host.writes().size(), writes);
        EXPECT_EQ(controller->zone_count(), extended ? 4u : 3u);
    }
    FamilyRig epic(0x60);
    auto controller = make_pny_controller(epic.bus(), 0x60, PnyKind::ArgbEpicX, false);
    ASSERT_TRUE(controller->apply_effect(fx("neon", {}, {.speed = 100, .brightness = 100})));
    ASSERT_TRUE(controller->apply_effect(fx("neon", {}, {.speed = 0, .brightness = 100})));
    // Each call sends two packets that differ only in the first byte after the address. The speed
    // byte runs backwards again, but on another scale than Lovelace: 0 at speed 100 and 95 at
    // speed 0.
    EXPECT_EQ(epic.host.writes(), (Writes{{0x60, 4, 4, 255, 0, 0, 0, 0, 0}, {0x60, 2, 4, 255, 0, 0, 0, 0, 0},
                                          {0x60, 4, 4, 255, 95, 0, 0, 0, 0}, {0x60, 2, 4, 255, 95, 0, 0, 0, 0}}));
}

TEST(GalaxControllers, RegistersSnapshotsAndRestores) {
    FamilyRig rig(0x51);
    auto v2 = make_galax_controller(rig.bus(), 0x51, true);
    ASSERT_TRUE(v2->apply_effect(fx("off")));
    EXPECT_EQ(rig.host.writes(), registers(0x51, {{0x27, 0}, {0x30, 0x19}}));
    // The values sit on both sides of each step: up to 24 gives level 1, 25 to 74 gives 2, and
    // from 75 on it is 3.
    for (const auto& [brightness, value] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{{24, 1}, {25, 2}, {74, 2}, {75, 3}}) {
        rig.host.clear_transcript();
        ASSERT_TRUE(v2->apply_effect(fx("static", {kRed}, {.speed = 100, .brightness = brightness})));
        // Speed 100 is written as 9 to both 0x21 and 0x22. Every ordinary effect also writes 0 to
        // 0x27, which ends an external sync started earlier.
        EXPECT_EQ(rig.host.writes(), registers(0x51, {{0x02, 0xFF}, {0x03, 0}, {0x04, 0}, {0x21, 9}, {0x22, 9},
                                                      {0x2D, value}, {0x27, 0}, {0x30, 1}}));
    }
    rig.host.clear_transcript();
    ASSERT_TRUE(v2->apply_effect(fx("external-sync")));
    EXPECT_EQ(rig.host.writes(), registers(0x51, {{0x27, 1}, {0x30, 1}}));
    rig.host.clear_transcript();
    // Parentheses make ten bytes of 0x51, so the tag is right and only the length is wrong.
    // Restore still succeeds, but writes its fallback instead of the saved values.
    ASSERT_TRUE(v2->restore(Bytes(10, 0x51)));  // nine bytes: one too many
    EXPECT_EQ(rig.host.writes().back(), (Bytes{0x51, 0x2D, 0x64}));

    FamilyRig v1rig(0x23);
    v1rig.chip->registers = {{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 0x84}, {0x06, 0x02}};
    auto v1 = make_galax_controller(v1rig.bus(), 0x23, false);
    const auto snapshot = v1->snapshot();
    EXPECT_EQ(snapshot, (Bytes{0x23, 1, 2, 3, 0x84, 0x02}));
    ASSERT_TRUE(v1->set_color(kRed));
    ASSERT_TRUE(v1->restore(*snapshot));
    // Compares the chip's registers, not the transcript: after red has overwritten them, all five
    // must hold their old values again.
    EXPECT_EQ(v1rig.chip->registers, (std::map<std::uint8_t, std::uint8_t>{{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 0x84}, {0x06, 0x02}}));
    v1rig.host.clear_transcript();
    // Four values where five are needed: the fallback turns the colour black, clears 0x05 and sets
    // 0x06 to 1.
    ASSERT_TRUE(v1->restore(Bytes{0x23, 1, 2, 3, 4}));
    EXPECT_EQ(v1rig.host.writes(), registers(0x23, {{0x02, 0}, {0x03, 0}, {0x04, 0}, {0x05, 0}, {0x06, 1}}));
}

TEST(ColorfulController, ChecksummedFrames) {
    FamilyRig rig(0x61);
    auto colorful = make_colorful_controller(rig.bus(), 0x61);
    ASSERT_TRUE(colorful->turn_off());
    ASSERT_TRUE(colorful->set_color({0xFF, 0xFF, 0xFF}));
    // The last two bytes are the sum of those between the address and the sum itself, low byte
    // first. For black, AA + EF + 12 + 03 + 01 + FF = 0x02AE, sent as AE 02; white adds three
    // times 0xFF and gives 0x05AB.
    EXPECT_EQ(rig.host.writes(), (Writes{{0x61, 0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0, 0, 0, 0xAE, 0x02},
                                         {0x61, 0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0x05}}));
    EXPECT_EQ(colorful->apply_effect(fx("static", {kRed})).error().text,
              "effect static has unexpected validated parameter form none");
    // Only the tag is saved, so this snapshot holds no colour.
    EXPECT_EQ(colorful->snapshot(), Bytes{0x61});
}

}  // namespace
}  // namespace tamber_worker::lighting
