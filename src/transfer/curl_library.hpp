// libcurl as the worker's downloads, update fetches and HTTP forwards use it:
// the entry points they call, found in the installed library when a request
// first needs them.
//
// The library is opened with dlopen rather than linked: with the libraries it
// brings (HTTP/2, SSH, LDAP, Kerberos, GnuTLS and theirs) it was half of the
// shared libraries the dynamic loader mapped and relocated before main() ran
// at every start, whether the worker downloaded anything or not. The types
// and the entry points' signatures are those of libcurl's own public header.
#pragma once

#include <expected>
#include <string>

#include <curl/curl.h>

namespace tamber_worker::transfer {

// The soname of libcurl's interface (unchanged since 7.16).
inline constexpr const char* kCurlSoname = "libcurl.so.4";

#define TMBR_CURL_ENTRY_POINTS(X) \
    X(global_init)                \
    X(easy_init)                  \
    X(easy_cleanup)               \
    X(easy_setopt)                \
    X(easy_perform)               \
    X(easy_getinfo)               \
    X(easy_strerror)              \
    X(easy_header)                \
    X(slist_append)               \
    X(slist_free_all)             \
    X(share_init)                 \
    X(share_setopt)               \
    X(share_cleanup)              \
    X(url)                        \
    X(url_cleanup)                \
    X(url_dup)                    \
    X(url_get)                    \
    X(url_set)                    \
    X(url_strerror)               \
    X(free)

// Each member calls the entry point of the same name with "curl_" before it
// (`easy_init` is curl_easy_init).
struct CurlLibrary {
#define TMBR_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    TMBR_CURL_ENTRY_POINTS(TMBR_CURL_MEMBER)
#undef TMBR_CURL_MEMBER
};

// The library, opened, its entry points found and its global state made on
// the first call (from any thread); the same answer at every later call. The
// error names the library and what the loader said.
[[nodiscard]] const std::expected<const CurlLibrary*, std::string>& curl_library();

}  // namespace tamber_worker::transfer
