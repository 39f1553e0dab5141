// cmd:app_preflight: whether this node can host a companion application,
// answered as one row per check (docker, disk, port, memory, proxy and, when
// asked, kernel) with a verdict, a sentence for the operator and, for a
// failed check, the remedy. A failed check is a row, never a command error;
// the command changes nothing on the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "router/module.hpp"

namespace tamber_worker::containers {

struct PreflightCheck {
    std::string id;
    // "pass", "fail" or "unknown".
    std::string verdict;
    std::string detail;
    // Empty for every row but a failed one.
    std::string fix;

    bool operator==(const PreflightCheck&) const = default;
};

// Where the checks read the kernel's figures, and how long the proxy check
// may take.
struct PreflightHost {
    std::filesystem::path meminfo = "/proc/meminfo";
    std::filesystem::path osrelease = "/proc/sys/kernel/osrelease";
    std::chrono::steady_clock::duration proxy_limit = std::chrono::seconds(3);
};

// The byte count in GiB with one decimal: 5368709120 gives "5.0 GiB".
[[nodiscard]] std::string format_gib(std::uint64_t bytes);

// (major, minor) of a kernel release such as "6.8.0-45-generic"; none
// without a leading number that fits 32 bits.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_kernel_version(std::string_view text);

// MemAvailable of /proc/meminfo text, in bytes (saturating); none when
// missing or unreadable.
[[nodiscard]] std::optional<std::uint64_t> mem_available_bytes(std::string_view meminfo);

struct ProxyAddress {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const ProxyAddress&) const = default;
};

// The host and port a proxy base address names; none when it cannot be
// parsed (no "://", a port that does not read, an empty host).
[[nodiscard]] std::optional<ProxyAddress> parse_proxy_address(std::string_view base_url);

// The rows of one preflight, in order, or the command's error.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<PreflightCheck>, router::CommandError>> run_app_preflight(
    json::Value payload, std::filesystem::path manifest_path, PreflightHost host);

// {"checks": [{"id", "verdict", "detail", "fix"}, …]}.
[[nodiscard]] json::Value preflight_reply(const std::vector<PreflightCheck>& checks);

}  // namespace tamber_worker::containers
