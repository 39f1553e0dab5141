// The request to stop the connection supervisor, made once by the `run`
// subcommand on SIGTERM/SIGINT. The running session sees it in its reader
// loop and ends through its ordinary teardown (writer stopped, command tasks
// cancelled, module shutdown hooks awaited); the supervisor then returns
// instead of connecting again, and its waits between sessions end early.
#pragma once

#include <atomic>

#include <boost/asio/awaitable.hpp>

#include "util/wake_all.hpp"

namespace tamber_worker::connection {

class SupervisorStop {
public:
    // Safe from any thread (a signal handler's task included); idempotent.
    void request() {
        requested_.store(true);
        wake_.notify_all();
    }
    [[nodiscard]] bool requested() const { return requested_.load(); }

    // Completes once the stop has been requested (at once when it already
    // has). Observes cancellation, so it can race any other wait.
    [[nodiscard]] boost::asio::awaitable<void> wait() {
        return wake_.wait_until([this] { return requested(); });
    }

private:
    std::atomic<bool> requested_{false};
    util::WakeAll wake_;
};

}  // namespace tamber_worker::connection
