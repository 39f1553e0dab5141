#include "gateway/listener_support.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"

namespace tamber_worker::gateway {

namespace asio = boost::asio;

namespace {

const log::Target listener_support_logger{"tamber_worker::gateway::serve"};

constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);

}  // namespace

asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
    asio::any_io_executor current = executor;
    while (const auto* strand = current.target<asio::strand<asio::any_io_executor>>()) {
        current = strand->get_inner_executor();
    }
    return current;
}

asio::any_io_executor connection_strand(const asio::any_io_executor& base) {
    using Plain = asio::io_context::executor_type;
    using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;
    if (const auto* plain = base.target<Plain>()) return asio::make_strand(*plain);
    if (const auto* tracked = base.target<Tracked>()) return asio::make_strand(*tracked);
    return asio::make_strand(base);
}

asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor& acceptor, ListenerLimits limits,
                                         std::string_view listener, ConnectionStarter start) {
    const auto connections = base_executor(co_await asio::this_coro::executor);
    auto pause = std::chrono::steady_clock::duration(kFirstAcceptPause);
    for (;;) {
        auto [error, socket] =
            co_await acceptor.async_accept(connection_strand(connections), asio::as_tuple(asio::use_awaitable));
        if (error) {
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
            // Out of descriptors or memory: accepting again at once would spin.
            listener_support_logger.debug("accept failed", {{"listener", listener}, {"error", error.message()}});
            asio::steady_timer timer(co_await asio::this_coro::executor, pause);
            co_await timer.async_wait(asio::use_awaitable);
            pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestAcceptPause);
            continue;
        }
        pause = kFirstAcceptPause;
        boost::system::error_code ignored;
        // (A peer that cannot be named has reset its connection already.)
        const auto peer = socket.remote_endpoint(ignored);
        auto permit = ignored ? nullptr : admit_connection(limits, listener, peer.address(), socket.native_handle());
        if (!permit) {
            socket.close(ignored);
            continue;
        }
        // A response goes out in several writes (head, chunks, TLS records):
        // without this each small one after the first waits for the client's
        // delayed acknowledgement.
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        start(std::move(socket), std::move(permit));
    }
}

}  // namespace tamber_worker::gateway
