// What both listeners share: the executor a connection runs on, and an accept
// loop that hands each admitted connection to its own task and backs off when
// accepting fails (out of descriptors) instead of spinning.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gateway/admission.hpp"

namespace tamber_worker::gateway {

// The executor below any strands wrapping `executor`: connections get a
// strand of their own on it, not one nested in the listener's.
[[nodiscard]] boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor);

// A fresh strand for one connection on `base`. Over the I/O context's own
// executor it fits inside an any_io_executor; a strand over a type-erased
// executor does not, and every operation of the connection then copied it
// into a heap block of its own to track its work.
[[nodiscard]] boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& base);

// Starts one admitted connection (on a fresh strand); must not block.
using ConnectionStarter =
    std::function<void(boost::asio::ip::tcp::socket socket, std::unique_ptr<ConnectionPermit> permit)>;

// Accepts until cancelled, admitting each connection by its source address
// (see admission.hpp). A refused connection is closed at once. A started
// connection leaves its permit before it closes its socket.
[[nodiscard]] boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                              ListenerLimits limits, std::string_view listener,
                                                              ConnectionStarter start);

}  // namespace tamber_worker::gateway
