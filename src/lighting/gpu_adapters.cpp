/*
 * Finds graphics cards' i2c adapters by following each adapter entry in sysfs to its real device
 * path and taking the closest PCI device on it. That device's vendor id decides whether the
 * adapter is listed. The same id reader supplies the card's identity, and an unreadable entry or
 * id is skipped or left empty instead of raising an error.
 */
#include "lighting/gpu_adapters.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/io_error.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::lighting {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "DDDD:BB:DD.F".
bool is_pci_component(std::string_view name) {
    // The length check comes first, so the fixed positions below are within the string.
    if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11}) {
        if (!is_hex(name[i])) return false;
    }
    return true;
}

std::optional<std::uint32_t> parse_bus_number(std::string_view digits) {
    std::uint32_t bus = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, bus, 10);
    // The whole text has to be a decimal number that fits 32 bits: "7" gives 7, while "7x" and an
    // empty string give none.
    if (digits.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return bus;
}

}  // namespace

std::optional<std::uint16_t> read_pci_id_file(const std::filesystem::path& file) {
    const auto text = core::read_whole_file(file);
    if (!text) return std::nullopt;
    std::string_view value = util::trim_white_space(*text);
    if (value.starts_with("0x")) value.remove_prefix(2);
    std::uint16_t id = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, id, 16);
    // "0x10de" with a newline gives 0x10DE. Trailing characters are refused, and so is a value
    // above 0xFFFF, which does not fit the 16-bit result.
    if (value.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return id;
}

std::vector<GpuI2cAdapter> list_gpu_i2c_adapters(const SysfsRoot& sysfs) {
    std::vector<GpuI2cAdapter> adapters;
    std::error_code error;
    std::filesystem::directory_iterator entries(sysfs.i2c_devices(), error);
    if (error) return adapters;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        if (!util::is_valid_utf8(name) || !name.starts_with("i2c-")) continue;
        const auto bus = parse_bus_number(std::string_view(name).substr(4));
        if (!bus) continue;
        std::error_code resolve_error;
        // The entries in this directory are links; only the resolved path shows the devices above
        // the adapter.
        const auto canonical = std::filesystem::canonical(it->path(), resolve_error);
        if (resolve_error) continue;
        std::vector<std::string> components;
        for (const auto& component : canonical) components.push_back(component.string());
        // Walks from the adapter towards the root. In a path with 0000:00:01.0/0000:01:00.0/i2c-3
        // the card 0000:01:00.0 is met first, and the bridge above it is not considered.
        for (auto component = components.rbegin(); component != components.rend(); ++component) {
            if (!util::is_valid_utf8(*component) || !is_pci_component(*component)) continue;
            // The nearest PCI device decides; nothing nearer the root is looked at.
            const auto vendor = read_pci_id_file(sysfs.pci_device(*component) / "vendor");
            // An unreadable vendor file gives an empty optional, which equals neither constant, so
            // the adapter is dropped.
            if (vendor == kPciVendorNvidia || vendor == kPciVendorAmd) adapters.push_back({*bus, *component});
            break;
        }
    }
    return adapters;
}

PciIds read_pci_ids(std::string_view pci_bdf, const SysfsRoot& sysfs) {
    const auto directory = sysfs.pci_device(pci_bdf);
    // Each id is read independently; one missing file leaves only its own field empty.
    return {read_pci_id_file(directory / "subsystem_vendor"), read_pci_id_file(directory / "subsystem_device"),
            read_pci_id_file(directory / "vendor"), read_pci_id_file(directory / "device")};
}

std::optional<std::string> format_pci_id(std::optional<std::uint16_t> id) {
    if (!id) return std::nullopt;
    // Pads to four digits, so 0x2F becomes "0x002f".
    return fmt::format("0x{:04x}", *id);
}

}  // namespace tamber_worker::lighting
