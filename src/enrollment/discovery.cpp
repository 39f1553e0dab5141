/*
 * Finds controllers over UDP from the worker's side and holds the rules by which a relay answers.
 * The two broadcast calls go through a shared setup step and the directed call resolves its own
 * targets first, but all of them end in the same loop of query rounds. That loop hands each
 * datagram to a callback, which judges it with the announce parser and says whether the search is
 * over. Refusing a query or an announce has no side effects, so unwanted datagrams only cost the
 * time to read them.
 */
#include "enrollment/discovery.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/build_info.hpp"
#include "enrollment/controller_url.hpp"
#include "protocol/envelope.hpp"
#include "util/ascii.hpp"
#include "util/awaitable_tuple.hpp"
#include "util/blocking.hpp"
#include "util/white_space.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::enrollment {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

using util::kTuple;

// A NUL byte is never part of JSON text, but the JSON reader takes it for the
// end of its input and would let whatever follows it pass.
template <class Record>
std::optional<Record> read_datagram(std::string_view datagram) {
    if (datagram.find('\0') != std::string_view::npos) return std::nullopt;
    auto record = json::read_text<Record>(datagram);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// Runs on the blocking pool, because getaddrinfo may wait on the network. The datagram hint keeps
// the system from listing an address once for each socket type. A failed lookup returns before
// there is a result list to free.
std::vector<asio::ip::address> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return {};
    std::vector<asio::ip::address> addresses;
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            addresses.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (entry->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            // IPv6 bytes are copied in network order, which is what bytes_type expects. The scope
            // id goes along because a link-local address is ambiguous without its interface.
            asio::ip::address_v6::bytes_type bytes;
            std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
            addresses.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
        }
    }
    ::freeaddrinfo(results);
    return addresses;
}

// Has the same type as DiscoveryOptions::resolve, so that choosing between the two in addresses_of
// yields a reference to an existing object and copies no function.
const std::function<std::vector<asio::ip::address>(const std::string&)> kSystemResolve = system_resolve;

// Gives a literal address back without touching the pool and sends everything else to the resolver
// there. `host` and `options` are held by reference, so the caller has to keep them alive until
// the result is in.
asio::awaitable<std::vector<asio::ip::address>> addresses_of(const std::string& host, asio::thread_pool& blocking,
                                                             const DiscoveryOptions& options) {
    boost::system::error_code error;
    const asio::ip::address literal = asio::ip::make_address(host, error);
    if (!error) co_return std::vector<asio::ip::address>{literal};
    const auto& resolve = options.resolve ? options.resolve : kSystemResolve;
    // Captured by reference: GCC 12 mishandles a coroutine argument that owns a string.
    co_return co_await util::run_blocking(blocking, [&resolve, &host] { return resolve(host); });
}

// Operations awaited with kTuple report cancellation as an ordinary error code. This turns it back
// into an exception, so that a cancelled call unwinds instead of being treated as a socket that
// fails.
asio::awaitable<void> stop_if_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// The call's socket: any local address, a port the system picks.
asio::awaitable<std::optional<udp::socket>> open_discovery_socket(bool broadcast) {
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code error;
    // IPv4 only, which is why discover_controllers drops IPv6 addresses from its targets.
    socket.open(udp::v4(), error);
    // Each step runs only if the one before it succeeded, so `error` keeps the first failure. Port
    // 0 avoids a clash with a relay on this host that already holds the discovery port.
    if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
    // Without this option the system refuses to send to 255.255.255.255.
    if (!error && broadcast) socket.set_option(asio::socket_base::broadcast(true), error);
    if (error) co_return std::nullopt;
    co_return std::optional<udp::socket>(std::move(socket));
}

// What a call does with one received datagram; true ends the call.
using TakeDatagram = std::function<bool(const udp::endpoint& sender, std::string_view bytes)>;
using SendRound = std::function<asio::awaitable<void>()>;

// Sends a round of queries, then takes datagrams until the round is over (one
// resend interval, or the window's end) and starts the next round; until
// `take` says the call is done or the window has passed. The first round is
// sent even when the window is already over.
asio::awaitable<void> run_query_rounds(udp::socket& socket, Clock::time_point deadline, Clock::duration interval,
                                       const SendRound& send_round, const TakeDatagram& take) {
    std::vector<char> buffer(kDiscoveryDatagramLimit, 0);
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        co_await send_round();
        const Clock::time_point now = Clock::now();
        // With an interval of 1 s and a window of 2.5 s, rounds start at about 0, 1 and 2 s and
        // the last one is cut to 0.5 s. Comparing the interval with the time left, before adding
        // it to `now`, keeps a huge interval from overflowing the time point.
        const Clock::time_point round_end = interval < deadline - now ? now + interval : deadline;
        while (Clock::now() < round_end) {
            // Armed again for each datagram, since a finished receive cancels the wait that ran
            // beside it. The expiry stays at the same round_end, so traffic cannot stretch a
            // round.
            timer.expires_at(round_end);
            udp::endpoint sender;
            auto outcome =
                co_await (socket.async_receive_from(asio::buffer(buffer), sender, kTuple) || timer.async_wait(kTuple));
            // Index 1 means the timer finished first: the round is over and the queries go out
            // again if time is left.
            if (outcome.index() == 1) break;
            const auto [error, size] = std::get<0>(outcome);
            if (error) {
                // Cancellation has to be ruled out before the wait below. The timer still holds
                // round_end, as only its earlier wait was cancelled, so a failing socket sits out
                // the rest of the round.
                co_await stop_if_cancelled();
                // A socket that keeps failing is asked again no sooner than a quiet one.
                co_await timer.async_wait(kTuple);
                break;
            }
            // Only the first `size` bytes belong to this datagram; the rest of the buffer may hold
            // leftovers of a longer one.
            if (take(sender, std::string_view(buffer.data(), size))) co_return;
        }
        if (Clock::now() >= deadline) co_return;
    }
}

// The error code comes back in the awaited tuple and is dropped, so one unreachable destination
// neither ends the round nor keeps the others from being asked. `datagram` is not copied and must
// live until the send completes.
asio::awaitable<void> send_ignoring_errors(udp::socket& socket, const std::string& datagram,
                                           const udp::endpoint& destination) {
    co_await socket.async_send_to(asio::buffer(datagram), destination, kTuple);
}

// The two destinations of a broadcast query.
std::array<udp::endpoint, 2> broadcast_destinations(std::uint16_t port) {
    // Loopback is asked as well for a relay on this same host, which the limited broadcast need
    // not reach.
    return {udp::endpoint(asio::ip::address_v4::broadcast(), port),
            udp::endpoint(asio::ip::address_v4::loopback(), port)};
}

// Runs a broadcast call: one query, sent to both destinations every round.
// False when the socket cannot be set up.
asio::awaitable<bool> run_broadcast(const std::string& cluster, std::uint16_t port, Clock::duration window,
                                    const DiscoveryOptions& options, const TakeDatagram& take) {
    auto socket = co_await open_discovery_socket(true);
    if (!socket) co_return false;
    // Without a directed host the query is one that accept_query takes on the cluster name alone.
    // Its text is the same for all rounds, so it is built once.
    const std::string query = protocol::build_discovery_query(cluster, std::nullopt);
    const auto destinations = broadcast_destinations(port);
    // The closure captures by reference and its coroutines refer back to the closure. Both stay
    // valid because this frame is suspended until run_query_rounds is done.
    const auto send_round = [&]() -> asio::awaitable<void> {
        for (const udp::endpoint& destination : destinations) co_await send_ignoring_errors(*socket, query, destination);
    };
    co_await run_query_rounds(*socket, Clock::now() + window, options.resend_interval, send_round, take);
    co_return true;
}

}  // namespace

// Falls back to the compiled-in build id and a null record when the build information cannot be
// obtained, so an announce can still be written.
AnnounceSender AnnounceSender::current() {
    auto info = core::BuildInfo::current();
    if (!info) return {core::build_constants::build_id, nullptr};
    return {info->build_id, info->to_value()};
}

std::optional<DiscoveredController> parse_announce(std::string_view datagram, std::string_view cluster) {
    // Only the cluster is compared here, byte for byte; the other conditions on an announce rest
    // on the record's reader.
    auto announce = read_datagram<protocol::Announce>(datagram);
    if (!announce || announce->cluster != cluster) return std::nullopt;
    return DiscoveredController{
        .host = std::move(announce->host),
        .spki_pin = std::move(announce->spki_pin),
        .enrollment_expires_at = std::move(announce->enrollment_expires_at),
        .mtls_port = announce->mtls_port,
        .enrollment_mode = announce->enrollment_mode,
    };
}

// A relay for cluster "lab" refuses a query for "Lab", but with the authority "ctl-1" it accepts
// one directed at " CTL-1 ". A directed query finds no match when the list of authorities is
// empty.
bool accept_query(std::string_view datagram, const RelayConfig& config) {
    const auto query = read_datagram<protocol::Query>(datagram);
    if (!query || query->cluster != config.cluster) return false;
    if (!query->directed_to) return true;
    const std::string_view wanted = util::trim_white_space(*query->directed_to);
    return std::ranges::any_of(config.directed_authorities, [&](const std::string& authority) {
        return util::equal_ignoring_ascii_case(util::trim_white_space(authority), wanted);
    });
}

std::optional<std::string> build_announce(const RelayConfig& config, const AnnounceSender& sender) {
    // The configuration keeps the mode as text, so it passes through the enum's own JSON reader
    // and the accepted names need no second list here.
    const auto mode = json::read<EnrollmentMode>(json::Value(config.enrollment_mode));
    if (!mode) return std::nullopt;
    protocol::Announce announce;
    announce.cluster = config.cluster;
    announce.host = config.host;
    announce.mtls_port = config.mtls_port;
    announce.spki_pin = config.spki_pin;
    announce.enrollment_mode = *mode;
    announce.enrollment_expires_at = config.enrollment_expires_at;
    return protocol::write_announce(announce, sender.manager_version, sender.manager_build_info,
                                    protocol::unix_now_ms());
}

asio::awaitable<std::optional<DiscoveredController>> discover_controllers(std::string cluster,
                                                                          std::vector<std::string> controller_addresses,
                                                                          std::uint16_t port, Clock::duration window,
                                                                          asio::thread_pool& blocking,
                                                                          DiscoveryOptions options) {
    // Each address queried once per round, directed at the host configured first for it.
    std::map<udp::endpoint, std::string> targets;
    // Hosts are looked up one after another before the window starts, so slow lookups add to the
    // total time of the call. An address that cannot be split is skipped and the rest are still
    // asked.
    for (const std::string& address : controller_addresses) {
        auto host_port = controller_host_port(address);
        if (!host_port) continue;
        for (const asio::ip::address& resolved : co_await addresses_of(host_port->host, blocking, options)) {
            if (resolved.is_v4()) targets.try_emplace(udp::endpoint(resolved, port), host_port->host);
        }
    }
    if (targets.empty()) co_return std::nullopt;

    auto socket = co_await open_discovery_socket(false);
    if (!socket) co_return std::nullopt;
    std::optional<DiscoveredController> found;
    const auto send_round = [&]() -> asio::awaitable<void> {
        for (const auto& [destination, host] : targets) {
            // The query text is a temporary, which lives until the end of this co_await expression
            // and thus outlasts the send.
            co_await send_ignoring_errors(*socket, protocol::build_discovery_query(cluster, host), destination);
        }
    };
    const auto take = [&](const udp::endpoint& sender, std::string_view bytes) {
        // Compares address and port together, so an answer sent from another port of the right
        // host is ignored.
        if (!targets.contains(sender)) return false;
        found = parse_announce(bytes, cluster);
        return found.has_value();
    };
    co_await run_query_rounds(*socket, Clock::now() + window, options.resend_interval, send_round, take);
    co_return found;
}

asio::awaitable<std::optional<DiscoveredController>> broadcast_discover_first(std::string cluster, std::uint16_t port,
                                                                              Clock::duration window,
                                                                              DiscoveryOptions options) {
    std::optional<DiscoveredController> found;
    // A socket that cannot be set up looks the same to the caller as a window without an answer:
    // `found` stays empty in both cases.
    co_await run_broadcast(cluster, port, window, options, [&](const udp::endpoint&, std::string_view bytes) {
        found = parse_announce(bytes, cluster);
        return found.has_value();
    });
    co_return found;
}

asio::awaitable<std::vector<DiscoveredController>> broadcast_discover_all(std::string cluster, std::uint16_t port,
                                                                          Clock::duration window,
                                                                          DiscoveryOptions options) {
    std::vector<DiscoveredController> found;
    const bool ran = co_await run_broadcast(cluster, port, window, options, [&](const udp::endpoint&, std::string_view bytes) {
        auto announce = parse_announce(bytes, cluster);
        if (!announce) return false;
        // The pin identifies a controller, so answers repeated in every round, or arriving by both
        // destinations, do not add entries.
        const auto same_pin = std::ranges::find(found, announce->spki_pin, &DiscoveredController::spki_pin);
        if (same_pin == found.end()) {
            // A full list only turns away new pins; known ones can still be replaced below. If A
            // arrives disabled, then B, then A with enrollment open, the result is the open A
            // followed by B, because the entry is replaced in place.
            if (found.size() < kMaxDiscoveredControllers) found.push_back(std::move(*announce));
        } else if (same_pin->enrollment_mode == EnrollmentMode::Disabled &&
                   announce->enrollment_mode != EnrollmentMode::Disabled) {
            *same_pin = std::move(*announce);
        }
        // Never ends the call early, as a further controller may answer until the window closes.
        return false;
    });
    if (!ran) co_return std::vector<DiscoveredController>{};
    co_return found;
}

// The reverse of parse_announce. The cluster has to be passed in because a DiscoveredController
// does not keep it; it should be the one the search was made for.
protocol::Announce announce_of(const DiscoveredController& controller, const std::string& cluster) {
    protocol::Announce announce;
    announce.cluster = cluster;
    announce.host = controller.host;
    announce.mtls_port = controller.mtls_port;
    announce.spki_pin = controller.spki_pin;
    announce.enrollment_mode = controller.enrollment_mode;
    announce.enrollment_expires_at = controller.enrollment_expires_at;
    return announce;
}

}  // namespace tamber_worker::enrollment
