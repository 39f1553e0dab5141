/*
 * Tests how filed error reports leave the process-wide registry as worker:error_report messages.
 * Each test empties the registry, files or requeues reports, runs a send pass and reads the
 * outbound queue. The cases follow the drop count, the cap on announced numbers, and what returns
 * to the registry when the queue is full or closed.
 */
#include "hardware/error_reports.hpp"

#include <gtest/gtest.h>

#include "support/session_harness.hpp"

namespace tamber_worker::hardware {
namespace {

// Empties the registry and its drop counter.
void clear_error_reports() {
    // A report is filed first because a drop count with no report beside it is not handed out, as
    // the first test shows for a send pass.
    core::record_error_report(core::ErrorTag::Unhandled, "clear", "clear", {}, std::nullopt);
    (void)core::take_error_reports();
}

// The members are built in the order they are declared: the queue needs the runtime's executor and
// the context needs the queue's sender.
struct Session {
    test_support::RunningRuntime runtime{2, 1};
    router::OutboundChannel queue;
    std::shared_ptr<const router::ModuleContext> context;

    explicit Session(router::OutboundLimits limits = {})
        : queue(router::make_outbound_queue(runtime.executor(), limits)),
          context(test_support::make_context(runtime, queue.sender)) {}

    // Takes what is queued without waiting and leaves the queue empty, so a second call shows just
    // the messages sent since the first.
    std::vector<json::Value> payloads() {
        std::vector<json::Value> sent;
        while (auto message = queue.receiver.try_receive()) {
            EXPECT_EQ(message->type, "worker:error_report");
            sent.push_back(message->payload);
        }
        return sent;
    }
};

TEST(ErrorReportSender, TheDropCountWaitsForAReportAndGoesOnlyWithTheFirst) {
    clear_error_reports();
    Session session;
    // Requeuing an empty list with a count of 5 sets the drop counter without filing a report.
    core::requeue_error_reports({}, 5);
    EXPECT_EQ(send_error_report_pass(*session.context), 0u);
    EXPECT_TRUE(session.payloads().empty()) << "a drop count alone is not sent";

    core::record_error_report(core::ErrorTag::Docker, "pull", "refused", {"f1"}, nlohmann::ordered_json{{"k", 1}});
    core::record_error_report(core::ErrorTag::HardwareRgb, "board", "silent", {}, std::nullopt);
    EXPECT_EQ(send_error_report_pass(*session.context), 2u);
    const auto sent = session.payloads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::dump(sent[0]),
              R"({"nodeId":"node-7","tag":"docker","name":"pull","message":"refused","frames":["f1"],)"
              R"("context":{"k":1},"occurrences":1,"dropped":5})");
    EXPECT_FALSE(sent[1].contains("context")) << "no context, no key";
    EXPECT_EQ(sent[1]["dropped"], 0);
    EXPECT_EQ(send_error_report_pass(*session.context), 0u) << "the registry was emptied";
}

TEST(ErrorReportSender, AnnouncedCountsAreCappedAndTheExcessWaits) {
    clear_error_reports();
    Session session;
    // Built by hand with 1,500,000 occurrences, since filing that many one by one would be slow.
    core::ErrorReport busy{core::ErrorTag::WorkerLink, "link", "flap", {}, std::nullopt, 1'500'000};
    core::requeue_error_reports({busy}, 900'000);
    ASSERT_EQ(send_error_report_pass(*session.context), 1u);
    auto sent = session.payloads();
    EXPECT_EQ(sent.at(0)["occurrences"], 1'000'000);
    EXPECT_EQ(sent.at(0)["dropped"], 1'000'000) << "900,000 dropped plus 500,000 over the cap, announced up to the cap";

    // Of the 1,400,000 to announce, 400,000 are left over. They need a new report to travel with.
    core::record_error_report(core::ErrorTag::WorkerLink, "link", "again", {}, std::nullopt);
    ASSERT_EQ(send_error_report_pass(*session.context), 1u);
    sent = session.payloads();
    EXPECT_EQ(sent.at(0)["dropped"], 400'000) << "the excess went out with the next pass";
}

TEST(ErrorReportSender, AFullQueueGivesTheRestBackInOrder) {
    clear_error_reports();
    // Two event slots and no reserve for replies let exactly two reports through per pass.
    Session session({.event_capacity = 2, .reply_reserve = 0});
    core::requeue_error_reports({}, 3);
    for (int i = 0; i < 5; ++i) {
        core::record_error_report(core::ErrorTag::Unhandled, "n", std::to_string(i), {}, std::nullopt);
    }
    EXPECT_EQ(send_error_report_pass(*session.context), 2u);
    auto sent = session.payloads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["dropped"], 3);

    // Filed after the pass: one new report and one equal to a report given back.
    core::record_error_report(core::ErrorTag::Unhandled, "n", "new", {}, std::nullopt);
    // This matches the waiting report "3", so it raises that one's count to 2 and keeps its place.
    // The order is then 2, 3, 4, new, sent in pairs.
    core::record_error_report(core::ErrorTag::Unhandled, "n", "3", {}, std::nullopt);
    EXPECT_EQ(send_error_report_pass(*session.context), 2u);
    sent = session.payloads();
    EXPECT_EQ(sent[0]["message"], "2");
    EXPECT_EQ(sent[1]["message"], "3");
    EXPECT_EQ(sent[1]["occurrences"], 2);
    EXPECT_EQ(send_error_report_pass(*session.context), 2u);
    sent = session.payloads();
    EXPECT_EQ(sent[0]["message"], "4");
    EXPECT_EQ(sent[1]["message"], "new");
    EXPECT_EQ(sent[0]["dropped"], 0);
}

TEST(ErrorReportSender, AClosedQueueKeepsTheReports) {
    clear_error_reports();
    Session session;
    core::record_error_report(core::ErrorTag::Unhandled, "n", "kept", {}, std::nullopt);
    { auto closing = std::move(session.queue.receiver); }
    // The receiver was moved into a block that has ended, which closed the queue. Nothing counts
    // as sent, and the report must still be in the registry.
    EXPECT_EQ(send_error_report_pass(*session.context), 0u);
    const auto taken = core::take_error_reports();
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->reports.size(), 1u);
    EXPECT_EQ(taken->reports[0].message, "kept");
}

}  // namespace
}  // namespace tamber_worker::hardware
