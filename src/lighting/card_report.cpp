/*
 * Finds out, for each graphics card with i2c adapters, whether an RGB controller on it can be
 * driven, and explains why not when it can't. Adapters are grouped by card and probed in turn; if
 * no controller is found, the buses still open are scanned for answering addresses. That scan is
 * reused from the cache while the card's state is unchanged. The results are then logged, and
 * boards that look worth adding to the catalogue are recorded once as error reports. Two mutexes
 * guard the cache: one for the scan entries, held for the whole run, and one for the set of
 * reported boards.
 */
#include "lighting/card_report.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error_reports.hpp"
#include "util/log.hpp"
#include "lighting/catalogue.hpp"
#include "lighting/led_state.hpp"

namespace tamber_worker::lighting {

namespace {

const log::Target card_report_logger{"tamber_worker::lighting::card_report"};

using O = RgbDiscoveryOutcome;

std::string address_text(std::uint8_t address) { return fmt::format("0x{:02x}", address); }

json::Value debug_json(const RgbCardDebug& debug) {
    json::Value object = json::Value::object();
    // An id that could not be read leaves its key out of the object, instead of appearing as null.
    const auto id = [&object](std::string_view key, std::optional<std::uint16_t> value) {
        if (const auto text = format_pci_id(value)) object[std::string(key)] = *text;
    };
    id("pciVendor", debug.ids.vendor);
    id("pciDevice", debug.ids.device);
    id("subsystemVendor", debug.ids.subsystem_vendor);
    id("subsystemDevice", debug.ids.subsystem_device);
    object["i2cBuses"] = debug.i2c_buses;
    // Empty lists are left out as well, so a missing key means there was nothing to list;
    // "i2cBuses" is written regardless.
    if (!debug.unopenable_buses.empty()) {
        json::Value list = json::Value::array();
        for (const auto& [bus, error] : debug.unopenable_buses) list.push_back({{"i2cBus", bus}, {"error", error}});
        object["unopenableBuses"] = std::move(list);
    }
    if (!debug.answering_addresses.empty()) {
        json::Value list = json::Value::array();
        for (const AnsweringAddress& answer : debug.answering_addresses) {
            list.push_back(
                {{"i2cBus", answer.i2c_bus}, {"address", address_text(answer.address)}, {"expectedHere", answer.expected_here}});
        }
        object["answeringAddresses"] = std::move(list);
    }
    if (!debug.catalog_candidates.empty()) object["catalogCandidates"] = debug.catalog_candidates;
    return object;
}

// Every open bus of `buses` answering a one-byte read of register 0x00 at each scan address.
std::vector<AnsweringAddress> scan_answering(std::vector<std::pair<std::uint32_t, I2cBusPtr>>& buses,
                                             const std::vector<std::uint8_t>& expected) {
    std::vector<AnsweringAddress> answering;
    const std::array<std::uint8_t, 1> register_zero{0x00};
    for (auto& [number, bus] : buses) {
        for (std::uint8_t address : rgb_scan_addresses()) {
            // A failed read counts as silence at this address, and the scan goes on with the next.
            if (!bus->write_read(address, register_zero, 1)) continue;
            // `expected` holds the addresses the catalogue gives for this very card. An answer
            // elsewhere is kept too, but marked as not expected.
            const bool expected_here = std::find(expected.begin(), expected.end(), address) != expected.end();
            answering.push_back({number, address, expected_here});
        }
    }
    return answering;
}

// A missing id shows as "?", so a card with neither id gives "?:?" and still has a usable name.
std::string id_pair(std::optional<std::uint16_t> first, std::optional<std::uint16_t> second) {
    return fmt::format("{}:{}", format_pci_id(first).value_or("?"), format_pci_id(second).value_or("?"));
}

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// Records an error report in two cases: the card works but only through the PCI slot fallback, or
// it can't be controlled although something answered at a relevant address. Other results leave
// `message` empty and return early.
void report_unsupported_card(const RgbCardReport& report, RgbScanCache& cache) {
    const bool fallback = report.matched_by == matched_by_text(MatchedBy::PciSlotFallback);
    std::string message;
    if (report.code == O::Controllable && fallback) {
        message = "RGB locate works on this card, but no catalog row names this board";
    } else if ((report.code == O::BoardNotCatalogued || report.code == O::ControllerNoAck) && report.debug) {
        const RgbCardDebug& debug = *report.debug;
        const bool uncatalogued = debug.catalog_candidates.empty();
        // Without catalogue candidates, an answer at any scanned address counts. With candidates,
        // only their own addresses do: if the card's row says 0x49, an answer at 0x4a alone is not
        // reported.
        const bool answered = std::any_of(debug.answering_addresses.begin(), debug.answering_addresses.end(),
                                          [&](const AnsweringAddress& a) { return uncatalogued || a.expected_here; });
        if (answered) message = "a device answered at a catalogued RGB address but no driver could identify it";
    }
    if (message.empty()) return;

    // A copy with empty defaults, so the code below needs no check for missing debug data.
    const RgbCardDebug debug = report.debug.value_or(RgbCardDebug{});
    const std::string name = fmt::format("UnsupportedRgbCard(subsys={} dev={})",
                                         id_pair(debug.ids.subsystem_vendor, debug.ids.subsystem_device),
                                         id_pair(debug.ids.vendor, debug.ids.device));
    // The PCI address is not part of this, so two equal boards with the same outcome share one
    // report, while a board whose outcome changes gets another. With no ids known it reads
    // "UnsupportedRgbCard(subsys=?:? dev=?:?)|ControllerNoAck".
    const std::string fingerprint = fmt::format("{}|{}", name, outcome_variant(report.code));
    {
        const std::lock_guard lock(cache.reported_mutex);
        // Looking up and marking are one step under the lock, so two callers can't both go on. The
        // lock is released before the report is recorded.
        if (!cache.reported.insert(fingerprint).second) return;
    }

    // The ordered type keeps the keys in the order they are added below.
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    const auto add = [&context](std::string_view key, const std::string& value) {
        if (!value.empty()) context[std::string(key)] = value;
    };
    std::vector<std::string> answering;
    for (const AnsweringAddress& a : debug.answering_addresses) {
        // Gives text such as "3@0x49*": bus 3, address 0x49, with the star for an address expected
        // on this card.
        answering.push_back(fmt::format("{}@{}{}", a.i2c_bus, address_text(a.address), a.expected_here ? "*" : ""));
    }
    std::vector<std::string> unopenable;
    for (const auto& [bus, error] : debug.unopenable_buses) unopenable.push_back(fmt::format("{}: {}", bus, error));
    std::vector<std::string> buses;
    for (std::uint32_t bus : debug.i2c_buses) buses.push_back(std::to_string(bus));
    add("answering_addresses", joined(answering));
    add("catalog_candidates", joined(debug.catalog_candidates));
    add("unopenable_buses", joined(unopenable));
    add("i2c_buses", joined(buses));
    add("discovery_code", std::string(outcome_text(report.code)));
    add("matched_by", report.matched_by.value_or(""));
    add("identified_by", report.identified_by.value_or(""));
    if (report.vendor && report.chip) add("driver", fmt::format("{} / {}", *report.vendor, *report.chip));
    add("subsystem_vendor", format_pci_id(debug.ids.subsystem_vendor).value_or(""));
    add("subsystem_device", format_pci_id(debug.ids.subsystem_device).value_or(""));
    add("pci_vendor", format_pci_id(debug.ids.vendor).value_or(""));
    add("pci_device", format_pci_id(debug.ids.device).value_or(""));
    // The fingerprint was already marked above, so a refused report must take it out again, or
    // this board would not be reported later.
    if (!core::record_error_report(core::ErrorTag::HardwareRgb, name, message, {}, std::move(context))) {
        // The registry was busy: a later run tries again.
        const std::lock_guard lock(cache.reported_mutex);
        cache.reported.erase(fingerprint);
    }
}

}  // namespace

std::string_view outcome_text(RgbDiscoveryOutcome outcome) {
    // There is no default case, which lets the compiler warn when a new outcome is not handled.
    // The return after the switch covers values outside the enum.
    switch (outcome) {
        case O::Controllable: return "controllable";
        case O::NoPciBusId: return "no_pci_bus_id";
        case O::NoI2cAdapter: return "no_i2c_adapter";
        case O::DeviceNodeUnavailable: return "device_node_unavailable";
        case O::BoardNotCatalogued: return "board_not_catalogued";
        case O::ControllerNoAck: return "controller_no_ack";
    }
    return "";
}

// Used in the fingerprint of reported boards, while outcome_text() supplies the code for replies
// and logs.
std::string_view outcome_variant(RgbDiscoveryOutcome outcome) {
    switch (outcome) {
        case O::Controllable: return "Controllable";
        case O::NoPciBusId: return "NoPciBusId";
        case O::NoI2cAdapter: return "NoI2cAdapter";
        case O::DeviceNodeUnavailable: return "DeviceNodeUnavailable";
        case O::BoardNotCatalogued: return "BoardNotCatalogued";
        case O::ControllerNoAck: return "ControllerNoAck";
    }
    return "";
}

std::string_view outcome_detail(RgbDiscoveryOutcome outcome) {
    switch (outcome) {
        case O::Controllable: return "controllable RGB controller detected";
        case O::NoPciBusId: return "GPU inventory has no usable PCI bus id";
        case O::NoI2cAdapter: return "no GPU-owned i2c adapter was found in sysfs";
        case O::DeviceNodeUnavailable: return "GPU i2c adapters exist but their device nodes are unavailable";
        case O::BoardNotCatalogued:
            return "this board has no RGB catalog row, and no self-identifying controller answered on its i2c adapters";
        case O::ControllerNoAck: return "no RGB controller answered on any i2c adapter of this card";
    }
    return "";
}

// The address, code and detail are written regardless; the other keys appear only when their value
// is set, so a reader must expect them to be missing.
json::Value RgbCardReport::to_json() const {
    json::Value object = json::Value::object();
    object["pciBdf"] = pci_bdf;
    object["code"] = outcome_text(code);
    object["detail"] = outcome_detail(code);
    if (i2c_bus) object["i2cBus"] = *i2c_bus;
    if (vendor) object["vendor"] = *vendor;
    if (chip) object["chip"] = *chip;
    if (restore_capability) object["restoreCapability"] = *restore_capability;
    if (!effects.empty()) {
        json::Value list = json::Value::array();
        for (const EffectDescriptor& effect : effects) {
            list.push_back({{"id", effect.id},
                            {"label", effect.label},
                            {"colorsMin", effect.colors_min},
                            {"colorsMax", effect.colors_max},
                            {"speed", effect.speed},
                            {"brightness", effect.brightness},
                            {"direction", effect.direction}});
        }
        object["effects"] = std::move(list);
    }
    if (matched_by) object["matchedBy"] = *matched_by;
    if (identified_by) object["identifiedBy"] = *identified_by;
    if (validated_hw) object["validatedHw"] = *validated_hw;
    if (debug) object["debug"] = debug_json(*debug);
    return object;
}

std::vector<std::uint8_t> rgb_scan_addresses() {
    std::vector<std::uint8_t> addresses;
    for (const RgbBoardRow& row : rgb_board_catalogue()) {
        // Kinds that are identified by writing don't add their address to the read scan. The
        // address is still scanned if a row of another kind also uses it.
        if (!identified_by_writing(row.kind)) addresses.push_back(row.address);
    }
    std::sort(addresses.begin(), addresses.end());
    // std::unique removes only neighbouring duplicates, so the sort has to come first. Without
    // this, an address shared by several rows would be read, and listed, more than once.
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

// Reports on cards that have at least one i2c adapter in sysfs; a card with none gets no report
// here. `cache` is both read and replaced, so calls that share it must not overlap.
LedDiscoverySnapshot diagnose_rgb_cards(const LightingHardware& hardware, std::map<std::string, RgbScanEntry>& cache) {
    std::map<std::string, std::vector<std::uint32_t>> cards;
    // The map brings the adapters of one card together and orders the reports by PCI address.
    for (const GpuI2cAdapter& adapter : list_gpu_i2c_adapters(hardware.sysfs)) cards[adapter.pci_bdf].push_back(adapter.bus);

    LedDiscoverySnapshot snapshot;
    std::map<std::string, RgbScanEntry> entries;
    for (auto& [pci_bdf, buses] : cards) {
        // Fixes the order of probing, so the lowest bus with a controller wins. It also keeps the
        // opened buses comparable with the cached list, since that comparison depends on order.
        std::sort(buses.begin(), buses.end());
        const PciIds ids = read_pci_ids(pci_bdf, hardware.sysfs);
        const std::vector<RgbCandidate> candidates = match_rgb_catalogue(ids);
        RgbCardDebug debug{ids, buses, {}, {}, {}};
        std::vector<std::uint8_t> expected;
        for (const RgbCandidate& candidate : candidates) {
            // A fallback candidate comes from the slot, not from a row for this board. It is still
            // probed below, but must not make the board look catalogued or its address look
            // expected.
            if (candidate.matched_by == MatchedBy::PciSlotFallback) continue;
            debug.catalog_candidates.push_back(fmt::format("{}@{}", kind_name(candidate.kind), address_text(candidate.address)));
            expected.push_back(candidate.address);
        }

        RgbCardReport report;
        report.pci_bdf = pci_bdf;
        // The outcome is only a placeholder until the final code is known.
        RgbScanEntry entry{{}, {}, ids, O::ControllerNoAck};
        std::vector<std::pair<std::uint32_t, I2cBusPtr>> opened;
        for (std::uint32_t number : buses) {
            auto bus = hardware.open_bus(number);
            // One bus that fails to open doesn't end the search; its error is kept for the debug
            // data.
            if (!bus) {
                debug.unopenable_buses.emplace_back(number, bus.error().display());
                continue;
            }
            // The probe takes over the bus. It gives back either the identified controller or the
            // bus itself, which is kept open for the address scan.
            auto probed = probe_rgb_controller(std::move(*bus), ids.subsystem_device.has_value(), candidates);
            if (auto* outcome = std::get_if<ProbeOutcome>(&probed)) {
                const RgbController& controller = *outcome->controller;
                report.code = O::Controllable;
                report.i2c_bus = number;
                report.vendor = controller.vendor();
                report.chip = controller.model();
                report.restore_capability = controller.restore_capability();
                report.effects = controller.effects();
                report.matched_by = std::string(matched_by_text(outcome->matched_by));
                report.identified_by = outcome->vendor_presence ? "vendor_presence" : "signature";
                report.validated_hw = outcome->validated_hw;
                // Debug data goes with a working card only when the fallback found it, since its
                // ids are what a new catalogue row needs. It lists only buses that failed before
                // this one and has no scan results.
                if (outcome->matched_by == MatchedBy::PciSlotFallback) report.debug = debug;
                snapshot.controllable.push_back({pci_bdf, controller.vendor(), controller.model(),
                                                 controller.restore_capability(), controller.zone_count(), number});
                // One controller per card is enough, so the remaining buses are not opened.
                break;
            }
            opened.emplace_back(number, std::move(std::get<I2cBusPtr>(probed)));
        }
        // Without a controller this lists each bus that could be opened; with one, only those
        // tried before it.
        for (const auto& [number, bus] : opened) entry.opened_buses.push_back(number);
        if (report.code != O::Controllable) {
            // The order of these tests matters: with no bus open nothing could be probed, so the
            // catalogue says nothing about the cause. A card with only fallback candidates counts
            // as not catalogued.
            if (opened.empty()) {
                report.code = O::DeviceNodeUnavailable;
            } else if (debug.catalog_candidates.empty()) {
                report.code = O::BoardNotCatalogued;
            } else {
                report.code = O::ControllerNoAck;
            }
            const auto cached = cache.find(pci_bdf);
            // The old answers are reused only if outcome, ids and opened buses all match. If buses
            // 3 and 4 open now but only 3 did before, the card is scanned again; otherwise
            // repeated runs cause no extra scan traffic.
            if (cached != cache.end() && cached->second.outcome == report.code && cached->second.ids == ids &&
                cached->second.opened_buses == entry.opened_buses) {
                debug.answering_addresses = cached->second.answering;
            } else {
                debug.answering_addresses = scan_answering(opened, expected);
            }
            // Stored after a reuse as well, so the answers carry over to the next run.
            entry.answering = debug.answering_addresses;
            report.debug = debug;
        }
        entry.outcome = report.code;
        opened.clear();  // the buses close here
        entries[pci_bdf] = std::move(entry);
        snapshot.reports.push_back(std::move(report));
    }
    // Replacing the whole map drops cards that are no longer present. An exception before this
    // point leaves the old cache as it was.
    cache = std::move(entries);
    return snapshot;
}

LedDiscoverySnapshot rgb_card_report(const LightingHardware& hardware, RgbScanCache& cache) {
    // Held while the buses are probed, so runs sharing this cache take turns on the hardware. The
    // mutex for reported boards is taken inside it; taking the two in the opposite order elsewhere
    // could deadlock.
    const std::lock_guard lock(cache.mutex);
    LedDiscoverySnapshot snapshot = diagnose_rgb_cards(hardware, cache.entries);
    for (const RgbCardReport& report : snapshot.reports) {
        // Empty for a card matched through the catalogue, which carries no debug data.
        const std::string led_debug = report.debug ? json::dump(debug_json(*report.debug)) : std::string();
        if (report.code == O::DeviceNodeUnavailable) {
            card_report_logger.warn("led: this card's i2c adapters cannot be opened",
                        {{"pci_bdf", report.pci_bdf}, {"detail", outcome_detail(report.code)}, {"led_debug", led_debug}});
        } else if (report.code != O::Controllable) {
            // Only a debug message, because a card without RGB lighting ends up here as well.
            card_report_logger.debug("led: no controllable RGB controller on this card", {{"pci_bdf", report.pci_bdf},
                                                                               {"code", outcome_text(report.code)},
                                                                               {"detail", outcome_detail(report.code)},
                                                                               {"led_debug", led_debug}});
        } else if (report.matched_by == matched_by_text(MatchedBy::PciSlotFallback)) {
            card_report_logger.warn(
                "led: RGB controller found on this card's PCI slot but no catalog row names this board \u2014 locate "
                "works; please report these ids so a row can be added",
                {{"pci_bdf", report.pci_bdf},
                 {"vendor", report.vendor.value_or("?")},
                 {"chip", report.chip.value_or("?")},
                 {"led_debug", led_debug}});
        }
        // Called for each card; the function itself decides which ones are worth a report and
        // skips those already recorded.
        report_unsupported_card(report, cache);
    }
    return snapshot;
}

}  // namespace tamber_worker::lighting
