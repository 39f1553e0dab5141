/*
 * Turns the text counters the kernel keeps under a PCI device's sysfs directory into a JSON report
 * and into sums over chosen GPUs. aer_report takes bus ids from the backend's inventory, rewrites
 * them into the form of a sysfs directory name and reads one file per error kind. aer_totals works
 * on that finished report rather than on the files, so it depends on the keys aer_report writes.
 * Nothing is kept between calls. Unreadable input ends up as an absent value or a flag in the
 * JSON.
 */
#include "hardware/pcie_aer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <sstream>

#include "core/io_error.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::hardware {

namespace {

// Pairs the JSON key of a kind with its sysfs file name. The order matters: aer_totals uses the
// position here as the index into its sums and fills correctable, nonfatal and fatal from 0, 1 and
// 2.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAerKinds{{
    {"correctable", "aer_dev_correctable"},
    {"nonfatal", "aer_dev_nonfatal"},
    {"fatal", "aer_dev_fatal"},
}};

bool is_address_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Accepts a token only if all of it is a decimal number that fits 64 bits. "+12" gives 12, because
// from_chars itself takes no plus sign; "12x", "-1" and a lone "+" give none.
std::optional<std::uint64_t> parse_counter(std::string_view token) {
    if (token.starts_with('+')) token.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (token.empty() || error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> normalize_pci_bus_id(const std::optional<std::string>& bus_id) {
    if (!bus_id) return std::nullopt;
    std::string text(util::trim_white_space(*bus_id));
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ':');) parts.push_back(part);
    // getline reports no empty part after a final colon, so it is added by hand: "0000:65:" counts
    // as three parts, not two.
    if (!text.empty() && text.back() == ':') parts.emplace_back();
    if (parts.size() < 3) return std::nullopt;
    // Keeps the last four digits of a long domain and pads a short one on the left: "00000000"
    // becomes "0000" and "1" becomes "0001". The cut comes first, so 4 - size below cannot go
    // under zero.
    std::string domain = parts[0].size() > 4 ? parts[0].substr(parts[0].size() - 4) : parts[0];
    domain.insert(0, 4 - domain.size(), '0');
    std::string result = domain;
    for (std::size_t i = 1; i < parts.size(); ++i) result += ":" + parts[i];
    // The result is later joined to the sysfs root as a path, so a slash or any other character
    // outside the address alphabet rejects the whole id.
    if (!std::all_of(result.begin(), result.end(), is_address_character)) return std::nullopt;
    return result;
}

std::optional<AerCounters> read_aer_counters(const std::filesystem::path& file) {
    const auto text = core::read_whole_file(file);
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    AerCounters counters;
    std::stringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        std::stringstream tokens(line);
        std::string name;
        std::string value;
        // A line needs two tokens; a third or later one is ignored. Repeated names stay as
        // separate entries.
        if (!(tokens >> name >> value)) continue;
        if (const auto parsed = parse_counter(value)) counters.emplace_back(std::move(name), *parsed);
    }
    return counters;
}

json::Value aer_kind_json(const std::optional<AerCounters>& counters) {
    json::Value kind = json::Value::object();
    kind["available"] = counters.has_value();
    // Without counters the object carries no "total", which is how aer_totals recognises a kind to
    // leave out.
    if (!counters) return kind;
    std::uint64_t total = 0;
    json::Value details = json::Value::object();
    for (const auto& [name, value] : *counters) {
        total += value;  // wraps, as the kernel's own counters would
        if (value != 0) details[name] = value;
    }
    kind["total"] = total;
    kind["details"] = std::move(details);
    return kind;
}

json::Value aer_report(const gpu::GpuBackend& backend, const std::filesystem::path& sysfs_root) {
    std::vector<gpu::GpuInfo> inventory;
    // A failed inventory is treated like an empty one: the report is still "available" with an
    // empty "gpus" array.
    if (auto listed = backend.inventory()) inventory = std::move(*listed);
    json::Value gpus = json::Value::array();
    for (const auto& info : inventory) {
        json::Value entry = json::Value::object();
        const auto address = normalize_pci_bus_id(info.pci_bus_id);
        // An entry without a usable address gets no "exists" key, so aer_totals passes over it.
        if (!address) {
            entry["index"] = info.index;
            entry["available"] = false;
            gpus.push_back(std::move(entry));
            continue;
        }
        entry["bdf"] = *address;
        std::error_code error;
        const auto directory = sysfs_root / *address;
        if (address->empty() || address->size() > kMaxPciAddressLength) {
            // The length is checked before the file system is asked. A usual address such as
            // "0000:65:00.0" has 12 characters, within the limit of 16.
            entry["exists"] = false;
            entry["error"] = "invalid PCI address";
        } else if (std::filesystem::is_directory(directory, error)) {
            entry["exists"] = true;
            for (const auto& [kind, file] : kAerKinds) entry[std::string(kind)] = aer_kind_json(read_aer_counters(directory / file));
        } else {
            entry["exists"] = false;
        }
        entry["index"] = info.index;
        // True here means that the bus id could be normalised. Whether the device or its counters
        // were found is told by "exists" and by each kind's own "available".
        entry["available"] = true;
        gpus.push_back(std::move(entry));
    }
    json::Value report = json::Value::object();
    report["available"] = true;
    report["gpus"] = std::move(gpus);
    return report;
}

std::optional<AerTotals> aer_totals(const gpu::GpuBackend& backend, std::span<const std::uint32_t> indices,
                                    const std::filesystem::path& sysfs_root) {
    const json::Value report = aer_report(backend, sysfs_root);
    // An empty sum means that no GPU supplied this kind, which differs from a sum of zero read
    // from a file.
    std::array<std::optional<std::uint64_t>, 3> sums;
    for (const auto& entry : report["gpus"]) {
        if (!indices.empty()) {
            if (!entry.contains("index") || !entry["index"].is_number_unsigned()) continue;
            const auto index = entry["index"].get<std::uint64_t>();
            if (std::find(indices.begin(), indices.end(), index) == indices.end()) continue;
        }
        // Entries with "exists" true hold all three kinds, so the lookups by kind below find their
        // key.
        if (!entry.contains("exists") || entry["exists"] != true) continue;
        for (std::size_t k = 0; k < kAerKinds.size(); ++k) {
            const std::string kind(kAerKinds[k].first);
            if (!entry[kind].contains("total") || !entry[kind]["total"].is_number_unsigned()) continue;
            const auto total = entry[kind]["total"].get<std::uint64_t>();
            const auto sum = sums[k].value_or(0);
            // Compares against the room left before adding, so the sum stops at the 64-bit maximum
            // instead of wrapping to a small number.
            sums[k] = total > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                              : sum + total;
        }
    }
    if (!sums[0] && !sums[1] && !sums[2]) return std::nullopt;
    // Narrows to 32 bits by capping: a sum of 5000000000 is reported as 4294967295, where a plain
    // cast would give 705032704.
    const auto capped = [](const std::optional<std::uint64_t>& sum) -> std::optional<std::uint32_t> {
        if (!sum) return std::nullopt;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(*sum, std::numeric_limits<std::uint32_t>::max()));
    };
    return AerTotals{capped(sums[0]), capped(sums[1]), capped(sums[2])};
}

}  // namespace tamber_worker::hardware
