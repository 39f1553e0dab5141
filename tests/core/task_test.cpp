#include "core/task.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

namespace asio = boost::asio;

enum class TaskEnding { AfterWait, AtOnce, Throws, AbortedWhileWaiting };

struct TaskEndingCase {
    const char* name;
    TaskEnding ending;
};

asio::awaitable<void> task_ending_body(TaskEnding ending, std::atomic<int>& ended) {
    struct CountEnd {
        std::atomic<int>& ended;
        ~CountEnd() { ended.fetch_add(1); }
    } count{ended};
    if (ending == TaskEnding::AtOnce) co_return;
    if (ending == TaskEnding::Throws) throw std::runtime_error("body failed on purpose");
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             ending == TaskEnding::AfterWait ? std::chrono::milliseconds(2) : std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
}

// Nobody has to keep a task's handle: a task whose every handle was dropped
// before its last step (a listener stopped and forgotten, a fire-and-forget
// job) still runs to its end, and its end touches no freed state (ASan).
TEST(TaskHandle, TaskOutlivesEveryDroppedHandle) {
    const TaskEndingCase cases[] = {
        {"ends after a wait", TaskEnding::AfterWait},
        {"ends without suspending", TaskEnding::AtOnce},
        {"body throws", TaskEnding::Throws},
        {"aborted, then its handle dropped", TaskEnding::AbortedWhileWaiting},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        asio::io_context io(4);
        auto work = asio::make_work_guard(io);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

        constexpr int kTasks = 200;
        std::atomic<int> ended{0};
        for (int i = 0; i < kTasks; ++i) {
            const core::TaskHandle handle =
                core::spawn_task(io.get_executor(), "dropped task", task_ending_body(test_case.ending, ended));
            if (test_case.ending == TaskEnding::AbortedWhileWaiting) handle.abort();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ended.load() < kTasks && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(ended.load(), kTasks);
        work.reset();
        for (auto& thread : threads) thread.join();
    }
}

// A handle kept by a waiter sees the end of a task whose own handle is gone.
TEST(TaskHandle, WaitingOnACopyAfterTheOriginalWasDropped) {
    asio::io_context io;
    std::atomic<int> ended{0};
    core::TaskHandle copy;
    {
        const core::TaskHandle original =
            core::spawn_task(io.get_executor(), "waited task", task_ending_body(TaskEnding::AfterWait, ended));
        copy = original;
    }
    bool waited = false;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await copy.wait();
        waited = true;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(waited);
    EXPECT_TRUE(copy.finished());
    EXPECT_EQ(ended.load(), 1);
}

// A task aborted while it races two waits (`a || b`) ends with both branches
// cancelled, which the race reports as several exceptions: still an abort, not
// a failure worth an ERROR line (modules' tasks end so at every session end).
TEST(TaskHandle, AbortDuringARaceIsNoFailure) {
    asio::io_context io;
    auto racing = []() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer first(co_await asio::this_coro::executor, std::chrono::hours(1));
        asio::steady_timer second(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await (first.async_wait(asio::use_awaitable) || second.async_wait(asio::use_awaitable));
    };
    test_support::LogCapture capture;
    const core::TaskHandle handle = core::spawn_task(io.get_executor(), "racing task", racing());
    io.poll();
    handle.abort();
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(handle.finished());
    EXPECT_TRUE(test_support::lines_with_message(capture.finish(), "task failed").empty());
}

}  // namespace
}  // namespace tamber_worker
