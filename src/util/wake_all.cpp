/*
 * Lets coroutines sleep until a condition holds, each wait with a channel of its own. `wait_until`
 * registers a `Waiter`, checks `ready` and sleeps in `receive` until `notify_all` sends to the
 * channel, then checks again. `mutex_` guards only the list: `ready` runs without it and needs its
 * own synchronization with the writer, who must change the value before calling `notify_all`. The
 * `WakeAll` must outlive its waits, since each registration calls back into it.
 */
#include "util/wake_all.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamber_worker::util {

namespace asio = boost::asio;

struct WakeAll::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
    // Capacity one: a wake-up while the waiter is busy checking is kept.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

namespace {

// Unregisters the waiter however the wait ends (cancellation included).
struct Registration {
    std::shared_ptr<WakeAll::Waiter> waiter;
    std::function<void(const std::shared_ptr<WakeAll::Waiter>&)> remove;
    ~Registration() { remove(waiter); }
};

asio::awaitable<void> receive(WakeAll::Waiter& waiter) {
    auto [error] = co_await waiter.wake.async_receive(asio::as_tuple(asio::use_awaitable));
    // The throw unwinds `wait_until`, which unregisters the waiter.
    if (error) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

WakeAll::WakeAll() = default;
WakeAll::~WakeAll() = default;

void WakeAll::notify_all() {
    // The copied pointers keep each waiter alive through its send. A send to a full channel may
    // fail unnoticed, as one pending wake-up is enough for a fresh check.
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        const std::lock_guard lock(mutex_);
        waiters = waiters_;
    }
    // Outside the lock: a waiter woken on another thread may unregister at once.
    for (const auto& waiter : waiters) (void)waiter->wake.try_send(boost::system::error_code{});
}

std::shared_ptr<WakeAll::Waiter> WakeAll::add_waiter(const std::shared_ptr<Waiter>& waiter) {
    const std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
    return waiter;
}

void WakeAll::remove_waiter(const std::shared_ptr<Waiter>& waiter) {
    const std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
}

asio::awaitable<void> WakeAll::wait_until(std::function<bool()> ready) {
    const auto waiter = add_waiter(std::make_shared<Waiter>(co_await asio::this_coro::executor));
    const Registration registration{waiter, [this](const auto& w) { remove_waiter(w); }};
    while (!ready()) co_await receive(*waiter);
}

asio::awaitable<bool> WakeAll::wait_until(std::function<bool()> ready, std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    const auto waiter = add_waiter(std::make_shared<Waiter>(executor));
    const Registration registration{waiter, [this](const auto& w) { remove_waiter(w); }};
    // The expiry is a fixed time point, so wake-ups that find `ready` false do not extend the
    // wait.
    asio::steady_timer timer(executor, deadline);
    while (!ready()) {
        // Stops a stream of wake-ups from carrying the loop past the deadline; `ready` was checked
        // just before, so a deadline already past can still give true.
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        // The index tells which side finished first: 0 the wake-up, 1 the timer. The other side is
        // cancelled.
        auto first = co_await (receive(*waiter) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (first.index() == 1) co_return ready();
    }
    co_return true;
}

}  // namespace tamber_worker::util
