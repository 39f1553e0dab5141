// Runs a blocking function on the pool for blocking jobs and resumes the
// awaiting coroutine on its own executor with the result (or the exception).
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamber_worker::util {

// A job on the pool cannot be interrupted half way, so the awaiting task's
// cancellation is not passed on to it: an abort waits for the job to end and
// takes effect at the task's next suspension. Passing it on would tear the
// awaiting frame apart while the job still runs.
template <class Function>
boost::asio::awaitable<std::invoke_result_t<Function>> run_blocking(boost::asio::thread_pool& pool,
                                                                    Function function) {
    using Result = std::invoke_result_t<Function>;
    co_return co_await boost::asio::co_spawn(
        pool.get_executor(),
        [function = std::move(function)]() mutable -> boost::asio::awaitable<Result> { co_return function(); },
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace tamber_worker::util
