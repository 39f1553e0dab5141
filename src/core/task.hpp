// Long-lived and per-command tasks: a coroutine started on its own strand
// that can be aborted through Asio cancellation and awaited until it has
// stopped. The module framework hands these handles between the modules and
// the controller session; a wake-up primitive for coroutines on other threads
// sits beside them.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tamber_worker::core {

// A wake-up that any thread may ring and one coroutine awaits. Rings that
// arrive while nobody waits are kept (one at most), so a ring between a
// waiter's check and its wait is never lost.
class Doorbell {
public:
    explicit Doorbell(const boost::asio::any_io_executor& executor);
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // Never blocks; safe from any thread.
    void ring();
    // Completes after the next (or a kept) ring; observes cancellation.
    boost::asio::awaitable<void> wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {
struct TaskState;
}

class TaskHandle {
public:
    TaskHandle() = default;

    // Asks the task to stop at its next suspension point. Thread-safe,
    // idempotent, and harmless after the task has ended.
    void abort() const;
    [[nodiscard]] bool finished() const;
    // Completes once the task has ended (done, failed or aborted).
    [[nodiscard]] boost::asio::awaitable<void> wait() const;
    [[nodiscard]] bool valid() const { return state_ != nullptr; }

private:
    friend TaskHandle spawn_task(const boost::asio::any_io_executor&, std::string, boost::asio::awaitable<void>);
    std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` on a new strand of `executor`. An exception that escapes the
// body (other than its own cancellation) is logged as ERROR "task failed" with
// the task's name; it never reaches the runtime.
[[nodiscard]] TaskHandle spawn_task(const boost::asio::any_io_executor& executor, std::string name,
                                    boost::asio::awaitable<void> body);

}  // namespace tamber_worker::core
