// Transport types shared by the two translation units of the test controller's
// server (listener/HTTP and WebSocket). Included by those two files only: it
// pulls in Asio's TLS and Beast's HTTP headers.
#pragma once

#include "support/test_controller_internal.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tamber_worker::testing::detail {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Completion of a detached connection coroutine: reports an escaped exception.
void log_exception(std::exception_ptr error);

// Accepts the WebSocket upgrade `request` (already recorded) on `tls` and runs
// the session until the connection ends.
boost::asio::awaitable<void> serve_websocket(std::shared_ptr<ControllerShared> shared, TlsStream tls,
                                             HttpRequest request, HttpRequestRecord record);

}  // namespace tamber_worker::testing::detail
