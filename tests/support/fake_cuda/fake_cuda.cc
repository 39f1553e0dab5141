// A stand-in for the CUDA driver library, built as a shared library named as
// the real one and loaded by the worker with dlopen. It exports the driver
// entry points the PCIe bandwidth measurement calls and answers them from a
// table in JSON, the file named by TMBR_FAKE_CUDA_CONFIG, read by cuInit:
//
//   {
//     "devices": [{"bus_id": "0000:65:00.0", "fail": {"cuMemAlloc_v2": 2}}],
//     "fail": {"cuInit": 3},        // entry point -> result code
//     "copy_us": 500                // how long one copy takes (default 100)
//   }
//
// Copies move no memory and buffers are never touched: the measurement does
// not look at their content. fake_cuda_calls(name) tells how often an entry
// point has been called; fake_cuda_outstanding() how many buffers and
// contexts are taken and not yet given back.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Json = nlohmann::json;

constexpr int kSuccess = 0;
constexpr int kInvalidValue = 1;
constexpr int kNotInitialized = 3;

std::mutex state_mutex;
Json table;
bool initialised = false;
std::map<std::string, unsigned> calls;
int outstanding = 0;
int current_device = -1;

std::optional<int> forced(const Json& description, const char* entry_point) {
    if (!description.is_object() || !description.contains("fail")) return std::nullopt;
    const Json& fail = description["fail"];
    if (!fail.contains(entry_point)) return std::nullopt;
    return fail[entry_point].get<int>();
}

// Counts the call and applies a forced failure of the whole table or of the
// current device.
std::optional<int> enter(const char* entry_point, int device = -1) {
    std::lock_guard lock(state_mutex);
    ++calls[entry_point];
    if (auto code = forced(table, entry_point)) return code;
    if (device < 0) device = current_device;
    if (device >= 0 && table.contains("devices") && device < static_cast<int>(table["devices"].size())) {
        if (auto code = forced(table["devices"][device], entry_point)) return code;
    }
    return std::nullopt;
}

int device_count() { return table.contains("devices") ? static_cast<int>(table["devices"].size()) : 0; }

void copy() {
    const auto micros = table.value("copy_us", 100);
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

}  // namespace

FAKE_EXPORT unsigned fake_cuda_calls(const char* entry_point) {
    std::lock_guard lock(state_mutex);
    const auto found = calls.find(entry_point);
    return found == calls.end() ? 0 : found->second;
}

FAKE_EXPORT int fake_cuda_outstanding() {
    std::lock_guard lock(state_mutex);
    return outstanding;
}

FAKE_EXPORT int cuInit(unsigned int flags) {
    {
        std::lock_guard lock(state_mutex);
        const char* path = std::getenv("TMBR_FAKE_CUDA_CONFIG");
        table = Json::object();
        if (path != nullptr) {
            std::ifstream file(path);
            std::stringstream text;
            text << file.rdbuf();
            try {
                table = Json::parse(text.str());
            } catch (const std::exception& error) {
                std::fprintf(stderr, "fake CUDA: cannot load its table: %s\n", error.what());
                return 999;
            }
        }
    }
    if (auto code = enter("cuInit")) return *code;
    if (flags != 0) return kInvalidValue;
    std::lock_guard lock(state_mutex);
    initialised = true;
    return kSuccess;
}

FAKE_EXPORT int cuDeviceGetCount(int* count) {
    if (auto code = enter("cuDeviceGetCount")) return *code;
    if (!initialised) return kNotInitialized;
    *count = device_count();
    return kSuccess;
}

FAKE_EXPORT int cuDeviceGet(int* device, int ordinal) {
    if (auto code = enter("cuDeviceGet", ordinal)) return *code;
    if (ordinal < 0 || ordinal >= device_count()) return kInvalidValue;
    *device = ordinal;
    return kSuccess;
}

FAKE_EXPORT int cuDeviceGetPCIBusId(char* buffer, int length, int device) {
    if (auto code = enter("cuDeviceGetPCIBusId", device)) return *code;
    if (device < 0 || device >= device_count()) return kInvalidValue;
    const std::string bus_id = table["devices"][device]["bus_id"].get<std::string>();
    if (static_cast<int>(bus_id.size()) + 1 > length) return kInvalidValue;
    std::memcpy(buffer, bus_id.c_str(), bus_id.size() + 1);
    return kSuccess;
}

FAKE_EXPORT int cuDevicePrimaryCtxRetain(void** context, int device) {
    if (auto code = enter("cuDevicePrimaryCtxRetain", device)) return *code;
    std::lock_guard lock(state_mutex);
    ++outstanding;
    *context = reinterpret_cast<void*>(static_cast<std::uintptr_t>(device + 1));
    return kSuccess;
}

FAKE_EXPORT int cuDevicePrimaryCtxRelease_v2(int device) {
    enter("cuDevicePrimaryCtxRelease_v2", device);
    std::lock_guard lock(state_mutex);
    --outstanding;
    return kSuccess;
}

FAKE_EXPORT int cuCtxSetCurrent(void* context) {
    {
        std::lock_guard lock(state_mutex);
        current_device = static_cast<int>(reinterpret_cast<std::uintptr_t>(context)) - 1;
    }
    if (auto code = enter("cuCtxSetCurrent")) return *code;
    return kSuccess;
}

FAKE_EXPORT int cuCtxSynchronize() {
    if (auto code = enter("cuCtxSynchronize")) return *code;
    return kSuccess;
}

FAKE_EXPORT int cuMemAlloc_v2(std::uint64_t* pointer, std::size_t size) {
    if (auto code = enter("cuMemAlloc_v2")) return *code;
    std::lock_guard lock(state_mutex);
    ++outstanding;
    *pointer = 0x10000000 + size;
    return kSuccess;
}

FAKE_EXPORT int cuMemAllocHost_v2(void** pointer, std::size_t size) {
    if (auto code = enter("cuMemAllocHost_v2")) return *code;
    std::lock_guard lock(state_mutex);
    ++outstanding;
    *pointer = reinterpret_cast<void*>(0x20000000 + size);
    return kSuccess;
}

FAKE_EXPORT int cuMemFree_v2(std::uint64_t /*pointer*/) {
    enter("cuMemFree_v2");
    std::lock_guard lock(state_mutex);
    --outstanding;
    return kSuccess;
}

FAKE_EXPORT int cuMemFreeHost(void* /*pointer*/) {
    enter("cuMemFreeHost");
    std::lock_guard lock(state_mutex);
    --outstanding;
    return kSuccess;
}

FAKE_EXPORT int cuMemcpyHtoD_v2(std::uint64_t /*device*/, const void* /*host*/, std::size_t /*size*/) {
    if (auto code = enter("cuMemcpyHtoD_v2")) return *code;
    copy();
    return kSuccess;
}

FAKE_EXPORT int cuMemcpyDtoH_v2(void* /*host*/, std::uint64_t /*device*/, std::size_t /*size*/) {
    if (auto code = enter("cuMemcpyDtoH_v2")) return *code;
    copy();
    return kSuccess;
}
