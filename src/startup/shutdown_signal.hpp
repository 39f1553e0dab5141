// The termination signals that end a running worker: SIGTERM (the service
// manager's stop) and SIGINT (Ctrl-C).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tamber_worker::startup {

// Takes SIGTERM and SIGINT over for as long as it lives, from the first
// moment of `run`: a signal that arrives while nobody waits for one (during
// start-up, or while the host waits to be enrolled) is kept for the next wait
// instead of killing the process by its default action. Only one lives at a
// time; while it does, `wait_for_shutdown_signal` waits on it.
class ShutdownSignals {
public:
    explicit ShutdownSignals(const boost::asio::any_io_executor& executor);
    ~ShutdownSignals();
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

    // A signal has arrived.
    [[nodiscard]] bool received() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Completes when the process receives SIGTERM or SIGINT, whichever comes
// first (at once when the living `ShutdownSignals` has already taken one).
// Without a `ShutdownSignals`, the signals are registered when it starts;
// should registering fail, it never completes, and the worker then stops only
// in its other ways. Observes cancellation.
boost::asio::awaitable<void> wait_for_shutdown_signal();

}  // namespace tamber_worker::startup
