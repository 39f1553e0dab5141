/*
 * Turns a card's PCI ids into an ordered list of kinds and addresses, then tests them over i2c
 * until one identifies. Rows for the card's subsystem vendor come first and the self-identifying
 * kinds are appended after them; the probe walks that order and hands the bus to a controller
 * built for the first candidate that passes. Kinds that need a written handshake enter the list
 * only through an exact board row, so a vendor match alone never sends them one. Nothing is
 * remembered between calls: the list depends only on the ids and the table, the probe only on what
 * the bus answers.
 */
#include "lighting/catalogue.hpp"

#include <algorithm>

#include "lighting/controllers/ene.hpp"
#include "lighting/controllers/families.hpp"

namespace tamber_worker::lighting {

namespace {

using K = RgbControllerKind;

// Row order is probe order, so specific boards stand before the rows with subsystem device 0 that
// cover a whole vendor. The fields are note, zones, subsystem vendor, subsystem device, address
// and kind; validated_hw is left out of these rows and so stays false. The array size is part of
// the type and must change with the rows.
constexpr std::array<RgbBoardRow, 26> kCatalogue{{
    {"ASUS ROG STRIX RTX 4090 Gaming OC", 0, 0x1043, 0x889C, 0x67, K::EneGpu},
    {"ASUS TUF RTX 4090 Gaming OC", 0, 0x1043, 0x889A, 0x67, K::EneGpu},
    {"ASUS ROG MATRIX PLATINUM RTX 4090", 0, 0x1043, 0x8934, 0x67, K::EneGpu},
    {"ASUS ROG STRIX RTX 4080 Gaming OC", 0, 0x1043, 0x88BF, 0x67, K::EneGpu},
    {"ASUS TUF RTX 4080 SUPER Gaming OC", 0, 0x1043, 0x8962, 0x67, K::EneGpu},
    {"ASUS ROG ASTRAL RTX 5090 OC", 0, 0x1043, 0x89E3, 0x67, K::EneGpu},
    {"ASUS TUF RTX 5090 Gaming OC", 0, 0x1043, 0x89EE, 0x67, K::EneGpu},
    {"ASUS ROG ASTRAL RTX 5080 OC", 0, 0x1043, 0x89DE, 0x67, K::EneGpu},
    {"ASUS ROG MATRIX PLATINUM RTX 5090", 0, 0x1043, 0x8A61, 0x67, K::EneGpu},
    {"ASUS ROG STRIX RTX 3090 Gaming OC", 0, 0x1043, 0x87AF, 0x67, K::EneGpu},
    {"ASUS TUF RTX 3090 Ti Gaming OC", 0, 0x1043, 0x8874, 0x67, K::EneGpu},
    {"ASUS ROG STRIX RTX 4070 Ti SUPER Gaming OC", 0, 0x1043, 0x896D, 0x67, K::EneGpu},
    {"ASUS Aura ENE GPU (RTX 30/40/50) — read-only probe + self-describing config table", 0, 0x1043, 0, 0x67,
     K::EneGpu},
    {"ASUS Aura GPU direct-register (Pascal, addr 0x29), magic 0x1589", 1, 0x1043, 0, 0x29, K::AuraGpuDirect},
    {"ASUS Aura GPU direct-register (Turing+, addr 0x2A), magic 0x1589", 1, 0x1043, 0, 0x2A, K::AuraGpuDirect},
    {"MSI GPU at 0x68 — v1 (RTX 20/30, readback) or ITE9 v2 (RTX 40/50), by generation.", 1, 0x1462, 0, 0x68,
     K::MsiGpu},
    {"Gigabyte GeForce RTX 3090 Vision OC — exact board row, Fusion 2 at 0x63", 5, 0x1458, 0x4044, 0x63,
     K::GigabyteFusion2Gpu},
    {"Gigabyte RGB Fusion 2 Blackwell (RTX 50). SINGLE_ZONE layout by default.", 1, 0x1458, 0, 0x75,
     K::GigabyteFusion2Blackwell},
    {"Gigabyte RGB Fusion 2 (RTX 20/30/40, RX 6000/7000). Address varies per model.", 5, 0x1458, 0, 0x50,
     K::GigabyteFusion2Gpu},
    {"EVGA Ampere (RTX 30). 6-byte firmware read confirms.", 1, 0x3842, 0, 0x2D, K::EvgaGpuV3},
    {"EVGA Turing (RTX 20). Pascal uses EvgaGpuV1 at the same address.", 1, 0x3842, 0, 0x49, K::EvgaGpuV2},
    {"PNY XLR8 VERTO Lovelace (RTX 40). RTX 50 ARGB Epic-X uses PnyArgbEpicX at 0x60.", 3, 0x196E, 0, 0x60,
     K::PnyLovelace},
    {"PNY / Palit Turing-Ada register controller.", 1, 0x196E, 0, 0x49, K::PnyGpu},
    {"Galax/KFA2 v2 Xtreme Tuner (RTX 50). Confirms via read reg 0x00 == 0x80.", 1, 0x10DE, 0, 0x51, K::GalaxV2},
    {"Galax/KFA2 v1 (RTX 20/30). Confirms via read reg 0x00 in {0x27,0x30}.", 1, 0x10DE, 0, 0x23, K::GalaxV1},
    {"Colorful iGame. Handshake reply starts AA EF 81.", 1, 0x7377, 0, 0x61, K::Colorful},
}};

// The kinds that identify themselves by a read-only signature: probed on every card.
bool self_identifying(RgbControllerKind kind) {
    // These tests compare what they read with fixed values, which is what makes them usable on a
    // card of any vendor. A kind such as MsiGpu accepts any byte that can be read and would claim
    // unrelated chips if it were listed here.
    return kind == K::EneGpu || kind == K::AuraGpuDirect || kind == K::EvgaGp102 || kind == K::GalaxV1 ||
           kind == K::GalaxV2;
}

// Chooses between the two MSI protocols by PCI device id, as both sit behind the same catalogue
// row. Device 0x2504 is below 0x2600 and gives MsiGpu, 0x2684 gives MsiGpuV2. An unknown vendor is
// treated like NVIDIA, and an unknown device id falls through to MsiGpuV2.
RgbControllerKind msi_generation(const PciIds& ids) {
    if (ids.vendor && *ids.vendor != kPciVendorNvidia) return K::MsiGpu;
    if (ids.device && *ids.device < 0x2600) return K::MsiGpu;
    return K::MsiGpuV2;
}

// Sends the register number and reads one byte back in a single write_read. A bus error and an
// empty reply both become nullopt, so a caller cannot confuse a missing answer with a register
// that holds 0.
std::optional<std::uint8_t> read_byte(I2cBus& bus, std::uint8_t address, std::uint8_t reg) {
    const std::array<std::uint8_t, 1> command{reg};
    auto value = bus.write_read(address, command, 1);
    if (!value || value->empty()) return std::nullopt;
    return value->front();
}

// A register that cannot be read counts as no match, whatever values are listed.
bool reads_one_of(I2cBus& bus, std::uint8_t address, std::uint8_t reg, std::initializer_list<std::uint8_t> values) {
    const auto value = read_byte(bus, address, reg);
    return value && std::find(values.begin(), values.end(), *value) != values.end();
}

bool write_succeeds(I2cBus& bus, std::uint8_t address, std::span<const std::uint8_t> bytes) {
    return bus.write(address, bytes).has_value();
}

// A display's EDID EEPROM answers at 0x50 (and, with the larger parts, up to
// 0x57) on a card's DDC adapters; a one-byte signature read in that range could
// match EEPROM content, so such a match is refused on an adapter whose 0x50
// holds an EDID header.
constexpr std::uint8_t kEdidAddress = 0x50;
bool in_eeprom_range(std::uint8_t address) { return address >= 0x50 && address <= 0x57; }
// The four-iterator std::equal also compares lengths, so a short reply is not taken for a header.
// A failed read gives false too, which means the match under test is kept.
bool carries_edid(I2cBus& bus) {
    static constexpr std::array<std::uint8_t, 8> kEdidHeader{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    const std::array<std::uint8_t, 1> offset{0x00};
    auto header = bus.write_read(kEdidAddress, offset, kEdidHeader.size());
    return header && std::equal(header->begin(), header->end(), kEdidHeader.begin(), kEdidHeader.end());
}

// The conditions run from cheap to costly: the EDID read goes out only for a kind identified by
// reading at 0x50 to 0x57. Among the catalogue rows that is GalaxV2 at 0x51, whose test rests on a
// single byte; the handshake kinds are exempt.
bool refused_as_eeprom(I2cBus& bus, RgbControllerKind kind, std::uint8_t address) {
    return !identified_by_writing(kind) && in_eeprom_range(address) && carries_edid(bus);
}

// Registers 0xA0 to 0xAF must read back 0 to 15 in order, so 0xA5 has to hold 5. A failed read is
// an empty optional, which differs from every number, and so rejects the chip as well.
bool ene_signature(I2cBus& bus, std::uint8_t address) {
    for (std::uint8_t reg = 0xA0; reg <= 0xAF; ++reg) {
        if (read_byte(bus, address, reg) != reg - 0xA0) return false;
    }
    return true;
}

// All or nothing: one unreadable register discards the whole range, so callers never see a block
// with a gap or a shifted offset. Each byte goes through ene_read_register, which sets the
// register pointer anew.
std::optional<Bytes> ene_read_range(I2cBus& bus, std::uint8_t address, std::uint16_t first, std::size_t count) {
    Bytes bytes;
    for (std::size_t i = 0; i < count; ++i) {
        auto value = ene_read_register(bus, address, static_cast<std::uint16_t>(first + i));
        if (!value) return std::nullopt;
        bytes.push_back(*value);
    }
    return bytes;
}

// Reads a 16-bit magic from two registers, high byte at 0x20 and low byte at 0x21. An empty high
// reply counts as 0, which cannot lead to a match.
bool aura_signature(I2cBus& bus, std::uint8_t address) {
    const std::array<std::uint8_t, 1> high_register{0x20};
    auto high = bus.write_read(address, high_register, 1);
    if (!high) return false;
    const auto low = read_byte(bus, address, 0x21);
    if (!low) return false;
    // The shift binds tighter than the or: 0x15 becomes 0x1500, and with a low byte of 0x89 the
    // value is 0x1589.
    const unsigned value = (high->empty() ? 0U : high->front()) << 8 | *low;
    return value == 0x1589;
}

// Writes a hello byte and then checks two plain reads. Neither read names a register, so their
// order carries the meaning: the first must echo 0xAB, the second must be one of four version
// bytes. At address 0x48 the accepted hello alone is enough and nothing is read.
bool gigabyte_v1_signature(I2cBus& bus, std::uint8_t address) {
    const std::array<std::uint8_t, 1> hello{0xAB};
    if (!write_succeeds(bus, address, hello)) return false;
    const std::array<std::uint8_t, 1> zero{0x00};
    // The results of these writes are dropped; the verdict rests on the hello and, except at 0x48,
    // on the two reads below.
    for (int i = 0; i < 3; ++i) (void)bus.write(address, zero);
    if (address == 0x48) return true;
    auto echo = bus.read(address, 1);
    if (!echo || echo->empty() || echo->front() != 0xAB) return false;
    auto version = bus.read(address, 1);
    return version && !version->empty() &&
           (version->front() == 0x10 || version->front() == 0x11 || version->front() == 0x12 ||
            version->front() == 0x14);
}

// Sends the request, reads four bytes and compares only their beginning, so expected_start can be
// at most four bytes long. The size check has to come before std::equal, which takes no end for
// the reply and would otherwise run past a short one.
bool handshake_reply(I2cBus& bus, std::uint8_t address, std::span<const std::uint8_t> request,
                     std::span<const std::uint8_t> expected_start) {
    if (!write_succeeds(bus, address, request)) return false;
    auto reply = bus.read(address, 4);
    return reply && reply->size() >= expected_start.size() &&
           std::equal(expected_start.begin(), expected_start.end(), reply->begin());
}

// The ENE test: the signature, then the version text and the configuration
// table, which give the chip's layout.
std::optional<EneLayout> identify_ene(I2cBus& bus, std::uint8_t address) {
    // The signature comes first so that a chip failing it is spared the 80 register reads below,
    // each of which begins with a pointer write.
    if (!ene_signature(bus, address)) return std::nullopt;
    const auto version = ene_read_range(bus, address, 0x1000, 16);
    if (!version) return std::nullopt;
    const auto config = ene_read_range(bus, address, 0x1C00, 64);
    if (!config) return std::nullopt;
    return ene_layout(*version, *config);
}

// Takes over the bus and passes it to the factory for the candidate's kind. The layout is used
// only for EneGpu and subsystem_device_known only for PnyArgbEpicX; other kinds ignore them.
// EvgaGp102 gets no address because its test passes only at the fixed one. The switch covers every
// enumerator, so nullptr is left for a value outside the enum.
RgbControllerPtr build_controller(I2cBusPtr bus, const RgbCandidate& candidate, bool subsystem_device_known,
                                  const EneLayout& ene) {
    const std::uint8_t address = candidate.address;
    switch (candidate.kind) {
        case K::EneGpu: return make_ene_controller(std::move(bus), address, ene);
        case K::AuraGpuDirect: return make_aura_controller(std::move(bus), address);
        case K::MsiGpu: return make_msi_controller(std::move(bus), address, false);
        case K::MsiGpuV2: return make_msi_controller(std::move(bus), address, true);
        case K::GigabyteFusionGpu: return make_gigabyte_controller(std::move(bus), address, GigabyteGeneration::FusionV1);
        case K::GigabyteFusion2Gpu: return make_gigabyte_controller(std::move(bus), address, GigabyteGeneration::Fusion2);
        case K::GigabyteFusion2Blackwell:
            return make_gigabyte_controller(std::move(bus), address, GigabyteGeneration::Fusion2Blackwell);
        case K::EvgaGpuV1: return make_evga_controller(std::move(bus), address, EvgaGeneration::Pascal);
        case K::EvgaGpuV2: return make_evga_controller(std::move(bus), address, EvgaGeneration::Turing);
        case K::EvgaGpuV3: return make_evga_controller(std::move(bus), address, EvgaGeneration::Ampere);
        case K::EvgaGp102: return make_evga_gp102_controller(std::move(bus));
        case K::PnyGpu: return make_pny_controller(std::move(bus), address, PnyKind::TuringAda);
        case K::PnyLovelace: return make_pny_controller(std::move(bus), address, PnyKind::Lovelace);
        case K::PnyArgbEpicX:
            return make_pny_controller(std::move(bus), address, PnyKind::ArgbEpicX, subsystem_device_known);
        case K::GalaxV1: return make_galax_controller(std::move(bus), address, false);
        case K::GalaxV2: return make_galax_controller(std::move(bus), address, true);
        case K::Colorful: return make_colorful_controller(std::move(bus), address);
    }
    return nullptr;
}

}  // namespace

std::string_view kind_name(RgbControllerKind kind) {
    // The names are indexed by the enum's numeric value, so they must stay in declaration order:
    // GalaxV1 is value 14 and takes the fifteenth name. A new kind needs its name at the same
    // position here, as the index is not checked.
    static constexpr std::array<std::string_view, 17> kNames{
        "EneGpu",    "AuraGpuDirect", "MsiGpu",      "MsiGpuV2",     "GigabyteFusionGpu", "GigabyteFusion2Gpu",
        "GigabyteFusion2Blackwell", "EvgaGpuV1", "EvgaGpuV2", "EvgaGpuV3", "EvgaGp102", "PnyGpu",
        "PnyLovelace", "PnyArgbEpicX", "GalaxV1",   "GalaxV2",      "Colorful"};
    return kNames[static_cast<std::size_t>(kind)];
}

// Two rules hang on this list: match_rgb_catalogue admits these kinds only for an exact board, and
// refused_as_eeprom leaves them out of the EDID check. Adding a kind changes both.
bool identified_by_writing(RgbControllerKind kind) {
    return kind == K::GigabyteFusionGpu || kind == K::GigabyteFusion2Gpu || kind == K::GigabyteFusion2Blackwell ||
           kind == K::Colorful;
}

std::span<const RgbBoardRow> rgb_board_catalogue() { return kCatalogue; }

std::string_view matched_by_text(MatchedBy matched) {
    switch (matched) {
        case MatchedBy::ExactBoard: return "exact_board";
        case MatchedBy::VendorCatalog: return "vendor_catalog";
        case MatchedBy::PciSlotFallback: return "pci_slot_fallback";
    }
    return "";
}

// Builds the candidates in two passes, vendor rows first and self-identifying kinds second. For
// subsystem 0x1458/0x4044 the first pass yields only GigabyteFusion2Gpu at 0x63 as ExactBoard,
// since the other two Gigabyte rows are handshake kinds without a device id. The second pass then
// adds EneGpu at 0x67, AuraGpuDirect at 0x29 and 0x2A, GalaxV2 at 0x51 and GalaxV1 at 0x23.
std::vector<RgbCandidate> match_rgb_catalogue(const PciIds& ids) {
    std::vector<RgbCandidate> candidates;
    for (const RgbBoardRow& row : kCatalogue) {
        if (row.subsystem_vendor == 0 || ids.subsystem_vendor != row.subsystem_vendor) continue;
        const bool exact = row.subsystem_device != 0 && ids.subsystem_device == row.subsystem_device;
        // A row naming a device applies to that device alone, so another board of the vendor, or
        // one with no known subsystem device, gets only the vendor-wide rows.
        if (row.subsystem_device != 0 && !exact) continue;
        if (identified_by_writing(row.kind) && !exact) continue;
        RgbControllerKind kind = row.kind;
        if (kind == K::MsiGpu || kind == K::MsiGpuV2) kind = msi_generation(ids);
        // The validated flag describes one particular board, so it is dropped when only the vendor
        // matched.
        candidates.push_back({exact ? row.validated_hw : false, exact ? MatchedBy::ExactBoard : MatchedBy::VendorCatalog,
                              kind, row.address});
    }
    for (const RgbBoardRow& row : kCatalogue) {
        if (!self_identifying(row.kind)) continue;
        // Kind and address together decide whether a candidate is new. This keeps the second pass
        // from repeating the vendor rows and reduces the many EneGpu rows at 0x67 to one fallback
        // entry.
        const bool present = std::any_of(candidates.begin(), candidates.end(), [&](const RgbCandidate& c) {
            return c.kind == row.kind && c.address == row.address;
        });
        if (!present) candidates.push_back({false, MatchedBy::PciSlotFallback, row.kind, row.address});
    }
    return candidates;
}

// Runs the test for one kind. The tests differ in strength: some compare register contents, some
// exchange a handshake, and some only need a read to succeed. Even without building a controller
// this can write to the chip, so it is not a passive query for every kind.
bool identify_rgb_controller(I2cBus& bus, RgbControllerKind kind, std::uint8_t address) {
    bool identified = false;
    switch (kind) {
        case K::EneGpu: identified = identify_ene(bus, address).has_value(); break;
        case K::AuraGpuDirect: identified = aura_signature(bus, address); break;
        case K::MsiGpu:
        // Any byte passes, so this shows only that something answers at the address;
        // probe_rgb_controller marks such a match as mere presence.
        case K::MsiGpuV2: identified = read_byte(bus, address, 0x22).has_value(); break;
        case K::GigabyteFusionGpu: identified = gigabyte_v1_signature(bus, address); break;
        case K::GigabyteFusion2Gpu: {
            static constexpr std::array<std::uint8_t, 8> kHello{0xAB, 0, 0, 0, 0, 0, 0, 0};
            static constexpr std::array<std::uint8_t, 1> kReply{0xAB};
            identified = handshake_reply(bus, address, kHello, kReply);
            break;
        }
        case K::GigabyteFusion2Blackwell: {
            // The whole 64-byte report is sent, with zeros after the first two bytes.
            std::array<std::uint8_t, 64> report{};
            report[0] = 0x10;
            report[1] = 0x01;
            static constexpr std::array<std::uint8_t, 3> kReply{0x01, 0x01, 0x01};
            identified = handshake_reply(bus, address, report, kReply);
            break;
        }
        case K::EvgaGpuV1:
        case K::EvgaGpuV2:
        case K::PnyGpu:
        case K::PnyLovelace:
        case K::PnyArgbEpicX: identified = read_byte(bus, address, 0x00).has_value(); break;
        case K::EvgaGpuV3: {
            const std::array<std::uint8_t, 1> firmware{0xB1};
            auto reply = bus.write_read(address, firmware, 6);
            // Only the length is checked, not the six bytes themselves, which is why this kind
            // also counts as presence.
            identified = reply && reply->size() == 6;
            break;
        }
        case K::EvgaGp102:
            // The controller only ever talks to the fixed address, so only a
            // chip identified there is taken.
            identified = address == kEvgaGp102Address && reads_one_of(bus, address, 0x04, {0x91, 0x1F});
            break;
        case K::GalaxV1: identified = reads_one_of(bus, address, 0x00, {0x30, 0x27}); break;
        case K::GalaxV2: identified = reads_one_of(bus, address, 0x00, {0x80}); break;
        case K::Colorful: {
            static constexpr std::array<std::uint8_t, 6> kHello{0xAA, 0xEF, 0x81, 0x02, 0x1C, 0x02};
            static constexpr std::array<std::uint8_t, 3> kReply{0xAA, 0xEF, 0x81};
            identified = handshake_reply(bus, address, kHello, kReply);
            break;
        }
    }
    // The EEPROM check may cost another bus read, so it runs only after the test has passed.
    return identified && !refused_as_eeprom(bus, kind, address);
}

// Tries the candidates in list order and stops at the first that passes, so an earlier entry wins
// even if a later one would pass too. The tests borrow the bus by reference; ownership moves only
// on success.
std::variant<ProbeOutcome, I2cBusPtr> probe_rgb_controller(I2cBusPtr bus, bool subsystem_device_known,
                                                           const std::vector<RgbCandidate>& candidates) {
    for (const RgbCandidate& candidate : candidates) {
        EneLayout ene;
        // EneGpu is tested here directly because its controller needs the layout found by the
        // test, which identify_rgb_controller reduces to a yes or no. That path skips the EEPROM
        // check at the end of that function, so it is repeated here.
        if (candidate.kind == K::EneGpu) {
            const auto layout = identify_ene(*bus, candidate.address);
            if (!layout || refused_as_eeprom(*bus, candidate.kind, candidate.address)) continue;
            ene = *layout;
        } else if (!identify_rgb_controller(*bus, candidate.kind, candidate.address)) {
            continue;
        }
        // Lists the kinds whose test accepts any content. It must agree with the cases in
        // identify_rgb_controller: a kind whose test starts comparing bytes no longer belongs
        // here.
        const bool presence = candidate.kind == K::MsiGpu || candidate.kind == K::MsiGpuV2 ||
                              candidate.kind == K::EvgaGpuV1 || candidate.kind == K::EvgaGpuV2 ||
                              candidate.kind == K::EvgaGpuV3 || candidate.kind == K::PnyGpu ||
                              candidate.kind == K::PnyLovelace || candidate.kind == K::PnyArgbEpicX;
        // Moving the bus inside the loop is sound because the next statement returns; no later
        // candidate can meet an empty pointer.
        RgbControllerPtr controller = build_controller(std::move(bus), candidate, subsystem_device_known, ene);
        return ProbeOutcome{std::move(controller), candidate.matched_by, presence, candidate.validated_hw, candidate};
    }
    return bus;
}

}  // namespace tamber_worker::lighting
