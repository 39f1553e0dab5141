#include "transfer/curl_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tamber_worker::transfer {

namespace {

std::string loader_message() {
    const char* message = dlerror();
    return message != nullptr ? std::string(message) : std::string("no reason given");
}

std::expected<const CurlLibrary*, std::string> load() {
    const auto failure = [](const std::string& why) {
        return std::unexpected(fmt::format("the HTTP client library {} cannot be used: {} (install libcurl, "
                                           "version 7.83 or later)",
                                           kCurlSoname, why));
    };
    dlerror();  // clear a message left by an earlier failure
    // Every symbol bound now: a library that does not fit fails here, not in
    // the middle of a transfer. It stays loaded for the process's lifetime.
    void* handle = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return failure(loader_message());
    static CurlLibrary library;
#define TMBR_CURL_RESOLVE(name)                                                   \
    dlerror();                                                                    \
    if (void* address = dlsym(handle, "curl_" #name); address != nullptr) {      \
        library.name = reinterpret_cast<decltype(library.name)>(address);         \
    } else {                                                                      \
        return failure(loader_message());                                         \
    }
    TMBR_CURL_ENTRY_POINTS(TMBR_CURL_RESOLVE)
#undef TMBR_CURL_RESOLVE
    if (const CURLcode code = library.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        return failure(fmt::format("its initialisation failed: {}", library.easy_strerror(code)));
    }
    return &library;
}

}  // namespace

const std::expected<const CurlLibrary*, std::string>& curl_library() {
    static const std::expected<const CurlLibrary*, std::string> loaded = load();
    return loaded;
}

}  // namespace tamber_worker::transfer
