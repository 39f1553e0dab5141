/*
 * Reads GPU details and writes clock locks and power limits through the GPU backend passed in with
 * each command. The two write commands turn their payload into a GpuSettings value, and
 * apply_gpu_settings is the one place that carries it out, step by step. Reading works under any
 * engine runtime, while writes are refused under the process runtime before their payload is
 * looked at. A failed step is reported with a hint when NVML writes are known to be blocked.
 * Nothing is remembered between commands, and steps done before a failure are not undone.
 */
#include "hardware/hwctl_module.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "gpu/privilege.hpp"
#include "node/engine_runtime.hpp"

namespace tamber_worker::hardware {

namespace {

using router::CommandError;

// Must stay equal to the names compared in handle_hwctl_command.
constexpr std::array<std::string_view, 3> kHwctlCommands = {"cmd:host_nvidia", "cmd:apply_throttles", "cmd:gpu_details"};

// The GPU names (lower-cased fragments) whose "bench" target locks 1200 MHz.
constexpr std::array<std::string_view, 19> kBenchClockFamilies = {
    "a100", "rtx 30", "rtx30", "a40", "a5000", "a6000", "a4000", "rtx 40", "rtx40", "l40",
    "h100", "h200", "rtx 20", "rtx20", "t4", "rtx 50", "rtx50", "b200", "b100",
};
// Used for the "bench" target when the payload gives no mhz and the card's name matches a family
// above.
constexpr std::uint32_t kBenchClockMhz = 1200;
constexpr std::string_view kNothingToApply = "could not build nvidia args (unknown GPU model; pass mhz)";
constexpr std::string_view kProcessRuntimeRefusal = "hwctl writes unavailable in process runtime";

// Rounded half away from zero and clamped to the 32-bit range.
std::uint32_t clamped_u32(double value) {
    const double rounded = std::round(value);
    // Written as a negation so that NaN, which fails every comparison, gives 0 as well.
    if (!(rounded > 0)) return 0;
    // Converting a double outside the target range is undefined behaviour, so large values are
    // caught first: 1e12 gives 4294967295.
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(rounded);
}

// Absent and non-numeric fields give none, but a negative number gives 0, which counts as a value:
// -5 becomes 0 and 1199.5 becomes 1200.
std::optional<std::uint32_t> clock_field(const json::Value& payload, const char* key) {
    if (!payload.is_object() || !payload.contains(key) || !payload[key].is_number()) return std::nullopt;
    return clamped_u32(payload[key].get<double>());
}

// A GPU index: an unsigned integer that fits 32 bits (a larger one would
// name another GPU once cut down).
std::optional<std::uint32_t> gpu_index_field(const json::Value& object) {
    // A number with a fraction part in its JSON form, such as 1.0, is not an integer here and
    // gives none.
    if (!object.is_object() || !object.contains("gpuIndex") || !object["gpuIndex"].is_number_integer()) return std::nullopt;
    const auto& value = object["gpuIndex"];
    // Unsigned values are read as 64-bit unsigned, since the upper half of that range does not fit
    // the signed type used below.
    if (value.is_number_unsigned()) {
        const auto index = value.get<std::uint64_t>();
        if (index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(index);
    }
    const auto index = value.get<std::int64_t>();
    if (index < 0 || index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(index);
}

// Takes a copy to lower-case, as the fragments are lower-case. A fragment may stand anywhere in
// the name: "NVIDIA GeForce RTX 3090" matches through "rtx 30".
bool name_in_bench_families(std::string name) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(kBenchClockFamilies.begin(), kBenchClockFamilies.end(),
                       [&](std::string_view family) { return name.find(family) != std::string::npos; });
}

// The backend call has already run when its outcome arrives here as an argument; this turns a
// failure into text. The blocker is looked up on failure only, and the result reads like "could
// not set power limit to 250 W: reason — blocker".
std::expected<void, std::string> check_gpu_step(const gpu::GpuBackend& backend, std::string_view step,
                                                std::expected<void, std::string> outcome) {
    if (outcome) return {};
    const auto blocker = gpu::nvml_write_blocker(backend);
    return std::unexpected(
        fmt::format("could not {}: {}{}", step, outcome.error(), blocker ? fmt::format(" \u2014 {}", *blocker) : ""));
}

json::Value optional_number(const std::optional<std::uint32_t>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

// Picks the settings from the target: "unlock" and "max" ignore mhz, maxMhz and watts, while
// "bench" and no target build a lock, a power limit or both. All payload refusals happen before
// the first write to the card.
router::CommandResult host_nvidia(const json::Value& payload, const gpu::GpuBackend& backend) {
    const auto index = gpu_index_field(payload);
    if (!index) return std::unexpected(CommandError::bad_payload("gpuIndex is required"));
    std::optional<std::string> target;
    // A target that is not a string is treated as absent, whereas an unknown string is refused.
    if (payload.contains("target") && payload["target"].is_string()) {
        target = payload["target"].get<std::string>();
        if (*target != "bench" && *target != "max" && *target != "unlock") {
            return std::unexpected(CommandError::bad_payload(fmt::format("unknown target: {}", *target)));
        }
    }
    const auto mhz = clock_field(payload, "mhz");
    const auto max_mhz = clock_field(payload, "maxMhz");
    const json::Value watts = payload.contains("watts") ? payload["watts"] : json::Value(nullptr);

    std::vector<gpu::GpuDetails> details;
    // A failed read is tolerated: the list stays empty, so the card's name and limits are simply
    // unknown further down.
    if (auto read = backend.details()) details = std::move(*read);
    // Matched by the record's own index and not by its position in the list. The pointer taken
    // next looks into this vector, which must not change while it is in use.
    const auto found = std::find_if(details.begin(), details.end(), [&](const auto& d) { return d.index == *index; });
    const gpu::GpuDetails* record = found == details.end() ? nullptr : &*found;

    GpuSettings settings;
    if (target == "unlock") {
        // Releases the clocks and leaves the power limit as it is.
        settings.reset = true;
    } else if (target == "max") {
        settings.reset = true;
        // With the card's maximum unknown, "max" comes down to a clock reset.
        if (record != nullptr && record->power_max_limit > 0) settings.power_w = clamped_u32(record->power_max_limit);
    } else {
        if (target == "bench") {
            // An explicit mhz wins over the family default, and maxMhz plays no part for this
            // target. An unrecognised card gets no lock, yet a watts value can still be applied.
            if (mhz) {
                settings.lock = std::pair{*mhz, *mhz};
            } else if (record != nullptr && name_in_bench_families(record->name)) {
                settings.lock = std::pair{kBenchClockMhz, kBenchClockMhz};
            }
        } else if (mhz || max_mhz) {
            // A lone maxMhz of 1800 gives the range 0 to 1800. With mhz 1500 the range is 1500 to
            // 1500, even if maxMhz is sent too.
            settings.lock = std::pair{mhz.value_or(0), mhz ? *mhz : *max_mhz};
        }
        settings.power_w = clamp_power_watts(record, watts);
        // Refused when neither part came out, so that a request without effect is not answered
        // with ok.
        if (!settings.lock && !settings.power_w) return std::unexpected(CommandError::bad_payload(std::string(kNothingToApply)));
    }

    if (auto applied = apply_gpu_settings(backend, *index, settings); !applied) {
        return std::unexpected(CommandError::message(applied.error()));
    }
    // Echoes the settings after defaults and clamping, so the caller sees what was really set: 500
    // W asked of a card limited to 350 W shows 350.
    json::Value applied = json::Value::object();
    applied["reset"] = settings.reset;
    applied["lockMinMhz"] = settings.lock ? json::Value(settings.lock->first) : json::Value(nullptr);
    applied["lockMaxMhz"] = settings.lock ? json::Value(settings.lock->second) : json::Value(nullptr);
    applied["powerW"] = optional_number(settings.power_w);
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["gpuIndex"] = *index;
    reply["applied"] = std::move(applied);
    return reply;
}

// Handles the entries one after another and carries on past failures. If an index appears twice,
// both entries are applied in order and the later one stands.
router::CommandResult apply_throttles(const json::Value& payload, const gpu::GpuBackend& backend) {
    if (!payload.is_object() || !payload.contains("caps") || !payload["caps"].is_array()) {
        return std::unexpected(CommandError::bad_payload("caps must be an array"));
    }
    std::uint64_t applied = 0;
    json::Value failed = json::Value::array();
    for (const auto& cap : payload["caps"]) {
        const auto index = gpu_index_field(cap);
        // An entry without a usable index is skipped and shows up in neither the applied count nor
        // the failed list.
        if (!index) continue;
        GpuSettings settings;
        if (const auto max_mhz = clock_field(cap, "maxMhz")) {
            settings.lock = std::pair{0u, *max_mhz};
        } else {
            // An entry without a numeric maxMhz lifts the cap by resetting the clocks.
            settings.reset = true;
        }
        if (auto outcome = apply_gpu_settings(backend, *index, settings)) {
            ++applied;
        } else {
            // The index goes with the error so the caller can tell which GPU kept its earlier
            // state.
            failed.push_back(json::Value{{"gpuIndex", *index}, {"error", outcome.error()}});
        }
    }
    json::Value reply = json::Value::object();
    reply["applied"] = applied;
    reply["failed"] = std::move(failed);
    return reply;
}

}  // namespace

json::Value gpu_details_value(const gpu::GpuDetails& d) {
    json::Value value = json::Value::object();
    value["index"] = d.index;
    value["name"] = d.name;
    value["pci_bus_id"] = d.pci_bus_id;
    value["serial"] = d.serial;
    value["vram_total"] = d.vram_total;
    value["vram_used"] = d.vram_used;
    value["vram_free"] = d.vram_free;
    value["vram_physical_gb"] = d.vram_physical_gb;
    value["utilization"] = d.utilization;
    value["temperature"] = d.temperature;
    value["power_draw"] = d.power_draw;
    value["power_limit"] = d.power_limit;
    value["power_max_limit"] = d.power_max_limit;
    value["clock_graphics_mhz"] = d.clock_graphics_mhz;
    value["clock_graphics_max_mhz"] = d.clock_graphics_max_mhz;
    value["clock_memory_mhz"] = d.clock_memory_mhz;
    value["clock_memory_max_mhz"] = d.clock_memory_max_mhz;
    value["compute_capability"] = d.compute_capability;
    value["pcie_gen"] = d.pcie_gen;
    value["pcie_gen_max"] = d.pcie_gen_max;
    value["pcie_width"] = d.pcie_width;
    value["pcie_width_max"] = d.pcie_width_max;
    // The one field here that may be absent in the record; it is then sent as null, so the key is
    // still present.
    value["fan_speed"] = optional_number(d.fan_speed);
    value["power_min_limit"] = d.power_min_limit;
    value["interconnect_peers"] = d.interconnect_peers;
    return value;
}

// For a card limited to 100 to 350 W, a request of 500 gives 350 and one of 50 gives 100.
std::optional<std::uint32_t> clamp_power_watts(const gpu::GpuDetails* record, const json::Value& watts) {
    if (!watts.is_number()) return std::nullopt;
    const double requested = watts.get<double>();
    if (!std::isfinite(requested) || requested <= 0) return std::nullopt;
    double w = std::round(requested);
    if (record != nullptr) {
        // A limit of 0 or less counts as unknown and is not applied. The minimum comes last, so it
        // wins if the two limits contradict each other.
        if (record->power_max_limit > 0) w = std::min(w, std::round(record->power_max_limit));
        if (record->power_min_limit > 0) w = std::max(w, std::round(record->power_min_limit));
    }
    return clamped_u32(w);
}

// A failure returns at once and leaves the earlier steps in force: if the power limit fails, a
// lock set just before it stays.
std::expected<void, std::string> apply_gpu_settings(const gpu::GpuBackend& backend, std::uint32_t index,
                                                    const GpuSettings& settings) {
    if (settings.reset) {
        if (auto step = check_gpu_step(backend, "reset locked clocks", backend.reset_gpu_clocks(index)); !step) return step;
    }
    if (settings.lock) {
        const auto [min_mhz, max_mhz] = *settings.lock;
        // Persistence mode comes before the lock because the driver may otherwise unload its state
        // once no client uses the GPU, and the lock would go with it.
        if (auto step = check_gpu_step(backend, "enable persistence mode", backend.set_persistence_mode(index, true)); !step) {
            return step;
        }
        const auto name = fmt::format("lock clocks to {}\u2013{} MHz", min_mhz, max_mhz);
        if (auto step = check_gpu_step(backend, name, backend.lock_gpu_clocks(index, min_mhz, max_mhz)); !step) return step;
    }
    if (settings.power_w) {
        const auto name = fmt::format("set power limit to {} W", *settings.power_w);
        if (auto step = check_gpu_step(backend, name, backend.set_power_limit(index, *settings.power_w)); !step) return step;
    }
    return {};
}

std::span<const std::string_view> HwctlModule::commands() const { return kHwctlCommands; }

// The backend is a parameter, so the dispatch does not depend on a module context.
router::CommandResult HwctlModule::handle_hwctl_command(std::string_view type, const json::Value& payload,
                                                        const gpu::GpuBackend& backend) {
    if (type == "cmd:gpu_details") {
        auto details = backend.details();
        // Here a failed read is the command's error, unlike in host_nvidia, where the details
        // merely refine the request.
        if (!details) return std::unexpected(CommandError::message(details.error()));
        json::Value reply = json::Value::array();
        for (const auto& record : *details) reply.push_back(gpu_details_value(record));
        return reply;
    }
    if (type == "cmd:host_nvidia" || type == "cmd:apply_throttles") {
        // Guards both write commands in one place; the details command above is answered before
        // this check.
        if (node::engine_runtime_name() == "process") {
            return std::unexpected(CommandError::capability_unavailable(std::string(kProcessRuntimeRefusal)));
        }
        return type == "cmd:host_nvidia" ? host_nvidia(payload, backend) : apply_throttles(payload, backend);
    }
    return std::unexpected(CommandError::capability_unavailable(fmt::format("hwctl owns no command {}", type)));
}

boost::asio::awaitable<router::CommandResult> HwctlModule::handle(std::string type, json::Value payload,
                                                                  const router::ModuleContext& context) {
    // The pointer must be tested before it is dereferenced for the dispatch below.
    if (!context.gpu) co_return std::unexpected(CommandError::capability_unavailable("no GPU backend"));
    co_return handle_hwctl_command(type, payload, *context.gpu);
}

router::Capability HwctlModule::describe(const router::ModuleContext& context) const {
    if (!context.gpu) return {.name = "hwctl", .available = false, .detail = "no GPU backend"};
    const auto count = context.gpu->device_count();
    // A count that could not be read and a count of zero are kept apart, so the detail text tells
    // a backend failure from a host without GPUs.
    if (!count) return {.name = "hwctl", .available = false, .detail = count.error()};
    if (*count == 0) return {.name = "hwctl", .available = false, .detail = "no GPU present"};
    // Blocked writes do not make the module unavailable, since reading details needs no write
    // access; the blocker is mentioned in the detail text.
    const auto blocker = gpu::nvml_write_blocker(*context.gpu);
    return {.name = "hwctl",
            .available = true,
            .detail = blocker ? fmt::format("{} GPU(s), NVML writes unavailable \u2014 {}", *count, *blocker)
                              : fmt::format("{} GPU(s), NVML writes enabled", *count)};
}

std::unique_ptr<router::Module> make_hwctl_module() { return std::make_unique<HwctlModule>(); }

}  // namespace tamber_worker::hardware
