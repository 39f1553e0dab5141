// The termination signals that end a running worker: SIGTERM (the service
// manager's stop) and SIGINT (Ctrl-C).
#pragma once

#include <boost/asio/awaitable.hpp>

namespace tamber_worker::startup {

// Completes when the process receives SIGTERM or SIGINT, whichever comes
// first. The signals are registered when it starts; should registering fail,
// it never completes, and the worker then stops only in its other ways.
// Observes cancellation.
boost::asio::awaitable<void> wait_for_shutdown_signal();

}  // namespace tamber_worker::startup
