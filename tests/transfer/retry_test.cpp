/*
 * Checks when a retry budget refuses another try and how long its waits are. Each test feeds
 * outcomes to allow(), true for a try that made progress, and then looks at the answer or at the
 * delay backoff() draws. An injected clock moves time without sleeping.
 */
#include "transfer/retry.hpp"

#include <set>

#include <gtest/gtest.h>

namespace tamber_worker::transfer {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(RetryBudget, ProgressResetsTheCountOfFailures) {
    RetryBudget budget;
    for (int round = 0; round < 3; ++round) {
        for (int failure = 1; failure <= 5; ++failure) EXPECT_TRUE(budget.allow(false)) << failure;
        EXPECT_TRUE(budget.allow(true)) << "a try that made progress starts over";
    }
    for (int failure = 1; failure <= 5; ++failure) EXPECT_TRUE(budget.allow(false));
    EXPECT_FALSE(budget.allow(false)) << "the sixth failure in a row ends it";
}

// The refusal comes from time alone: at 299 s the first failure is allowed, at 300 s the second is
// refused, far below the count limit.
TEST(RetryBudget, NoRetryOnceFiveMinutesPassedWithoutProgress) {
    auto now = steady_clock::time_point() + 1h;
    RetryBudget budget([&now] { return now; });
    now += 299s;
    EXPECT_TRUE(budget.allow(false));
    now += 1s;
    EXPECT_FALSE(budget.allow(false));
    EXPECT_TRUE(budget.allow(true));
    EXPECT_TRUE(budget.allow(false)) << "progress restarts the clock";
}

TEST(RetryBudget, BackoffDoublesUpTo800Milliseconds) {
    RetryBudget budget;
    const std::chrono::milliseconds nominal[] = {200ms, 400ms, 800ms, 800ms, 800ms};
    for (const auto base : nominal) {
        ASSERT_TRUE(budget.allow(false));
        // Repeated draws leave the step unchanged; only allow(false) raises it. A 200 ms step must
        // stay within 150 to 250 ms.
        for (int draw = 0; draw < 20; ++draw) {
            const auto delay = budget.backoff();
            EXPECT_GE(delay, base * 3 / 4);
            EXPECT_LE(delay, base * 5 / 4);
        }
    }
}

TEST(BackoffJitter, SpreadsFromThreeQuartersToFiveQuarters) {
    EXPECT_EQ(jitter_with(200ms, 0), 150ms);
    EXPECT_EQ(jitter_with(200ms, 99), 249ms);
    EXPECT_EQ(jitter_with(200ms, 100), 250ms);
    // The draw wraps at 101 values: 100 gives 150 + 100, 101 gives 150 + 0.
    EXPECT_EQ(jitter_with(200ms, 101), 150ms);
    EXPECT_EQ(jitter_with(0ms, 12345), 0ms);
    EXPECT_EQ(jitter_with(1ms, 7), 1ms);
    // Successive draws differ.
    std::set<long> seen;
    for (int i = 0; i < 50; ++i) seen.insert(backoff_jitter(800ms).count());
    EXPECT_GT(seen.size(), 10U);
}

}  // namespace
}  // namespace tamber_worker::transfer
