// LAN discovery, the worker's side and the relay's datagram rules.
//
// A worker without a usable controller address sends "tamber.query" datagrams
// over UDP and waits a bounded time for a "tamber.announce" that names a
// controller of its cluster. Three ways of asking exist: directed at the
// configured controller hosts, broadcast for the first answer, and broadcast
// collecting every controller until the window ends. A connected worker's
// discovery relay answers such queries for its controller (see
// modules/discovery_relay.hpp); the rules by which it accepts a query and the
// announce it writes live here beside the worker's.
//
// Nothing here logs or reports an error: whatever does not fit is dropped, and
// the callers log the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include "protocol/enrollment.hpp"
#include "util/json.hpp"

namespace tamber_worker::enrollment {

using protocol::EnrollmentMode;

// Longest datagram read; a longer one is cut by the socket and then fails to read.
inline constexpr std::size_t kDiscoveryDatagramLimit = 4096;

// What the worker keeps of an accepted announce.
struct DiscoveredController {
    std::string host;
    std::string spki_pin;
    // Carried through as text, never interpreted.
    std::optional<std::string> enrollment_expires_at;
    std::uint16_t mtls_port = 0;
    EnrollmentMode enrollment_mode = EnrollmentMode::Disabled;

    bool operator==(const DiscoveredController&) const = default;
};

// The announcement a discovered controller stands for, as discovery enrollment takes it.
[[nodiscard]] protocol::Announce announce_of(const DiscoveredController& controller, const std::string& cluster);

// The discovery relay's configuration: the controller's command after its
// checks, plus the number of the command that produced it.
struct RelayConfig {
    bool enabled = false;
    std::string cluster = "default";
    std::string host;
    std::uint16_t mtls_port = 8443;
    std::string spki_pin;
    // "disabled", "approval" or "automatic", as the controller sent it.
    std::string enrollment_mode = "disabled";
    std::optional<std::string> enrollment_expires_at;
    // Names under which workers may address a directed query to this controller.
    std::vector<std::string> directed_authorities;
    std::uint16_t discovery_port = 48700;
    std::uint64_t generation = 0;

    bool operator==(const RelayConfig&) const = default;
};

// The answering worker's build, as announces carry it.
struct AnnounceSender {
    std::string manager_version;
    // The build record as a JSON object, or null when it cannot be built.
    json::Value manager_build_info;

    // From the running executable; reads (and hashes) the executable the first
    // time, so callers on I/O threads run it as a blocking job.
    [[nodiscard]] static AnnounceSender current();
};

// The announce in `datagram` when it reads under the datagram rules, is of
// version 2 and kind "tamber.announce", names `cluster` exactly, a non-empty
// host and pin and a non-zero port; none for anything else.
[[nodiscard]] std::optional<DiscoveredController> parse_announce(std::string_view datagram, std::string_view cluster);

// Whether a relay with `config` answers `datagram`: a version 2 query for the
// relay's cluster (exact bytes) that is either a broadcast query or directed
// at one of the relay's authorities (both trimmed, ASCII case ignored).
[[nodiscard]] bool accept_query(std::string_view datagram, const RelayConfig& config);

// The relay's announce for `config`, stamped now. None only when the stored
// enrollment mode is not one of the three names, which the relay's checks
// already refuse.
[[nodiscard]] std::optional<std::string> build_announce(const RelayConfig& config, const AnnounceSender& sender);

// How the discovery calls reach the system; tests shorten the waits and stand
// in for the resolver.
struct DiscoveryOptions {
    // Queries are sent again after this long without an accepted answer, and
    // never more often: datagrams that are not accepted do not hasten the
    // next round, so junk on the port cannot turn the worker into a flood of
    // queries (broadcasts, at that).
    std::chrono::steady_clock::duration resend_interval = std::chrono::seconds(1);
    // The addresses of a host name, IPv4 and IPv6 alike; empty on a failed
    // lookup. A blocking call, run on the pool. Unset: the system resolver.
    std::function<std::vector<boost::asio::ip::address>(const std::string& host)> resolve;
};

// Asks each controller of `controller_addresses` directly: every IPv4 address
// of every configured host (literal addresses are not looked up; the first
// host configured for an address keeps it) gets a query directed at that host
// on `port`, and only an answer from one of those addresses and that port
// counts. None at once when no address resolves; none when the window ends.
[[nodiscard]] boost::asio::awaitable<std::optional<DiscoveredController>> discover_controllers(
    std::string cluster, std::vector<std::string> controller_addresses, std::uint16_t port,
    std::chrono::steady_clock::duration window, boost::asio::thread_pool& blocking, DiscoveryOptions options = {});

// Broadcasts a query (to 255.255.255.255 and to 127.0.0.1) and returns the
// first acceptable announce from any sender; none when the window ends.
[[nodiscard]] boost::asio::awaitable<std::optional<DiscoveredController>> broadcast_discover_first(
    std::string cluster, std::uint16_t port, std::chrono::steady_clock::duration window,
    DiscoveryOptions options = {});

// Broadcasts like `broadcast_discover_first` for the whole window and returns
// every acceptable announce, one per CA pin in order of first arrival. A later
// announce with the same pin takes an entry's place only when it opens
// enrollment and the entry does not. At most `kMaxDiscoveredControllers`
// pins are kept: a LAN peer sending announces with ever new pins must not grow
// the list (and the search through it) without end.
inline constexpr std::size_t kMaxDiscoveredControllers = 64;
[[nodiscard]] boost::asio::awaitable<std::vector<DiscoveredController>> broadcast_discover_all(
    std::string cluster, std::uint16_t port, std::chrono::steady_clock::duration window,
    DiscoveryOptions options = {});

}  // namespace tamber_worker::enrollment
