#include "util/blocking.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/task.hpp"

namespace tamber_worker {
namespace {

namespace asio = boost::asio;

// Aborts the task as soon as its job has started, then runs the loop until
// everything has settled.
void abort_once_started(asio::io_context& io, const core::TaskHandle& task, const std::atomic<bool>& job_started) {
    asio::steady_timer abort_timer(io);
    auto aborter = [&]() -> asio::awaitable<void> {
        while (!job_started) {
            abort_timer.expires_after(std::chrono::milliseconds(5));
            co_await abort_timer.async_wait(asio::use_awaitable);
        }
        task.abort();
        co_await task.wait();
    };
    asio::co_spawn(io, aborter(), asio::detached);
    io.run_for(std::chrono::seconds(10));
}

// Aborting a task while its job runs on the pool must neither tear the job
// apart nor lose the abort: the job ends normally and the task stops at its
// next suspension.
TEST(RunBlocking, AbortWaitsForTheJobAndStopsTheTaskAfterIt) {
    asio::io_context io;
    asio::thread_pool pool(2);
    std::atomic<bool> job_started{false};
    std::atomic<bool> job_finished{false};
    std::atomic<bool> result_seen{false};
    std::atomic<bool> reached_next_wait_end{false};

    auto body = [&]() -> asio::awaitable<void> {
        const int value = co_await util::run_blocking(pool, [&] {
            job_started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            job_finished = true;
            return 42;
        });
        result_seen = (value == 42);
        asio::steady_timer timer(io, std::chrono::seconds(30));
        co_await timer.async_wait(asio::use_awaitable);
        reached_next_wait_end = true;
    };
    const core::TaskHandle task = core::spawn_task(io.get_executor(), "blocking job", body());
    abort_once_started(io, task, job_started);

    EXPECT_TRUE(job_finished);
    EXPECT_TRUE(task.finished());
    EXPECT_FALSE(reached_next_wait_end);
    pool.join();
}

// A job with a stop flag hears of the task's abort while it runs, so it can
// end early; the task gets the job's result and stops at its next suspension.
// A job whose task is not cancelled never sees the flag raised.
TEST(RunBlocking, AnAbortRaisesTheStopFlagOfARunningJob) {
    asio::io_context io;
    asio::thread_pool pool(2);
    std::atomic<bool> job_started{false};
    std::atomic<bool> quiet_flag_raised{true};
    std::atomic<bool> stopped_result_seen{false};
    std::atomic<bool> reached_next_wait_end{false};

    auto body = [&]() -> asio::awaitable<void> {
        auto quiet = std::make_shared<std::atomic<bool>>(false);
        auto look = [quiet] { return quiet->load(); };
        quiet_flag_raised = co_await util::run_blocking(pool, quiet, std::move(look));

        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto job = [&job_started, stop] {
            job_started = true;
            // Far past the test's own wait, so that a missed abort shows.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!stop->load() && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return stop->load();
        };
        stopped_result_seen = co_await util::run_blocking(pool, stop, std::move(job));
        asio::steady_timer timer(io, std::chrono::seconds(30));
        co_await timer.async_wait(asio::use_awaitable);
        reached_next_wait_end = true;
    };
    const core::TaskHandle task = core::spawn_task(io.get_executor(), "stoppable job", body());
    abort_once_started(io, task, job_started);

    EXPECT_FALSE(quiet_flag_raised);
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(stopped_result_seen);
    EXPECT_FALSE(reached_next_wait_end);
    pool.join();
}

// Jobs own what they capture: a capture with a destructor must be destroyed
// exactly once, whether the job's result is a copy or a move.
TEST(RunBlocking, JobsOwningTheirCapturesFreeThemOnce) {
    asio::io_context io;
    asio::thread_pool pool(2);
    std::string seen_direct;
    std::string seen_named;
    auto body = [&]() -> asio::awaitable<void> {
        const std::filesystem::path path = std::filesystem::path("/var/lib") / std::string(64, 'x');
        auto direct = [path, copy = std::vector<std::string>(8, path.string())] {
            return path.string() + copy.back().substr(0, 1);
        };
        seen_direct = co_await util::run_blocking(pool, std::move(direct));
        auto job = [path] { return path.filename().string(); };
        seen_named = co_await util::run_blocking(pool, std::move(job));
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(seen_direct, "/var/lib/" + std::string(64, 'x') + "/");
    EXPECT_EQ(seen_named, std::string(64, 'x'));
    pool.join();
}

TEST(RunBlocking, ExceptionOfTheJobReachesTheAwaitingCoroutine) {
    asio::io_context io;
    asio::thread_pool pool(1);
    bool caught = false;
    auto body = [&]() -> asio::awaitable<void> {
        try {
            co_await util::run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& error) {
            caught = std::string(error.what()) == "disk gone";
        }
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(caught);
    pool.join();
}

}  // namespace
}  // namespace tamber_worker
