/*
 * Loads the NVML shared library at run time and turns its return codes and text buffers into
 * strings. Opening a copy takes a loader handle, gives it to a Library object, then fills in each
 * entry point by symbol lookup; a missing symbol leaves its message in that entry point and does
 * not fail the open. Opening does not initialise NVML, so the caller does that through the entry
 * points before other queries and shuts it down before destroying the object.
 */
#include "gpu/nvml_library.hpp"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace tamber_worker::gpu::nvml {

namespace {

struct CodeText {
    Return code;
    std::string_view text;
};

// One fixed text per code, so that the same failure always reads the same in logs
// and command replies.
constexpr std::array<CodeText, 23> kCodeTexts{{
    {1, "NVML was not initialized before the call"},
    {2, "a supplied argument was invalid"},
    {3, "the requested operation is not available on the target device"},
    {4, "the current user does not have permission to perform this operation"},
    {5, "NVML was already initialized"},
    {6, "a query to find an object was unsuccessful"},
    {7, "an input argument is not large enough"},
    {8, "device's external power cables are not properly attached"},
    {9, "NVIDIA driver is not loaded"},
    {10, "the provided timeout was reached"},
    {11, "NVIDIA kernel detected an interrupt issue with a device"},
    {12, "a shared library couldn't be found or loaded"},
    {13, "a function couldn't be found in a shared library"},
    {14, "the infoROM is corrupted"},
    {15, "device fell off the bus or has otherwise become inacessible"},
    {16, "device requires a reset before it can be used again"},
    {17, "device control has been blocked by the operating system/cgroups"},
    {18, "RM detects a driver/library version mismatch"},
    {19, "operation cannot be performed because the GPU is currently in use"},
    {20, "insufficient memory"},
    {21, "no data"},
    {22, "the requested vgpu operation is not available on the target device because ECC is enabled"},
    {999, "an internal driver error occurred"},
}};

// The loader's message for the last failure on this thread.
std::string loader_message(std::string_view fallback) {
    // Reading the message also clears it, so a second call in a row gives null. It is copied at
    // once because a later loader call may overwrite the storage.
    const char* message = dlerror();
    return message != nullptr ? std::string(message) : std::string(fallback);
}

template <class Signature>
EntryPoint<Signature> resolve(void* handle, const char* symbol) {
    dlerror();  // clear a message left by an earlier failure
    void* address = dlsym(handle, symbol);
    if (address == nullptr) return EntryPoint<Signature>(loader_message(fmt::format("undefined symbol: {}", symbol)));
    return EntryPoint<Signature>(reinterpret_cast<typename EntryPoint<Signature>::Function>(address));
}

}  // namespace

std::string error_text(Return code) {
    for (const CodeText& entry : kCodeTexts) {
        if (entry.code == code) return std::string(entry.text);
    }
    // Success has no table entry: code 0 would read "unexpected enum variant value: 0", so callers
    // pass failures only.
    return fmt::format("unexpected enum variant value: {}", code);
}

std::expected<std::unique_ptr<Library>, std::string> Library::open(const std::string& path) {
    dlerror();
    // RTLD_NOW makes unresolved dependencies fail here instead of at a first call; RTLD_LOCAL
    // keeps the symbols from satisfying lookups by other libraries.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::unexpected(loader_message(fmt::format("cannot open {}", path)));
    // The handle gets its owner before the lookups, so an exception while building a message still
    // closes it.
    std::unique_ptr<Library> library(new Library(handle));
#define TMBR_NVML_RESOLVE_ENTRY_POINT(symbol, signature) library->symbol = resolve<signature>(handle, #symbol);
    TMBR_NVML_ENTRY_POINTS(TMBR_NVML_RESOLVE_ENTRY_POINT)
#undef TMBR_NVML_RESOLVE_ENTRY_POINT
    return library;
}

// Entry points copied out of the object must not be called after this, as their code may be
// unmapped.
Library::~Library() { dlclose(handle_); }

std::expected<std::string, std::string> checked_text(const char* bytes, std::size_t capacity) {
    // A library that fills the whole buffer without a terminator still ends
    // the text at the buffer's end, never past it.
    std::string text(bytes, strnlen(bytes, capacity));
    // A multi-byte character cut off at the buffer's end fails here too; an empty text passes.
    if (!util::is_valid_utf8(text)) return std::unexpected(std::string("could not interpret string as utf-8"));
    return text;
}

std::expected<std::string, std::string> bus_id_text(const PciInfo& info) {
    return checked_text(info.bus_id, sizeof(info.bus_id));
}

}  // namespace tamber_worker::gpu::nvml
