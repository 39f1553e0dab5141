// A process-wide wake signal outlives every runtime: a task still waiting on
// it when its runtime ends (the worker's exit) must not leave the signal
// holding a wake-up that belongs to the ended runtime.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/process_state.hpp"

namespace tamber_worker::connection::wake_signal_test {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignalLifetime, AWaiterLeftWhenItsRuntimeEndsNeitherOutlivesItNorSwallowsTheNextRaise) {
    auto signal = std::make_unique<core::WakeSignal>();
    {
        boost::asio::io_context ended;
        boost::asio::co_spawn(ended, signal->wait(), boost::asio::detached);
        ended.run_for(50ms);
        // Destroyed with the task still waiting, and never cancelled.
    }
    // The waiter is gone: the raise becomes a permit for the next wait.
    signal->raise();
    boost::asio::io_context next;
    auto waited = boost::asio::co_spawn(next, signal->wait(), boost::asio::use_future);
    next.run_for(1s);
    EXPECT_EQ(waited.wait_for(0ms), std::future_status::ready);
    // With the bell held by the signal, this freed it after its runtime.
    signal.reset();
}

}  // namespace
}  // namespace tamber_worker::connection::wake_signal_test
