// The outbound queue and the sending rule (events never wait and are dropped
// with one WARN when the queue is full; replies are never lost silently), and
// every event builder's message as the controller receives it.
#include <atomic>
#include <deque>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "router/events.hpp"
#include "router/module.hpp"
#include "router/model_inventory.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

namespace asio = boost::asio;
using test_support::FrameDrain;
using test_support::LogCapture;
using test_support::RunningRuntime;
using test_support::lines_with_message;

// Used both to find this line and to show that it is absent. Sharing one constant matters for the
// second use, since a mistyped text would never be found and the check would pass for nothing.
constexpr std::string_view kReplyDropped = "outbound WS channel full — dropping command response";

// The number in the payload identifies a message, so tests can check order and not just counts.
protocol::WsMessage numbered(std::string type, int number) {
    return protocol::outbound_message(std::move(type), json::Value{{"n", number}});
}

// Runs with the queue's default limits. The newest event is the one given up: those already queued
// stay, and stay in order.
TEST(OutboundQueue, DropsTheEventBeyond2048WithOneWarningAndKeepsTheFirst2048) {
    RunningRuntime runtime;
    auto [sender, receiver] = router::make_outbound_queue(runtime.executor());
    LogCapture capture;
    for (int i = 0; i < 2048; ++i) router::send_event(sender, "worker:gpu_stats", json::Value{{"n", i}});
    // The 2049th event has a type of its own, so the `event` field of the warning proves which one
    // was dropped.
    router::send_event(sender, "worker:container_event", json::Value{{"n", 2048}});
    const auto lines = capture.finish();

    const auto warnings = lines_with_message(lines, "outbound WS channel full — dropping event");
    // ASSERT rather than EXPECT, since the next lines index the first warning and must not run on
    // an empty list.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["level"], "WARN");
    EXPECT_EQ(warnings[0]["fields"]["event"], "worker:container_event");

    // Nothing has read from the queue so far, so all 2048 events must still be there, numbered 0
    // to 2047.
    ASSERT_EQ(receiver.size(), 2048u);
    for (int i = 0; i < 2048; ++i) {
        const auto message = receiver.try_receive();
        ASSERT_TRUE(message.has_value());
        ASSERT_EQ(message->payload["n"], i);
    }
    EXPECT_FALSE(receiver.try_receive().has_value());
}

// Covers the ways of sending once the receiver is gone. Each returns at once, the direct ones with
// `Closed` rather than `Full`, and none logs, because the end of a session is not an overflow.
TEST(OutboundQueue, AClosedQueueRefusesAtOnceAndSilently) {
    RunningRuntime runtime;
    // Declared outside the block so that it outlives the channel. At the closing brace the
    // receiver is destroyed while this copy of the sender remains.
    router::OutboundSender sender;
    {
        auto channel = router::make_outbound_queue(runtime.executor());
        sender = channel.sender;
        EXPECT_FALSE(sender.is_closed());
    }  // the writer's side is gone
    EXPECT_TRUE(sender.is_closed());
    LogCapture capture;
    router::send_event(sender, "worker:gpu_stats", json::Value::object());
    EXPECT_EQ(sender.try_send(numbered("worker:x", 1)), router::SendOutcome::Closed);
    // A reply may wait for room, but not here: `run` would hang or time out if the coroutine
    // waited on a queue that nobody will empty.
    EXPECT_EQ(runtime.run(sender.send_reply(numbered("worker:command_response", 1))), router::SendOutcome::Closed);
    runtime.run(router::send_command_response(sender, router::CommandResponse{.request_id = "r", .success = true}));
    // The capture spans all the sends above, so a warning or error from any one of them fails
    // here.
    EXPECT_TRUE(capture.finish().empty());

    // A sender that was never given a queue behaves like one whose queue has closed, so it can be
    // used before a session exists.
    EXPECT_EQ(router::OutboundSender{}.try_send(numbered("worker:x", 1)), router::SendOutcome::Closed);
}

TEST(OutboundQueue, RepliesUseTheReserveThatEventsCannotTake) {
    RunningRuntime runtime;
    // Events may fill 3 places, and replies may use 2 more, 5 in all. The patience is zero, so a
    // reply that finds no room is refused at once instead of waiting.
    auto [sender, receiver] =
        router::make_outbound_queue(runtime.executor(), {.event_capacity = 3, .reply_reserve = 2, .reply_patience = {}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sender.try_send(numbered("worker:e", i)), router::SendOutcome::Queued);
    EXPECT_EQ(sender.try_send(numbered("worker:e", 3)), router::SendOutcome::Full);
    EXPECT_EQ(runtime.run(sender.send_reply(numbered("worker:command_response", 0))), router::SendOutcome::Queued);
    // Four messages are queued now, one of them a reply. The event is still refused although a
    // place is free, because that place belongs to the reserve.
    EXPECT_EQ(sender.try_send(numbered("worker:e", 4)), router::SendOutcome::Full);
    EXPECT_EQ(runtime.run(sender.send_reply(numbered("worker:command_response", 1))), router::SendOutcome::Queued);
    // Reserve taken and no patience: the reply is refused, and says so.
    EXPECT_EQ(runtime.run(sender.send_reply(numbered("worker:command_response", 2))), router::SendOutcome::Full);
    // 3 events and 2 replies. The refused messages left nothing behind.
    EXPECT_EQ(receiver.size(), 5u);
}

// Two events fill the queue and there is no reserve, so the reply can get in only when the writer
// takes something out. With a patience of an hour, a test that ends soon shows that it was room,
// not the timeout, that ended the wait.
TEST(OutboundQueue, AReplyWaitsForTheWriterInsteadOfBeingLost) {
    RunningRuntime runtime;
    auto [sender, receiver] = router::make_outbound_queue(
        runtime.executor(), {.event_capacity = 2, .reply_reserve = 0, .reply_patience = std::chrono::hours(1)});
    for (int i = 0; i < 2; ++i) ASSERT_EQ(sender.try_send(numbered("worker:e", i)), router::SendOutcome::Queued);

    LogCapture capture;
    // Spawned rather than run to its end, since with the queue full this thread must go on and
    // start the writer.
    auto pending = asio::co_spawn(runtime.io(),
                                  router::send_command_response(sender, router::CommandResponse{.request_id = "r-1", .success = true}),
                                  asio::use_future);
    // Takes over the receiver and begins to empty the queue, which frees the place the reply
    // needs.
    FrameDrain writer(runtime, std::move(receiver));
    const auto messages = writer.wait_for(3);
    // Waits for the coroutine to end before the capture is read, so a late error line could not be
    // missed.
    pending.get();
    EXPECT_TRUE(lines_with_message(capture.finish(), kReplyDropped).empty());
    ASSERT_EQ(messages.size(), 3u);
    // The reply comes third: having waited does not let it overtake the two events queued before
    // it.
    EXPECT_EQ(messages[2].type, "worker:command_response");
    EXPECT_EQ(messages[2].payload["requestId"], "r-1");
}

// One event and one reply fill both places, and nothing reads. The next reply waits its 20 ms and
// is then given up with an ERROR that names the request, so the loss can be traced. A dropped
// event gets only a WARN.
TEST(OutboundQueue, AReplyThatFindsNoRoomInTimeIsLoggedAsAnError) {
    RunningRuntime runtime;
    auto [sender, receiver] = router::make_outbound_queue(
        runtime.executor(), {.event_capacity = 1, .reply_reserve = 1, .reply_patience = std::chrono::milliseconds(20)});
    ASSERT_EQ(sender.try_send(numbered("worker:e", 0)), router::SendOutcome::Queued);
    ASSERT_EQ(runtime.run(sender.send_reply(numbered("worker:command_response", 0))), router::SendOutcome::Queued);

    LogCapture capture;
    runtime.run(router::send_command_response(sender, router::CommandResponse{.request_id = "r-9", .success = false, .error = "x"}));
    const auto errors = lines_with_message(capture.finish(), kReplyDropped);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["level"], "ERROR");
    EXPECT_EQ(errors[0]["fields"]["requestId"], "r-9");
    // The reply that timed out must not slip into the queue afterwards.
    EXPECT_EQ(receiver.size(), 2u);
}

// With the queue full and an hour of patience, only closing the receiver can end the wait.
// `Closed` is expected whether the coroutine is already waiting by then or starts later, so the
// test does not depend on timing.
TEST(OutboundQueue, AWaitingReplyGivesUpWhenTheSessionEnds) {
    RunningRuntime runtime;
    auto channel = router::make_outbound_queue(
        runtime.executor(), {.event_capacity = 1, .reply_reserve = 0, .reply_patience = std::chrono::hours(1)});
    ASSERT_EQ(channel.sender.try_send(numbered("worker:e", 0)), router::SendOutcome::Queued);
    auto pending = asio::co_spawn(runtime.io(), channel.sender.send_reply(numbered("worker:command_response", 1)),
                                  asio::use_future);
    channel.receiver.close();
    EXPECT_EQ(pending.get(), router::SendOutcome::Closed);
}

// Eight threads send 500 events each, 4000 in all. The capacity of 100000 lies far above that, so
// a slow writer cannot cause drops that would look like lost messages.
TEST(OutboundQueue, ManyProducersLoseNothingAndKeepTheirOwnOrder) {
    RunningRuntime runtime(4);
    auto [sender, receiver] = router::make_outbound_queue(runtime.executor(), {.event_capacity = 100000});
    FrameDrain writer(runtime, std::move(receiver));
    constexpr int kProducers = 8;
    constexpr int kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // `p` is captured by value because the loop changes it while the threads run. The rest is
        // shared by reference, which holds because the threads are joined before the test returns.
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) router::send_event(sender, "worker:p" + std::to_string(p), json::Value{{"n", i}});
        });
    }
    for (auto& producer : producers) producer.join();
    const auto messages = writer.wait_for(kProducers * kEach);
    // Counts separately for each producer, told apart by message type. A new key starts at 0, so
    // each type must run 0, 1, 2 and so on without a gap or a swap. How the producers interleave
    // is left open.
    std::map<std::string, int> next;
    for (const auto& message : messages) {
        EXPECT_EQ(message.payload["n"], next[message.type]++) << message.type;
    }
}

// ---------------------------------------------------------------------------
// Event builders

TEST(EventBuilders, SendTheirPayloadsInKeyOrderAsEventFrames) {
    RunningRuntime runtime;
    auto [sender, receiver] = router::make_outbound_queue(runtime.executor());

    // `emit` hides the differing signatures of the builders behind one call, and `payload` is the
    // exact text, key order included.
    struct Case {
        const char* name;
        std::function<void(const router::OutboundSender&)> emit;
        const char* type;
        const char* payload;
    };
    // The builders differ in how they treat what is not set, and the controller relies on each
    // form. `truncated` and `aborted` appear only when true, `systemdBarrierFailures` is written
    // even when 0, and a missing `concurrency` is null while a missing `engine` has no key.
    const std::vector<Case> cases = {
        {"activity clearing record",
         [](const router::OutboundSender& out) { router::emit_activity_event(out, {"node-7", "op-2", std::nullopt}); },
         "worker:activity", R"({"nodeId":"node-7","operationId":"op-2","activity":null})"},
        {"images of a host without images",
         [](const router::OutboundSender& out) { router::emit_images_event(out, "worker:images_event", {"node-7", {}, false}); },
         "worker:images_event", R"({"nodeId":"node-7","images":[]})"},
        {"images cut short",
         [](const router::OutboundSender& out) {
             // The second image has no manifest digest, so its entry ends after `sizeBytes`.
             router::emit_images_event(out, "worker:images_event",
                               {"node-7",
                                {{"vllm:1", "sha256:aa", 10, "sha256:bb"}, {"tgi:2", "sha256:cc", 20, std::nullopt}},
                                true});
         },
         "worker:images_event",
         R"({"nodeId":"node-7","images":[{"ref":"vllm:1","imageId":"sha256:aa","sizeBytes":10,"manifestDigest":"sha256:bb"},)"
         R"({"ref":"tgi:2","imageId":"sha256:cc","sizeBytes":20}],"truncated":true})"},
        {"container died",
         [](const router::OutboundSender& out) { router::emit_container_event(out, {"node-7", "died", "process-1", "bench-1"}); },
         "worker:container_event",
         R"({"nodeId":"node-7","event":"died","containerId":"process-1","containerName":"bench-1"})"},
        {"hand-over completed",
         [](const router::OutboundSender& out) { router::emit_handover_complete(out, {"node-7", "gen-3", false, 0}); },
         "worker:handover_complete", R"({"nodeId":"node-7","generation":"gen-3","systemdBarrierFailures":0})"},
        {"hand-over aborted",
         [](const router::OutboundSender& out) { router::emit_handover_complete(out, {"node-7", "gen-3", true, 2}); },
         "worker:handover_complete",
         R"({"nodeId":"node-7","generation":"gen-3","aborted":true,"systemdBarrierFailures":2})"},
        {"benchmark progress without an engine",
         [](const router::OutboundSender& out) {
             router::emit_benchmark_progress(out, {"node-7", 4, 9, "preflight", std::nullopt, std::nullopt});
         },
         "worker:benchmark_progress",
         R"({"nodeId":"node-7","benchmarkId":4,"resultId":9,"phase":"preflight","concurrency":null})"},
        {"benchmark progress with an engine",
         [](const router::OutboundSender& out) {
             // The negative id checks that benchmark ids are carried as signed numbers.
             router::emit_benchmark_progress(out, {"node-7", -1, 9, "measure", 16, router::BenchmarkEngine{"c0ffee", 8001}});
         },
         "worker:benchmark_progress",
         R"({"nodeId":"node-7","benchmarkId":-1,"resultId":9,"phase":"measure","concurrency":16,)"
         R"("engine":{"dockerContainerId":"c0ffee","apiPort":8001}})"},
        {"benchmark result unchanged",
         [](const router::OutboundSender& out) {
             // The result goes out as it came in: `z` stays before `a`, and the null in the array
             // is kept.
             router::emit_benchmark_complete(out, json::Value{{"z", 1}, {"a", json::Value::array({1.5, nullptr})}});
         },
         "worker:benchmark_complete", R"({"z":1,"a":[1.5,null]})"},
    };

    // The cases are emitted one after another from this thread, and each sends one message, so
    // message and frame `i` belong to case `i`.
    FrameDrain writer(runtime, std::move(receiver));
    for (const Case& item : cases) item.emit(sender);
    const auto messages = writer.wait_for(cases.size());
    const auto frames = writer.frames();
    ASSERT_EQ(messages.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(messages[i].type, cases[i].type);
        EXPECT_FALSE(messages[i].request_id.has_value());
        EXPECT_EQ(json::dump(messages[i].payload), cases[i].payload);
        // Checks the raw frame as well as the parsed message, since parsing would hide the order
        // of `type` and `payload`.
        const std::string head = std::string(R"({"type":")") + cases[i].type + R"(","payload":)" + cases[i].payload;
        EXPECT_EQ(frames[i].substr(0, head.size()), head);
        // 13 is the length of `,"timestamp":`. Only the key is compared because the time changes
        // from run to run. That it follows the payload directly also shows that no request id is
        // written for an event.
        EXPECT_EQ(frames[i].substr(head.size(), 13), R"(,"timestamp":)");
    }
}

// ---------------------------------------------------------------------------
// The models event

// An inventory whose scans return scripted results, one per rescan; a scan
// with nothing scripted fails and leaves the snapshot alone.
class ScriptedInventory final : public router::ModelInventory {
public:
    // Holds a reference to the runtime, which must outlive it. `latest` is what counts as already
    // known before the first rescan.
    ScriptedInventory(RunningRuntime& runtime, router::InventorySnapshot latest)
        : runtime_(runtime), latest_(std::move(latest)) {}

    void script(router::InventorySnapshot next) {
        std::lock_guard lock(mutex_);
        scans_.push_back(std::move(next));
    }

    router::InventorySnapshot latest_snapshot() const override {
        std::lock_guard lock(mutex_);
        return latest_;
    }

    // Takes the next scripted result as the new snapshot. With none left it returns early, which
    // is how a test plays a failed scan: the old snapshot stays, so there is nothing to report.
    void rescan(const std::filesystem::path& manifest_path) override {
        // Only ever set to true, so a single scan on an I/O thread stays visible however many
        // follow.
        if (runtime_.on_io_thread()) scanned_on_io_thread = true;
        last_manifest_path = manifest_path;
        std::lock_guard lock(mutex_);
        if (scans_.empty()) return;
        latest_ = std::move(scans_.front());
        scans_.pop_front();
    }

    // Atomic because the scan may run on another thread than the test that reads it.
    std::atomic<bool> scanned_on_io_thread = false;
    std::filesystem::path last_manifest_path;

private:
    RunningRuntime& runtime_;
    // Mutable so that the const `latest_snapshot()` can lock it. It guards the snapshot and the
    // scripted scans.
    mutable std::mutex mutex_;
    router::InventorySnapshot latest_;
    std::deque<router::InventorySnapshot> scans_;
};

// A missing revision is written as null rather than left out, so the tests can show that a removal
// record drops it.
json::Value entry(const char* repo, std::optional<const char*> revision, const char* disk, double size_gb = 1.0) {
    json::Value value = json::Value::object();
    value["hfRepo"] = repo;
    value["revision"] = revision ? json::Value(*revision) : json::Value(nullptr);
    value["sizeGb"] = size_gb;
    value["disk"] = disk;
    return value;
}

// Each case gives the snapshot before and after a scan, and the one message expected, if any.
// Additions carry the whole entry, while removals carry only repository, revision and disk, as far
// as they are known.
TEST(ModelsEvent, ReportsWhatAppearedAndDisappearedByTheRules) {
    const json::Value kept = entry("org/kept", "aaaa", "primary");
    const json::Value gone = entry("org/gone", std::nullopt, "shared");
    // With neither revision nor disk, its removal record shrinks to the repository alone.
    json::Value bare_gone = json::Value{{"hfRepo", "org/bare"}};
    json::Value quantised = entry("org/gguf", "bbbb", "primary");
    quantised["quants"] = json::Value::array({"q4.gguf", "q8.gguf"});
    // Same repository, revision and disk but one quantisation fewer. The quantisations are part of
    // an entry's identity, so this counts as one entry removed and another added.
    json::Value requantised = quantised;
    requantised["quants"] = json::Value::array({"q4.gguf"});
    // Without a repository an entry has no identity, so its appearance must not cause an event.
    const json::Value no_repo = json::Value{{"revision", "x"}};

    using router::InventorySnapshot;
    struct Case {
        const char* name;
        InventorySnapshot before;
        std::optional<InventorySnapshot> after;  // none: the scan fails
        const char* reason;
        std::optional<const char*> payload;      // none: nothing is sent
    };
    // The reason passed in is not always the one sent: "external" becomes "removed" when nothing
    // was added, even if only the truncation flag changed, and stays "external" when something
    // was. A changed size alone sends nothing, so 1.0 against 9.5 is no event.
    const std::vector<Case> cases = {
        {"same entries", {{kept, gone}, false}, InventorySnapshot{{kept, gone}, false}, "evicted", std::nullopt},
        {"only a size changed", {{kept}, false}, InventorySnapshot{{entry("org/kept", "aaaa", "primary", 9.5)}, false},
         "imported", std::nullopt},
        {"scan failed", {{kept}, false}, std::nullopt, "removed", std::nullopt},
        {"entries without a repository do not count", {{kept}, false}, InventorySnapshot{{kept, no_repo}, false},
         "imported", std::nullopt},
        {"only the truncation changed", {{kept}, false}, InventorySnapshot{{kept}, true}, "external",
         R"({"nodeId":"node-7","reason":"removed","truncated":true})"},
        {"added and removed", {{kept, gone, bare_gone}, true}, InventorySnapshot{{quantised, kept}, false}, "imported",
         R"({"nodeId":"node-7","added":[{"hfRepo":"org/gguf","revision":"bbbb","sizeGb":1.0,"disk":"primary",)"
         R"("quants":["q4.gguf","q8.gguf"]}],"removed":[{"hfRepo":"org/gone","disk":"shared"},{"hfRepo":"org/bare"}],)"
         R"("reason":"imported","truncated":false})"},
        {"a quantisation went: one removed, one added", {{quantised}, false}, InventorySnapshot{{requantised}, false},
         "removed",
         R"({"nodeId":"node-7","added":[{"hfRepo":"org/gguf","revision":"bbbb","sizeGb":1.0,"disk":"primary",)"
         R"("quants":["q4.gguf"]}],"removed":[{"hfRepo":"org/gguf","revision":"bbbb","disk":"primary"}],)"
         R"("reason":"removed","truncated":false})"},
        {"external change with only removals", {{kept, gone}, false}, InventorySnapshot{{kept}, false}, "external",
         R"({"nodeId":"node-7","removed":[{"hfRepo":"org/gone","disk":"shared"}],"reason":"removed","truncated":false})"},
        {"external change with an addition", {{gone}, false}, InventorySnapshot{{kept}, false}, "external",
         R"({"nodeId":"node-7","added":[{"hfRepo":"org/kept","revision":"aaaa","sizeGb":1.0,"disk":"primary"}],)"
         R"("removed":[{"hfRepo":"org/gone","disk":"shared"}],"reason":"external","truncated":false})"},
    };

    RunningRuntime runtime;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Queue and inventory are new for each case, so no message or snapshot leaks into the next
        // one. Only the runtime is shared.
        auto [sender, receiver] = router::make_outbound_queue(runtime.executor());
        auto inventory = std::make_shared<ScriptedInventory>(runtime, item.before);
        // Without a scripted result the rescan finds nothing to take and leaves the snapshot as it
        // was.
        if (item.after) inventory->script(*item.after);
        const auto context = test_support::make_context(runtime, sender, inventory);

        // Returns once the coroutine has finished, so the message, if there is one, is already
        // queued and `try_receive` need not wait.
        runtime.run(router::emit_models_event(*context, item.reason));

        // A scan blocks, and on an I/O thread it would hold up everything else that thread serves.
        EXPECT_FALSE(inventory->scanned_on_io_thread);
        // Also proves that a scan took place, which matters in the silent cases, where no message
        // would show it.
        EXPECT_EQ(inventory->last_manifest_path, context->manifest_path);
        const auto message = receiver.try_receive();
        if (!item.payload) {
            EXPECT_FALSE(message.has_value());
            continue;
        }
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->type, "worker:models_event");
        EXPECT_EQ(json::dump(message->payload), *item.payload);
        // One refresh sends one message, even when there are both additions and removals.
        EXPECT_FALSE(receiver.try_receive().has_value());
    }
}

// Each scan finds one more model than the last; the scan takes a while so
// that concurrent refreshes overlap.
class GrowingInventory final : public router::ModelInventory {
public:
    router::InventorySnapshot latest_snapshot() const override {
        std::lock_guard lock(mutex_);
        return latest_;
    }
    // Reads the snapshot, sleeps and only then stores the longer list, without holding the lock in
    // between. Two overlapping scans would start from the same list and one addition would be
    // lost, so the test passes only if the refreshes take turns.
    void rescan(const std::filesystem::path&) override {
        router::InventorySnapshot next = latest_snapshot();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        next.entries.push_back(json::Value{{"hfRepo", "org/m" + std::to_string(next.entries.size())}});
        // Locked only here because `latest_snapshot()` above takes the same mutex, which cannot be
        // locked twice by one thread.
        std::lock_guard lock(mutex_);
        latest_ = std::move(next);
    }

private:
    mutable std::mutex mutex_;
    router::InventorySnapshot latest_;
};

// Sixteen refreshes start together, and each must report the one model its own scan added, from
// `org/m0` to `org/m15`. Comparing against a snapshot that another refresh had already replaced
// would give a message with no addition or with several.
TEST(ModelsEvent, ConcurrentRefreshesReportEveryChangeExactlyOnce) {
    RunningRuntime runtime(4, 8);
    auto [sender, receiver] = router::make_outbound_queue(runtime.executor());
    const auto context = test_support::make_context(runtime, sender, std::make_shared<GrowingInventory>());

    constexpr int kRefreshes = 16;
    std::vector<std::future<void>> refreshes;
    for (int i = 0; i < kRefreshes; ++i) {
        refreshes.push_back(asio::co_spawn(runtime.io(), router::emit_models_event(*context, "imported"), asio::use_future));
    }
    // Waits for all of them, so that the loop below sees every message, and passes on an exception
    // from any coroutine.
    for (auto& refresh : refreshes) refresh.get();

    std::set<std::string> reported;
    while (auto message = receiver.try_receive()) {
        ASSERT_EQ(message->payload["added"].size(), 1u) << json::dump(message->payload);
        // The list only grows, so a removal would mean that an older snapshot was compared after a
        // newer one.
        EXPECT_FALSE(message->payload.contains("removed"));
        reported.insert(message->payload["added"][0]["hfRepo"].get<std::string>());
    }
    // A set keeps each name once, so two refreshes that reported the same model would leave it
    // short of 16.
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(kRefreshes));
}

TEST(ModelsEvent, TheProcessInventoryStandsEmptyUntilTheCacheIsInstalled) {
    RunningRuntime runtime;
    auto [sender, receiver] = router::make_outbound_queue(runtime.executor());
    // No inventory is passed, so the context uses its default one. That one is empty before and
    // after the refresh, so nothing is sent.
    const auto context = test_support::make_context(runtime, sender);
    runtime.run(router::emit_models_event(*context, "external"));
    EXPECT_EQ(receiver.size(), 0u);
}

// The signature joins repository, revision, disk, quantisations and metadata with NUL characters.
// Two entries count as the same exactly when these texts are equal, which is how a refresh decides
// what came and went.
TEST(InventoryEntrySignature, IdentifiesAnEntryByRepositoryRevisionDiskQuantsAndMetadata) {
    using router::inventory_entry_signature;
    // Built by count because the literal "\0" would convert to an empty string and the separators
    // would vanish from the expected texts.
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        json::Value entry;
        std::optional<std::string> signature;
    };
    // A missing disk counts as "primary", and a null revision gives the same empty part as a
    // missing one. In the full entry the size is ignored, the 7 among the quantisations is skipped
    // to give `q4,q8`, and the metadata keeps its own key order, `b` before `a`. Without a textual
    // repository there is no signature.
    const std::vector<Case> cases = {
        {"defaults", json::Value{{"hfRepo", "org/a"}}, "org/a" + nul + nul + "primary" + nul + nul},
        {"everything",
         json::Value{{"hfRepo", "tmbr/x"},
                     {"revision", "r1"},
                     {"sizeBytes", 5},
                     {"disk", "extra"},
                     {"privateMetadata", {{"b", 1}, {"a", "t"}}},
                     {"quants", {"q4", 7, "q8"}}},
         "tmbr/x" + nul + "r1" + nul + "extra" + nul + "q4,q8" + nul + R"({"b":1,"a":"t"})"},
        {"null revision", json::Value{{"hfRepo", "org/a"}, {"revision", nullptr}, {"disk", "shared"}},
         "org/a" + nul + nul + "shared" + nul + nul},
        {"no repository", json::Value{{"revision", "r1"}}, std::nullopt},
        {"repository not text", json::Value{{"hfRepo", 3}}, std::nullopt},
        {"not an object", json::Value::array(), std::nullopt},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(inventory_entry_signature(item.entry), item.signature);
    }
}

}  // namespace
}  // namespace tamber_worker
