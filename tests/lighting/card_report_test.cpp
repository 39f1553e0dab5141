// The lighting discovery over fake sysfs trees and device models: outcome
// codes, the debug block, the answering-address scan and its cache, the log
// lines and one error report per board and outcome.
#include <gtest/gtest.h>

#include "core/error_reports.hpp"
#include "lighting/card_report.hpp"
#include "support/lighting_rig.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::lighting {
namespace {

using test_support::FixedReply;
using test_support::I2cTransfer;
using test_support::LightingRig;
using test_support::RegisterFile;

std::vector<core::ErrorReport> take_reports() {
    auto taken = core::take_error_reports();
    return taken ? std::move(taken->reports) : std::vector<core::ErrorReport>{};
}

// Reads of register 0x00 at 0x2D: only the answering-address scan makes them here.
std::size_t scan_reads(const LightingRig& rig) {
    std::size_t reads = 0;
    for (const I2cTransfer& transfer : rig.host.transcript()) {
        reads += transfer.kind == I2cTransfer::Kind::WriteRead && transfer.address == 0x2D && transfer.written == Bytes{0x00};
    }
    return reads;
}

TEST(CardReport, CataloguedControllerOnTheSecondAdapter) {
    LightingRig rig;
    const auto card = rig.sysfs.add_gpu("0000:01:00.0", {.vendor = 0x10DE, .device = 0x2684, .subsystem_vendor = 0x1043,
                                                         .subsystem_device = 0x889C});
    for (std::uint32_t bus : {4, 5, 6}) rig.sysfs.add_adapter(bus, card);
    rig.host.add(4, 0x10, std::make_shared<RegisterFile>());
    rig.host.add(5, 0x67, std::make_shared<test_support::EneChipModel>("AUDA0-E6K5-9999", 4));
    rig.host.add(6, 0x10, std::make_shared<RegisterFile>());
    (void)take_reports();
    const LedDiscoverySnapshot snapshot = rgb_card_report(rig.shared->hardware, rig.shared->scan_cache);
    ASSERT_EQ(snapshot.controllable.size(), 1u);
    EXPECT_EQ(snapshot.controllable[0].i2c_bus, 5u);
    EXPECT_EQ(snapshot.controllable[0].zones, 4u);
    const json::Value report = snapshot.reports.at(0).to_json();
    EXPECT_EQ(report["code"], "controllable");
    EXPECT_EQ(report["detail"], "controllable RGB controller detected");
    EXPECT_EQ(report["i2cBus"], 5);
    EXPECT_EQ(report["matchedBy"], "exact_board");
    EXPECT_EQ(report["identifiedBy"], "signature");
    EXPECT_EQ(report["validatedHw"], false);
    EXPECT_FALSE(report.contains("debug"));
    EXPECT_EQ(report["effects"][3], json::Value({{"id", "breathing"}, {"label", "Breathing"}, {"colorsMin", 1},
                                                 {"colorsMax", 1}, {"speed", true}, {"brightness", false},
                                                 {"direction", false}}));
    EXPECT_EQ(rig.host.opened(), 2u);  // adapter 6 was never opened
    EXPECT_EQ(rig.host.open_now(), 0u);
    EXPECT_TRUE(take_reports().empty());
}

TEST(CardReport, FallbackControllerIsReportedOnce) {
    LightingRig rig;
    const auto card = rig.sysfs.add_gpu("0000:01:00.0", {.vendor = 0x10DE, .device = 0x2204, .subsystem_vendor = 0x1234,
                                                         .subsystem_device = 0x5678});
    rig.sysfs.add_adapter(2, card);
    rig.host.add(2, 0x23, std::make_shared<RegisterFile>(std::map<std::uint8_t, std::uint8_t>{{0x00, 0x27}}));
    (void)take_reports();
    test_support::LogCapture capture;
    const auto first = rgb_card_report(rig.shared->hardware, rig.shared->scan_cache);
    const auto second = rgb_card_report(rig.shared->hardware, rig.shared->scan_cache);
    const auto lines = capture.finish();
    const json::Value report = first.reports.at(0).to_json();
    EXPECT_EQ(report["matchedBy"], "pci_slot_fallback");
    EXPECT_EQ(report["vendor"], "galax");
    EXPECT_EQ(json::dump(report["debug"]),
              R"({"pciVendor":"0x10de","pciDevice":"0x2204","subsystemVendor":"0x1234","subsystemDevice":"0x5678","i2cBuses":[2]})");
    EXPECT_EQ(test_support::lines_with_message(
                  lines, "led: RGB controller found on this card's PCI slot but no catalog row names this board \u2014 "
                         "locate works; please report these ids so a row can be added")
                  .size(),
              2u);
    const auto reports = take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].tag, core::ErrorTag::HardwareRgb);
    EXPECT_EQ(reports[0].name, "UnsupportedRgbCard(subsys=0x1234:0x5678 dev=0x10de:0x2204)");
    EXPECT_EQ(reports[0].message, "RGB locate works on this card, but no catalog row names this board");
    EXPECT_EQ(json::dump(*reports[0].context),
              R"({"i2c_buses":"2","discovery_code":"controllable","matched_by":"pci_slot_fallback",)"
              R"("identified_by":"signature","driver":"galax / Galax/KFA2 v1","subsystem_vendor":"0x1234",)"
              R"("subsystem_device":"0x5678","pci_vendor":"0x10de","pci_device":"0x2204"})");
}

TEST(CardReport, NoControllerOutcomesAndTheAnsweringScan) {
    LightingRig rig;
    // An MSI board whose chip answers register 0x00 at 0x68 but not 0x22: no driver identifies it.
    struct OnlyRegisterZero : RegisterFile {
        std::expected<Bytes, lighting::RgbError> on_write_read(const Bytes& bytes, std::size_t length) override {
            if (bytes != Bytes{0x00}) return std::unexpected(test_support::no_ack());
            return RegisterFile::on_write_read(bytes, length);
        }
    };
    const auto msi = rig.sysfs.add_gpu("0000:01:00.0", {.vendor = 0x10DE, .device = 0x2684, .subsystem_vendor = 0x1462,
                                                        .subsystem_device = 0x5103});
    rig.sysfs.add_adapter(1, msi);
    rig.host.add(1, 0x68, std::make_shared<OnlyRegisterZero>());
    rig.host.add(1, 0x49, std::make_shared<OnlyRegisterZero>());
    // An uncatalogued board with something at 0x60.
    const auto other = rig.sysfs.add_gpu("0000:02:00.0", {.vendor = 0x10DE, .subsystem_vendor = 0x1111}, "0000:00:02.0");
    rig.sysfs.add_adapter(2, other);
    rig.host.add(2, 0x60, std::make_shared<OnlyRegisterZero>());
    // A card whose adapter cannot be opened.
    const auto closed = rig.sysfs.add_gpu("0000:03:00.0", {.vendor = 0x1002}, "0000:00:03.0");
    rig.sysfs.add_adapter(3, closed);
    rig.host.make_unopenable(3);

    (void)take_reports();
    test_support::LogCapture capture;
    const auto snapshot = rgb_card_report(rig.shared->hardware, rig.shared->scan_cache);
    const auto lines = capture.finish();
    EXPECT_EQ(scan_reads(rig), 2u);  // both opened adapters scanned
    ASSERT_EQ(snapshot.reports.size(), 3u);
    EXPECT_TRUE(snapshot.controllable.empty());
    const json::Value no_ack = snapshot.reports[0].to_json();
    EXPECT_EQ(no_ack["code"], "controller_no_ack");
    EXPECT_EQ(json::dump(no_ack["debug"]["answeringAddresses"]),
              R"([{"i2cBus":1,"address":"0x49","expectedHere":false},{"i2cBus":1,"address":"0x68","expectedHere":true}])");
    EXPECT_EQ(no_ack["debug"]["catalogCandidates"], json::Value({"MsiGpuV2@0x68"}));
    const json::Value uncatalogued = snapshot.reports[1].to_json();
    EXPECT_EQ(uncatalogued["code"], "board_not_catalogued");
    const json::Value unavailable = snapshot.reports[2].to_json();
    EXPECT_EQ(unavailable["code"], "device_node_unavailable");
    EXPECT_EQ(unavailable["debug"]["unopenableBuses"],
              json::Value::array({{{"i2cBus", 3}, {"error", "i2c error: open /dev/i2c-3: Permission denied"}}}));
    EXPECT_FALSE(unavailable["debug"].contains("answeringAddresses"));
    EXPECT_EQ(test_support::lines_with_message(lines, "led: this card's i2c adapters cannot be opened").size(), 1u);

    const auto reports = take_reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "a device answered at a catalogued RGB address but no driver could identify it");
    EXPECT_EQ((*reports[0].context)["answering_addresses"], "1@0x49, 1@0x68*");
    EXPECT_EQ(reports[1].name, "UnsupportedRgbCard(subsys=0x1111:? dev=0x10de:?)");

    // Nothing changed: the second run takes the answering addresses from the cache.
    rig.host.clear_transcript();
    const auto again = rgb_card_report(rig.shared->hardware, rig.shared->scan_cache);
    EXPECT_EQ(again.reports[0].to_json(), no_ack);
    EXPECT_EQ(scan_reads(rig), 0u);
    EXPECT_TRUE(take_reports().empty());
}

TEST(CardReport, NoGpuAdaptersNoCards) {
    LightingRig rig;
    const auto snapshot = rgb_card_report(rig.shared->hardware, rig.shared->scan_cache);
    EXPECT_TRUE(snapshot.reports.empty());
    EXPECT_TRUE(snapshot.controllable.empty());
    EXPECT_EQ(rgb_scan_addresses(), (std::vector<std::uint8_t>{0x23, 0x29, 0x2A, 0x2D, 0x49, 0x51, 0x60, 0x67, 0x68}));
}

}  // namespace
}  // namespace tamber_worker::lighting
