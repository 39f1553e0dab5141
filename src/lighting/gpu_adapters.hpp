// Which i2c adapters belong to which graphics card, and the card's PCI
// identity, both read from sysfs. The GPU drivers register a board's own i2c
// channels as adapters below the GPU's PCI device; the board maker and model
// are the card's subsystem vendor and device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamber_worker::lighting {

// Where sysfs is: "/" on the host, a fake tree in tests.
struct SysfsRoot {
    std::filesystem::path root = "/";

    [[nodiscard]] std::filesystem::path i2c_devices() const { return root / "sys/bus/i2c/devices"; }
    [[nodiscard]] std::filesystem::path pci_device(std::string_view address) const {
        return root / "sys/bus/pci/devices" / address;
    }
};

struct GpuI2cAdapter {
    std::uint32_t bus = 0;
    // The sysfs PCI component, "DDDD:BB:DD.F".
    std::string pci_bdf;

    bool operator==(const GpuI2cAdapter&) const = default;
};

struct PciIds {
    std::optional<std::uint16_t> subsystem_vendor;
    std::optional<std::uint16_t> subsystem_device;
    std::optional<std::uint16_t> vendor;
    std::optional<std::uint16_t> device;

    bool operator==(const PciIds&) const = default;
};

inline constexpr std::uint16_t kPciVendorNvidia = 0x10DE;
inline constexpr std::uint16_t kPciVendorAmd = 0x1002;

// One PCI id file: trimmed, one lower-case "0x" removed, then hexadecimal; none on any failure.
[[nodiscard]] std::optional<std::uint16_t> read_pci_id_file(const std::filesystem::path& file);

// The adapters of NVIDIA and AMD GPUs, in directory order. Never fails.
[[nodiscard]] std::vector<GpuI2cAdapter> list_gpu_i2c_adapters(const SysfsRoot& sysfs = {});

[[nodiscard]] PciIds read_pci_ids(std::string_view pci_bdf, const SysfsRoot& sysfs = {});

// "0x" and four lower-case hex digits.
[[nodiscard]] std::optional<std::string> format_pci_id(std::optional<std::uint16_t> id);

}  // namespace tamber_worker::lighting
