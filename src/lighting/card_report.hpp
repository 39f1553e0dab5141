// The lighting discovery: for every card that owns i2c adapters, whether its
// lighting can be driven and, when not, why; with the cards that need a
// catalogue row reported once as error reports.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lighting/gpu_adapters.hpp"
#include "lighting/rgb_controller.hpp"
#include "util/json.hpp"

namespace tamber_worker::lighting {

struct LightingHardware;

enum class RgbDiscoveryOutcome : std::uint8_t {
    Controllable,
    NoPciBusId,
    NoI2cAdapter,
    DeviceNodeUnavailable,
    BoardNotCatalogued,
    ControllerNoAck,
};

[[nodiscard]] std::string_view outcome_text(RgbDiscoveryOutcome outcome);
[[nodiscard]] std::string_view outcome_variant(RgbDiscoveryOutcome outcome);
[[nodiscard]] std::string_view outcome_detail(RgbDiscoveryOutcome outcome);

struct ControllableRgbCard {
    std::string pci_bdf;
    std::string vendor;
    std::string chip;
    std::string restore_capability;
    unsigned zones = 0;
    std::uint32_t i2c_bus = 0;
};

struct AnsweringAddress {
    std::uint32_t i2c_bus = 0;
    std::uint8_t address = 0;
    bool expected_here = false;

    bool operator==(const AnsweringAddress&) const = default;
};

struct RgbCardDebug {
    PciIds ids;
    std::vector<std::uint32_t> i2c_buses;
    std::vector<std::pair<std::uint32_t, std::string>> unopenable_buses;
    std::vector<AnsweringAddress> answering_addresses;
    std::vector<std::string> catalog_candidates;
};

struct RgbCardReport {
    std::string pci_bdf;
    RgbDiscoveryOutcome code = RgbDiscoveryOutcome::ControllerNoAck;
    // Only for a controllable card.
    std::optional<std::uint32_t> i2c_bus;
    std::optional<std::string> vendor;
    std::optional<std::string> chip;
    std::optional<std::string> restore_capability;
    std::vector<EffectDescriptor> effects;
    std::optional<std::string> matched_by;
    std::optional<std::string> identified_by;
    std::optional<bool> validated_hw;
    std::optional<RgbCardDebug> debug;

    // The report's keys in order ("pciBdf", "code", "detail", ...).
    [[nodiscard]] json::Value to_json() const;
};

struct LedDiscoverySnapshot {
    std::vector<ControllableRgbCard> controllable;
    std::vector<RgbCardReport> reports;
};

// The last scan of each card, reused while nothing about the card changed.
struct RgbScanEntry {
    std::vector<std::uint32_t> opened_buses;
    std::vector<AnsweringAddress> answering;
    PciIds ids;
    RgbDiscoveryOutcome outcome = RgbDiscoveryOutcome::ControllerNoAck;
};

struct RgbScanCache {
    std::mutex mutex;
    std::map<std::string, RgbScanEntry> entries;
    // Fingerprints of the boards already sent as error reports.
    std::mutex reported_mutex;
    std::set<std::string> reported;
};

// The distinct read-identified catalogue addresses, ascending.
[[nodiscard]] std::vector<std::uint8_t> rgb_scan_addresses();

// Walks the cards under `cache`'s lock (the caller holds none) and replaces its entries.
[[nodiscard]] LedDiscoverySnapshot diagnose_rgb_cards(const LightingHardware& hardware,
                                                      std::map<std::string, RgbScanEntry>& cache);

// The discovery with its log lines and error reports.
[[nodiscard]] LedDiscoverySnapshot rgb_card_report(const LightingHardware& hardware, RgbScanCache& cache);

}  // namespace tamber_worker::lighting
