// The board catalogue: which lighting controllers may sit on a card's i2c
// adapters and at which addresses, the candidate list built from it for one
// card, and the probe that tries the candidates and builds the first
// controller that identifies itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lighting/gpu_adapters.hpp"
#include "lighting/rgb_controller.hpp"

namespace tamber_worker::lighting {

enum class RgbControllerKind : std::uint8_t {
    EneGpu,
    AuraGpuDirect,
    MsiGpu,
    MsiGpuV2,
    GigabyteFusionGpu,
    GigabyteFusion2Gpu,
    GigabyteFusion2Blackwell,
    EvgaGpuV1,
    EvgaGpuV2,
    EvgaGpuV3,
    EvgaGp102,
    PnyGpu,
    PnyLovelace,
    PnyArgbEpicX,
    GalaxV1,
    GalaxV2,
    Colorful,
};

// "EneGpu", "AuraGpuDirect", ...
[[nodiscard]] std::string_view kind_name(RgbControllerKind kind);
// The kinds identified by writing a handshake; probed only on boards listed individually.
[[nodiscard]] bool identified_by_writing(RgbControllerKind kind);

struct RgbBoardRow {
    std::string_view note;
    unsigned zones = 0;
    std::uint16_t subsystem_vendor = 0;
    // 0: every board of the vendor.
    std::uint16_t subsystem_device = 0;
    std::uint8_t address = 0;
    RgbControllerKind kind = RgbControllerKind::EneGpu;
    bool validated_hw = false;
};

[[nodiscard]] std::span<const RgbBoardRow> rgb_board_catalogue();

enum class MatchedBy : std::uint8_t { ExactBoard, VendorCatalog, PciSlotFallback };
// "exact_board", "vendor_catalog", "pci_slot_fallback".
[[nodiscard]] std::string_view matched_by_text(MatchedBy matched);

struct RgbCandidate {
    bool validated_hw = false;
    MatchedBy matched_by = MatchedBy::ExactBoard;
    RgbControllerKind kind = RgbControllerKind::EneGpu;
    std::uint8_t address = 0;

    bool operator==(const RgbCandidate&) const = default;
};

[[nodiscard]] std::vector<RgbCandidate> match_rgb_catalogue(const PciIds& ids);

struct ProbeOutcome {
    RgbControllerPtr controller;
    MatchedBy matched_by = MatchedBy::ExactBoard;
    // True: the address merely answered ("vendor_presence"); false: a signature was checked ("signature").
    bool vendor_presence = false;
    bool validated_hw = false;
    // The candidate that identified.
    RgbCandidate candidate;
};

// The first candidate that identifies, with the bus moved into its
// controller; the bus back when none does.
[[nodiscard]] std::variant<ProbeOutcome, I2cBusPtr> probe_rgb_controller(I2cBusPtr bus, bool subsystem_device_known,
                                                                         const std::vector<RgbCandidate>& candidates);

// Whether the kind's identification test passes at `address` (no controller is built).
[[nodiscard]] bool identify_rgb_controller(I2cBus& bus, RgbControllerKind kind, std::uint8_t address);

// The fixed address of the EVGA GP102 chip.
inline constexpr std::uint8_t kEvgaGp102Address = 0x4A;

}  // namespace tamber_worker::lighting
