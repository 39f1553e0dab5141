// Adapter discovery over fake sysfs trees: the nearest PCI device decides the
// owner, non-GPU and platform adapters are dropped, odd names are skipped;
// PCI id files and their text form.
#include <gtest/gtest.h>

#include "lighting/gpu_adapters.hpp"
#include "support/fake_sysfs.hpp"

namespace tamber_worker::lighting {
namespace {

using test_support::FakeSysfs;

TEST(GpuAdapters, OnlyAdaptersWhoseNearestPciDeviceIsAGpu) {
    FakeSysfs sysfs;
    const auto nvidia = sysfs.add_gpu("0000:01:00.0", {.vendor = 0x10DE, .device = 0x2684});
    const auto amd = sysfs.add_gpu("0000:02:00.0", {.vendor = 0x1002, .device = 0x744C}, "0000:00:02.0");
    // A chipset SMBus controller, directly on the root complex.
    const auto smbus = sysfs.add_pci_device("pci0000:00", "0000:00:1f.4", {.vendor = 0x8086, .device = 0x7a23});
    // An unknown-vendor function behind the NVIDIA GPU's own root port: its vendor decides, not the GPU's.
    const auto audio = sysfs.add_pci_device("pci0000:00/0000:00:01.0", "0000:01:00.1", {.vendor = 0x1b21});
    sysfs.add_adapter(7, nvidia);
    sysfs.add_adapter(12, nvidia);
    sysfs.add_adapter(3, amd);
    sysfs.add_adapter(0, smbus);
    sysfs.add_adapter(9, audio);
    sysfs.add_adapter(20, "platform/i2c_designware.0");  // no PCI component at all
    sysfs.add_i2c_entry("7-0050");                          // a client device
    sysfs.add_i2c_entry("i2c-dev");
    sysfs.add_i2c_entry("i2c-");

    auto adapters = list_gpu_i2c_adapters(sysfs.root());
    std::sort(adapters.begin(), adapters.end(), [](const auto& a, const auto& b) { return a.bus < b.bus; });
    EXPECT_EQ(adapters, (std::vector<GpuI2cAdapter>{{3, "0000:02:00.0"}, {7, "0000:01:00.0"}, {12, "0000:01:00.0"}}));
}

TEST(GpuAdapters, NoI2cTreeGivesNoAdapters) {
    testing::TempDir empty;
    EXPECT_TRUE(list_gpu_i2c_adapters({empty.path()}).empty());
}

TEST(GpuAdapters, PciIdFilesAndTheirTextForm) {
    FakeSysfs sysfs;
    sysfs.add_gpu("0000:01:00.0", {.vendor = 0x10DE, .device = 0x2684, .subsystem_vendor = 0x1043});
    struct Case {
        const char* text;
        std::optional<std::uint16_t> id;
    };
    const std::vector<Case> cases{
        {"0x10de\n", 0x10DE}, {"  0x1043  ", 0x1043}, {"10de", 0x10DE},  {"0X10DE", std::nullopt},
        {"", std::nullopt},   {"0x", std::nullopt},   {"0x1ffff", std::nullopt}, {"0xzz", std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        sysfs.write_id_text("0000:01:00.0", "device", test.text);
        EXPECT_EQ(read_pci_ids("0000:01:00.0", sysfs.root()).device, test.id);
    }
    const PciIds ids = read_pci_ids("0000:01:00.0", sysfs.root());
    EXPECT_EQ(ids.vendor, 0x10DE);
    EXPECT_EQ(ids.subsystem_vendor, 0x1043);
    EXPECT_EQ(ids.subsystem_device, std::nullopt);  // file missing
    EXPECT_EQ(read_pci_ids("0000:09:00.0", sysfs.root()), PciIds{});

    EXPECT_EQ(format_pci_id(0x10DE), "0x10de");
    EXPECT_EQ(format_pci_id(0x42), "0x0042");
    EXPECT_EQ(format_pci_id(std::nullopt), std::nullopt);
}

TEST(GpuAdapters, UpperCasePrefixedVendorIsNoGpu) {
    FakeSysfs sysfs;
    const auto gpu = sysfs.add_gpu("0000:01:00.0", {.vendor = 0x10DE});
    sysfs.add_adapter(4, gpu);
    sysfs.write_id_text("0000:01:00.0", "vendor", "0X10DE\n");
    EXPECT_TRUE(list_gpu_i2c_adapters(sysfs.root()).empty());
}

}  // namespace
}  // namespace tamber_worker::lighting
