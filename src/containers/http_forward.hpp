// cmd:http_forward: one HTTP request from the worker's host to a service only
// the host can reach (loopback, or a host the operator allowed), with the
// whole answer returned in the reply. Link-local targets are never allowed;
// redirects are followed by the worker itself so that every hop is checked.
//
// The URL is parsed once, by the HTTP client's own URL parser, and that same
// parsed URL is what the request uses: the check and the connection cannot
// read one text two ways. The connection goes only to addresses the check
// resolved and approved, never through a proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "enrollment/controller_url.hpp"
#include "router/module.hpp"
#include "transfer/curl_library.hpp"

namespace tamber_worker::containers {

inline constexpr std::chrono::seconds kHttpForwardLimit{300};
inline constexpr int kMaxHttpForwardRedirects = 10;
// The most body the reply carries: it must fit one session message with room
// for its JSON escaping.
inline constexpr std::size_t kMaxHttpForwardBodyBytes = 8u << 20;

// The hosts the operator allowed, from TMBR_HTTP_FORWARD_ALLOWED_HOSTS
// (hosts lower-cased); empty when unset.
[[nodiscard]] std::vector<enrollment::HostPortEntry> http_forward_allowed_hosts();

struct CurlUrlDeleter {
    // A URL exists only once the library was loaded.
    void operator()(CURLU* url) const { (*transfer::curl_library())->url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// How a checked target was admitted; it decides which resolved addresses the
// connection may use.
enum class ForwardAdmission {
    loopback_address,  // a literal loopback address
    localhost,         // the name "localhost": only its loopback addresses
    listed,            // on the allow-list: any address but link-local ones
};

// A checked target: the parsed URL the request is made with, and the host and
// port the check read from that same parse.
struct ForwardTarget {
    CurlUrl url;
    std::string host;  // lower case, without brackets
    std::uint16_t port = 0;
    ForwardAdmission admission = ForwardAdmission::listed;
};

// Checks a URL against the rules (http or https, a host, never link-local,
// loopback or "localhost" or an allowed host).
[[nodiscard]] std::expected<ForwardTarget, router::CommandError> check_forward_url(
    std::string_view url, std::span<const enrollment::HostPortEntry> allowed);

// The redirect target of `from` (a Location value, relative or absolute),
// checked by the same rules.
[[nodiscard]] std::expected<ForwardTarget, router::CommandError> check_redirect_url(
    const ForwardTarget& from, std::string_view location, std::span<const enrollment::HostPortEntry> allowed);

// The addresses the connection to a checked target may use: the literal
// address itself, or the target's name resolved here and every address
// checked. Resolving to nothing approved is a failure.
[[nodiscard]] std::expected<std::vector<std::string>, router::CommandError> approve_forward_addresses(
    const ForwardTarget& target);

// The body as text: the Content-Type's charset (UTF-8 when absent or unknown),
// a byte-order mark taking precedence, malformed sequences as U+FFFD.
[[nodiscard]] std::string decode_http_body(std::string_view body, std::string_view content_type);

// The command: payload checks, then the request (and its redirects) on the
// blocking pool. Reply {"status","headers","body"} whatever the status.
[[nodiscard]] boost::asio::awaitable<router::CommandResult> run_http_forward(
    boost::asio::thread_pool& pool, json::Value payload, std::vector<enrollment::HostPortEntry> allowed);

}  // namespace tamber_worker::containers
