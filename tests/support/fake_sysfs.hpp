// A sysfs tree under a temporary root, as the lighting code reads it: PCI
// devices below root ports, with their id files, and i2c adapters below them,
// linked from /sys/bus/i2c/devices and /sys/bus/pci/devices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lighting/gpu_adapters.hpp"
#include "support/config_fixtures.hpp"

namespace tamber_worker::test_support {

class FakeSysfs {
public:
    FakeSysfs() {
        std::filesystem::create_directories(dir_.path() / "sys/bus/i2c/devices");
        std::filesystem::create_directories(dir_.path() / "sys/bus/pci/devices");
    }

    [[nodiscard]] lighting::SysfsRoot root() const { return {dir_.path()}; }

    struct Ids {
        std::optional<std::uint16_t> vendor;
        std::optional<std::uint16_t> device;
        std::optional<std::uint16_t> subsystem_vendor;
        std::optional<std::uint16_t> subsystem_device;
    };

    // A PCI device at `bdf` below `parent` (a device path relative to
    // sys/devices, for example "pci0000:00/0000:00:01.0"); returns its path
    // relative to sys/devices.
    std::string add_pci_device(const std::string& parent, const std::string& bdf, const Ids& ids) {
        const std::string relative = parent + "/" + bdf;
        const auto directory = dir_.path() / "sys/devices" / relative;
        std::filesystem::create_directories(directory);
        write_id(directory / "vendor", ids.vendor);
        write_id(directory / "device", ids.device);
        write_id(directory / "subsystem_vendor", ids.subsystem_vendor);
        write_id(directory / "subsystem_device", ids.subsystem_device);
        std::filesystem::create_directory_symlink(directory, dir_.path() / "sys/bus/pci/devices" / bdf);
        return relative;
    }

    // A GPU behind a root port of another vendor.
    std::string add_gpu(const std::string& bdf, const Ids& ids, const std::string& root_port = "0000:00:01.0") {
        const std::string port = "pci0000:00/" + root_port;
        if (!std::filesystem::exists(dir_.path() / "sys/devices" / port)) {
            add_pci_device("pci0000:00", root_port, {.vendor = 0x8086, .device = 0x1234});
        }
        return add_pci_device(port, bdf, ids);
    }

    // An adapter "i2c-N" below the device path `parent` (relative to sys/devices).
    void add_adapter(std::uint32_t bus, const std::string& parent) {
        const auto directory = dir_.path() / "sys/devices" / parent / fmt::format("i2c-{}", bus);
        std::filesystem::create_directories(directory);
        std::filesystem::create_directory_symlink(directory,
                                                  dir_.path() / "sys/bus/i2c/devices" / fmt::format("i2c-{}", bus));
    }

    // Any other entry of the i2c device list (client devices, odd names).
    void add_i2c_entry(const std::string& name) {
        std::filesystem::create_directories(dir_.path() / "sys/bus/i2c/devices" / name);
    }

    // Raw text of a PCI id file.
    void write_id_text(const std::string& bdf, const std::string& file, const std::string& text) {
        std::ofstream(dir_.path() / "sys/bus/pci/devices" / bdf / file) << text;
    }

    [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

private:
    static void write_id(const std::filesystem::path& file, std::optional<std::uint16_t> id) {
        if (id) std::ofstream(file) << fmt::format("0x{:04x}\n", *id);
    }

    tamber_worker::testing::TempDir dir_;
};

}  // namespace tamber_worker::test_support
