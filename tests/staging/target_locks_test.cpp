// Model target locks: one holder per (target, repository), waiters served in
// the order they came, a cancelled waiter never takes the pair away, and the
// registry forgets pairs nobody holds.
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "cache/target_locks.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

namespace asio = boost::asio;
using cache::ModelTarget;
using cache::ModelTargetLocks;
using cache::ModelTargetPermit;
using test_support::RunningRuntime;
using test_support::wait_until;

// A refused lookup is recorded as a test failure but does not stop the test. The caller then gets
// null, which it may compare but must not dereference.
std::shared_ptr<cache::ModelTargetLock> lock_of(cache::ModelTargetLocks& locks, std::string_view repo, cache::ModelTarget target) {
    auto lock = locks.lock_for(repo, target);
    EXPECT_TRUE(lock.has_value());
    return lock ? *lock : nullptr;
}

TEST(ModelTargetLocks, OnePairOneLockAndTargetsNeverCollide) {
    cache::ModelTargetLocks locks;
    // Kept for the whole test, so the registry has to hand back this same object for the same
    // pair, and the comparisons below are between living locks.
    const auto primary = lock_of(locks, "org/model", cache::ModelTarget::Primary);
    EXPECT_EQ(lock_of(locks, "org/model", cache::ModelTarget::Primary), primary);
    EXPECT_NE(lock_of(locks, "org/model", cache::ModelTarget::Shared), primary);
    // Without the separator "shared" + "x" and "primary" + … could name one key.
    const auto odd = lock_of(locks, std::string("x\0shared", 8), cache::ModelTarget::Primary);
    // The name is the eight characters x, NUL, s, h, a, r, e, d; the explicit length keeps the NUL
    // from ending it after "x". `odd` stays alive during the comparison, so a different address
    // really means a different lock.
    EXPECT_NE(odd, lock_of(locks, "x", cache::ModelTarget::Shared));

    auto permit = primary->try_acquire();
    ASSERT_TRUE(permit.has_value());
    EXPECT_FALSE(primary->try_acquire().has_value());
    // The shared pair is free although the primary one is held. Its permit is a temporary and goes
    // at the end of this statement.
    EXPECT_TRUE(lock_of(locks, "org/model", cache::ModelTarget::Shared)->try_acquire().has_value());
    permit->release();
    EXPECT_TRUE(primary->try_acquire().has_value());
}

TEST(ModelTargetLocks, TheRegistryForgetsPairsNobodyHolds) {
    cache::ModelTargetLocks locks;
    {
        const auto a = lock_of(locks, "org/a", cache::ModelTarget::Primary);
        auto permit = a->try_acquire();
        (void)lock_of(locks, "org/b", cache::ModelTarget::Shared);
        // The lock of org/b has already lost its last owner here and is still counted. Dead pairs
        // leave the registry at a later lookup, not at the moment they are dropped.
        EXPECT_EQ(locks.entry_count(), 2u);
        // A permit keeps its lock alive: the pair is not forgotten while held.
        const auto held = std::move(*permit);
        (void)lock_of(locks, "org/c", cache::ModelTarget::Primary);
        EXPECT_EQ(locks.entry_count(), 2u) << "org/b and org/c went, org/a is held, org/c was just made";
    }
    (void)lock_of(locks, "org/d", cache::ModelTarget::Primary);
    // The scope's end freed org/a and its permit, and org/c had no owner, so the lookup of org/d
    // clears both and leaves only its own entry.
    EXPECT_EQ(locks.entry_count(), 1u);
}

TEST(ModelTargetLocks, WaitersAreServedInTheOrderTheyCame) {
    RunningRuntime runtime;
    cache::ModelTargetLocks locks;
    const auto lock = lock_of(locks, "org/model", cache::ModelTarget::Primary);
    auto first = lock->try_acquire();
    ASSERT_TRUE(first.has_value());

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 5; ++i) {
        // Everything the coroutine needs comes in as a parameter and not as a capture, because the
        // lambda object ends with this loop pass while the coroutine runs on. The references stay
        // valid because every future is awaited before the test returns.
        auto waiter = [](std::shared_ptr<cache::ModelTargetLock> lock, std::mutex& mutex, std::vector<int>& order,
                         int i) -> asio::awaitable<void> {
            cache::ModelTargetPermit permit = co_await lock->acquire();
            {
                // The guard sits in its own block so that the mutex is not held across the
                // suspension below. The permit, in contrast, is kept through the pause.
                const std::lock_guard guard(mutex);
                order.push_back(i);
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
            co_await pause.async_wait(asio::use_awaitable);
        };
        done.push_back(asio::co_spawn(runtime.io(), waiter(lock, mutex, order, i), asio::use_future));
        // The next waiter starts only once this one is queued, which makes the order of arrival
        // certain: for i = 2 the queue must hold three.
        wait_until([&] { return lock->waiting() == static_cast<std::size_t>(i + 1); });
    }
    EXPECT_FALSE(lock->try_acquire().has_value()) << "no jumping the queue";
    first->release();
    for (auto& future : done) future.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // Each permit is a local of its coroutine and is destroyed before that coroutine's future
    // becomes ready, so nobody can hold the lock here.
    EXPECT_FALSE(lock->held());
}

TEST(ModelTargetLocks, ACancelledWaiterLeavesTheQueueWithoutThePermit) {
    RunningRuntime runtime;
    cache::ModelTargetLocks locks;
    const auto lock = lock_of(locks, "org/model", cache::ModelTarget::Primary);
    auto holder = lock->try_acquire();

    asio::cancellation_signal cancel;
    std::atomic<bool> got = false;
    auto take = [](std::shared_ptr<cache::ModelTargetLock> lock, std::atomic<bool>& got) -> asio::awaitable<bool> {
        auto permit = co_await lock->acquire();
        // Set only after `acquire` has returned, so a flag that is still false shows that the
        // waiter never got past it.
        got = true;
        co_return permit.held();
    };
    std::atomic<bool> patient_got = false;
    auto cancelled =
        asio::co_spawn(runtime.io(), take(lock, got), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // The waiter to be cancelled must be first in the queue. Were it left there after the
    // cancellation, the release below would hand the permit to it and not to the patient one.
    wait_until([&] { return lock->waiting() == 1; });
    auto patient = asio::co_spawn(runtime.io(), take(lock, patient_got), asio::use_future);
    wait_until([&] { return lock->waiting() == 2; });

    // Posted so that the signal is emitted on the runtime and not on the test's thread. Terminal
    // is the cancellation type a spawned coroutine reacts to by default.
    asio::post(runtime.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_THROW(cancelled.get(), boost::system::system_error);
    EXPECT_FALSE(got.load());
    EXPECT_EQ(lock->waiting(), 1u);
    holder->release();
    EXPECT_TRUE(patient.get());
    EXPECT_TRUE(patient_got.load());
    EXPECT_FALSE(lock->held());
}

TEST(ModelTargetLocks, HoldersNeverOverlapUnderContention) {
    RunningRuntime runtime(4, 1);
    cache::ModelTargetLocks locks;
    std::atomic<int> inside = 0;
    std::atomic<int> overlaps = 0;
    std::atomic<int> finished = 0;
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 64; ++i) {
        auto task = [](cache::ModelTargetLocks& locks, std::atomic<int>& inside, std::atomic<int>& overlaps,
                       std::atomic<int>& finished) -> asio::awaitable<void> {
            // Each call asks the registry anew, as commands do.
            auto lock = locks.lock_for("org/model", cache::ModelTarget::Primary);
            auto permit = co_await (*lock)->acquire();
            // `fetch_add` returns the count before the addition, so anything but zero means
            // another holder is still inside.
            if (inside.fetch_add(1) != 0) ++overlaps;
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(200));
            co_await pause.async_wait(asio::use_awaitable);
            // The count drops while the permit is still held. After a release, the next holder
            // could enter first and be counted as an overlap.
            inside.fetch_sub(1);
            ++finished;
        };
        tasks.push_back(asio::co_spawn(runtime.io(), task(locks, inside, overlaps, finished), asio::use_future));
    }
    for (auto& task : tasks) task.get();
    EXPECT_EQ(finished.load(), 64);
    EXPECT_EQ(overlaps.load(), 0);
    (void)locks.lock_for("org/other", cache::ModelTarget::Shared);
    // The lookup of org/other clears the finished org/model pair, so the one entry left is the one
    // it just made.
    EXPECT_EQ(locks.entry_count(), 1u) << "every pair was released and forgotten";
}

}  // namespace
}  // namespace tamber_worker
