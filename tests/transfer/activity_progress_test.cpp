/*
 * Checks how a tracker turns byte counts into throttled worker:activity events on an outbound
 * queue. The fixture gives the tracker a hand-moved clock: a test steps the time, calls advance()
 * or emit_detail(), then drains the queue with sent() and reads the JSON. The last test calls
 * send_activity_event() directly, against a full and then a closed queue.
 */
#include "transfer/activity_progress.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

using namespace std::chrono_literals;

class ActivityProgressTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    router::OutboundChannel channel = router::make_outbound_queue(io.get_executor());
    // The tracker's clock lambda holds its own pointer to this time point, so changing *now in a
    // test moves the tracker's time without sleeping. It must stay declared before tracker, whose
    // initializer copies it.
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
    transfer::ActivityProgress tracker{channel.sender, "node-1", "op-1", "model", "org/name", [now = now] { return *now; }};

    // Takes out what is queued without waiting, so a second call returns just the events sent
    // since the first.
    std::vector<json::Value> sent() {
        std::vector<json::Value> payloads;
        while (auto message = channel.receiver.try_receive()) {
            EXPECT_EQ(message->type, "worker:activity");
            payloads.push_back(message->payload);
        }
        return payloads;
    }
};

TEST_F(ActivityProgressTest, AtMostOneEventASecondWithTheRecentRate) {
    tracker.advance("verifying weights", 0, 1000);
    for (int i = 0; i < 10; ++i) {
        *now += 50ms;
        // Ten calls of 40 bytes bring the count to 400 after 500 ms, still inside the first
        // second, so nothing may go out.
        tracker.advance("verifying weights", 40, 1000);
    }
    EXPECT_TRUE(sent().empty());
    *now += 500ms;  // one second after creation
    tracker.advance("verifying weights", 100, 1000);
    auto events = sent();
    ASSERT_EQ(events.size(), 1u);
    const json::Value& activity = events[0]["activity"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : events[0].items()) keys.push_back(key);
    for (const auto& [key, value] : activity.items()) keys.push_back(key);
    // Comparing vectors pins the order of the JSON keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "operationId", "activity", "kind", "name", "detail", "totalBytes",
                                              "transferredBytes", "bytesPerSecond", "updatedAt"}));
    EXPECT_EQ(activity["totalBytes"], 1000);
    // 10 * 40 + 100 bytes over one second makes both the total and the rate 500.
    EXPECT_EQ(activity["transferredBytes"], 500);
    EXPECT_EQ(activity["bytesPerSecond"], 500);
    EXPECT_FALSE(activity.contains("files"));
    EXPECT_TRUE(activity["updatedAt"].is_number_integer());

    // The next window: 2000 bytes over two seconds; done capped at expected.
    *now += 999ms;
    tracker.advance("verifying weights", 1000, 1000);
    EXPECT_TRUE(sent().empty());
    *now += 1001ms;
    tracker.advance("verifying weights", 1000, 1000);
    events = sent();
    ASSERT_EQ(events.size(), 1u);
    // The count is 500 + 1000 + 1000 = 2500; the event shows min(2500, 1000), while total_bytes()
    // keeps the uncapped sum.
    EXPECT_EQ(events[0]["activity"]["transferredBytes"], 1000);
    EXPECT_EQ(events[0]["activity"]["bytesPerSecond"], 1000);
    EXPECT_EQ(tracker.total_bytes(), 2500u);
}

TEST_F(ActivityProgressTest, NewPhaseIsSentAtOnceAndHoldsBackTheNextUpdate) {
    *now += 5s;
    tracker.emit_detail("linking from referenced cache");
    // No time passes between the two details, yet both are sent: a changed phase is not throttled.
    tracker.emit_detail("verifying weights");
    auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["activity"]["detail"], "verifying weights");
    EXPECT_FALSE(events[1]["activity"].contains("totalBytes"));
    EXPECT_FALSE(events[1]["activity"].contains("bytesPerSecond"));

    *now += 900ms;
    tracker.advance("verifying weights", 10, 100);
    EXPECT_TRUE(sent().empty());
    *now += 100ms;
    tracker.advance("verifying weights", 10, 100);
    events = sent();
    ASSERT_EQ(events.size(), 1u);
    // The window was left alone by the phase: it spans all six seconds.
    EXPECT_EQ(events[0]["activity"]["transferredBytes"], 20);
    // 20 bytes / 6 s = 3.33, cut to the integer 3.
    EXPECT_EQ(events[0]["activity"]["bytesPerSecond"], 3);
}

TEST_F(ActivityProgressTest, CountersSaturate) {
    *now += 2s;
    tracker.advance("d", UINT64_MAX - 1, UINT64_MAX);
    *now += 2s;
    // A plain 64-bit sum would wrap here: UINT64_MAX - 1 + 10 gives 8.
    tracker.advance("d", 10, UINT64_MAX);
    EXPECT_EQ(tracker.total_bytes(), UINT64_MAX);
    const auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["activity"]["transferredBytes"].get<std::uint64_t>(), UINT64_MAX);
}

TEST(ActivityEvents, FullOrClosedQueueDropsWithoutWaiting) {
    boost::asio::io_context io;
    router::OutboundChannel channel = router::make_outbound_queue(io.get_executor(), {.event_capacity = 1});
    test_support::LogCapture capture;
    transfer::send_activity_event(channel.sender, "n", std::nullopt, std::nullopt);
    transfer::send_activity_event(channel.sender, "n", std::nullopt, std::nullopt);
    const auto lines = capture.finish();
    // The first event fills the single slot, so the second is dropped and logged once.
    EXPECT_EQ(test_support::lines_with_message(lines, "outbound WS channel full — dropping worker:activity event").size(), 1u);
    const auto first = channel.receiver.try_receive();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->payload["activity"].is_null());
    EXPECT_FALSE(first->payload.contains("operationId"));
    channel.receiver.close();
    // Nothing is asserted after the close: the call just has to return without throwing.
    transfer::send_activity_event(channel.sender, "n", std::nullopt, std::nullopt);
}

}  // namespace
}  // namespace tamber_worker
