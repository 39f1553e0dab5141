// The PCIe health of the GPUs as the kernel's Advanced Error Reporting counts
// it in PCI sysfs: per GPU, the correctable, non-fatal and fatal counters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/backend.hpp"
#include "util/json.hpp"

namespace tamber_worker::hardware {

inline constexpr std::string_view kPciDevicesRoot = "/sys/bus/pci/devices";
// The longest address a device directory name can have ("dddd:bb:dd.f" and a little room).
inline constexpr std::size_t kMaxPciAddressLength = 16;

// "0000:65:00.0" from the driver's "00000000:65:00.0" (lower case, a domain of
// four digits); none for a text with fewer than three ":"-separated parts or
// characters other than hexadecimal digits, ":" and ".".
[[nodiscard]] std::optional<std::string> normalize_pci_bus_id(const std::optional<std::string>& bus_id);

using AerCounters = std::vector<std::pair<std::string, std::uint64_t>>;

// The "name value" lines of one AER file, in file order; lines without a name
// and a number are skipped. None when the file cannot be read as text.
[[nodiscard]] std::optional<AerCounters> read_aer_counters(const std::filesystem::path& file);

// {"available": false}, or {"available": true, "total", "details"} with the
// non-zero counters by name.
[[nodiscard]] json::Value aer_kind_json(const std::optional<AerCounters>& counters);

// {"available": true, "gpus": [...]}: one entry per GPU of the backend's
// inventory. Never fails.
[[nodiscard]] json::Value aer_report(const gpu::GpuBackend& backend,
                                     const std::filesystem::path& sysfs_root = kPciDevicesRoot);

struct AerTotals {
    std::optional<std::uint32_t> correctable;
    std::optional<std::uint32_t> nonfatal;
    std::optional<std::uint32_t> fatal;

    bool operator==(const AerTotals&) const = default;
};

// The sums of each kind over the GPUs of `indices` (all when empty) whose
// device exists; none when no kind could be read.
[[nodiscard]] std::optional<AerTotals> aer_totals(const gpu::GpuBackend& backend, std::span<const std::uint32_t> indices,
                                                  const std::filesystem::path& sysfs_root = kPciDevicesRoot);

}  // namespace tamber_worker::hardware
