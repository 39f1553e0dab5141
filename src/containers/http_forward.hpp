// cmd:http_forward: one HTTP request from the worker's host to a service only
// the host can reach (loopback, or a host the operator allowed), with the
// whole answer returned in the reply. Link-local targets are never allowed;
// redirects are followed by the worker itself so that every hop is checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "enrollment/controller_url.hpp"
#include "router/module.hpp"

namespace tamber_worker::containers {

inline constexpr std::chrono::seconds kHttpForwardLimit{300};
inline constexpr int kMaxHttpForwardRedirects = 10;
// The most body the reply carries: it must fit one session message with room
// for its JSON escaping.
inline constexpr std::size_t kMaxHttpForwardBodyBytes = 8u << 20;

// The hosts the operator allowed, from TMBR_HTTP_FORWARD_ALLOWED_HOSTS
// (hosts lower-cased); empty when unset.
[[nodiscard]] std::vector<enrollment::HostPortEntry> http_forward_allowed_hosts();

// A checked target: where the request goes and the address it must use.
struct ForwardTarget {
    std::string url;
    std::string host;
    std::uint16_t port = 0;
    // Loopback targets never go through a proxy.
    bool loopback = false;
};

// Checks a URL against the rules (http or https, a host, never link-local,
// loopback or "localhost" or an allowed host).
[[nodiscard]] std::expected<ForwardTarget, router::CommandError> check_forward_url(
    std::string_view url, std::span<const enrollment::HostPortEntry> allowed);

// The body as text: the Content-Type's charset (UTF-8 when absent or unknown),
// a byte-order mark taking precedence, malformed sequences as U+FFFD.
[[nodiscard]] std::string decode_http_body(std::string_view body, std::string_view content_type);

// The command: payload checks, then the request (and its redirects) on the
// blocking pool. Reply {"status","headers","body"} whatever the status.
[[nodiscard]] boost::asio::awaitable<router::CommandResult> run_http_forward(
    boost::asio::thread_pool& pool, json::Value payload, std::vector<enrollment::HostPortEntry> allowed);

}  // namespace tamber_worker::containers
