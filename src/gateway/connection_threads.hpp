// The threads the data gateway serves its connections on: one I/O context
// per thread, and each connection stays on one of them for its whole life.
// A connection never meets a second thread, so it needs no strand, and the
// thread that waits for its sockets is the one that handles what they bring
// (no hand-over between threads, no wake-up of another thread per event).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "gateway/deferred_arms.hpp"

namespace tamber_worker::gateway {

class ConnectionThreads {
public:
    // `count` 0: one per processor the process may run on.
    explicit ConnectionThreads(std::size_t count);
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    // Stops and then destroys the contexts with what they still hold.
    ~ConnectionThreads();

    // The context of the next connection (in turn).
    [[nodiscard]] boost::asio::io_context& next();
    // Stops every context and waits for its thread; what a context holds
    // (suspended connections) stays until destruction. Idempotent.
    void stop();
    [[nodiscard]] std::size_t size() const { return contexts_.size(); }

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    // Per context, what its connections put off until its next tick; left
    // only once the contexts (and the connections in them) are gone.
    std::vector<std::unique_ptr<DeferredArms>> deferred_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    // One per context, always due within a second (the thread's tick): the connections' own
    // time limits (seconds away, re-armed around every read and write) then
    // never become a context's earliest, which would cost a system call
    // (reprogramming its timer descriptor) at every arming.
    std::vector<std::unique_ptr<boost::asio::steady_timer>> anchors_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace tamber_worker::gateway
