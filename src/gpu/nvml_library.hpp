// The NVIDIA management library as the worker sees it: the few C types and
// entry points it calls, declared here from their documented calling
// conventions, and a loaded copy of the library opened at run time.
//
// The library is opened with dlopen rather than linked, so that a host without
// the driver still runs the worker (with its GPU features off). Every entry
// point is looked up when the library is opened; one the library does not
// export fails only the calls that need it, with the loader's message.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace tamber_worker::gpu::nvml {

// The library's return code.
using Return = int;
inline constexpr Return kSuccess = 0;
// The buffer given was too small; the size needed has been written back.
inline constexpr Return kInsufficientSize = 7;
// An opaque device handle owned by the library.
using Device = struct DeviceHandle*;

// The PCI record of the version-3 query.
struct PciInfo {
    char bus_id_legacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pci_device_id;
    unsigned int pci_subsystem_id;
    // "domain:bus:device.function" with an eight-digit domain, NUL-terminated.
    char bus_id[32];
};
static_assert(sizeof(PciInfo) == 68);

// The version-2 memory record: unlike version 1 it counts the memory the
// driver reserves for itself as neither used nor free.
struct MemoryV2 {
    unsigned int version;
    unsigned long long total;
    unsigned long long reserved;
    unsigned long long free;
    unsigned long long used;
};
static_assert(sizeof(MemoryV2) == 40);
// The structure size in the low bytes and the version in the top byte.
inline constexpr unsigned int kMemoryV2Version = 0x02000028;

struct Utilization {
    unsigned int gpu;
    unsigned int memory;
};

// Clock domains.
inline constexpr int kClockGraphics = 0;
inline constexpr int kClockSm = 1;
inline constexpr int kClockMemory = 2;
// Temperature sensor of the GPU core.
inline constexpr int kTemperatureGpu = 0;
// ECC error types and the counter that survives reboots.
inline constexpr int kEccCorrected = 0;
inline constexpr int kEccUncorrected = 1;
inline constexpr int kEccAggregate = 1;
// Causes of page retirement.
inline constexpr int kRetiredMultipleSingleBit = 0;
inline constexpr int kRetiredDoubleBit = 1;

// A set of devices registered for events, owned by the library.
using EventSet = struct EventSetHandle*;
// The event type of XID critical errors; its data is the XID number.
inline constexpr unsigned long long kEventTypeXidCriticalError = 0x8;
// What a wait on an event set returns when no event came in time.
inline constexpr Return kErrorTimeout = 10;

// One event taken off an event set.
struct EventData {
    Device device;
    unsigned long long event_type;
    unsigned long long event_data;
    unsigned int gpu_instance_id;
    unsigned int compute_instance_id;
};

// Text buffer sizes the library documents for its queries.
inline constexpr unsigned int kDriverVersionBuffer = 80;
inline constexpr unsigned int kDeviceTextBuffer = 96;
inline constexpr unsigned int kSerialBuffer = 30;

// Every entry point the worker calls: its exported name and C signature.
#define TMBR_NVML_ENTRY_POINTS(X)                                                                  \
    X(nvmlInit_v2, Return())                                                                       \
    X(nvmlShutdown, Return())                                                                      \
    X(nvmlSystemGetDriverVersion, Return(char*, unsigned int))                                     \
    X(nvmlDeviceGetCount_v2, Return(unsigned int*))                                                \
    X(nvmlDeviceGetHandleByIndex_v2, Return(unsigned int, Device*))                                \
    X(nvmlDeviceGetName, Return(Device, char*, unsigned int))                                      \
    X(nvmlDeviceGetUUID, Return(Device, char*, unsigned int))                                      \
    X(nvmlDeviceGetSerial, Return(Device, char*, unsigned int))                                    \
    X(nvmlDeviceGetPciInfo_v3, Return(Device, PciInfo*))                                           \
    X(nvmlDeviceGetMemoryInfo_v2, Return(Device, MemoryV2*))                                       \
    X(nvmlDeviceGetUtilizationRates, Return(Device, Utilization*))                                 \
    X(nvmlDeviceGetTemperature, Return(Device, int, unsigned int*))                                \
    X(nvmlDeviceGetPowerUsage, Return(Device, unsigned int*))                                      \
    X(nvmlDeviceGetEnforcedPowerLimit, Return(Device, unsigned int*))                              \
    X(nvmlDeviceGetPowerManagementLimit, Return(Device, unsigned int*))                            \
    X(nvmlDeviceGetPowerManagementLimitConstraints, Return(Device, unsigned int*, unsigned int*))  \
    X(nvmlDeviceGetClockInfo, Return(Device, int, unsigned int*))                                  \
    X(nvmlDeviceGetMaxClockInfo, Return(Device, int, unsigned int*))                               \
    X(nvmlDeviceGetCudaComputeCapability, Return(Device, int*, int*))                              \
    X(nvmlDeviceIsMigDeviceHandle, Return(Device, unsigned int*))                                  \
    X(nvmlDeviceGetDeviceHandleFromMigDeviceHandle, Return(Device, Device*))                       \
    X(nvmlDeviceGetCurrentClocksThrottleReasons, Return(Device, unsigned long long*))              \
    X(nvmlDeviceGetTotalEccErrors, Return(Device, int, int, unsigned long long*))                  \
    X(nvmlDeviceGetRetiredPages, Return(Device, int, unsigned int*, unsigned long long*))          \
    X(nvmlDeviceGetRetiredPages_v2,                                                                \
      Return(Device, int, unsigned int*, unsigned long long*, unsigned long long*))                \
    X(nvmlDeviceGetRetiredPagesPendingStatus, Return(Device, int*))                                \
    X(nvmlDeviceGetPcieReplayCounter, Return(Device, unsigned int*))                               \
    X(nvmlDeviceGetCurrPcieLinkGeneration, Return(Device, unsigned int*))                          \
    X(nvmlDeviceGetCurrPcieLinkWidth, Return(Device, unsigned int*))                               \
    X(nvmlDeviceGetMaxPcieLinkGeneration, Return(Device, unsigned int*))                           \
    X(nvmlDeviceGetMaxPcieLinkWidth, Return(Device, unsigned int*))                                \
    X(nvmlDeviceGetFanSpeed_v2, Return(Device, unsigned int, unsigned int*))                       \
    X(nvmlDeviceGetNvLinkState, Return(Device, unsigned int, int*))                                \
    X(nvmlDeviceGetNvLinkRemotePciInfo_v2, Return(Device, unsigned int, PciInfo*))                 \
    X(nvmlDeviceGetIndex, Return(Device, unsigned int*))                                           \
    X(nvmlDeviceGetSupportedEventTypes, Return(Device, unsigned long long*))                       \
    X(nvmlDeviceRegisterEvents, Return(Device, unsigned long long, EventSet))                      \
    X(nvmlEventSetCreate, Return(EventSet*))                                                       \
    X(nvmlEventSetWait_v2, Return(EventSet, EventData*, unsigned int))                             \
    X(nvmlEventSetFree, Return(EventSet))                                                          \
    X(nvmlDeviceGetApplicationsClock, Return(Device, int, unsigned int*))                          \
    X(nvmlDeviceSetPersistenceMode, Return(Device, int))                                           \
    X(nvmlDeviceSetGpuLockedClocks, Return(Device, unsigned int, unsigned int))                    \
    X(nvmlDeviceResetGpuLockedClocks, Return(Device))                                              \
    X(nvmlDeviceSetPowerManagementLimit, Return(Device, unsigned int))

// The outcome of one call: nothing, or the failure's text.
using Status = std::expected<void, std::string>;

// The fixed text of a return code.
[[nodiscard]] std::string error_text(Return code);

template <class Signature>
class EntryPoint;

// One resolved (or missing) entry point. Calling it gives the call's status;
// calling a missing one fails without touching the library.
template <class... Parameters>
class EntryPoint<Return(Parameters...)> {
public:
    using Function = Return (*)(Parameters...);

    EntryPoint() = default;
    explicit EntryPoint(Function function) : function_(function) {}
    explicit EntryPoint(std::string loader_message) : missing_(std::move(loader_message)) {}

    [[nodiscard]] bool present() const { return function_ != nullptr; }

    [[nodiscard]] Status operator()(Parameters... arguments) const {
        auto code = return_code(arguments...);
        if (!code) return std::unexpected(std::move(code.error()));
        if (*code != kSuccess) return std::unexpected(error_text(*code));
        return {};
    }

    // The bare return code, for the calls where a failure code still carries
    // an answer; fails only when the entry point is missing.
    [[nodiscard]] std::expected<Return, std::string> return_code(Parameters... arguments) const {
        if (function_ == nullptr) return std::unexpected("function symbol failed to load: " + missing_);
        return function_(arguments...);
    }

private:
    Function function_ = nullptr;
    std::string missing_;
};

// One opened copy of the library with its entry points. Closing it (the
// destructor) does not shut the library down: the owner decides that.
class Library {
public:
    // Opens the file (a bare name goes through the loader's search path).
    // Fails with the loader's message when the file cannot be loaded.
    [[nodiscard]] static std::expected<std::unique_ptr<Library>, std::string> open(const std::string& path);

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

#define TMBR_NVML_DECLARE_ENTRY_POINT(symbol, signature) EntryPoint<signature> symbol;
    TMBR_NVML_ENTRY_POINTS(TMBR_NVML_DECLARE_ENTRY_POINT)
#undef TMBR_NVML_DECLARE_ENTRY_POINT

private:
    explicit Library(void* handle) : handle_(handle) {}

    void* handle_;
};

// A text query (name, UUID, serial, driver version) into a zeroed buffer of
// `size` bytes. The text ends at the first NUL (or at the buffer's end) and
// must be UTF-8.
template <class Query>
[[nodiscard]] std::expected<std::string, std::string> read_text(unsigned int size, const Query& query);

// The bus id of a PCI record, under the same rules as other texts.
[[nodiscard]] std::expected<std::string, std::string> bus_id_text(const PciInfo& info);

// Checks the bytes of a returned text.
[[nodiscard]] std::expected<std::string, std::string> checked_text(const char* bytes, std::size_t capacity);

template <class Query>
std::expected<std::string, std::string> read_text(unsigned int size, const Query& query) {
    std::string buffer(size, '\0');
    if (Status status = query(buffer.data(), size); !status) return std::unexpected(std::move(status.error()));
    return checked_text(buffer.data(), buffer.size());
}

}  // namespace tamber_worker::gpu::nvml
