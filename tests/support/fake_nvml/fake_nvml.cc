// A stand-in for the NVIDIA management library, built as a shared library
// that the worker loads with dlopen exactly as it loads the real one. It
// exports the entry points the worker calls and answers them from a table of
// devices described in JSON.
//
// The table is the file named by TMBR_FAKE_NVML_CONFIG, read anew by every
// nvmlInit_v2 (no variable: a host with no GPU). Its form:
//
//   {
//     "fail": {"nvmlDeviceGetCount_v2": 9},   // entry point -> return code
//     "count": 3,                              // what the count reports (default: the devices)
//     "driver_version": "550.54.15",
//     "devices": [{
//       "name": "NVIDIA A100-SXM4-80GB", "uuid": "GPU-…", "serial": "…",
//       "bus_id": "00000000:41:00.0",
//       "memory": {"total": 85899345920, "used": 0, "free": 85899345920},   // bytes
//       "utilization": {"gpu": 10, "memory": 5}, "temperature": 40,
//       "power_usage": 123456, "enforced_power_limit": 400000,              // milliwatts
//       "power_management_limit": 400000, "power_limit_constraints": [100000, 400000],
//       "clocks": {"graphics": 1410, "sm": 1410, "memory": 1593}, "max_clocks": {…},
//       "compute_capability": [8, 0], "mig_parent_uuid": "GPU-…",
//       "throttle_reasons": 4,
//       "ecc": {"corrected": 1, "uncorrected": 0},
//       "retired_pages": {"single_bit": 2, "double_bit": 0}, "retired_pages_pending": 0,
//       "pcie_replay_counter": 0,
//       "pcie": {"gen": 4, "width": 16, "max_gen": 4, "max_width": 16},
//       "fan_speed": 30,
//       "nvlinks": [{"state": 1, "remote_bus_id": "…"}, {"state": 0}, {"state": 1, "remote_fail": 3}],
//       "supported_events": 8,                  // XID critical errors
//       "applications_clocks": {"graphics": 1410, "memory": 1593},
//       "enforces": 297000,   // what the card enforces after any power limit set (default: the limit set)
//       "fail": {"nvmlDeviceGetName": 3}
//     }],
//     "xid_events": [{"device": 0, "code": 79}]   // delivered in order by the event waits
//   }
//
// A value that is not given makes its query fail with NOT_SUPPORTED (3), as
// on a card without the feature. A text may be given as {"hex": "c328"} to
// return bytes that are not UTF-8. A text longer than the caller's buffer
// fails with INSUFFICIENT_SIZE, as the real library does.
//
// Built in variants: FAKE_NVML_NO_INIT leaves nvmlInit_v2 out;
// FAKE_NVML_SPARSE leaves out the memory, PCIe replay and NVLink state
// queries, to exercise entry points a driver does not export.
//
// fake_nvml_calls(name) tells how often an entry point has been called, and
// fake_nvml_device_state(index) gives a device's description as JSON text,
// with what the setters wrote: "persistence_mode", "locked_clocks" [min, max]
// (removed by a reset), "power_management_limit" and "enforced_power_limit". An
// event wait with nothing left to deliver sleeps at most 100 ms and reports a
// time-out, so a waiting loop stays responsive in tests.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Answers NVML calls from a parsed JSON table. nvmlInit_v2 builds a Table holding one Device per
// entry, and handing out a handle means handing out the address of such a Device. Queries count
// themselves, apply a failure forced by the description, then look a value up by key path and copy
// it out. Setters write into the same Device description, so later queries and
// fake_nvml_device_state see the change. Event sets keep their own cursor over the event list of
// the table they were created from. Entry points that start from the table rather than from a
// handle return 1 until an initialisation has succeeded.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Json = nlohmann::json;

constexpr int kSuccess = 0;
constexpr int kInvalidArgument = 2;
constexpr int kNotSupported = 3;
constexpr int kInsufficientSize = 7;
[[maybe_unused]] constexpr int kUnknown = 999;  // the variant without nvmlInit_v2 never returns it

// Filled in memory the caller provides, so field order and sizes are part of the binary interface.
// 16 + 5 * 4 + 32 = 68 bytes with no padding, which the assertion below pins.
struct PciRecord {
    char bus_id_legacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pci_device_id;
    unsigned int pci_subsystem_id;
    char bus_id[32];
};
static_assert(sizeof(PciRecord) == 68);

// The 4-byte version is followed by 4 bytes of padding to align the 64-bit fields, giving 8 + 4 *
// 8 = 40 bytes. That size is 0x28, the low part of the version value 0x02000028 that
// nvmlDeviceGetMemoryInfo_v2 demands, with the record version 2 in the top byte. Changing the
// layout means changing both.
struct MemoryRecord {
    unsigned int version;
    unsigned long long total;
    unsigned long long reserved;
    unsigned long long free;
    unsigned long long used;
};
static_assert(sizeof(MemoryRecord) == 40);

struct UtilizationRecord {
    unsigned int gpu;
    unsigned int memory;
};

// The address of a Device is the opaque handle callers hold, so an object must not move once its
// handle is out. That is why devices are held through unique_ptr and not by value in a vector.
struct Device {
    Json description;
    // The physical card of a MIG instance.
    std::unique_ptr<Device> mig_parent;
};

// Each Device has its own copy of its entry under "devices". Setters change that copy, while the
// description here stays as loaded and serves the table-wide settings such as "fail", "count" and
// "xid_events".
struct Table {
    Json description;
    std::vector<std::unique_ptr<Device>> devices;
};

// Guards the list of tables and the call counts, and is held while a setter writes a description
// or the state is dumped. It is not recursive, so code that holds it must not call count_call or
// current_table.
std::mutex state_mutex;
// Every table ever loaded stays alive, so a device handle from an earlier
// initialisation never dangles.
std::vector<std::unique_ptr<Table>> tables;
// Keyed by entry point name and never cleared, so the counts run on across repeated
// initialisations.
std::map<std::string, unsigned> calls;

// Entry points call this before any check, so calls that go on to fail are counted too. The first
// call of a name creates its entry at zero and then raises it to 1.
void count_call(const char* entry_point) {
    std::lock_guard lock(state_mutex);
    ++calls[entry_point];
}

// Gives the table of the latest successful initialisation, or null before the first. The pointer
// stays usable after the lock is released because tables are never removed, and growth of the
// vector moves the unique_ptrs, not the tables they own.
const Table* current_table() {
    std::lock_guard lock(state_mutex);
    return tables.empty() ? nullptr : tables.back().get();
}

// Takes either a table's or a device's description, which share the same "fail" form. With
// {"fail": {"nvmlDeviceGetName": 3}} it gives 3 for that name and nothing for others. Callers test
// whether a code is present, not its value, so a forced 0 also ends the call early, before any
// output is written.
std::optional<int> forced_failure(const Json& description, const char* entry_point) {
    if (!description.contains("fail")) return std::nullopt;
    const Json& fail = description["fail"];
    if (!fail.contains(entry_point)) return std::nullopt;
    return fail[entry_point].get<int>();
}

// Looks up a value by a path of keys; null when any step is missing.
const Json* find(const Json& root, std::initializer_list<const char*> path) {
    // The result points into root and is not a copy, so it lives only as long as that description
    // is left unchanged. For the path {"pcie", "gen"} the walk goes from root to the "pcie" object
    // and then to its "gen" value; a step into something that is not an object ends the search.
    const Json* node = &root;
    for (const char* key : path) {
        if (!node->is_object() || !node->contains(key)) return nullptr;
        node = &(*node)[key];
    }
    return node;
}

std::string text_bytes(const Json& value) {
    if (value.is_object() && value.contains("hex")) {
        const std::string hex = value["hex"].get<std::string>();
        std::string bytes;
        // Two hex digits make one byte: "c328" becomes 0xc3 and 0x28. The bound i + 1 < size
        // leaves out an unpaired last digit, so "c32" gives 0xc3 alone.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }
    return value.get<std::string>();
}

// A value missing from the table is reported before the buffer is looked at, so kNotSupported wins
// over kInsufficientSize. Nothing is written on failure.
int copy_text(const Json* value, char* buffer, unsigned int length) {
    if (value == nullptr) return kNotSupported;
    const std::string bytes = text_bytes(*value);
    // The terminating zero counts towards the length: a text of 12 bytes needs a buffer of 13. A
    // null buffer is reported as too small.
    if (buffer == nullptr || bytes.size() + 1 > length) return kInsufficientSize;
    std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
    return kSuccess;
}

// Only the two text fields are filled; the numeric ones stay zero from the memset. snprintf cuts
// the id to each field and terminates it, so the 16 characters of "00000000:41:00.0" fit whole in
// bus_id but leave their first 15 in bus_id_legacy.
void fill_pci(PciRecord* record, const std::string& bus_id) {
    std::memset(record, 0, sizeof(*record));
    std::snprintf(record->bus_id, sizeof(record->bus_id), "%s", bus_id.c_str());
    std::snprintf(record->bus_id_legacy, sizeof(record->bus_id_legacy), "%s", bus_id.c_str());
}

// Valid for handles given out by index and for the parent handle of a MIG instance, since both are
// addresses of Device objects.
Device* as_device(void* handle) { return static_cast<Device*>(handle); }

// The common start of every device query: count the call, check the handle,
// apply a forced failure.
#define FAKE_DEVICE_QUERY(entry_point)                                              \
    count_call(#entry_point);                                                       \
    if (handle == nullptr) return kInvalidArgument;                                 \
    const Json& device = as_device(handle)->description;                            \
    if (auto code = forced_failure(device, #entry_point)) return *code;

// The type of the out pointer decides which number type the JSON value is converted to. As in
// copy_text, a missing value is reported first, so a null out pointer shows up only when the table
// has the value.
template <class T>
int copy_number(const Json* value, T* out) {
    if (value == nullptr) return kNotSupported;
    if (out == nullptr) return kInvalidArgument;
    *out = value->get<T>();
    return kSuccess;
}

// Unused in the variant built without nvmlInit_v2.
[[maybe_unused]] std::unique_ptr<Table> load_table() {
    auto table = std::make_unique<Table>();
    const char* path = std::getenv("TMBR_FAKE_NVML_CONFIG");
    // An unset or empty variable gives an empty object, so initialisation succeeds and the device
    // count is 0.
    if (path == nullptr || *path == '\0') {
        table->description = Json::object();
        return table;
    }
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // A file that cannot be opened leaves the text empty, which parse rejects by throwing just as
    // it does malformed JSON. nvmlInit_v2 catches the exception and turns it into a return code.
    table->description = Json::parse(text.str());
    if (table->description.contains("devices")) {
        for (const Json& description : table->description["devices"]) {
            auto device = std::make_unique<Device>();
            device->description = description;
            // The parent is a separate Device that knows its UUID and nothing else, so a name or
            // memory query on it answers kNotSupported. It is not added to the table's devices and
            // therefore has no index.
            if (description.contains("mig_parent_uuid")) {
                device->mig_parent = std::make_unique<Device>();
                device->mig_parent->description = Json{{"uuid", description["mig_parent_uuid"]}};
            }
            // Devices are appended in the order of the JSON list, and that position is the index
            // callers use.
            table->devices.push_back(std::move(device));
        }
    }
    return table;
}

}  // namespace

// Looks the name up with find instead of the subscript operator, so asking about an entry point
// that was never called gives 0 without adding an entry.
FAKE_EXPORT unsigned fake_nvml_calls(const char* entry_point) {
    std::lock_guard lock(state_mutex);
    auto found = calls.find(entry_point);
    return found == calls.end() ? 0 : found->second;
}

#ifndef FAKE_NVML_NO_INIT
// The table is built in a local variable and published as the last step. When loading fails or a
// failure is forced, an earlier table stays the current one.
FAKE_EXPORT int nvmlInit_v2() {
    count_call("nvmlInit_v2");
    std::unique_ptr<Table> table;
    try {
        table = load_table();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fake NVML: cannot load its table: %s\n", error.what());
        return kUnknown;
    }
    if (auto code = forced_failure(table->description, "nvmlInit_v2")) return *code;
    std::lock_guard lock(state_mutex);
    // A repeated initialisation adds a fresh table read from the file, so values written by
    // setters do not carry over to its devices. Handles from before still refer to the old objects
    // and their changed state.
    tables.push_back(std::move(table));
    return kSuccess;
}
#endif

// Only the call is recorded. The current table stays in place, so queries keep answering after a
// shutdown.
FAKE_EXPORT int nvmlShutdown() {
    count_call("nvmlShutdown");
    return kSuccess;
}

FAKE_EXPORT int nvmlSystemGetDriverVersion(char* buffer, unsigned int length) {
    count_call("nvmlSystemGetDriverVersion");
    const Table* table = current_table();
    if (table == nullptr) return 1;
    if (auto code = forced_failure(table->description, "nvmlSystemGetDriverVersion")) return *code;
    return copy_text(find(table->description, {"driver_version"}), buffer, length);
}

// "count" overrides the number reported without adding devices. With "count": 3 and one described
// device this reports 3, yet nvmlDeviceGetHandleByIndex_v2 accepts index 0 and answers
// kInvalidArgument for 1 and 2.
FAKE_EXPORT int nvmlDeviceGetCount_v2(unsigned int* count) {
    count_call("nvmlDeviceGetCount_v2");
    const Table* table = current_table();
    if (table == nullptr) return 1;
    if (auto code = forced_failure(table->description, "nvmlDeviceGetCount_v2")) return *code;
    *count = table->description.contains("count") ? table->description["count"].get<unsigned int>()
                                                  : static_cast<unsigned int>(table->devices.size());
    return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** handle) {
    count_call("nvmlDeviceGetHandleByIndex_v2");
    const Table* table = current_table();
    if (table == nullptr) return 1;
    if (index >= table->devices.size()) return kInvalidArgument;
    Device* device = table->devices[index].get();
    // No handle exists yet, so the common device macro cannot be used here. The forced failure is
    // still read from the device's own description, which lets one card fail while its neighbours
    // open normally.
    if (auto code = forced_failure(device->description, "nvmlDeviceGetHandleByIndex_v2")) return *code;
    *handle = device;
    return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetName(void* handle, char* buffer, unsigned int length) {
    // The macro declares the local name device, a reference to the handle's description, and may
    // return from this function. It has to come first in each query because the lines after it
    // rely on both.
    FAKE_DEVICE_QUERY(nvmlDeviceGetName)
    return copy_text(find(device, {"name"}), buffer, length);
}

FAKE_EXPORT int nvmlDeviceGetUUID(void* handle, char* buffer, unsigned int length) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetUUID)
    return copy_text(find(device, {"uuid"}), buffer, length);
}

FAKE_EXPORT int nvmlDeviceGetSerial(void* handle, char* buffer, unsigned int length) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetSerial)
    return copy_text(find(device, {"serial"}), buffer, length);
}

FAKE_EXPORT int nvmlDeviceGetPciInfo_v3(void* handle, PciRecord* record) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetPciInfo_v3)
    const Json* bus_id = find(device, {"bus_id"});
    if (bus_id == nullptr) return kNotSupported;
    fill_pci(record, text_bytes(*bus_id));
    return kSuccess;
}

#ifndef FAKE_NVML_SPARSE
FAKE_EXPORT int nvmlDeviceGetMemoryInfo_v2(void* handle, MemoryRecord* record) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetMemoryInfo_v2)
    // The library refuses a record of another version, as the real one does.
    if (record->version != 0x02000028) return 25;
    const Json* memory = find(device, {"memory"});
    if (memory == nullptr) return kNotSupported;
    // Once "memory" is present, "total", "used" and "free" must all be given: they are read
    // directly, without the check for a missing key that find makes.
    record->total = (*memory)["total"].get<unsigned long long>();
    record->used = (*memory)["used"].get<unsigned long long>();
    record->free = (*memory)["free"].get<unsigned long long>();
    record->reserved = 0;
    return kSuccess;
}
#endif

FAKE_EXPORT int nvmlDeviceGetUtilizationRates(void* handle, UtilizationRecord* rates) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetUtilizationRates)
    const Json* utilization = find(device, {"utilization"});
    if (utilization == nullptr) return kNotSupported;
    // "gpu" and "memory" are likewise both required as soon as "utilization" is present.
    rates->gpu = (*utilization)["gpu"].get<unsigned int>();
    rates->memory = (*utilization)["memory"].get<unsigned int>();
    return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetTemperature(void* handle, int sensor, unsigned int* celsius) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetTemperature)
    if (sensor != 0) return kInvalidArgument;
    // Sensor 0 is the one sensor known here; other numbers are refused before the table is
    // consulted.
    return copy_number(find(device, {"temperature"}), celsius);
}

FAKE_EXPORT int nvmlDeviceGetPowerUsage(void* handle, unsigned int* milliwatts) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetPowerUsage)
    return copy_number(find(device, {"power_usage"}), milliwatts);
}

FAKE_EXPORT int nvmlDeviceGetEnforcedPowerLimit(void* handle, unsigned int* milliwatts) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetEnforcedPowerLimit)
    return copy_number(find(device, {"enforced_power_limit"}), milliwatts);
}

FAKE_EXPORT int nvmlDeviceGetPowerManagementLimit(void* handle, unsigned int* milliwatts) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetPowerManagementLimit)
    return copy_number(find(device, {"power_management_limit"}), milliwatts);
}

FAKE_EXPORT int nvmlDeviceGetPowerManagementLimitConstraints(void* handle, unsigned int* minimum,
                                                             unsigned int* maximum) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetPowerManagementLimitConstraints)
    const Json* constraints = find(device, {"power_limit_constraints"});
    // The table gives a pair with the minimum first: [100000, 400000] yields 100000 in minimum and
    // 400000 in maximum, in milliwatts.
    if (constraints == nullptr) return kNotSupported;
    *minimum = (*constraints)[0].get<unsigned int>();
    *maximum = (*constraints)[1].get<unsigned int>();
    return kSuccess;
}

namespace {
// Translates the caller's clock domain into the key used under "clocks" and "max_clocks". Callers
// must test for null before putting the result in a path, because find uses each path element as a
// key.
const char* clock_name(int domain) {
    switch (domain) {
        case 0: return "graphics";
        case 1: return "sm";
        case 2: return "memory";
        default: return nullptr;
    }
}
}  // namespace

FAKE_EXPORT int nvmlDeviceGetClockInfo(void* handle, int domain, unsigned int* mhz) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetClockInfo)
    if (clock_name(domain) == nullptr) return kInvalidArgument;
    // For domain 2 the path is "clocks" then "memory", which gives 1593 with the table shown at
    // the top. A known domain with no entry answers kNotSupported, an unknown one
    // kInvalidArgument.
    return copy_number(find(device, {"clocks", clock_name(domain)}), mhz);
}

FAKE_EXPORT int nvmlDeviceGetMaxClockInfo(void* handle, int domain, unsigned int* mhz) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetMaxClockInfo)
    if (clock_name(domain) == nullptr) return kInvalidArgument;
    return copy_number(find(device, {"max_clocks", clock_name(domain)}), mhz);
}

FAKE_EXPORT int nvmlDeviceGetCudaComputeCapability(void* handle, int* major, int* minor) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetCudaComputeCapability)
    const Json* capability = find(device, {"compute_capability"});
    if (capability == nullptr) return kNotSupported;
    *major = (*capability)[0].get<int>();
    *minor = (*capability)[1].get<int>();
    return kSuccess;
}

// A device counts as a MIG instance exactly when its description had "mig_parent_uuid" at load
// time. Callers can use the answer to decide whether nvmlDeviceGetDeviceHandleFromMigDeviceHandle
// applies, as that call refuses other devices.
FAKE_EXPORT int nvmlDeviceIsMigDeviceHandle(void* handle, unsigned int* is_mig) {
    FAKE_DEVICE_QUERY(nvmlDeviceIsMigDeviceHandle)
    *is_mig = as_device(handle)->mig_parent ? 1 : 0;
    return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetDeviceHandleFromMigDeviceHandle(void* handle, void** parent) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetDeviceHandleFromMigDeviceHandle)
    if (!as_device(handle)->mig_parent) return kInvalidArgument;
    *parent = as_device(handle)->mig_parent.get();
    // The parent handle is owned by the MIG device and lives as long as its table, so the caller
    // has nothing to release.
    return kSuccess;
}

FAKE_EXPORT int nvmlDeviceGetCurrentClocksThrottleReasons(void* handle, unsigned long long* reasons) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetCurrentClocksThrottleReasons)
    return copy_number(find(device, {"throttle_reasons"}), reasons);
}

FAKE_EXPORT int nvmlDeviceGetTotalEccErrors(void* handle, int error_type, int counter_type,
                                            unsigned long long* count) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetTotalEccErrors)
    if (counter_type != 1 || (error_type != 0 && error_type != 1)) return kInvalidArgument;
    // The check above has limited error_type to 0 and 1, so the else branch here can only mean 1,
    // the uncorrected count.
    return copy_number(find(device, {"ecc", error_type == 0 ? "corrected" : "uncorrected"}), count);
}

namespace {
// Serves both versions of the retired pages query. On entry count holds the room in the caller's
// arrays, on return the number of pages. With "single_bit": 2, a call with room 0 returns
// kInsufficientSize and sets count to 2; a second call with room 2 succeeds and fills in the
// entries.
int retired_pages(const Json& device, int cause, unsigned int* count, unsigned long long* addresses,
                  unsigned long long* timestamps) {
    if (cause != 0 && cause != 1) return kInvalidArgument;
    const Json* pages = find(device, {"retired_pages", cause == 0 ? "single_bit" : "double_bit"});
    if (pages == nullptr) return kNotSupported;
    const unsigned int total = pages->get<unsigned int>();
    // The room must be saved before count is overwritten with the total, or the comparison below
    // would compare the total with itself.
    const unsigned int room = *count;
    *count = total;
    if (room < total) return kInsufficientSize;
    for (unsigned int i = 0; i < total; ++i) {
        // Addresses and times are made up but distinct and repeatable: two pages give 0x1000 and
        // 0x2000, with times 1700000000 and 1700000001. With no pages the loop does not run and
        // the arrays are not touched.
        addresses[i] = 0x1000ULL * (i + 1);
        if (timestamps != nullptr) timestamps[i] = 1700000000ULL + i;
    }
    return kSuccess;
}
}  // namespace

FAKE_EXPORT int nvmlDeviceGetRetiredPages(void* handle, int cause, unsigned int* count,
                                          unsigned long long* addresses) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetRetiredPages)
    return retired_pages(device, cause, count, addresses, nullptr);
}

FAKE_EXPORT int nvmlDeviceGetRetiredPages_v2(void* handle, int cause, unsigned int* count,
                                             unsigned long long* addresses, unsigned long long* timestamps) {
    // Unlike the older entry point, which passes null for the timestamps, this one hands the
    // caller's array through. Each version has its own call count and its own forced failure.
    FAKE_DEVICE_QUERY(nvmlDeviceGetRetiredPages_v2)
    return retired_pages(device, cause, count, addresses, timestamps);
}

FAKE_EXPORT int nvmlDeviceGetRetiredPagesPendingStatus(void* handle, int* pending) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetRetiredPagesPendingStatus)
    return copy_number(find(device, {"retired_pages_pending"}), pending);
}

#ifndef FAKE_NVML_SPARSE
FAKE_EXPORT int nvmlDeviceGetPcieReplayCounter(void* handle, unsigned int* count) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetPcieReplayCounter)
    return copy_number(find(device, {"pcie_replay_counter"}), count);
}
#endif

FAKE_EXPORT int nvmlDeviceGetCurrPcieLinkGeneration(void* handle, unsigned int* value) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetCurrPcieLinkGeneration)
    return copy_number(find(device, {"pcie", "gen"}), value);
}

FAKE_EXPORT int nvmlDeviceGetCurrPcieLinkWidth(void* handle, unsigned int* value) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetCurrPcieLinkWidth)
    return copy_number(find(device, {"pcie", "width"}), value);
}

FAKE_EXPORT int nvmlDeviceGetMaxPcieLinkGeneration(void* handle, unsigned int* value) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetMaxPcieLinkGeneration)
    return copy_number(find(device, {"pcie", "max_gen"}), value);
}

FAKE_EXPORT int nvmlDeviceGetMaxPcieLinkWidth(void* handle, unsigned int* value) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetMaxPcieLinkWidth)
    return copy_number(find(device, {"pcie", "max_width"}), value);
}

FAKE_EXPORT int nvmlDeviceGetFanSpeed_v2(void* handle, unsigned int fan, unsigned int* percent) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetFanSpeed_v2)
    if (fan != 0) return kInvalidArgument;
    // Only fan 0 exists, whatever the table says, so a caller that probes further fans gets
    // kInvalidArgument from fan 1 on.
    return copy_number(find(device, {"fan_speed"}), percent);
}

namespace {
// Gives null both when the card lists no links and when the number is past the end, and the
// callers turn either case into kInvalidArgument. A card with three entries therefore answers for
// links 0 to 2.
const Json* nvlink(const Json& device, unsigned int link) {
    const Json* links = find(device, {"nvlinks"});
    if (links == nullptr || link >= links->size()) return nullptr;
    return &(*links)[link];
}
}  // namespace

#ifndef FAKE_NVML_SPARSE
FAKE_EXPORT int nvmlDeviceGetNvLinkState(void* handle, unsigned int link, int* active) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetNvLinkState)
    const Json* entry = nvlink(device, link);
    // Past the card's last link, as for a link number the card does not have.
    if (entry == nullptr) return kInvalidArgument;
    // A "fail" inside a link's entry affects that link alone. One in the device's own "fail"
    // object has already been applied by the macro and hits all of its links.
    if (entry->contains("fail")) return (*entry)["fail"].get<int>();
    *active = (*entry)["state"].get<int>();
    return kSuccess;
}
#endif

FAKE_EXPORT int nvmlDeviceGetNvLinkRemotePciInfo_v2(void* handle, unsigned int link, PciRecord* record) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetNvLinkRemotePciInfo_v2)
    const Json* entry = nvlink(device, link);
    if (entry == nullptr) return kInvalidArgument;
    // Checked before the bus id, so a link with both keys fails. The entry {"state": 1,
    // "remote_fail": 3} is thus an active link whose far end cannot be queried.
    if (entry->contains("remote_fail")) return (*entry)["remote_fail"].get<int>();
    if (!entry->contains("remote_bus_id")) return kNotSupported;
    fill_pci(record, text_bytes((*entry)["remote_bus_id"]));
    return kSuccess;
}

namespace {

constexpr int kTimeout = 10;

// Written into the caller's memory by nvmlEventSetWait_v2, so field order and widths must stay as
// the caller expects them.
struct EventData {
    void* device;
    unsigned long long event_type;
    unsigned long long event_data;
    unsigned int gpu_instance_id;
    unsigned int compute_instance_id;
};

// One event set: the devices registered in it and the next event to deliver
// from its table's list.
struct EventSet {
    // Fixed when the set is created. A later initialisation does not switch the set to the new
    // table, so its events and devices keep belonging together.
    const Table* table = nullptr;
    std::vector<const Device*> registered;
    // Each set counts from 0 on its own, so two sets both go through the full event list.
    std::size_t next_event = 0;
};

}  // namespace

FAKE_EXPORT int nvmlDeviceGetIndex(void* handle, unsigned int* index) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetIndex)
    const Table* table = current_table();
    // Compares addresses within the current table. A handle from an earlier initialisation, or the
    // parent of a MIG instance, is not found and ends in kInvalidArgument.
    for (std::size_t i = 0; table != nullptr && i < table->devices.size(); ++i) {
        if (table->devices[i].get() == handle) {
            *index = static_cast<unsigned int>(i);
            return kSuccess;
        }
    }
    return kInvalidArgument;
}

FAKE_EXPORT int nvmlDeviceGetSupportedEventTypes(void* handle, unsigned long long* types) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetSupportedEventTypes)
    return copy_number(find(device, {"supported_events"}), types);
}

FAKE_EXPORT int nvmlEventSetCreate(void** set) {
    count_call("nvmlEventSetCreate");
    const Table* table = current_table();
    if (table == nullptr) return 1;
    if (auto code = forced_failure(table->description, "nvmlEventSetCreate")) return *code;
    // Ownership passes to the caller, who must give the set back through nvmlEventSetFree.
    auto* created = new EventSet;
    created->table = table;
    *set = created;
    return kSuccess;
}

FAKE_EXPORT int nvmlDeviceRegisterEvents(void* handle, unsigned long long types, void* set) {
    FAKE_DEVICE_QUERY(nvmlDeviceRegisterEvents)
    if (set == nullptr || types != 0x8) return kInvalidArgument;
    // Registering the same device twice stores it twice but does not deliver its events twice,
    // since the wait only asks whether the device is in the list.
    static_cast<EventSet*>(set)->registered.push_back(as_device(handle));
    return kSuccess;
}

FAKE_EXPORT int nvmlEventSetWait_v2(void* set, EventData* data, unsigned int timeout_ms) {
    count_call("nvmlEventSetWait_v2");
    if (set == nullptr || data == nullptr) return kInvalidArgument;
    auto* events = static_cast<EventSet*>(set);
    const Json& description = events->table->description;
    if (auto code = forced_failure(description, "nvmlEventSetWait_v2")) return *code;
    const Json* pending = find(description, {"xid_events"});
    // Looks for the next event the set may deliver. With one registered device and events for
    // devices 5 and 0, the first is skipped as out of range and the second delivered; the next
    // wait finds the list used up and times out.
    while (pending != nullptr && events->next_event < pending->size()) {
        // The cursor moves on before the event is examined, so skipped events are used up too. An
        // event for a device that is not registered yet is gone for this set even if the device is
        // registered later.
        const Json& event = (*pending)[events->next_event++];
        const auto index = event["device"].get<std::size_t>();
        if (index >= events->table->devices.size()) continue;
        const Device* device = events->table->devices[index].get();
        bool registered = false;
        for (const Device* each : events->registered) registered = registered || each == device;
        if (!registered) continue;
        *data = EventData{const_cast<Device*>(device), event.value("type", 0x8ull), event["code"].get<unsigned long long>(),
                          0, 0};
        return kSuccess;
    }
    // Reached when nothing is left to deliver. A timeout of 5000 sleeps 100 ms and one of 20
    // sleeps 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 100u)));
    return kTimeout;
}

FAKE_EXPORT int nvmlEventSetFree(void* set) {
    count_call("nvmlEventSetFree");
    // A null set is accepted, since deleting a null pointer does nothing.
    delete static_cast<EventSet*>(set);
    return kSuccess;
}

namespace {

// The setters change the device's own description, as the card's state.
Json& mutable_device(void* handle) { return as_device(handle)->description; }

}  // namespace

// The text is kept per thread, so the returned pointer holds until the same thread asks for a
// device's state again. A caller that compares two states must copy the first one.
FAKE_EXPORT const char* fake_nvml_device_state(unsigned int index) {
    thread_local std::string text;
    const Table* table = current_table();
    if (table == nullptr || index >= table->devices.size()) return "";
    // Taken only after current_table has returned, because that function locks the same mutex.
    std::lock_guard lock(state_mutex);
    text = table->devices[index]->description.dump();
    return text.c_str();
}

FAKE_EXPORT int nvmlDeviceGetApplicationsClock(void* handle, int domain, unsigned int* mhz) {
    FAKE_DEVICE_QUERY(nvmlDeviceGetApplicationsClock)
    return copy_number(find(device, {"applications_clocks", domain == 2 ? "memory" : "graphics"}), mhz);
}

FAKE_EXPORT int nvmlDeviceSetPersistenceMode(void* handle, int mode) {
    FAKE_DEVICE_QUERY(nvmlDeviceSetPersistenceMode)
    std::lock_guard lock(state_mutex);
    // The lock is taken after the macro, not before it, because the macro's count_call locks the
    // same mutex and would otherwise block for ever. The other setters keep this order.
    mutable_device(handle)["persistence_mode"] = mode;
    return kSuccess;
}

FAKE_EXPORT int nvmlDeviceSetGpuLockedClocks(void* handle, unsigned int min_mhz, unsigned int max_mhz) {
    FAKE_DEVICE_QUERY(nvmlDeviceSetGpuLockedClocks)
    std::lock_guard lock(state_mutex);
    // The braced pair becomes a JSON array, so clocks of 210 and 1410 are stored as [210, 1410]
    // and replace an earlier pair.
    mutable_device(handle)["locked_clocks"] = {min_mhz, max_mhz};
    return kSuccess;
}

FAKE_EXPORT int nvmlDeviceResetGpuLockedClocks(void* handle) {
    FAKE_DEVICE_QUERY(nvmlDeviceResetGpuLockedClocks)
    std::lock_guard lock(state_mutex);
    // Removing the key when no clocks are locked changes nothing, so a reset succeeds either way.
    mutable_device(handle).erase("locked_clocks");
    return kSuccess;
}

FAKE_EXPORT int nvmlDeviceSetPowerManagementLimit(void* handle, unsigned int milliwatts) {
    FAKE_DEVICE_QUERY(nvmlDeviceSetPowerManagementLimit)
    std::lock_guard lock(state_mutex);
    Json& state = mutable_device(handle);
    state["power_management_limit"] = milliwatts;
    // Lets a test model a card that enforces something other than what was asked. Setting 300000
    // with "enforces": 297000 stores 300000 as the management limit and 297000 as the enforced
    // one; without "enforces" both become 300000. The two power limit queries then report these
    // values.
    state["enforced_power_limit"] = state.contains("enforces") ? state["enforces"].get<unsigned int>() : milliwatts;
    return kSuccess;
}
