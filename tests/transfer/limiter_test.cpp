/*
 * Checks how the bandwidth limiter spaces transfers out under its own limit and an outside
 * pressure cap. The first tests move a clock by hand and compare the waits that book returns, so
 * they need no real time. The last two let real threads and a coroutine wait in the acquire calls
 * while the cap changes.
 */
#include "util/bandwidth_limiter.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "transfer/download_fixture.hpp"

namespace tamber_worker::transfer {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A clock the test moves by hand.
struct ManualClock {
    steady_clock::time_point now = steady_clock::time_point() + 1h;
    // The returned function points back at this object, so the clock has to be declared before the
    // limiter that uses it.
    util::BandwidthLimiter::Clock function() {
        return [this] { return now; };
    }
};

TEST(BandwidthLimiter, BooksEachCallerAfterTheOneBefore) {
    ManualClock clock;
    util::BandwidthLimiter limiter(1'000'000, nullptr, clock.function());
    EXPECT_EQ(limiter.book(500'000, std::nullopt), 0ns) << "an idle limiter lets the first caller pass";
    // 500,000 bytes at 1,000,000 bytes per second take 500 ms. The result is the wait before the
    // caller may start, so it covers earlier bookings and not its own.
    EXPECT_EQ(limiter.book(500'000, std::nullopt), 500ms);
    EXPECT_EQ(limiter.book(500'000, std::nullopt), 1000ms);

    // Idle time is not saved up.
    clock.now += 10s;
    EXPECT_EQ(limiter.book(2'000'000, std::nullopt), 0ns);
    EXPECT_EQ(limiter.book(1, std::nullopt), 2s) << "a large booking delays every later caller";
}

TEST(BandwidthLimiter, TheRateIsTheSmallerOfTheOwnLimitAndThePressureCap) {
    struct Case {
        std::optional<std::uint64_t> own;
        std::optional<std::uint64_t> cap;
        std::chrono::nanoseconds second_wait;
    };
    // The expected wait is the time of the first 1,000,000 bytes: 100 ms at 10,000,000 per second,
    // 1 s at 1,000,000.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0ns},    // no limit at all
        {10'000'000, std::nullopt, 100ms},
        {10'000'000, 1'000'000, 1s},          // pressure caps the own limit
        {std::nullopt, 2'000'000, 500ms},     // pressure alone
        {1'000'000, 10'000'000, 1s},          // a cap above the limit changes nothing
    };
    for (const Case& c : cases) {
        ManualClock clock;
        util::BandwidthLimiter limiter(c.own, nullptr, clock.function());
        EXPECT_EQ(limiter.book(1'000'000, c.cap), 0ns);
        EXPECT_EQ(limiter.book(1'000'000, c.cap), c.second_wait)
            << c.own.value_or(0) << " " << c.cap.value_or(0);
    }
}

TEST(BandwidthLimiter, SetLimitRestartsTheBookingFromNow) {
    ManualClock clock;
    util::BandwidthLimiter limiter(1'000, nullptr, clock.function());
    EXPECT_EQ(limiter.book(100'000, std::nullopt), 0ns);  // booked 100 s ahead
    limiter.set_limit(std::nullopt);
    EXPECT_EQ(limiter.limit(), 0U);
    EXPECT_EQ(limiter.book(100'000, std::nullopt), 0ns) << "without a limit new callers pass at once";
    limiter.set_limit(1'000'000);
    EXPECT_EQ(limiter.book(1'000'000, std::nullopt), 0ns) << "earlier bookings are not charged at the new rate";
    EXPECT_EQ(limiter.book(1, std::nullopt), 1s);
}

TEST(BandwidthLimiter, APauseOfInferencePressureHoldsTransfersUntilItEnds) {
    util::SettableRateCap pressure;
    // Zero means a full pause, while nullopt means no cap.
    pressure.set(0);
    util::BandwidthLimiter limiter(std::nullopt, &pressure);
    boost::asio::io_context io;
    std::atomic<bool> passed{false};
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        co_await limiter.acquire(1'000);
        passed = true;
    }, boost::asio::detached);
    std::thread runner([&] { io.run(); });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(passed.load()) << "a zero floor moves no bytes";
    pressure.set(std::nullopt);
    // The join returns once acquire has finished, so a waiter that missed the change would hang
    // here.
    runner.join();
    EXPECT_TRUE(passed.load());

    // A transfer thread is held the same way and lets go when told to stop.
    pressure.set(0);
    std::atomic<bool> stop{false};
    std::atomic<bool> answered{false};
    // Starts as true so that the final check proves the call returned false. It is read only after
    // the join.
    bool allowed = true;
    std::thread transfer([&] {
        allowed = limiter.acquire_blocking(1'000, stop);
        answered = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(answered.load());
    stop = true;
    transfer.join();
    EXPECT_FALSE(allowed);
}

TEST(BandwidthLimiter, PacingFollowsTheCapWhileThePressureLasts) {
    util::SettableRateCap pressure;
    pressure.set(1'000'000);
    util::BandwidthLimiter limiter(10'000'000, &pressure);
    std::atomic<bool> stop{false};
    const auto started = steady_clock::now();
    // At the cap each call books 250 ms. The first passes at once and the third waits until 500
    // ms, while the own limit would need only 50 ms.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.acquire_blocking(250'000, stop));
    EXPECT_GE(steady_clock::now() - started, 450ms) << "1 MB/s under pressure";
    pressure.set(std::nullopt);
    // Drops the time still booked at the slow rate, so the second measurement starts from an idle
    // limiter.
    limiter.set_limit(10'000'000);
    const auto relieved = steady_clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.acquire_blocking(250'000, stop));
    EXPECT_LT(steady_clock::now() - relieved, 400ms) << "10 MB/s once it ends";
}

}  // namespace
}  // namespace tamber_worker::transfer
