/*
 * Measures copy speed between host and GPU by calling the CUDA driver library directly, and shapes
 * the outcome into a command reply. pcie_bandwidth_reply reads the GPU details, picks the GPUs and
 * awaits measure_pcie_bandwidth, which runs the work as one blocking job under a process-wide
 * mutex. That job loads the library, initialises the driver, maps device addresses to CUDA devices
 * and then measures the selected GPUs in turn. Bus ids are the link between the telemetry's GPUs
 * and CUDA's devices. A problem with the library or driver fails the whole measurement, while a
 * problem with one GPU stays in that GPU's result.
 */
#include "hardware/pcie_bandwidth.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "util/blocking.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::hardware {

namespace {

using CuResult = int;
using CuDevice = int;
using CuContext = void*;
using CuDevicePointer = unsigned long long;

// The driver entry points the measurement calls, resolved by name.
struct CudaDriver {
    // Member names double as the symbol names looked up in the library, so renaming one changes
    // what is searched for. The signatures are declared by hand and nothing checks them against
    // the driver.
    CuResult (*cuInit)(unsigned int) = nullptr;
    CuResult (*cuDeviceGetCount)(int*) = nullptr;
    CuResult (*cuDeviceGet)(CuDevice*, int) = nullptr;
    CuResult (*cuDeviceGetPCIBusId)(char*, int, CuDevice) = nullptr;
    CuResult (*cuDevicePrimaryCtxRetain)(CuContext*, CuDevice) = nullptr;
    // The _v2 suffix has to be spelled out here and below, since dlsym finds exactly the name it
    // is given and no CUDA header maps a plain name to it.
    CuResult (*cuDevicePrimaryCtxRelease_v2)(CuDevice) = nullptr;
    CuResult (*cuCtxSetCurrent)(CuContext) = nullptr;
    CuResult (*cuCtxSynchronize)() = nullptr;
    CuResult (*cuMemAlloc_v2)(CuDevicePointer*, std::size_t) = nullptr;
    CuResult (*cuMemAllocHost_v2)(void**, std::size_t) = nullptr;
    CuResult (*cuMemFree_v2)(CuDevicePointer) = nullptr;
    CuResult (*cuMemFreeHost)(void*) = nullptr;
    CuResult (*cuMemcpyHtoD_v2)(CuDevicePointer, const void*, std::size_t) = nullptr;
    CuResult (*cuMemcpyDtoH_v2)(void*, CuDevicePointer, std::size_t) = nullptr;
};

// Resolves one entry point; the loader's message when it is missing.
template <class Function>
std::optional<std::string> resolve(void* handle, const char* name, Function& function) {
    // Clears any older loader error, so that the message read after a failed dlsym belongs to this
    // lookup.
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        const char* message = dlerror();
        return fmt::format("libcuda missing {}: {}", name, message != nullptr ? message : "symbol not found");
    }
    function = reinterpret_cast<Function>(symbol);
    return std::nullopt;
}

// Stops at the first missing entry point and returns its message. The pointers after it are then
// still null, so the table may be used only when this returns nothing.
std::optional<std::string> resolve_all(void* handle, CudaDriver& cuda) {
// Uses one name both as the symbol text and as the struct member, and returns from the enclosing
// function on failure.
#define TMBR_RESOLVE(name) \
    if (auto missing = resolve(handle, #name, cuda.name)) return missing;
    TMBR_RESOLVE(cuInit)
    TMBR_RESOLVE(cuDeviceGetCount)
    TMBR_RESOLVE(cuDeviceGet)
    TMBR_RESOLVE(cuDeviceGetPCIBusId)
    TMBR_RESOLVE(cuDevicePrimaryCtxRetain)
    TMBR_RESOLVE(cuDevicePrimaryCtxRelease_v2)
    TMBR_RESOLVE(cuCtxSetCurrent)
    TMBR_RESOLVE(cuCtxSynchronize)
    TMBR_RESOLVE(cuMemAlloc_v2)
    TMBR_RESOLVE(cuMemAllocHost_v2)
    TMBR_RESOLVE(cuMemFree_v2)
    TMBR_RESOLVE(cuMemFreeHost)
    TMBR_RESOLVE(cuMemcpyHtoD_v2)
    TMBR_RESOLVE(cuMemcpyDtoH_v2)
#undef TMBR_RESOLVE
    return std::nullopt;
}

std::string step_failed(std::string_view step, CuResult result) { return fmt::format("{} failed (CUresult {})", step, result); }

// The two ends of the copies for one GPU. There is no destructor: measure_one frees both by hand,
// because that must happen before it releases the context.
struct Buffers {
    CuDevicePointer device = 0;
    void* host = nullptr;
};

// One direction: 3 warm-up copies (each followed by a link sample), then 20
// timed copies between two synchronisations. The rate, or the failure text.
template <class Copy>
std::expected<double, std::string> run_pass(const CudaDriver& cuda, const Copy& copy, std::uint32_t index,
                                            const LinkProbe& link_probe,
                                            std::optional<std::pair<std::uint32_t, std::uint32_t>>& link) {
    // The first copies are not timed, so start-up costs and a link still leaving its idle state do
    // not lower the rate. The link is sampled here, just after a copy, so that probing stays out
    // of the timed part.
    for (int i = 0; i < kWarmupCopies; ++i) {
        if (const CuResult result = copy(); result != 0) return std::unexpected(step_failed("warmup memcpy", result));
        // An empty probe function gives no sample, and the link then stays as it was.
        if (const auto sample = link_probe ? link_probe(index) : std::nullopt) {
            // Generation and width are maximised separately: samples of (1, 16) and (4, 8) give
            // (4, 16). The caller passes the same link to both directions, so the second pass can
            // only raise it.
            link = std::pair{std::max(sample->generation, link ? link->first : 0u),
                             std::max(sample->width, link ? link->second : 0u)};
        }
    }
    // Waits for outstanding warm-up work, which would otherwise run on into the timed interval.
    if (const CuResult result = cuda.cuCtxSynchronize(); result != 0) {
        return std::unexpected(step_failed("cuCtxSynchronize", result));
    }
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kTimedCopies; ++i) {
        if (const CuResult result = copy(); result != 0) return std::unexpected(step_failed("timed memcpy", result));
    }
    // The clock is read only after the context has drained, so work still pending after the last
    // copy call is counted as well.
    if (const CuResult result = cuda.cuCtxSynchronize(); result != 0) {
        return std::unexpected(step_failed("cuCtxSynchronize", result));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Keeps a zero interval from reaching the division in bandwidth_gbps.
    if (elapsed <= 0) return std::unexpected(std::string("non-positive elapsed time"));
    // The elapsed time covers exactly kTimedCopies copies, which is the amount bandwidth_gbps
    // assumes; changing the loop alone would falsify the rate.
    return bandwidth_gbps(elapsed);
}

// Measures both directions on one GPU. Failures are put into the result instead of ending the run,
// so the GPUs after it still get their turn.
BandwidthResult measure_one(const CudaDriver& cuda, const std::vector<std::pair<std::string, CuDevice>>& devices,
                            const SelectedGpu& gpu, const LinkProbe& link_probe) {
    BandwidthResult result{.gpu = gpu.index};
    // The device list holds keys made by the same function, so differences in case or domain
    // length do not prevent a match.
    const std::string key = cuda_bus_id_key(gpu.pci_bus_id);
    const auto device = std::find_if(devices.begin(), devices.end(), [&](const auto& entry) { return entry.first == key; });
    if (device == devices.end()) {
        result.error = fmt::format("no CUDA device matches PCI {}", gpu.pci_bus_id);
        return result;
    }
    CuContext context = nullptr;
    if (const CuResult code = cuda.cuDevicePrimaryCtxRetain(&context, device->second); code != 0) {
        result.error = step_failed("cuDevicePrimaryCtxRetain", code);
        return result;
    }
    // Gives back the reference taken by the retain above. Each return from here on has to call it
    // once, after freeing whatever buffers exist by then.
    const auto release_context = [&] { (void)cuda.cuDevicePrimaryCtxRelease_v2(device->second); };
    // Makes the context current for this thread. The allocation, copy and synchronise calls name
    // no context and act on the current one, so they must all stay on this thread.
    if (const CuResult code = cuda.cuCtxSetCurrent(context); code != 0) {
        result.error = step_failed("cuCtxSetCurrent", code);
        release_context();
        return result;
    }
    Buffers buffers;
    if (const CuResult code = cuda.cuMemAlloc_v2(&buffers.device, kBandwidthCopyBytes); code != 0) {
        result.error = step_failed("cuMemAlloc", code);
        release_context();
        return result;
    }
    // Host memory allocated by the driver is page-locked, so the GPU can transfer it directly.
    // Ordinary memory would add staging copies and measure those too.
    if (const CuResult code = cuda.cuMemAllocHost_v2(&buffers.host, kBandwidthCopyBytes); code != 0) {
        // The device buffer already exists at this point, so this exit has one more thing to undo
        // than the one before it.
        result.error = step_failed("cuMemAllocHost", code);
        (void)cuda.cuMemFree_v2(buffers.device);
        release_context();
        return result;
    }
    // GPU indices beyond 32 bits are never probed for their link.
    const auto index = static_cast<std::uint32_t>(std::min<std::uint64_t>(gpu.index, UINT32_MAX));
    const auto to_device = run_pass(
        cuda, [&] { return cuda.cuMemcpyHtoD_v2(buffers.device, buffers.host, kBandwidthCopyBytes); }, index, link_probe,
        result.link_under_load);
    // Runs even if the first direction failed; both outcomes are examined only after the clean-up
    // below.
    const auto to_host = run_pass(
        cuda, [&] { return cuda.cuMemcpyDtoH_v2(buffers.host, buffers.device, kBandwidthCopyBytes); }, index, link_probe,
        result.link_under_load);
    (void)cuda.cuMemFreeHost(buffers.host);
    (void)cuda.cuMemFree_v2(buffers.device);
    // Comes last, because both buffers belong to the context and are freed while it is still held.
    release_context();
    // The rates are set together or not at all. If both directions failed, the host-to-device
    // error is the one reported; a link sampled before the failure is kept.
    if (!to_device) {
        result.error = to_device.error();
    } else if (!to_host) {
        result.error = to_host.error();
    } else {
        result.h2d_gbps = *to_device;
        result.d2h_gbps = *to_host;
    }
    return result;
}

// One measurement at a time in the whole process.
std::mutex& measurement_mutex() {
    // A function-local static is created on first use, and the language makes that safe when
    // several threads arrive at once.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// With GPUs 0 and 1 present, the indices 1, 7, 1 select GPU 1 twice, and it is then measured
// twice. Index 7 disappears without an error.
std::vector<SelectedGpu> select_gpus(std::span<const gpu::GpuDetails> details, std::span<const std::uint64_t> indices) {
    std::vector<SelectedGpu> selected;
    for (const auto index : indices) {
        const auto found = std::find_if(details.begin(), details.end(), [&](const auto& d) { return d.index == index; });
        if (found != details.end()) selected.push_back({index, found->pci_bus_id});
    }
    return selected;
}

// The comparison is strict: 1024 MiB in use does not count as load, 1025 does. Unknown indices are
// left out, and a repeated index appears once.
std::set<std::uint64_t> gpus_under_load(std::span<const gpu::GpuDetails> details, std::span<const std::uint64_t> indices) {
    std::set<std::uint64_t> loaded;
    for (const auto index : indices) {
        const auto found = std::find_if(details.begin(), details.end(), [&](const auto& d) { return d.index == index; });
        if (found != details.end() && found->vram_used > kUnderLoadVramMib) loaded.insert(index);
    }
    return loaded;
}

// Brings both spellings of an address to one form: "00000000:65:00.0" and "0000:65:00.0" both give
// "0000:65:00.0". The text is not validated, since the key is only compared and not used as a
// path.
std::string cuda_bus_id_key(std::string_view bus_id) {
    std::string text(util::trim_white_space(bus_id));
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        // Splitting by hand keeps empty parts, including one after a final colon, so joining the
        // parts again gives back every colon.
        const auto colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // With fewer than three parts there is no domain to adjust: "65:00.0" comes back as it is,
    // trimmed and in lower case.
    if (parts.size() <= 2) return text;
    std::string domain = parts[0].size() > 4 ? parts[0].substr(parts[0].size() - 4) : parts[0];
    domain.insert(0, 4 - domain.size(), '0');
    std::string key = domain;
    for (std::size_t i = 1; i < parts.size(); ++i) key += ":" + parts[i];
    return key;
}

double bandwidth_gbps(double elapsed_seconds) {
    // Counts decimal gigabytes: 20 copies of 268435456 bytes are 5.36870912 GB. Moved in 0.25 s,
    // that is 21.4748 GB/s, which the next line rounds to 21.5.
    const double bytes_gb = static_cast<double>(kBandwidthCopyBytes * kTimedCopies) / 1e9;
    return std::round(bytes_gb / elapsed_seconds * 10.0) / 10.0;
}

std::expected<std::vector<BandwidthResult>, std::string> measure_bandwidth_libcuda(const std::vector<SelectedGpu>& selected,
                                                                                   const LinkProbe& link_probe,
                                                                                   const std::string& library) {
    // Loading at run time lets the worker start on hosts without the driver; there, only this
    // measurement fails. RTLD_LOCAL keeps the library's symbols from serving other libraries'
    // lookups.
    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* message = dlerror();
        return std::unexpected(fmt::format(
            "CUDA driver library (libcuda.so.1) not available: {} \u2014 the worker needs NVIDIA_DRIVER_CAPABILITIES to "
            "include 'compute'",
            message != nullptr ? message : "cannot be loaded"));
    }
    // Closes the library on every return below. The entry points in the driver table are valid
    // only until then, so they must not outlive this function.
    struct Closer {
        void* handle;
        ~Closer() { dlclose(handle); }
    } closer{handle};

    CudaDriver cuda;
    if (auto missing = resolve_all(handle, cuda)) return std::unexpected(std::move(*missing));
    // The driver requires cuInit before its other calls, so this precedes even the device count.
    if (const CuResult code = cuda.cuInit(0); code != 0) return std::unexpected(fmt::format("cuInit failed (CUresult {})", code));
    int count = 0;
    if (cuda.cuDeviceGetCount(&count) != 0) return std::unexpected(std::string("cuDeviceGetCount failed"));

    // CUDA's ordinals need not follow the telemetry's GPU order, so devices are found by PCI
    // address and not by number.
    std::vector<std::pair<std::string, CuDevice>> devices;
    for (int ordinal = 0; ordinal < count; ++ordinal) {
        CuDevice device = 0;
        // A device that cannot be opened or identified is skipped. If it was selected, measure_one
        // later reports that no CUDA device matches its address.
        if (cuda.cuDeviceGet(&device, ordinal) != 0) continue;
        std::array<char, 32> address{};
        if (cuda.cuDeviceGetPCIBusId(address.data(), static_cast<int>(address.size()), device) != 0) continue;
        // strnlen bounds the text by the array, so reading stays inside it even without a
        // terminating zero.
        const std::string_view text(address.data(), strnlen(address.data(), address.size()));
        if (!util::is_valid_utf8(text)) continue;
        devices.emplace_back(cuda_bus_id_key(text), device);
    }

    std::vector<BandwidthResult> results;
    // Adds one result per selected GPU, in the order of the selection, whether it succeeded or
    // not.
    for (const auto& gpu : selected) results.push_back(measure_one(cuda, devices, gpu, link_probe));
    return results;
}

boost::asio::awaitable<std::expected<std::vector<BandwidthResult>, std::string>> measure_pcie_bandwidth(
    boost::asio::thread_pool& pool, std::vector<SelectedGpu> selected, std::shared_ptr<const gpu::GpuBackend> backend,
    std::string library) {
    using Outcome = std::expected<std::vector<BandwidthResult>, std::string>;
    // The job takes ownership of everything it needs by move, so it does not depend on this
    // coroutine's parameters while it runs.
    auto job = [selected = std::move(selected), backend = std::move(backend), library = std::move(library)]() -> Outcome {
        // Taken inside the job, so a second measurement waits in its own job and not in the
        // coroutine. The lock covers loading, measuring and closing the library.
        std::lock_guard lock(measurement_mutex());
        // Captures the backend by reference, which works because the probe is used only during the
        // call below. Without a backend it gives no link samples.
        const LinkProbe probe = [&](std::uint32_t index) { return backend ? backend->pcie_link(index) : std::nullopt; };
        return measure_bandwidth_libcuda(selected, probe, library);
    };
    // An exception from the job or from scheduling it becomes the error text, so the caller has a
    // single failure path to handle.
    try {
        co_return co_await util::run_blocking(pool, std::move(job));
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("bandwidth measurement task failed: {}", error.what()));
    }
}

namespace {

// Carries the same "image" and "results" keys as a successful reply, so a reader finds an array in
// either case. "isolated" is absent, as nothing was measured.
json::Value failure_reply(std::string text) {
    json::Value reply = json::Value::object();
    reply["image"] = "";
    reply["results"] = json::Value::array();
    reply["error"] = std::move(text);
    return reply;
}

// Reads the wanted indices from "gpuIds" and falls back to every known GPU. Elements that are not
// whole, non-negative numbers are dropped one by one without an error.
std::vector<std::uint64_t> requested_gpus(const json::Value& payload, std::span<const gpu::GpuDetails> details) {
    std::vector<std::uint64_t> indices;
    if (payload.is_object() && payload.contains("gpuIds") && payload["gpuIds"].is_array()) {
        for (const auto& element : payload["gpuIds"]) {
            // The sign is checked before the conversion, because -1 read as an unsigned number
            // would turn into a huge index.
            const bool whole = element.is_number_unsigned() || (element.is_number_integer() && element.get<std::int64_t>() >= 0);
            if (whole) indices.push_back(element.get<std::uint64_t>());
        }
    }
    // Also applies when nothing usable was left: [-1, "0"] measures all GPUs. A valid but unknown
    // index such as [7] does not trigger it and leads to empty results.
    if (indices.empty()) {
        for (const auto& record : details) indices.push_back(record.index);
    }
    return indices;
}

}  // namespace

boost::asio::awaitable<json::Value> pcie_bandwidth_reply(boost::asio::thread_pool& pool, const json::Value& payload,
                                                         std::shared_ptr<const gpu::GpuBackend> backend,
                                                         std::string library) {
    if (!backend) co_return failure_reply("GPU telemetry unavailable, cannot measure bandwidth: no GPU backend");
    auto details = backend->details();
    if (!details) {
        co_return failure_reply(fmt::format("GPU telemetry unavailable, cannot measure bandwidth: {}", details.error()));
    }
    const auto indices = requested_gpus(payload, *details);
    // Taken from the details read before the measurement, so the measurement's own device buffer
    // does not count as load.
    const auto under_load = gpus_under_load(*details, indices);
    auto selected = select_gpus(*details, indices);
    // The payload is a reference and is read only before this suspension; later steps use local
    // values.
    auto outcome = co_await measure_pcie_bandwidth(pool, std::move(selected), backend, std::move(library));
    if (!outcome) co_return failure_reply(std::move(outcome.error()));

    json::Value results = json::Value::array();
    std::optional<std::string> first_error;
    bool any_rate = false;
    for (const auto& result : *outcome) {
        json::Value entry = json::Value::object();
        entry["gpu"] = result.gpu;
        if (result.h2d_gbps) entry["h2d_gbps"] = *result.h2d_gbps;
        if (result.d2h_gbps) entry["d2h_gbps"] = *result.d2h_gbps;
        if (result.link_under_load) {
            entry["link_gen_under_load"] = result.link_under_load->first;
            entry["link_width_under_load"] = result.link_under_load->second;
        }
        // The key appears only when true; its absence means that the GPU was within the memory
        // limit.
        if (under_load.contains(result.gpu)) entry["under_load"] = true;
        if (result.error) {
            entry["error"] = *result.error;
            // Remembers the earliest error in selection order, for use if no GPU delivers a rate.
            if (!first_error) first_error = result.error;
        }
        // Checking one direction is enough, since measure_one sets both rates or neither.
        any_rate = any_rate || result.h2d_gbps.has_value();
        results.push_back(std::move(entry));
    }
    json::Value reply = json::Value::object();
    reply["image"] = "in-process (libcuda)";
    reply["results"] = std::move(results);
    // True when none of the requested GPUs was over the memory limit. It qualifies the rates and
    // does not stop a measurement.
    reply["isolated"] = under_load.empty();
    // If one of two GPUs fails, the error stays in its entry. The reply as a whole has an error
    // only without any rate; the fixed text serves the case of no results at all.
    if (!any_rate) reply["error"] = first_error.value_or("no GPU produced a bandwidth measurement");
    co_return reply;
}

}  // namespace tamber_worker::hardware
