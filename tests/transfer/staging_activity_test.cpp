// The staging activity as the controller sees it: records taken off a real
// outbound queue, time driven by a hand-moved clock.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "router/outbound_queue.hpp"
#include "transfer/staging_activity.hpp"
#include "transfer/weights_verification.hpp"

namespace tamber_worker::transfer {
namespace {

using namespace std::chrono_literals;

// The members are built in the order they stand: the channel takes its executor from io, so io has
// to come first. No test here runs io; records are taken straight off the queue with try_receive,
// which keeps the tests free of threads and waiting.
struct ActivityBench {
    boost::asio::io_context io;
    router::OutboundChannel channel = router::make_outbound_queue(io.get_executor());
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000s;

    StagingActivity::Settings settings(std::optional<std::string> operation_id = "op-1") {
        StagingActivity::Settings settings;
        settings.sender = channel.sender;
        settings.node_id = "node-7";
        settings.name = "org/model";
        settings.operation_id = std::move(operation_id);
        // The clock reads the bench's now on each call, so moving bench.now moves time for an
        // activity that already exists. It captures this, so the bench must outlive the activity
        // and stay where it is.
        settings.clock = [this] { return now; };
        return settings;
    }

    // Payloads of the events sent so far.
    std::vector<json::Value> take() {
        std::vector<json::Value> payloads;
        // Taking drains the queue, so a second call returns only what was sent after the first.
        while (auto message = channel.receiver.try_receive()) {
            EXPECT_EQ(message->type, "worker:activity");
            payloads.push_back(message->payload);
        }
        return payloads;
    }

    // This drains the queue too and hands back just the newest activity; older records are lost to
    // later calls. With nothing sent it records a failure and returns a null value rather than
    // calling back() on an empty vector.
    json::Value last_activity() {
        auto sent = take();
        EXPECT_FALSE(sent.empty());
        return sent.empty() ? json::Value() : sent.back()["activity"];
    }
};

// Names are padded to three digits, so f002 sorts before f010 and label order equals numeric
// order. The last field, 0 here, is the number of bytes already on disk.
std::vector<ActivityFilePlan> numbered_files(int count, std::uint64_t size = 100) {
    std::vector<ActivityFilePlan> files;
    for (int i = 0; i < count; ++i) files.push_back({fmt::format("f{:03}", i), size, 0});
    return files;
}

TEST(StagingActivity, UnforcedUpdatesSendAtOnceThenAtMostOnceASecond) {
    ActivityBench bench;
    auto activity = StagingActivity::plan_mode(bench.settings(), numbered_files(2));
    // Nothing was sent before this update, so the one-second limit does not hold it back.
    activity->add_bytes("f000", "upstream", ProgressUpdate::Received, 10);
    auto sent = bench.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["nodeId"], "node-7");
    EXPECT_EQ(sent[0]["operationId"], "op-1");
    EXPECT_EQ(sent[0]["activity"]["transferredBytes"], 10);

    // Half a second after the first record the update is held back, but its 10 bytes are still
    // counted and show up in the next record.
    bench.now += 500ms;
    activity->add_bytes("f000", "upstream", ProgressUpdate::Received, 10);
    EXPECT_TRUE(bench.take().empty());

    // Now 1.1 s have passed since the first record, so one goes out with all three updates in it:
    // 10 + 10 + 10 = 30. The rate below is 30 / 1.1 = 27.27, reported as a whole number.
    bench.now += 600ms;
    activity->add_bytes("f000", "upstream", ProgressUpdate::Received, 10);
    const json::Value record = bench.last_activity();
    EXPECT_EQ(record["transferredBytes"], 30);
    // The first record came too soon for a rate, so its window still counts: 30 bytes over 1.1 s.
    EXPECT_EQ(record["bytesPerSecond"], 27);
}

TEST(StagingActivity, RecordShapeAndSourceTallies) {
    ActivityBench bench;
    auto activity = StagingActivity::plan_mode(
        bench.settings(), {{"b.bin", 100, 40}, {"a.bin", 50, 0}, {"c.bin", 10, 0}});
    // The clock stands still throughout this test, so the records read after file_finished and
    // source_chosen show that these calls are not held to one a second.
    activity->source_switched("a.bin", "peer-9");
    activity->add_bytes("a.bin", "peer-9", ProgressUpdate::Received, 50);
    // A finished download is not yet a transferred file: it counts as verifying, and the done
    // count stays at 0 until source_chosen.
    activity->file_finished("a.bin", true);
    json::Value record = bench.last_activity();
    EXPECT_EQ(record["detail"], "0/3 files transferred · verifying 1");
    activity->source_chosen("a.bin", "peer-9");
    record = bench.last_activity();

    const std::vector<std::string> keys = {"kind",         "name",  "detail",    "sources", "totalBytes",
                                           "transferredBytes", "files", "updatedAt"};
    std::vector<std::string> seen;
    // Comparing vectors checks the order of the keys as well as their presence.
    for (const auto& item : record.items()) seen.push_back(item.key());
    // Forced records within a quarter second of the start carry no rate.
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(record["kind"], "model");
    EXPECT_EQ(record["name"], "org/model");
    EXPECT_EQ(record["detail"], "1/3 files transferred");
    EXPECT_EQ(record["totalBytes"], 160);
    // The 40 bytes b.bin had at the start plus the 50 received for a.bin.
    EXPECT_EQ(record["transferredBytes"], 90);
    // The bytes found on disk form a source of their own, "resumed". It has no files to its credit
    // because b.bin is still incomplete, while choosing peer-9 for a.bin gave that source one.
    EXPECT_EQ(record["sources"], json::Value::parse(R"([{"source":"peer-9","files":1,"bytes":50},
                                                        {"source":"resumed","files":0,"bytes":40}])"));
    // A file that has no bytes yet, like c.bin, has no source key at all.
    EXPECT_EQ(record["files"], json::Value::parse(R"([
        {"path":"b.bin","sizeBytes":100,"receivedBytes":40,"source":"resumed","state":"transferring"},
        {"path":"a.bin","sizeBytes":50,"receivedBytes":50,"source":"peer-9","state":"done"},
        {"path":"c.bin","sizeBytes":10,"receivedBytes":0,"state":"pending"}])"));
}

TEST(StagingActivity, FileRowsAreCappedActiveFirstThenRecentDone) {
    {
        ActivityBench bench;
        auto activity = StagingActivity::plan_mode(bench.settings(), numbered_files(100));
        // One byte of 100 makes each file transferring. With all in the same state the rows keep
        // plan order, so the 40 rows end at f039.
        for (int i = 0; i < 100; ++i) activity->add_bytes(fmt::format("f{:03}", i), "upstream", ProgressUpdate::Received, 1);
        const auto record = activity->render(true);
        ASSERT_TRUE(record && record->files);
        ASSERT_EQ(record->files->size(), kActivityFileRows);
        for (const auto& row : *record->files) EXPECT_EQ(row.state, "transferring");
        EXPECT_EQ(record->files->front().path, "f000");
        EXPECT_EQ(record->files->back().path, "f039");
    }
    {
        ActivityBench bench;
        auto activity = StagingActivity::plan_mode(bench.settings(), numbered_files(63));
        // This leaves f000 to f049 done, f050 to f052 transferring and the last ten pending. Three
        // active rows leave room for 37 done ones, f049 down to f013.
        for (int i = 0; i < 50; ++i) activity->source_chosen(fmt::format("f{:03}", i), "upstream");
        for (int i = 50; i < 53; ++i) activity->add_bytes(fmt::format("f{:03}", i), "upstream", ProgressUpdate::Received, 1);
        // The rows are copied out because the record returned by render is gone at the end of the
        // statement.
        const auto files = *activity->render(true)->files;
        ASSERT_EQ(files.size(), kActivityFileRows);
        EXPECT_EQ(files[0].path, "f050");
        EXPECT_EQ(files[2].state, "transferring");
        // The most recently completed first; the oldest 13 and every pending file left out.
        EXPECT_EQ(files[3].path, "f049");
        EXPECT_EQ(files[3].state, "done");
        EXPECT_EQ(files[39].path, "f013");
    }
}

TEST(StagingActivity, ByteUpdateKinds) {
    ActivityBench bench;
    auto activity = StagingActivity::plan_mode(bench.settings(), {{"a", 100, 0}, {"b", 100, 0}});
    // The 5000 is cut to 200, the two files' 100 each, and not to the 100 of file "a". The label
    // passed in is not used: the bytes are listed as "resumed".
    activity->add_bytes("a", "upstream", ProgressUpdate::Baseline, 5000);
    auto record = activity->render(true);
    // Cut to the activity's total, and counted as bytes found on disk.
    EXPECT_EQ(record->transferred_bytes, 200u);
    ASSERT_EQ(record->sources->size(), 1u);
    EXPECT_EQ((*record->sources)[0].source, "resumed");

    activity->add_bytes("b", "shared", ProgressUpdate::Received, 30);
    activity->add_bytes("b", "peer", ProgressUpdate::Received, 20);
    // 200 + 30 + 20 - 25 = 225. "peer" had only 20 to give, so the other 5 come from "shared",
    // which drops from 30 to 25.
    activity->add_bytes("b", "peer", ProgressUpdate::Discarded, 25);
    record = activity->render(true);
    EXPECT_EQ(record->transferred_bytes, 225u);
    // The 25 came out of "peer" first (label order), which then went.
    ASSERT_EQ(record->sources->size(), 2u);
    EXPECT_EQ((*record->sources)[0].source, "resumed");
    EXPECT_EQ((*record->sources)[1].source, "shared");
    EXPECT_EQ((*record->sources)[1].bytes, 25u);

    // Discarding more than was received must not wrap the unsigned count below zero.
    activity->add_bytes("b", "peer", ProgressUpdate::Discarded, 1000);
    activity->source_chosen("a", "upstream");
    activity->add_bytes("a", "upstream", ProgressUpdate::Restart, 0);
    record = activity->render(true);
    // A restart takes a done file back to pending.
    EXPECT_EQ(record->transferred_bytes, 0u);
    EXPECT_EQ(record->detail, "0/2 files transferred");
    EXPECT_EQ((*record->files)[0].path, "a");
    EXPECT_EQ((*record->files)[0].state, "pending");
}

TEST(StagingActivity, SingleStreamModeHasAFixedDetailAndNoRows) {
    ActivityBench bench;
    auto activity = StagingActivity::single_stream(bench.settings(std::nullopt), 1000);
    activity->add_bytes("", "shared", ProgressUpdate::Received, 4000);
    // The first update goes out at once, so there is a record for back() to return. The 4000 bytes
    // reported against a total of 1000 appear as 1000.
    json::Value sent = bench.take().back();
    EXPECT_FALSE(sent.contains("operationId"));
    EXPECT_EQ(sent["activity"]["detail"], kCopyingFromSharedCacheDetail);
    EXPECT_EQ(sent["activity"]["transferredBytes"], 1000);
    EXPECT_FALSE(sent["activity"].contains("files"));

    activity->add_bytes("", "shared", ProgressUpdate::Discarded, 400);
    // Choosing the source completes the stream: the record shows the full 1000 bytes, in the total
    // and in the source's tally, despite the 400 discarded just before.
    activity->source_chosen("", "shared");
    const json::Value record = bench.last_activity();
    EXPECT_EQ(record["transferredBytes"], 1000);
    EXPECT_EQ(record["sources"], json::Value::parse(R"([{"source":"shared","files":1,"bytes":1000}])"));
}

TEST(StagingActivity, TheOperationsGateAndFlag) {
    ActivityBench bench;
    auto settings = bench.settings();
    // The stage is shared, so cancelling through this pointer is seen by the activity.
    auto stage = std::make_shared<StageAdmission>();
    settings.stage = stage;
    auto activity = StagingActivity::plan_mode(settings, numbered_files(1));
    {
        // The admission holds its place among the active transfers until the end of this block;
        // the count is back at 0 right after.
        const Admission admitted = activity->admit_transfer();
        EXPECT_EQ(admitted.kind, Admission::Kind::Admitted);
        EXPECT_EQ(stage->active_transfers(), 1u);
    }
    EXPECT_EQ(stage->active_transfers(), 0u);
    EXPECT_FALSE(activity->operation_cancelled());
    stage->cancel();
    EXPECT_TRUE(activity->operation_cancelled());
    const Admission refused = activity->admit_transfer();
    EXPECT_EQ(refused.kind, Admission::Kind::Refused);
    EXPECT_EQ(refused.refusal, "Model transfer cancelled by the operator");

    // These settings have an operation id but no stage. Admission depends on the stage, and its
    // absence gives an answer of its own, neither admitted nor refused.
    auto outside = StagingActivity::plan_mode(bench.settings(), numbered_files(1));
    EXPECT_EQ(outside->admit_transfer().kind, Admission::Kind::NoOperation);
}

TEST(StagingActivity, OneShotPhaseRecords) {
    ActivityBench bench;
    boost::asio::thread_pool pool(1);
    router::ModuleContext context{.node_id = "node-7",
                                  .outbound = bench.channel.sender,
                                  .executor = bench.io.get_executor(),
                                  .blocking = pool};
    report_staging_progress(context, "staging_model", "transferring from LAN sources", "org/model", "img:1", "op-2");
    report_staging_progress(context, "pulling_image", std::nullopt, "org/model", "img:1", std::nullopt);
    // Launching ends the staging display: the activity is sent as null, but the operation id goes
    // along. Clearing, the next call, sends null without an id.
    report_staging_progress(context, "launching", std::nullopt, "org/model", "img:1", "op-3");
    clear_staging_progress(context);
    const auto sent = bench.take();
    // The four calls follow each other without a pause and each sends its record; the one-second
    // limit does not apply to them.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["operationId"], "op-2");
    EXPECT_EQ(sent[0]["activity"]["kind"], "model");
    EXPECT_EQ(sent[0]["activity"]["name"], "org/model");
    EXPECT_EQ(sent[0]["activity"]["detail"], "transferring from LAN sources");
    EXPECT_FALSE(sent[0]["activity"].contains("sources"));
    EXPECT_EQ(sent[1]["activity"]["kind"], "image");
    EXPECT_EQ(sent[1]["activity"]["name"], "img:1");
    EXPECT_FALSE(sent[1]["activity"].contains("detail"));
    EXPECT_TRUE(sent[2]["activity"].is_null());
    EXPECT_EQ(sent[2]["operationId"], "op-3");
    EXPECT_TRUE(sent[3]["activity"].is_null());
    EXPECT_FALSE(sent[3].contains("operationId"));
}

}  // namespace
}  // namespace tamber_worker::transfer
