/*
 * Answers GPU queries and control calls by asking the NVIDIA management library anew each time.
 * The constructor loads and initialises the library; later calls reach it through `nvml()` or
 * `library_`, open device handles by index and turn driver units into the units of the records.
 * The helpers keep one convention: a required reading passes its error up, an optional one becomes
 * none or a default. The state that changes between calls is the table of clock locks, guarded by
 * its mutex. Memory queries go first to a second, process-wide opening of the library.
 */
#include "gpu/nvml_backend.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <ranges>
#include <utility>

#include <fmt/format.h>

#include "protocol/envelope.hpp"

namespace tamber_worker::gpu {

namespace {

using nvml::Device;
using nvml::Library;

// Used when the driver gives no name; the same text as the default of `GpuDetails::name`.
constexpr std::string_view kUnnamedGpu = "NVIDIA GPU";
// NVLink links per GPU the scan looks at.
constexpr unsigned int kNvLinkCount = 18;
// The throttle reasons the worker knows; newer drivers set bits above them.
constexpr unsigned long long kThrottleReasonMask = 0x1ff;
// No GPU retires more than a few hundred pages; a larger count is a broken
// answer, and sizing buffers by it could exhaust memory.
constexpr unsigned int kMaxRetiredPages = 1U << 16;
// Nominal memory sizes of the cards on the market, in GiB, ascending.
constexpr std::array<double, 20> kNominalMemorySizes{2,  3,  4,  6,  8,  10, 11,  12,  16,  20,
                                                     24, 32, 40, 48, 64, 80, 96, 128, 192, 256};

template <class T>
using Result = GpuResult<T>;

// Calls `entry` with `arguments` and a pointer to a fresh value as its last
// argument; the value, or the call's failure text.
template <class T, class Entry, class... Arguments>
Result<T> query(const Entry& entry, Arguments... arguments) {
    // The value starts zeroed and is returned only when the call reports success, so a partly
    // filled record is dropped together with the failure.
    T value{};
    if (nvml::Status status = entry(arguments..., &value); !status) return std::unexpected(std::move(status.error()));
    return value;
}

// Drops the error text, for readings whose absence is an acceptable answer.
template <class T>
std::optional<T> value_or_none(Result<T> result) {
    if (!result) return std::nullopt;
    return std::move(*result);
}

// A reading of 0 gives "0", so the empty text stands only for a failed query.
std::string decimal_or_empty(const Result<unsigned int>& value) { return value ? fmt::format("{}", *value) : ""; }

Result<std::uint32_t> count_devices(const Library& library) {
    return query<unsigned int>(library.nvmlDeviceGetCount_v2);
}

Result<Device> open_device(const Library& library, std::uint32_t index) {
    return query<Device>(library.nvmlDeviceGetHandleByIndex_v2, index);
}

using TextEntryPoint = nvml::EntryPoint<nvml::Return(Device, char*, unsigned int)>;

// Binds the device, so that `read_text` sees a call taking just the buffer and its length, both of
// which it supplies itself.
Result<std::string> device_text(const TextEntryPoint& entry, Device device, unsigned int size) {
    return nvml::read_text(size, [&](char* buffer, unsigned int length) { return entry(device, buffer, length); });
}

// A name that cannot be read never fails the record being built; the error text is dropped.
std::string name_or_default(const Library& library, Device device) {
    return device_text(library.nvmlDeviceGetName, device, nvml::kDeviceTextBuffer).value_or(std::string(kUnnamedGpu));
}

// Either the query or the rendering as text can fail. The results are the keys of
// `pci_bus_index_map`, and `nvlink_peer_indices` looks up remote ids rendered by the same
// `bus_id_text`; a different form on either side would make every lookup miss.
Result<std::string> pci_bus_id(const Library& library, Device device) {
    auto info = query<nvml::PciInfo>(library.nvmlDeviceGetPciInfo_v3, device);
    if (!info) return std::unexpected(std::move(info.error()));
    return nvml::bus_id_text(*info);
}

// The call fills two values, so `query`, which appends a single output pointer, does not fit.
// Major 8 and minor 6 give "8.6".
std::optional<std::string> compute_capability(const Library& library, Device device) {
    int major = 0;
    int minor = 0;
    if (!library.nvmlDeviceGetCudaComputeCapability(device, &major, &minor)) return std::nullopt;
    return fmt::format("{}.{}", major, minor);
}

// Both bounds come from one call, so they are present or absent together.
struct PowerConstraints {
    unsigned int minimum_mw = 0;
    unsigned int maximum_mw = 0;
};

std::optional<PowerConstraints> power_constraints(const Library& library, Device device) {
    PowerConstraints constraints;
    if (!library.nvmlDeviceGetPowerManagementLimitConstraints(device, &constraints.minimum_mw,
                                                              &constraints.maximum_mw)) {
        return std::nullopt;
    }
    return constraints;
}

// The limit the card enforces; cards that cannot say give the limit set by
// power management instead.
Result<unsigned int> power_limit_mw(const Library& library, Device device) {
    // The first query's error is dropped; when both fail, the caller gets the text of the second.
    if (auto enforced = query<unsigned int>(library.nvmlDeviceGetEnforcedPowerLimit, device)) return enforced;
    return query<unsigned int>(library.nvmlDeviceGetPowerManagementLimit, device);
}

// The counts stay in bytes here: `sample_one` and `details_one` shift them to MiB, while `vram_gb`
// and `nominal_memory_gb` take the raw total.
struct MemoryBytes {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
};

Result<MemoryBytes> memory_through(const Library& library, Device device) {
    nvml::MemoryV2 record{};
    // The version field tells the driver which record layout it is to fill, so it must be set
    // before the call.
    record.version = nvml::kMemoryV2Version;
    if (nvml::Status status = library.nvmlDeviceGetMemoryInfo_v2(device, &record); !status) {
        return std::unexpected(std::move(status.error()));
    }
    return MemoryBytes{record.total, record.used, record.free};
}

// Opened once per process and kept to its end: it is never shut down, so
// that a memory query racing the end of a backend still has a live library.
const Library* process_memory_library() {
    // A function-local static is initialised once even when several threads arrive together. A
    // null result is kept as well, so a failed opening is not tried again for the rest of the
    // process.
    static const Library* const library = [] {
        const std::array<std::string, 2> candidates{"libnvidia-ml.so", "libnvidia-ml.so.1"};
        // `release()` gives up ownership, so no destructor runs for this library at process exit.
        return open_memory_library(candidates).release();
    }();
    return library;
}

// Memory is read only through the version-2 query, which leaves the driver's
// own reservation out of "used"; the process-wide memory library is tried
// first, the backend's own copy when that fails.
Result<MemoryBytes> memory_info_v2(const Library& library, Device device) {
    if (const Library* memory_library = process_memory_library(); memory_library != nullptr) {
        // A failure here is not yet an error: its text is dropped, and the query through the
        // backend's own copy decides the result.
        if (auto memory = memory_through(*memory_library, device)) return memory;
    }
    return memory_through(library, device);
}

using BusIndexMap = std::map<std::string, std::uint32_t, std::less<>>;

// Bus id → index of every GPU that can be opened and named by its bus; a bus
// id reported twice belongs to the later index.
BusIndexMap pci_bus_index_map(const Library& library, std::uint32_t count) {
    BusIndexMap map;
    for (std::uint32_t index = 0; index < count; ++index) {
        auto device = open_device(library, index);
        // A GPU that cannot be opened or named is left out instead of failing the map. A link that
        // leads to it then finds no entry in `nvlink_peer_indices` and adds no peer.
        if (!device) continue;
        auto bus_id = pci_bus_id(library, *device);
        if (!bus_id) continue;
        map.insert_or_assign(std::move(*bus_id), index);
    }
    return map;
}

// The GPUs at the far end of this GPU's active NVLink links, ascending. A
// link to a switch or to anything that is not one of the host's GPUs adds
// nothing.
std::vector<std::uint32_t> nvlink_peer_indices(const Library& library, Device device, std::uint32_t own_index,
                                               const BusIndexMap& bus_indices) {
    std::vector<std::uint32_t> peers;
    for (unsigned int link = 0; link < kNvLinkCount; ++link) {
        // Links are numbered without gaps, so the first link that cannot be
        // read (or reads as neither off nor on) is past the last one.
        auto active = query<int>(library.nvmlDeviceGetNvLinkState, device, link);
        if (!active || (*active != 0 && *active != 1)) break;
        // A link that is off is skipped without ending the scan, because a higher-numbered one may
        // be on. States 1, 0, 1 followed by a failed read use links 0 and 2 and stop at link 3.
        if (*active == 0) continue;
        auto remote = query<nvml::PciInfo>(library.nvmlDeviceGetNvLinkRemotePciInfo_v2, device, link);
        // An unreadable far end loses only this link. With an empty map no lookup could succeed,
        // so the bus id is not even built.
        if (!remote || bus_indices.empty()) continue;
        auto bus_id = nvml::bus_id_text(*remote);
        if (!bus_id) continue;
        auto found = bus_indices.find(*bus_id);
        // An unknown bus id is not one of the host's opened GPUs, and a GPU is never listed as its
        // own peer.
        if (found == bus_indices.end() || found->second == own_index) continue;
        // Several links may join the same two GPUs, and each peer is listed once. For GPU 0, links
        // leading to 2, 1 and 2 collect 2, 1, which the sort below turns into 1, 2.
        if (std::ranges::find(peers, found->second) == peers.end()) peers.push_back(found->second);
    }
    std::ranges::sort(peers);
    return peers;
}

// Opens each index in order and reads one record from it; the first failure
// (of opening or of `read_one`) is the result.
template <class Record, class Indices, class Read>
Result<std::vector<Record>> read_each(const Library& library, const Indices& indices, const Read& read_one) {
    // The result is all or nothing. With indices 0, 1, 2 and a failure at 1, the record already
    // read for 0 is dropped and GPU 2 is not opened.
    std::vector<Record> records;
    for (const std::uint32_t index : indices) {
        auto device = open_device(library, index);
        if (!device) return std::unexpected(std::move(device.error()));
        Result<Record> record = read_one(index, *device);
        if (!record) return std::unexpected(std::move(record.error()));
        records.push_back(std::move(*record));
    }
    return records;
}

// `read_each` over every GPU the library counts.
template <class Record, class Read>
Result<std::vector<Record>> read_all(const Library& library, std::uint32_t count, const Read& read_one) {
    // The range ends before `count`; a count of 0 gives an empty list, not a failure.
    return read_each<Record>(library, std::views::iota(std::uint32_t{0}, count), read_one);
}

// Memory, utilisation, temperature, power draw and power limit are required, and the first of them
// to fail ends the sample with its text. The SM clock and the name are optional.
Result<GpuStat> sample_one(const Library& library, std::uint32_t index, Device device) {
    auto memory = memory_info_v2(library, device);
    if (!memory) return std::unexpected(std::move(memory.error()));
    auto utilization = query<nvml::Utilization>(library.nvmlDeviceGetUtilizationRates, device);
    if (!utilization) return std::unexpected(std::move(utilization.error()));
    auto temperature = query<unsigned int>(library.nvmlDeviceGetTemperature, device, nvml::kTemperatureGpu);
    if (!temperature) return std::unexpected(std::move(temperature.error()));
    auto power = query<unsigned int>(library.nvmlDeviceGetPowerUsage, device);
    if (!power) return std::unexpected(std::move(power.error()));
    auto limit = power_limit_mw(library, device);
    if (!limit) return std::unexpected(std::move(limit.error()));
    auto clock_sm = value_or_none(query<unsigned int>(library.nvmlDeviceGetClockInfo, device, nvml::kClockSm));
    // Shifting by 20 turns bytes into whole MiB and drops the remainder: 25769803776 bytes become
    // 24576. Power is divided without rounding here, so 123456 mW stay 123.456 W, whereas
    // `details_one` rounds to one decimal.
    return GpuStat{
        .index = index,
        .name = name_or_default(library, device),
        .vram_total = memory->total >> 20,
        .vram_used = memory->used >> 20,
        .ours = false,
        .vram_free = memory->free >> 20,
        .utilization = static_cast<double>(utilization->gpu),
        .utilization_memory = static_cast<double>(utilization->memory),
        .temperature = static_cast<double>(*temperature),
        .power_draw = *power / 1000.0,
        .power_limit = *limit / 1000.0,
        .clock_sm_mhz = clock_sm,
    };
}

// Only the memory reading is required; another query that fails leaves its own field none or at a
// default, so an unsupported feature does not hide the GPU from the inventory. The caller builds
// `bus_indices` once and passes it in, so that it is not rebuilt for each GPU.
Result<GpuInfo> inventory_one(const Library& library, std::uint32_t index, Device device,
                              const BusIndexMap& bus_indices) {
    auto memory = memory_info_v2(library, device);
    if (!memory) return std::unexpected(std::move(memory.error()));
    GpuInfo info;
    info.index = index;
    info.pci_bus_id = value_or_none(pci_bus_id(library, device));
    info.clock_max_mhz = value_or_none(query<unsigned int>(library.nvmlDeviceGetMaxClockInfo, device, nvml::kClockSm));
    info.compute_capability = compute_capability(library, device);
    // Without constraints the maximum stays none, which is distinct from a limit of 0 W.
    if (auto constraints = power_constraints(library, device)) {
        info.power_max_limit_w = watts_to_one_decimal(constraints->maximum_mw);
    }
    info.gpu_uuid = value_or_none(device_text(library.nvmlDeviceGetUUID, device, nvml::kDeviceTextBuffer));

    // A MIG instance is reported with the UUID of its physical card beside
    // its own, so that the controller (and the board lighting) can find the card.
    auto is_mig = query<unsigned int>(library.nvmlDeviceIsMigDeviceHandle, device);
    // A failed query counts as "not MIG", so such a device is announced as physical.
    if (is_mig && *is_mig != 0) {
        info.gpu_uuid_kind = "mig";
        // The kind stays "mig" even when the parent handle or its UUID cannot be read; only the
        // parent field is then none.
        if (auto parent = query<Device>(library.nvmlDeviceGetDeviceHandleFromMigDeviceHandle, device)) {
            info.parent_gpu_uuid =
                value_or_none(device_text(library.nvmlDeviceGetUUID, *parent, nvml::kDeviceTextBuffer));
        }
    } else {
        info.gpu_uuid_kind = "physical";
    }

    info.name = name_or_default(library, device);
    info.vendor = "nvidia";
    info.vram_gb = vram_gb(memory->total);
    info.nvlink_peers = nvlink_peer_indices(library, device, index, bus_indices);
    return info;
}

// The number of pages retired for `cause`: the count is asked for first, then
// the pages themselves, whose number is the answer.
std::optional<std::uint64_t> retired_page_count(const Library& library, Device device, int cause) {
    // A count of 0 with a null buffer asks for the number of pages alone.
    unsigned int count = 0;
    auto first = library.nvmlDeviceGetRetiredPages.return_code(device, cause, &count, nullptr);
    // The raw return code is needed because "insufficient size" is the normal answer when pages
    // exist: with 3 retired pages the driver gives that code and sets `count` to 3. Treating it as
    // a failure would lose the count on just those cards that have one.
    if (!first || (*first != nvml::kSuccess && *first != nvml::kInsufficientSize)) return std::nullopt;
    // No retired pages is a known answer, kept apart from none, and needs no second call.
    if (count == 0) return 0;
    // A count of 65536 is still accepted; 65537 gives none before any buffer is sized.
    if (count > kMaxRetiredPages) return std::nullopt;
    std::vector<unsigned long long> addresses(count);
    std::vector<unsigned long long> timestamps(count);
    // Goes in as the room in both buffers and comes back as the number of entries written, so it
    // must start at `count`.
    unsigned int filled = count;
    if (!library.nvmlDeviceGetRetiredPages_v2(device, cause, &filled, addresses.data(), timestamps.data())) {
        return std::nullopt;
    }
    return filled;
}

// Returns a plain record because no counter is required: each one that cannot be read is none by
// itself. Once the library is available, only opening a GPU can make `health` fail.
GpuHealth health_one(const Library& library, std::uint32_t index, Device device, std::int64_t sampled_at) {
    const auto ecc_total = [&](int error_type) {
        return value_or_none(
            query<unsigned long long>(library.nvmlDeviceGetTotalEccErrors, device, error_type, nvml::kEccAggregate));
    };
    std::optional<bool> pending;
    if (auto flag = query<int>(library.nvmlDeviceGetRetiredPagesPendingStatus, device)) {
        // A flag other than 0 or 1 leaves the status none instead of being read as true.
        if (*flag == 0 || *flag == 1) pending = *flag == 1;
    }
    std::optional<std::uint64_t> replays;
    if (auto counter = query<unsigned int>(library.nvmlDeviceGetPcieReplayCounter, device)) replays = *counter;
    return GpuHealth{
        .gpu_index = index,
        .sampled_at = sampled_at,
        .ecc_corrected_aggregate = ecc_total(nvml::kEccCorrected),
        .ecc_uncorrected_aggregate = ecc_total(nvml::kEccUncorrected),
        .retired_pages_single_bit = retired_page_count(library, device, nvml::kRetiredMultipleSingleBit),
        .retired_pages_double_bit = retired_page_count(library, device, nvml::kRetiredDoubleBit),
        .retired_pages_pending = pending,
        .pcie_replay_counter = replays,
    };
}

// Only the memory reading is required. Because other failures fall back to defaults, a 0 in
// utilisation, temperature, power or a clock may be a true reading or a failed one.
Result<GpuDetails> details_one(const Library& library, std::uint32_t index, Device device,
                               const BusIndexMap& bus_indices) {
    auto memory = memory_info_v2(library, device);
    if (!memory) return std::unexpected(std::move(memory.error()));
    // `entry` chooses between the current and the maximum reading and `domain` chooses the clock,
    // so one helper serves four fields. A failed reading becomes 0.
    const auto clock = [&](const auto& entry, int domain) {
        return query<unsigned int>(entry, device, domain).value_or(0);
    };
    const auto link_value = [&](const auto& entry) { return decimal_or_empty(query<unsigned int>(entry, device)); };

    GpuDetails details;
    details.index = index;
    if (auto constraints = power_constraints(library, device)) {
        details.power_min_limit = watts_to_one_decimal(constraints->minimum_mw);
        details.power_max_limit = watts_to_one_decimal(constraints->maximum_mw);
    }
    details.compute_capability = compute_capability(library, device).value_or("");
    details.name = name_or_default(library, device);
    details.pci_bus_id = pci_bus_id(library, device).value_or("");
    details.serial = device_text(library.nvmlDeviceGetSerial, device, nvml::kSerialBuffer).value_or("");
    details.vram_total = memory->total >> 20;
    details.vram_used = memory->used >> 20;
    details.vram_free = memory->free >> 20;
    // Works from the raw byte total, not from the MiB figure stored above, and gives a marketed
    // size instead of a measured one.
    details.vram_physical_gb = nominal_memory_gb(memory->total);
    if (auto utilization = query<nvml::Utilization>(library.nvmlDeviceGetUtilizationRates, device)) {
        details.utilization = utilization->gpu;
    }
    details.temperature =
        query<unsigned int>(library.nvmlDeviceGetTemperature, device, nvml::kTemperatureGpu).value_or(0);
    if (auto power = query<unsigned int>(library.nvmlDeviceGetPowerUsage, device)) {
        details.power_draw = watts_to_one_decimal(*power);
    }
    if (auto limit = power_limit_mw(library, device)) details.power_limit = watts_to_one_decimal(*limit);
    details.clock_graphics_mhz = clock(library.nvmlDeviceGetClockInfo, nvml::kClockGraphics);
    details.clock_graphics_max_mhz = clock(library.nvmlDeviceGetMaxClockInfo, nvml::kClockGraphics);
    details.clock_memory_mhz = clock(library.nvmlDeviceGetClockInfo, nvml::kClockMemory);
    details.clock_memory_max_mhz = clock(library.nvmlDeviceGetMaxClockInfo, nvml::kClockMemory);
    details.pcie_gen = link_value(library.nvmlDeviceGetCurrPcieLinkGeneration);
    details.pcie_gen_max = link_value(library.nvmlDeviceGetMaxPcieLinkGeneration);
    details.pcie_width = link_value(library.nvmlDeviceGetCurrPcieLinkWidth);
    details.pcie_width_max = link_value(library.nvmlDeviceGetMaxPcieLinkWidth);
    // Kept optional, so that an unreadable fan can be told from one standing at 0 percent.
    details.fan_speed = value_or_none(query<unsigned int>(library.nvmlDeviceGetFanSpeed_v2, device, 0U));
    details.interconnect_peers = nvlink_peer_indices(library, device, index, bus_indices);
    return details;
}

}  // namespace

// The caller owns the result, which is already initialised. Null means that no candidate loaded,
// or that the first one to load lacks an entry point needed here or failed to initialise. An empty
// list gives null too.
std::unique_ptr<Library> open_memory_library(std::span<const std::string> candidates) {
    for (const std::string& candidate : candidates) {
        auto opened = Library::open(candidate);
        if (!opened) continue;
        // Only the first file that loads is considered.
        std::unique_ptr<Library> library = std::move(*opened);
        // Both entry points are checked before the first call. A null from here sends
        // `memory_info_v2` to the backend's own copy.
        if (!library->nvmlInit_v2.present() || !library->nvmlDeviceGetMemoryInfo_v2.present()) return nullptr;
        if (!library->nvmlInit_v2()) return nullptr;
        return library;
    }
    return nullptr;
}

double vram_gb(std::uint64_t total_bytes) {
    // The factor 2^-30 turns bytes into GiB, and rounding the tenfold value keeps one decimal. A
    // total of 24564 MiB is about 23.988 GiB, becomes 239.88, rounds to 240 and gives 24.0.
    return std::round(static_cast<double>(total_bytes) * 0x1p-30 * 10.0) / 10.0;
}

double watts_to_one_decimal(std::uint64_t milliwatts) {
    // Dividing by 100 first gives tenths of a watt to round: 123456 mW are 1234.56 tenths, which
    // round to 1235 and give 123.5 W. Halves round up, so 250050 mW give 250.1 W.
    return std::round(static_cast<double>(milliwatts) / 100.0) / 10.0;
}

double nominal_memory_gb(std::uint64_t total_bytes) {
    // The total is cut to whole MiB and then scaled to GiB, so 24564 MiB become about 23.99, for
    // which the nearest size is 24.
    const double gib = static_cast<double>(total_bytes >> 20) * 0x1p-10;
    double best = 2.0;
    double best_distance = std::abs(gib - best);
    for (const double size : kNominalMemorySizes) {
        // The strict comparison keeps the earlier, smaller size on a tie: 22 GiB lies 2 away from
        // both 20 and 24 and gives 20. This relies on the table being ascending. Totals outside
        // the table take its ends, so 0 gives 2 and 300 GiB gives 256.
        if (const double distance = std::abs(gib - size); distance < best_distance) {
            best = size;
            best_distance = distance;
        }
    }
    return best;
}

NvmlBackend::NvmlBackend() : NvmlBackend(std::string(kNvmlLibraryName)) {}

// A failure to load or initialise is stored as text instead of being thrown, with `library_` left
// null. Afterwards either `library_` or `init_error_` is set, which is what `nvml()` relies on.
NvmlBackend::NvmlBackend(const std::string& library_path) {
    auto opened = Library::open(library_path);
    if (!opened) {
        init_error_ = fmt::format("NVML init failed: cannot load the NVIDIA management library: {}", opened.error());
        return;
    }
    if (nvml::Status status = (*opened)->nvmlInit_v2(); !status) {
        init_error_ = fmt::format("NVML init failed: {}", status.error());
        return;
    }
    // Stored only after initialisation has succeeded, because the destructor shuts down whatever
    // is stored here. A library that loaded but did not initialise is released without a shutdown
    // call.
    library_ = std::move(*opened);
}

NvmlBackend::~NvmlBackend() {
    // Null after a failed start, when there is nothing to shut down. The process-wide memory
    // library is not touched here.
    if (library_) {
        // Nothing useful can be done about a failed shutdown at release.
        (void)library_->nvmlShutdown();
    }
}

// The returned pointer is borrowed and valid only while this backend lives. After a failed start
// every call gets the same stored text, and loading is not tried again.
GpuResult<const Library*> NvmlBackend::nvml() const {
    if (library_) return library_.get();
    return std::unexpected(init_error_.value_or("NVML unavailable"));
}

std::string NvmlBackend::name() const { return "nvidia"; }

GpuResult<std::uint32_t> NvmlBackend::device_count() const {
    auto library = nvml();
    if (!library) return std::unexpected(std::move(library.error()));
    auto count = count_devices(**library);
    // Only here does a counting error get a prefix; `sample_gpus`, `inventory` and `details` pass
    // the driver's text on unchanged.
    if (!count) return std::unexpected(fmt::format("NVML device_count failed: {}", count.error()));
    return count;
}

std::optional<std::string> NvmlBackend::driver_version() const {
    auto library = nvml();
    if (!library) return std::nullopt;
    return value_or_none(nvml::read_text(nvml::kDriverVersionBuffer, [&](char* buffer, unsigned int length) {
        return (*library)->nvmlSystemGetDriverVersion(buffer, length);
    }));
}

GpuResult<std::vector<GpuStat>> NvmlBackend::sample_gpus() const {
    auto library = nvml();
    if (!library) return std::unexpected(std::move(library.error()));
    const Library& api = **library;
    auto count = count_devices(api);
    if (!count) return std::unexpected(std::move(count.error()));
    // The count is taken once, before any GPU is opened. A GPU that can no longer be opened by
    // then fails the whole sample instead of being skipped.
    return read_all<GpuStat>(api, *count,
                             [&](std::uint32_t index, Device device) { return sample_one(api, index, device); });
}

GpuResult<std::vector<GpuInfo>> NvmlBackend::inventory() const {
    auto library = nvml();
    if (!library) return std::unexpected(std::move(library.error()));
    const Library& api = **library;
    auto count = count_devices(api);
    if (!count) return std::unexpected(std::move(count.error()));
    // Built before the entries because each one needs the complete map to turn the far ends of its
    // links into indices, including GPUs with a higher index than its own.
    const BusIndexMap bus_indices = pci_bus_index_map(api, *count);
    return read_all<GpuInfo>(api, *count, [&](std::uint32_t index, Device device) {
        return inventory_one(api, index, device, bus_indices);
    });
}

GpuResult<std::vector<GpuThrottleState>> NvmlBackend::throttle_state(std::span<const std::uint32_t> indices) const {
    auto library = nvml();
    if (!library) return std::unexpected(std::move(library.error()));
    const Library& api = **library;
    // Read before the first GPU is opened, so the entries carry the start of the call and not the
    // moment of their own reading.
    const std::int64_t at = protocol::unix_now_ms();
    // An index given twice is read twice and yields two entries; an empty request yields an empty
    // list. The mask keeps the lowest nine bits of the reason word, so 0x204 becomes 0x004 before
    // it is turned into names.
    return read_each<GpuThrottleState>(
        api, indices, [&](std::uint32_t index, Device device) -> Result<GpuThrottleState> {
            // An unreadable reason word counts as no reason at all.
            const unsigned long long word =
                query<unsigned long long>(api.nvmlDeviceGetCurrentClocksThrottleReasons, device).value_or(0) &
                kThrottleReasonMask;
            return GpuThrottleState{
                .index = index,
                .reasons = protocol::throttle_reason_names(word),
                .clock_sm_mhz = value_or_none(query<unsigned int>(api.nvmlDeviceGetClockInfo, device, nvml::kClockSm)),
                .at = at,
            };
        });
}

GpuResult<std::vector<GpuHealth>> NvmlBackend::health(std::span<const std::uint32_t> indices) const {
    auto library = nvml();
    if (!library) return std::unexpected(std::move(library.error()));
    const Library& api = **library;
    const std::int64_t sampled_at = protocol::unix_now_ms();
    return read_each<GpuHealth>(api, indices, [&](std::uint32_t index, Device device) -> Result<GpuHealth> {
        return health_one(api, index, device, sampled_at);
    });
}

GpuResult<std::vector<GpuDetails>> NvmlBackend::details() const {
    auto library = nvml();
    if (!library) return std::unexpected(std::move(library.error()));
    const Library& api = **library;
    auto count = count_devices(api);
    if (!count) return std::unexpected(std::move(count.error()));
    // One map serves all the GPUs, as in `inventory`.
    const BusIndexMap bus_indices = pci_bus_index_map(api, *count);
    return read_all<GpuDetails>(api, *count, [&](std::uint32_t index, Device device) {
        return details_one(api, index, device, bus_indices);
    });
}

// Uses `library_` directly because no error text is needed: every failure becomes none. Both
// readings must succeed, so a link is never reported with only its generation or only its width.
std::optional<PcieLink> NvmlBackend::pcie_link(std::uint32_t index) const {
    if (!library_) return std::nullopt;
    const Library& api = *library_;
    auto device = open_device(api, index);
    if (!device) return std::nullopt;
    auto generation = query<unsigned int>(api.nvmlDeviceGetCurrPcieLinkGeneration, *device);
    if (!generation) return std::nullopt;
    auto width = query<unsigned int>(api.nvmlDeviceGetCurrPcieLinkWidth, *device);
    if (!width) return std::nullopt;
    return PcieLink{.generation = *generation, .width = *width};
}

// The common first step of the control operations. The error is either the stored start-up failure
// or the driver's text for this index. The library pointer in the pair is borrowed from this
// backend.
GpuResult<std::pair<const Library*, Device>> NvmlBackend::open(std::uint32_t index) const {
    auto library = nvml();
    if (!library) return std::unexpected(std::move(library.error()));
    auto device = open_device(**library, index);
    if (!device) return std::unexpected(std::move(device.error()));
    return std::pair{*library, *device};
}

// Only a failure to open the GPU gives none. Each later reading that fails leaves its own field at
// the default and the rest of the state is still reported.
std::optional<GpuControlState> NvmlBackend::control_state(std::uint32_t index) const {
    const auto opened = open(index);
    if (!opened) return std::nullopt;
    const auto& [library, device] = *opened;
    GpuControlState state;
    if (auto limit = power_limit_mw(*library, device)) state.power_limit_w = watts_to_one_decimal(*limit);
    if (auto constraints = power_constraints(*library, device)) {
        state.power_max_limit_w = watts_to_one_decimal(constraints->maximum_mw);
    }
    state.driver_version = driver_version().value_or("");
    // When the driver can report an applications clock, that value wins even over a lock made
    // through `lock_gpu_clocks`; the recorded lock is consulted only when this query fails.
    if (auto clock = query<unsigned int>(library->nvmlDeviceGetApplicationsClock, device, nvml::kClockGraphics)) {
        state.sm_clock_locked_mhz = *clock;
    } else {
        std::lock_guard lock(locked_clocks_mutex_);
        const auto found = locked_clocks_.find(index);
        // Only a lock to a single clock is reported: a record of 1500 to 1500 gives 1500, while
        // 1200 to 1500, or 0 to 0, leaves the field none.
        if (found != locked_clocks_.end() && found->second.first == found->second.second && found->second.first != 0) {
            state.sm_clock_locked_mhz = found->second.first;
        }
    }
    state.sm_clock_max_mhz = query<unsigned int>(library->nvmlDeviceGetMaxClockInfo, device, nvml::kClockGraphics).value_or(0);
    state.mem_clock_locked_mhz =
        value_or_none(query<unsigned int>(library->nvmlDeviceGetApplicationsClock, device, nvml::kClockMemory));
    // A failed count becomes 0, which makes the bus map empty, so no peer is found and
    // `nvlink_present` is false.
    const auto count = count_devices(*library).value_or(0);
    state.nvlink_present = !nvlink_peer_indices(*library, device, index, pci_bus_index_map(*library, count)).empty();
    return state;
}

std::expected<void, std::string> NvmlBackend::set_persistence_mode(std::uint32_t index, bool enabled) const {
    const auto opened = open(index);
    if (!opened) return std::unexpected(opened.error());
    return opened->first->nvmlDeviceSetPersistenceMode(opened->second, enabled ? 1 : 0);
}

std::expected<void, std::string> NvmlBackend::lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                              std::uint32_t max_mhz) const {
    const auto opened = open(index);
    if (!opened) return std::unexpected(opened.error());
    // Returning on a refusal keeps the table at the last lock the driver accepted. Recording first
    // would let `control_state` report a lock that was never set.
    if (auto status = opened->first->nvmlDeviceSetGpuLockedClocks(opened->second, min_mhz, max_mhz); !status) return status;
    std::lock_guard lock(locked_clocks_mutex_);
    // Replaces an earlier lock of the same GPU; the values are kept as requested, not read back
    // from the driver.
    locked_clocks_.insert_or_assign(index, std::pair{min_mhz, max_mhz});
    return {};
}

std::expected<void, std::string> NvmlBackend::reset_gpu_clocks(std::uint32_t index) const {
    const auto opened = open(index);
    if (!opened) return std::unexpected(opened.error());
    // After a refused reset the record stays, since the lock it describes has not been lifted.
    if (auto status = opened->first->nvmlDeviceResetGpuLockedClocks(opened->second); !status) return status;
    std::lock_guard lock(locked_clocks_mutex_);
    // Erasing an index without a record does nothing, so an accepted reset succeeds even when this
    // process never set a lock.
    locked_clocks_.erase(index);
    return {};
}

// Writes the limit and then reads it back, because an accepted write alone does not show what the
// card enforces. An error from the read-back or the comparison comes after the write, so the limit
// may have changed even though the call fails.
std::expected<void, std::string> NvmlBackend::set_power_limit(std::uint32_t index, std::uint32_t watts) const {
    const auto opened = open(index);
    if (!opened) return std::unexpected(opened.error());
    const auto& [library, device] = *opened;
    // 4294967 W is the most that still fits in milliwatts.
    const unsigned int milliwatts = watts < 4294968u ? watts * 1000u : std::numeric_limits<unsigned int>::max();
    // The cap above matters because unsigned multiplication wraps: 4294968 W times 1000 would come
    // out as 704 mW. Such a request is sent as the largest representable value instead.
    if (auto status = library->nvmlDeviceSetPowerManagementLimit(device, milliwatts); !status) return status;
    auto enforced = query<unsigned int>(library->nvmlDeviceGetEnforcedPowerLimit, device);
    // A card that cannot report its enforced limit is checked against the limit set by power
    // management; the check fails for want of a reading only when both queries fail.
    if (!enforced) {
        enforced = query<unsigned int>(library->nvmlDeviceGetPowerManagementLimit, device);
        if (!enforced) {
            return std::unexpected(fmt::format("write accepted but the limit could not be read back: {}", enforced.error()));
        }
    }
    // Adding 500 before the integer division rounds to the nearest watt: 249600 mW become 250100
    // and give 250. Widening to 64 bits first keeps the addition from wrapping.
    const std::uint64_t read_back = (static_cast<std::uint64_t>(*enforced) + 500) / 1000;
    const std::uint64_t wanted = watts;
    // The operands are unsigned, so the smaller is taken from the larger; a negative difference
    // would wrap to a huge number. For a request of 250 W, 248 and 252 pass while 247 fails.
    if ((read_back > wanted ? read_back - wanted : wanted - read_back) > 2) {
        return std::unexpected(fmt::format("write accepted but the card enforces {} W, not {} W", read_back, watts));
    }
    return {};
}

// Loading and initialising the library happen inside this call, on the caller's thread.
std::shared_ptr<GpuBackend> make_gpu_backend() { return std::make_shared<NvmlBackend>(); }

}  // namespace tamber_worker::gpu
