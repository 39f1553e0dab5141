#include "node/health.hpp"

#include <array>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::node {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

const log::Target logger{"tamber_worker::health"};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kHandoverBindRetry{1};

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Connections being served, and a wake-up for the listener when one ends.
struct ConnectionSlots {
    explicit ConnectionSlots(const asio::any_io_executor& executor) : freed(executor, 1) {}
    std::atomic<std::size_t> open{0};
    WakeChannel freed;
};

// The compact form of a delay in log fields: "50ms", "1.6s", "5s".
std::string format_delay(std::chrono::milliseconds delay) {
    if (delay < std::chrono::seconds(1)) return fmt::format("{}ms", delay.count());
    return fmt::format("{}s", static_cast<double>(delay.count()) / 1000.0);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(kTuple);
}

// Binds a listener to the first address of `bind` that accepts it; the error
// text of the last attempt otherwise.
asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_listener(const std::string& bind, std::uint16_t port) {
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
        if (resolve_error) co_return std::unexpected(resolve_error.message());
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    std::string last_error = "could not resolve to any address";
    for (const tcp::endpoint& endpoint : endpoints) {
        tcp::acceptor acceptor(executor);
        acceptor.open(endpoint.protocol(), error);
        // Address reuse lets the port be bound again right after a yield.
        if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error) co_return acceptor;
        last_error = error.message();
    }
    co_return std::unexpected(last_error);
}

asio::awaitable<void> handle_health_connection(tcp::socket socket, HealthState& state,
                                               std::shared_ptr<ConnectionSlots> slots) {
    struct Release {
        ConnectionSlots& slots;
        ~Release() {
            slots.open.fetch_sub(1);
            slots.freed.try_send(boost::system::error_code{});
        }
    } release{*slots};

    // What the client sends does not matter; read once so that a request is
    // consumed before the answer, but never wait for ever on a silent client.
    std::array<char, 1024> request;
    asio::steady_timer deadline(socket.get_executor(), kHealthRequestTimeout);
    co_await (socket.async_read_some(asio::buffer(request), kTuple) || deadline.async_wait(kTuple));

    const std::string response = health_response(state.body());
    deadline.expires_after(kHealthRequestTimeout);
    co_await (asio::async_write(socket, asio::buffer(response), kTuple) || deadline.async_wait(kTuple));

    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Serves connections on a bound listener until the old generation's session
// yields to a handover replacement.
asio::awaitable<void> serve_until_yielded(tcp::acceptor& acceptor, const HealthEndpointOptions& options) {
    const auto executor = co_await asio::this_coro::executor;
    selfupdate::HandoverSignals& signals = *options.signals;
    auto slots = std::make_shared<ConnectionSlots>(executor);
    AcceptBackoff backoff;
    const auto yielded = [&] { return selfupdate::wait_for_handover_signal(signals, selfupdate::HandoverSignals::Flag::SessionYielded, true); };

    while (true) {
        if (signals.is_set(selfupdate::HandoverSignals::Flag::SessionYielded)) co_return;
        if (slots->open.load() >= kMaxHealthConnections) {
            const auto woken = co_await (yielded() || slots->freed.async_receive(kTuple));
            if (woken.index() == 0) co_return;
            continue;
        }

        auto accepted = co_await (yielded() || acceptor.async_accept(kTuple));
        if (accepted.index() == 0) co_return;
        auto [error, socket] = std::move(std::get<1>(accepted));
        if (!error) {
            backoff.reset();
            slots->open.fetch_add(1);
            asio::co_spawn(executor, handle_health_connection(std::move(socket), *options.state, slots),
                           asio::detached);
            continue;
        }
        logger.warn("health accept error, backing off",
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
        .replacement = selfupdate::HandoverEnv::from_env().has_value(),
        .state = &health_state(),
        .signals = &selfupdate::handover_signals(),
    });
    co_await std::move(endpoint);
}

asio::awaitable<void> run_health_endpoint(HealthEndpointOptions options) {
    if (options.state == nullptr) options.state = &health_state();
    if (options.signals == nullptr) options.signals = &selfupdate::handover_signals();
    const log::Fields where = {{"bind", options.bind}, {"port", options.port}};
    bool rebind = false;

    while (true) {
        std::expected<tcp::acceptor, std::string> acceptor = co_await bind_listener(options.bind, options.port);
        if (!acceptor) {
            const auto fields = {log::Field{"bind", options.bind}, log::Field{"port", options.port},
                                 log::Field{"error", acceptor.error()}};
            if (!options.replacement && !rebind) {
                logger.warn("health port unavailable, endpoint disabled", fields);
                co_return;
            }
            // The other generation still holds the port; it gives it up when the handover ends.
            logger.warn("health port unavailable during handover, retrying", fields);
            co_await sleep_for(kHandoverBindRetry);
            continue;
        }
        logger.info("health endpoint listening", where);
        if (options.on_listening) {
            boost::system::error_code ignored;
            options.on_listening(acceptor->local_endpoint(ignored));
        }

        co_await serve_until_yielded(*acceptor, options);
        logger.info("health endpoint yielded to handover replacement", where);
        acceptor->close();
        // Back only if the handover is abandoned; on success this process exits while waiting.
        co_await selfupdate::wait_for_handover_signal(*options.signals, selfupdate::HandoverSignals::Flag::HandoverActive, false);
        rebind = true;
    }
}

}  // namespace tamber_worker::node
