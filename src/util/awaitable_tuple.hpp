// The completion token of coroutines that look at an operation's error instead
// of catching it: `auto [error, size] = co_await socket.async_read_some(buffer, kTuple);`
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamber_worker::util {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tamber_worker::util
