// The worker's two LAN listeners, started once the worker has an identity:
// the data gateway for the life of the process, and the model transfer
// listener, which the connection supervisor stops while a handover asks this
// process to step aside and starts again afterwards.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "connection/supervisor.hpp"

namespace tamber_worker::startup {

// The supervisor's control of the listeners, running their tasks on `executor`.
[[nodiscard]] connection::ListenerControl process_listener_control(const boost::asio::any_io_executor& executor,
                                                                   boost::asio::thread_pool& blocking);

}  // namespace tamber_worker::startup
