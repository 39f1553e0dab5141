/*
 * Turns the first SIGTERM or SIGINT into a stored flag and a wake-up for whoever waits. The
 * constructor arms one asynchronous wait, whose handler sets the flag and wakes the waiters; the
 * destructor cancels that wait. A weak pointer behind a mutex lets the free wait function find the
 * state of the living object without being handed it. When there is none, the wait registers a
 * signal set of its own.
 */
#include "startup/shutdown_signal.hpp"

#include <atomic>
#include <csignal>
#include <mutex>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cache/source_tree.hpp"
#include "core/early_signals.hpp"
#include "util/log.hpp"
#include "util/wake_all.hpp"

namespace tamber_worker::startup {

// Shared by the owner, the pending handler and the waiting coroutines, so it can outlive the
// `ShutdownSignals` that made it.
struct ShutdownSignals::State {
    explicit State(const boost::asio::any_io_executor& executor) : signals(executor) {}

    boost::asio::signal_set signals;
    bool registered = false;
    std::atomic<bool> received{false};
    util::WakeAll arrived;
};

namespace {

const log::Target shutdown_signal_logger{"tamber_worker::startup::shutdown_signal"};

std::mutex living_mutex;
// Weak, so that this global never keeps the signal set alive; it locks to null before the first
// object and after the last.
std::weak_ptr<ShutdownSignals::State> living;

std::shared_ptr<ShutdownSignals::State> living_signals() {
    const std::lock_guard lock(living_mutex);
    return living.lock();
}

bool register_signals(boost::asio::signal_set& signals) {
    boost::system::error_code error;
    signals.add(SIGTERM, error);
    if (!error) {
        signals.add(SIGINT, error);
    }
    if (error) {
        shutdown_signal_logger.warn("cannot register for termination signals", {{"error", error.message()}});
        return false;
    }
    return true;
}

boost::asio::awaitable<void> wait_forever() {
    // Never completes, but still ends when the awaiting task is cancelled.
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::use_awaitable);
}

}  // namespace

ShutdownSignals::ShutdownSignals(const boost::asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {
    state_->registered = register_signals(state_->signals);
    if (state_->registered) {
        // The handler holds its own share of the state, as it may still run after the owner is
        // gone. It is armed once: a second signal changes nothing, but does not kill the process
        // either while the set stays registered.
        state_->signals.async_wait([state = state_](const boost::system::error_code& error, int) {
            if (error) return;
            // Stored before the wake-up, because a woken waiter checks this flag and would
            // otherwise go back to sleep.
            state->received.store(true);
            // No walk of a tree on the pool holds the shutdown up.
            cache::stop_walks_for_shutdown(true);
            state->arrived.notify_all();
        });
    }
    {
        const std::lock_guard lock(living_mutex);
        living = state_;
    }
    // A stop that came before this handling was in place is taken now; with
    // none in place, it ends the worker as the default would.
    if (state_->registered) {
        core::hand_over_early_termination_signals();
    } else {
        core::restore_default_termination_signals();
    }
}

ShutdownSignals::~ShutdownSignals() {
    {
        const std::lock_guard lock(living_mutex);
        living.reset();
    }
    boost::system::error_code ignored;
    // Completes the pending wait with an error, on which the handler returns at once and lets go
    // of its share of the state.
    state_->signals.cancel(ignored);
    // Whatever follows in this process (a test's next worker) walks again.
    if (state_->received.load()) cache::stop_walks_for_shutdown(false);
}

bool ShutdownSignals::received() const { return state_->received.load(); }

boost::asio::awaitable<void> wait_for_shutdown_signal() {
    // The local pointer keeps the state alive across the suspension below; the mutex is already
    // released by then.
    if (const std::shared_ptr<ShutdownSignals::State> state = living_signals()) {
        if (!state->registered) {
            co_await wait_forever();
            co_return;
        }
        co_await state->arrived.wait_until([&state] { return state->received.load(); });
        co_return;
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::signal_set signals(executor);
    if (!register_signals(signals)) {
        co_await wait_forever();
        co_return;
    }
    co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace tamber_worker::startup
