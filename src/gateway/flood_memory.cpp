/*
 * Samples a running count of connections at intervals and, once a flood has died down, releases
 * free memory on the blocking pool so that the executor running the loop is not held up.
 */
#include "gateway/flood_memory.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"

namespace tamber_worker::gateway {

namespace asio = boost::asio;

namespace {

const log::Target flood_memory_logger{"tamber_worker::gateway::serve"};

}  // namespace

bool FloodMemory::look(std::uint64_t total) {
    const std::uint64_t lately = total - seen_;
    seen_ = total;
    // Both conditions must hold: 25,000 connections at the first look return false because all are
    // recent, while 25,500 at the second leave 500 recent and return true.
    if (total - at_last_return_ < kFlood || lately >= kQuiet) return false;
    at_last_return_ = total;
    return true;
}

asio::awaitable<void> FloodMemory::watch(asio::thread_pool& blocking, std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
        if (!look(accepted_.load(std::memory_order_relaxed))) continue;
        auto release = [] { core::release_free_memory(); };
        co_await util::run_blocking(blocking, std::move(release));
        returns_.fetch_add(1);
        flood_memory_logger.debug("a flood of connections ended; free memory given back");
    }
}

}  // namespace tamber_worker::gateway
