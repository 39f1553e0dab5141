/*
 * Checks the state that downloads share: the slot budget, progress reports and the peer grant.
 * Each budget test takes its slots through run_to_end and then watches used() and free_slots()
 * while reservations grow, move or end. The tests that need a waiter spawn a second coroutine on
 * the same io_context and let a timer release or raise the budget, so the order of events does not
 * depend on threads.
 */
#include "transfer/context.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "transfer/download_fixture.hpp"

namespace tamber_worker::transfer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ConnectionBudget, SlotsAreAllOrNothingAndGoBackWhenDropped) {
    auto budget = std::make_shared<ConnectionBudget>(std::nullopt);
    EXPECT_EQ(budget->max(), 8U) << "none gives 8";
    EXPECT_EQ(ConnectionBudget(0).max(), 8U) << "0 gives 8";

    asio::io_context io;
    auto first = testing::run_to_end(io, ConnectionBudget::take_slot(budget));
    // The reservation already holds 1 slot, so 8 more would make 9. The refusal must leave the
    // count at 1, which is why adding 7 afterwards still fits exactly.
    EXPECT_FALSE(first.try_add(8)) << "9 slots do not fit in 8";
    EXPECT_EQ(budget->used(), 1U);
    EXPECT_TRUE(first.try_add(7));
    EXPECT_EQ(budget->free_slots(), 0U);
    {
        // The move carries all 8 slots along. They go back once, when `moved` ends with the block,
        // and the emptied `first` must not return them again.
        ConnectionBudget::Reservation moved = std::move(first);
        EXPECT_EQ(moved.count(), 8U);
        EXPECT_EQ(budget->used(), 8U);
    }
    EXPECT_EQ(budget->used(), 0U);

    // Lowering the maximum below what is held leaves nothing free.
    auto held = testing::run_to_end(io, ConnectionBudget::take_slot(budget));
    ASSERT_TRUE(held.try_add(3));
    budget->set_max(2);
    // 1 + 3 slots stay held against a maximum of 2, so the free count has to stop at 0 instead of
    // following 2 - 4 below it.
    EXPECT_EQ(budget->used(), 4U);
    EXPECT_EQ(budget->free_slots(), 0U);
}

TEST(ConnectionBudget, AWaitingDownloadGetsTheSlotOnceOneIsReleased) {
    auto budget = std::make_shared<ConnectionBudget>(1);
    asio::io_context io;
    std::optional<ConnectionBudget::Reservation> holder = testing::run_to_end(io, ConnectionBudget::take_slot(budget));
    bool got = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto slot = co_await ConnectionBudget::take_slot(budget);
        got = true;
    }, asio::detached);
    // The delay lets the coroutine reach its wait first; got being false in the handler proves
    // that it was blocked while the slot was held.
    asio::steady_timer release(io, 100ms);
    release.async_wait([&](auto) {
        EXPECT_FALSE(got);
        holder.reset();
    });
    // run_to_end ran the context out of work, which leaves it stopped. Without the restart run_for
    // would return at once.
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(got);
    EXPECT_EQ(budget->used(), 0U);

    // Raising the maximum wakes a waiter too.
    auto first = testing::run_to_end(io, ConnectionBudget::take_slot(budget));
    got = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto slot = co_await ConnectionBudget::take_slot(budget);
        got = true;
    }, asio::detached);
    asio::steady_timer raise(io, 100ms);
    raise.async_wait([&](auto) { budget->set_max(2); });
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(got);
}

TEST(DownloadProgress, ReportsToTheActivityAndIsQuietWithoutOne) {
    auto activity = std::make_shared<testing::RecordingActivity>();
    const DownloadProgress progress(activity, "a/b.bin", "peer");
    progress.baseline(10);
    progress.received(5);
    progress.finished();
    progress.hashing();
    EXPECT_EQ(activity->baselines, std::vector<std::uint64_t>{10});
    EXPECT_EQ(activity->received, 5U);
    EXPECT_EQ(activity->finished.load(), 1);
    EXPECT_EQ(activity->hashing_steps.load(), 1);
    activity->cancelled = true;
    EXPECT_TRUE(progress.is_cancelled());

    const DownloadProgress silent(nullptr, "a/b.bin", "peer");
    silent.received(5);
    EXPECT_FALSE(silent.is_cancelled());
    EXPECT_EQ(silent.admit().kind, Admission::Kind::NoOperation);
}

TEST(PeerGrantState, OneRefreshAtATime) {
    PeerGrantState grant("node-b", "models", "org/model", "abc", "grant-1");
    EXPECT_EQ(grant.current_grant(), "grant-1");
    asio::io_context io;
    std::vector<int> order;
    auto refresher = [&](int id) -> asio::awaitable<void> {
        auto guard = co_await grant.lock_refresh();
        order.push_back(id);
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        grant.set_current_grant(fmt::format("grant-{}", id + 1));
        order.push_back(-id);
    };
    asio::co_spawn(io, refresher(1), asio::detached);
    asio::co_spawn(io, refresher(2), asio::detached);
    io.run_for(5s);
    // The guard is held across the 50 ms wait. Overlapping refreshes would record 1, 2 before -1.
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2}));
    EXPECT_EQ(grant.current_grant(), "grant-3");
}

}  // namespace
}  // namespace tamber_worker::transfer
