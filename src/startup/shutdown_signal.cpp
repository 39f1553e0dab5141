#include "startup/shutdown_signal.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace tamber_worker::startup {

namespace {

const log::Target logger{"tamber_worker::startup::shutdown_signal"};

}  // namespace

boost::asio::awaitable<void> wait_for_shutdown_signal() {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::signal_set signals(executor);
    boost::system::error_code error;
    signals.add(SIGTERM, error);
    if (!error) {
        signals.add(SIGINT, error);
    }
    if (error) {
        logger.warn("cannot register for termination signals", {{"error", error.message()}});
        // Never completes, but still ends when the awaiting task is cancelled.
        boost::asio::steady_timer forever(executor, boost::asio::steady_timer::time_point::max());
        co_await forever.async_wait(boost::asio::use_awaitable);
        co_return;
    }
    co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace tamber_worker::startup
