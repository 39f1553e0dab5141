#include "node/health.hpp"

#include <array>
#include <map>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/awaitable_tuple.hpp"
#include "util/log.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::node {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

const log::Target health_logger{"tamber_worker::health"};

using util::kTuple;
constexpr std::chrono::seconds kHandoverBindRetry{1};

// The connections still open after their answer, oldest first. Used only on
// the endpoint's strand.
class ConnectionTable {
public:
    // Registers a new connection, closing the oldest one when the table is full.
    std::uint64_t add(const std::shared_ptr<tcp::socket>& socket) {
        if (open_.size() >= kMaxHealthConnections) {
            const auto oldest = open_.begin();
            if (const std::shared_ptr<tcp::socket> held = oldest->second.lock()) {
                boost::system::error_code ignored;
                held->close(ignored);
            }
            open_.erase(oldest);
        }
        const std::uint64_t id = next_id_++;
        open_.emplace(id, socket);
        return id;
    }

    void remove(std::uint64_t id) { open_.erase(id); }

private:
    std::map<std::uint64_t, std::weak_ptr<tcp::socket>> open_;
    std::uint64_t next_id_ = 0;
};

asio::awaitable<void> serve_health_endpoint(HealthEndpointOptions options);

// The compact form of a delay in log fields: "50ms", "1.6s", "5s".
std::string format_delay(std::chrono::milliseconds delay) {
    if (delay < std::chrono::seconds(1)) return fmt::format("{}ms", delay.count());
    return fmt::format("{}s", static_cast<double>(delay.count()) / 1000.0);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(kTuple);
}

constexpr std::string_view kUnresolvedAddress = "could not resolve to any address";

// Why no listener could be bound, and whether the address is at fault (it
// did not resolve, or names no address of this host) rather than the port.
struct BindFailure {
    std::string text;
    bool address_at_fault = false;
};

// Binds a listener to the first address of `bind` that accepts it; the error
// of the last attempt otherwise.
asio::awaitable<std::expected<tcp::acceptor, BindFailure>> bind_listener(const std::string& bind, std::uint16_t port) {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code error;
    const asio::ip::address literal = asio::ip::make_address(bind, error);
    if (!error) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(executor);
        auto [resolve_error, results] =
            co_await resolver.async_resolve(bind, std::to_string(port), tcp::resolver::numeric_service, kTuple);
        // The resolver's own text ("Host not found") would not say that the address is at fault.
        if (resolve_error) co_return std::unexpected(BindFailure{std::string(kUnresolvedAddress), true});
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    BindFailure last{std::string(kUnresolvedAddress), true};
    for (const tcp::endpoint& endpoint : endpoints) {
        tcp::acceptor acceptor(executor);
        acceptor.open(endpoint.protocol(), error);
        // Address reuse lets the port be bound again right after a yield.
        if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error) co_return acceptor;
        // No port helps an address that is not this host's.
        last = {error.message(), error == boost::system::errc::address_not_available};
    }
    co_return std::unexpected(last);
}

asio::awaitable<void> handle_health_connection(std::shared_ptr<tcp::socket> socket, HealthState& state,
                                               std::shared_ptr<ConnectionTable> table) {
    const std::uint64_t id = table->add(socket);
    // The whole connection is bounded: at the deadline the socket is closed,
    // which ends whatever operation is waiting on it.
    asio::steady_timer deadline(co_await asio::this_coro::executor, kHealthLingerLimit);
    deadline.async_wait([socket](const boost::system::error_code& error) {
        boost::system::error_code ignored;
        if (!error) socket->close(ignored);
    });

    // What the client sends does not change the answer: it goes out at once.
    const std::string response = health_response(state.body());
    auto [write_error, written] = co_await asio::async_write(*socket, asio::buffer(response), kTuple);
    if (!write_error) {
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_send, ignored);
        // Consume the request until the client closes, the deadline passes or
        // a newer connection needs the slot: closing with unread input would
        // reset the connection, and a reset may discard the answer before the
        // client has read it.
        std::array<char, 1024> discarded;
        for (;;) {
            auto [read_error, read] = co_await socket->async_read_some(asio::buffer(discarded), kTuple);
            if (read_error) break;
        }
    }

    deadline.cancel();
    boost::system::error_code ignored;
    socket->close(ignored);
    table->remove(id);
}

// Serves connections on a bound listener until the old generation's session
// yields to a handover replacement.
asio::awaitable<void> serve_until_yielded(tcp::acceptor& acceptor, const HealthEndpointOptions& options) {
    const auto executor = co_await asio::this_coro::executor;
    node::HandoverSignals& signals = *options.signals;
    auto table = std::make_shared<ConnectionTable>();
    AcceptBackoff backoff;
    const auto yielded = [&] { return node::wait_for_handover_signal(signals, node::HandoverSignals::Flag::SessionYielded, true); };

    while (true) {
        if (signals.is_set(node::HandoverSignals::Flag::SessionYielded)) co_return;
        auto accepted = co_await (yielded() || acceptor.async_accept(kTuple));
        if (accepted.index() == 0) co_return;
        auto [error, socket] = std::move(std::get<1>(accepted));
        if (!error) {
            backoff.reset();
            asio::co_spawn(executor,
                           handle_health_connection(std::make_shared<tcp::socket>(std::move(socket)), *options.state, table),
                           asio::detached);
            continue;
        }
        health_logger.warn("health accept error, backing off",
                    {{"backoff", format_delay(backoff.current())}, {"error", error.message()}});
        co_await sleep_for(backoff.next_after_error());
    }
}

}  // namespace

void HealthState::set_enrollment_mode(bool awaiting) {
    if (awaiting) {
        mode_.store(HealthMode::AwaitingEnrollment, std::memory_order_relaxed);
        lock_mismatch()->reset();
    } else {
        mode_.store(HealthMode::Worker, std::memory_order_relaxed);
        controller_count_.store(0, std::memory_order_relaxed);
    }
}

void HealthState::set_explicit_token_required() {
    mode_.store(HealthMode::ExplicitTokenRequired, std::memory_order_relaxed);
    controller_count_.store(0, std::memory_order_relaxed);
    lock_mismatch()->reset();
}

std::string HealthState::body() {
    nlohmann::ordered_json body;
    std::optional<ProtocolMismatch> mismatch = *lock_mismatch();
    if (mismatch) {
        body["status"] = "degraded";
        body["mode"] = "protocol_mismatch";
        body["expected_revision"] = std::move(mismatch->expected_revision);
        body["received_revision"] = std::move(mismatch->received_revision);
    } else {
        body["status"] = "healthy";
        switch (mode()) {
            case HealthMode::AwaitingEnrollment: {
                body["mode"] = "awaiting_enrollment";
                const std::uint64_t count = controller_count();
                if (count >= 2) {
                    body["detail"] = "ambiguous_controllers";
                    body["controller_count"] = count;
                }
                break;
            }
            case HealthMode::ExplicitTokenRequired:
                body["mode"] = "awaiting_enrollment";
                body["detail"] = "explicit_token_required";
                break;
            case HealthMode::Worker: body["mode"] = "worker"; break;
        }
    }
    // Revision texts come from the controller: replace invalid UTF-8 rather than throw.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HealthState& health_state() {
    static HealthState state;
    return state;
}

void set_health_enrollment_mode(bool awaiting) { health_state().set_enrollment_mode(awaiting); }

void set_health_explicit_token_required() { health_state().set_explicit_token_required(); }

HealthState::MismatchSlot lock_health_mismatch() { return health_state().lock_mismatch(); }

std::string health_response(std::string_view body) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
}

std::chrono::milliseconds AcceptBackoff::next_after_error() {
    const std::chrono::milliseconds delay = delay_;
    delay_ = std::min(delay_ * 2, kLimit);
    return delay;
}

asio::awaitable<void> run_health_endpoint(std::string bind, std::uint16_t port) {
    // Built outside the co_await: GCC 12 destroys an argument temporary of an
    // awaited call twice when the suspended frame is destroyed (at exit).
    auto endpoint = run_health_endpoint(HealthEndpointOptions{
        .bind = std::move(bind),
        .port = port,
        .replacement = node::HandoverEnv::from_env().has_value(),
        .state = &health_state(),
        .signals = &node::handover_signals(),
    });
    co_await std::move(endpoint);
}

asio::awaitable<void> run_health_endpoint(HealthEndpointOptions options) {
    // The listener closes the oldest connections to make room: it and every
    // connection run on one strand.
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto serving = asio::co_spawn(strand, serve_health_endpoint(std::move(options)), asio::use_awaitable);
    co_await std::move(serving);
}

namespace {

asio::awaitable<void> serve_health_endpoint(HealthEndpointOptions options) {
    if (options.state == nullptr) options.state = &health_state();
    if (options.signals == nullptr) options.signals = &node::handover_signals();
    bool rebind = false;

    while (true) {
        std::expected<tcp::acceptor, BindFailure> acceptor = co_await bind_listener(options.bind, options.port);
        if (!acceptor) {
            // The setting at fault: the address when it did not resolve or is
            // not this host's, else the port.
            const bool address = acceptor.error().address_at_fault;
            const auto fields = {
                log::Field{"setting", address ? "TMBR_HEALTH_BIND" : "TMBR_WORKER_HEALTH_PORT"},
                log::Field{"value", address ? options.bind : std::to_string(options.port)},
                log::Field{"bind", options.bind}, log::Field{"port", options.port},
                log::Field{"error", acceptor.error().text}};
            if (!options.replacement && !rebind) {
                health_logger.warn("health port unavailable, endpoint disabled", fields);
                co_return;
            }
            // The other generation still holds the port; it gives it up when the handover ends.
            health_logger.warn("health port unavailable during handover, retrying", fields);
            co_await sleep_for(kHandoverBindRetry);
            continue;
        }
        boost::system::error_code ignored;
        const tcp::endpoint local = acceptor->local_endpoint(ignored);
        // The port bound, which port 0 leaves to the kernel.
        const log::Fields where = {{"bind", options.bind}, {"port", local.port()}};
        health_logger.info("health endpoint listening", where);
        if (options.on_listening) options.on_listening(local);

        co_await serve_until_yielded(*acceptor, options);
        health_logger.info("health endpoint yielded to handover replacement", where);
        acceptor->close();
        // Back only if the handover is abandoned; on success this process exits while waiting.
        co_await node::wait_for_handover_signal(*options.signals, node::HandoverSignals::Flag::HandoverActive, false);
        rebind = true;
    }
}

}  // namespace

}  // namespace tamber_worker::node
