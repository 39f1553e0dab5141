// Runs a blocking function on the pool for blocking jobs and resumes the
// awaiting coroutine on its own executor with the result (or the exception).
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamber_worker::util {

template <class Function>
boost::asio::awaitable<std::invoke_result_t<Function>> run_blocking(boost::asio::thread_pool& pool,
                                                                    Function function) {
    using Result = std::invoke_result_t<Function>;
    co_return co_await boost::asio::co_spawn(
        pool.get_executor(),
        [function = std::move(function)]() mutable -> boost::asio::awaitable<Result> { co_return function(); },
        boost::asio::use_awaitable);
}

}  // namespace tamber_worker::util
