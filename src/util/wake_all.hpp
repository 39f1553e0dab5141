// A wake-up for a process-wide value that many tasks wait on: the writer
// stores the value and wakes every waiter; each waiter checks the value again
// after every wake-up and never takes the wake-up alone for the answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tamber_worker::util {

class WakeAll {
public:
    WakeAll();
    ~WakeAll();
    WakeAll(const WakeAll&) = delete;
    WakeAll& operator=(const WakeAll&) = delete;

    // Wakes every task waiting now. Never blocks; safe from any thread and
    // without any lock of the caller held or not.
    void notify_all();

    // Completes once `ready` holds, checked before the first wait and after
    // every wake-up. The waiter is registered before the first check, so a
    // change between the check and the wait is never missed. Observes cancellation.
    [[nodiscard]] boost::asio::awaitable<void> wait_until(std::function<bool()> ready);

    // The same with a deadline: true once `ready` holds, false when the
    // deadline comes first (checked once more at the deadline).
    [[nodiscard]] boost::asio::awaitable<bool> wait_until(std::function<bool()> ready,
                                                          std::chrono::steady_clock::time_point deadline);

    struct Waiter;

private:
    std::shared_ptr<Waiter> add_waiter(const std::shared_ptr<Waiter>& waiter);
    void remove_waiter(const std::shared_ptr<Waiter>& waiter);

    std::mutex mutex_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tamber_worker::util
