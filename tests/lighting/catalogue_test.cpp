// The board catalogue's candidate lists and the probe over device models:
// probe order, a failed signature moving on, write handshakes only for exact
// boards, the bus handed back, and EEPROMs on display channels left alone.
#include <gtest/gtest.h>

#include "lighting/catalogue.hpp"
#include "support/i2c_models.hpp"

namespace tamber_worker::lighting {
namespace {

using test_support::EneChipModel;
using test_support::EepromModel;
using test_support::FixedReply;
using test_support::I2cModelHost;
using test_support::I2cTransfer;
using test_support::RegisterFile;
using K = RgbControllerKind;
using M = MatchedBy;

std::vector<std::string> candidate_texts(const std::vector<RgbCandidate>& candidates) {
    std::vector<std::string> texts;
    for (const RgbCandidate& c : candidates) {
        texts.push_back(fmt::format("{}@0x{:02x}/{}", kind_name(c.kind), c.address, matched_by_text(c.matched_by)));
    }
    return texts;
}

TEST(BoardCatalogue, CandidateListsPerBoard) {
    const std::vector<std::string> fallbacks{"GalaxV2@0x51/pci_slot_fallback", "GalaxV1@0x23/pci_slot_fallback"};
    const std::vector<std::string> all_fallbacks{"EneGpu@0x67/pci_slot_fallback", "AuraGpuDirect@0x29/pci_slot_fallback",
                                                 "AuraGpuDirect@0x2a/pci_slot_fallback", fallbacks[0], fallbacks[1]};
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        PciIds ids;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"ASUS exact board",
         {0x1043, 0x889C, 0x10DE, 0x2684},
         with({"EneGpu@0x67/exact_board", "EneGpu@0x67/vendor_catalog", "AuraGpuDirect@0x29/vendor_catalog",
               "AuraGpuDirect@0x2a/vendor_catalog"},
              fallbacks)},
        {"unknown ids", {}, all_fallbacks},
        {"MSI on an Ada GPU", {0x1462, 0x5103, 0x10DE, 0x2684}, with({"MsiGpuV2@0x68/vendor_catalog"}, all_fallbacks)},
        {"MSI on an Ampere GPU", {0x1462, 0x3880, 0x10DE, 0x2204}, with({"MsiGpu@0x68/vendor_catalog"}, all_fallbacks)},
        {"MSI on an AMD GPU", {0x1462, 0x5103, 0x1002, 0x7000}, with({"MsiGpu@0x68/vendor_catalog"}, all_fallbacks)},
        {"MSI, GPU device unread", {0x1462, 0x5103, 0x10DE, std::nullopt},
         with({"MsiGpuV2@0x68/vendor_catalog"}, all_fallbacks)},
        {"Gigabyte exact board", {0x1458, 0x4044}, with({"GigabyteFusion2Gpu@0x63/exact_board"}, all_fallbacks)},
        {"other Gigabyte board", {0x1458, 0x4000}, all_fallbacks},
        {"Colorful board", {0x7377, 0x1200}, all_fallbacks},
        {"Galax board (NVIDIA subsystem)", {0x10DE, 0x1234},
         with({"GalaxV2@0x51/vendor_catalog", "GalaxV1@0x23/vendor_catalog"},
              {all_fallbacks[0], all_fallbacks[1], all_fallbacks[2]})},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(candidate_texts(match_rgb_catalogue(test.ids)), test.expected);
    }
    EXPECT_EQ(rgb_board_catalogue().size(), 26u);
}

struct ProbeFixture {
    I2cModelHost host;
    I2cBusPtr open(std::uint32_t bus = 1) { return *host.opener()(bus); }
};

TEST(ControllerProbe, EneLayoutFromVersionAndLedCountClamp) {
    struct Case {
        std::string version;
        std::uint8_t byte2;
        std::uint8_t byte3;
        unsigned leds;
        std::uint16_t direct_base;
    };
    const std::vector<Case> cases{
        {"AUMA0-E6K5-0107", 9, 0, 1, 0x8100},   {"AUMA0-E6K5-0107", 9, 200, 64, 0x8100},
        {"AUMA0-E6K5-0104", 7, 99, 7, 0x8100},  {"ROG STRIX ARION", 12, 0, 12, 0x8100},
        {"AUDA0-E6K5-9999", 5, 0, 5, 0x8000},   {"", 64, 0, 64, 0x8000},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.version);
        ProbeFixture fixture;
        auto chip = std::make_shared<EneChipModel>(test.version, test.byte2, test.byte3);
        fixture.host.add(1, 0x67, chip);
        auto outcome = probe_rgb_controller(fixture.open(), true, match_rgb_catalogue({0x1043, 0x889C}));
        ASSERT_TRUE(std::holds_alternative<ProbeOutcome>(outcome));
        auto& probed = std::get<ProbeOutcome>(outcome);
        EXPECT_EQ(probed.controller->vendor(), "asus-ene");
        EXPECT_EQ(probed.controller->zone_count(), test.leds);
        EXPECT_EQ(probed.matched_by, MatchedBy::ExactBoard);
        EXPECT_FALSE(probed.vendor_presence);
        // The layout shows in where the direct colours go.
        fixture.host.clear_transcript();
        ASSERT_TRUE(probed.controller->set_color({1, 2, 3}));
        const auto writes = fixture.host.writes();
        ASSERT_GE(writes.size(), 6u);
        EXPECT_EQ(writes[4], (Bytes{0x67, 0x00, static_cast<std::uint8_t>(test.direct_base >> 8),
                                    static_cast<std::uint8_t>(test.direct_base & 0xFF)}));
    }
}

TEST(ControllerProbe, FailedSignatureMovesOnAndProbeWritesNothing) {
    ProbeFixture fixture;
    auto chip = std::make_shared<EneChipModel>("AUMA0-E6K5-0107", 0, 3);
    chip->bad_signature_register = 0xA5;
    fixture.host.add(1, 0x67, chip);
    fixture.host.add(1, 0x2A, std::make_shared<RegisterFile>(std::map<std::uint8_t, std::uint8_t>{{0x20, 0x15}, {0x21, 0x89}}));
    auto outcome = probe_rgb_controller(fixture.open(), true, match_rgb_catalogue({0x1043, 0x889C}));
    ASSERT_TRUE(std::holds_alternative<ProbeOutcome>(outcome));
    const auto& probed = std::get<ProbeOutcome>(outcome);
    EXPECT_EQ(probed.controller->vendor(), "asus-aura");
    EXPECT_EQ(probed.candidate.address, 0x2A);
    EXPECT_EQ(probed.matched_by, MatchedBy::VendorCatalog);
    // The ENE candidate was tried twice (exact row, vendor row), Aura at 0x29 found nothing.
    for (const I2cTransfer& transfer : fixture.host.transcript()) {
        EXPECT_NE(transfer.kind, I2cTransfer::Kind::Write) << "probe wrote to 0x" << std::hex << int(transfer.address);
    }
}

TEST(ControllerProbe, NothingAnswersHandsTheSameBusBack) {
    ProbeFixture fixture;
    fixture.host.add(1, 0x10, std::make_shared<RegisterFile>());
    I2cBusPtr bus = fixture.open();
    I2cBus* const raw = bus.get();
    auto outcome = probe_rgb_controller(std::move(bus), false, match_rgb_catalogue({}));
    ASSERT_TRUE(std::holds_alternative<I2cBusPtr>(outcome));
    EXPECT_EQ(std::get<I2cBusPtr>(outcome).get(), raw);
    EXPECT_EQ(fixture.host.closed(), 0u);
    EXPECT_TRUE(std::get<I2cBusPtr>(outcome)->write_read(0x10, Bytes{0x00}, 1));
}

TEST(ControllerProbe, HandshakeWritesOnlyForExactBoards) {
    // Devices that would answer every handshake.
    const auto answering = [] { return std::make_shared<FixedReply>(Bytes{0xAB, 0x01, 0x01, 0x01}); };
    for (const PciIds ids : {PciIds{0x1458, 0x4000}, PciIds{0x7377, 0x1200}}) {
        ProbeFixture fixture;
        for (std::uint8_t address : {0x50, 0x61, 0x63, 0x75}) fixture.host.add(1, address, answering());
        auto outcome = probe_rgb_controller(fixture.open(), true, match_rgb_catalogue(ids));
        EXPECT_TRUE(fixture.host.writes().empty());
    }
    // The exact Gigabyte board is greeted at its own address only.
    ProbeFixture fixture;
    for (std::uint8_t address : {0x50, 0x63}) fixture.host.add(1, address, answering());
    EXPECT_TRUE(identify_rgb_controller(*fixture.open(), K::GigabyteFusion2Gpu, 0x63));
    EXPECT_EQ(fixture.host.writes(), (std::vector<Bytes>{{0x63, 0xAB, 0, 0, 0, 0, 0, 0, 0}}));
}

TEST(ControllerProbe, SignatureReadsOfEachKind) {
    using Registers = std::map<std::uint8_t, std::uint8_t>;
    struct Case {
        const char* name;
        K kind;
        std::uint8_t address;
        std::shared_ptr<test_support::I2cDeviceModel> device;
        bool identified;
    };
    const std::vector<Case> cases{
        {"Aura magic", K::AuraGpuDirect, 0x29, std::make_shared<RegisterFile>(Registers{{0x20, 0x15}, {0x21, 0x89}}), true},
        {"Aura wrong magic", K::AuraGpuDirect, 0x29, std::make_shared<RegisterFile>(Registers{{0x20, 0x89}}), false},
        {"Galax v1 0x30", K::GalaxV1, 0x23, std::make_shared<RegisterFile>(Registers{{0x00, 0x30}}), true},
        {"Galax v1 0x27", K::GalaxV1, 0x23, std::make_shared<RegisterFile>(Registers{{0x00, 0x27}}), true},
        {"Galax v1 other", K::GalaxV1, 0x23, std::make_shared<RegisterFile>(Registers{{0x00, 0x31}}), false},
        {"Galax v2", K::GalaxV2, 0x51, std::make_shared<RegisterFile>(Registers{{0x00, 0x80}}), true},
        {"MSI presence", K::MsiGpu, 0x68, std::make_shared<RegisterFile>(), true},
        {"EVGA Ampere six bytes", K::EvgaGpuV3, 0x2D, std::make_shared<RegisterFile>(), true},
        {"GP102 at its address", K::EvgaGp102, 0x4A, std::make_shared<RegisterFile>(Registers{{0x04, 0x91}}), true},
        {"GP102 elsewhere", K::EvgaGp102, 0x49, std::make_shared<RegisterFile>(Registers{{0x04, 0x91}}), false},
        {"Colorful handshake", K::Colorful, 0x61, std::make_shared<FixedReply>(Bytes{0xAA, 0xEF, 0x81}), true},
        {"Colorful wrong reply", K::Colorful, 0x61, std::make_shared<FixedReply>(Bytes{0xAA, 0xEF, 0x80}), false},
        {"Blackwell", K::GigabyteFusion2Blackwell, 0x75, std::make_shared<FixedReply>(Bytes{1, 1, 1}), true},
        {"Fusion v1 at 0x48 needs no reply", K::GigabyteFusionGpu, 0x48, std::make_shared<FixedReply>(Bytes{0}), true},
        {"Fusion v1 version", K::GigabyteFusionGpu, 0x47, std::make_shared<FixedReply>(Bytes{0xAB}), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ProbeFixture fixture;
        fixture.host.add(1, test.address, test.device);
        EXPECT_EQ(identify_rgb_controller(*fixture.open(), test.kind, test.address), test.identified);
    }
    ProbeFixture nothing;
    nothing.host.add(1, 0x10, std::make_shared<RegisterFile>());
    EXPECT_FALSE(identify_rgb_controller(*nothing.open(), K::MsiGpu, 0x68));
}

// A display channel: the monitor's EDID at 0x50 and more EEPROM at 0x51 whose
// first byte happens to be the Galax v2 signature.
TEST(ControllerProbe, EepromOnADisplayChannelIsNeverTakenForAController) {
    ProbeFixture fixture;
    auto edid = std::make_shared<EepromModel>(test_support::edid_block());
    Bytes second_page(256, 0x80);
    auto extension = std::make_shared<EepromModel>(second_page);
    fixture.host.add(1, 0x50, edid);
    fixture.host.add(1, 0x51, extension);
    EXPECT_FALSE(identify_rgb_controller(*fixture.open(), K::GalaxV2, 0x51));
    auto outcome = probe_rgb_controller(fixture.open(), true, match_rgb_catalogue({0x10DE, 0x1234}));
    EXPECT_TRUE(std::holds_alternative<I2cBusPtr>(outcome));
    EXPECT_EQ(edid->data_writes + extension->data_writes, 0u);
    EXPECT_TRUE(fixture.host.writes().empty());

    // Without an EDID at 0x50 the same byte identifies the chip.
    ProbeFixture chip;
    chip.host.add(1, 0x51, std::make_shared<RegisterFile>(std::map<std::uint8_t, std::uint8_t>{{0x00, 0x80}}));
    EXPECT_TRUE(identify_rgb_controller(*chip.open(), K::GalaxV2, 0x51));
}

}  // namespace
}  // namespace tamber_worker::lighting
