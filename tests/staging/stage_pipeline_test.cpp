// cmd:stage_resources through the staging module with the worker's own
// backend: a model planned from a loopback hub lands in the primary cache in
// the hub layout with the worker's markers, and a cancelled operation stops
// its transfer.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "router/model_inventory.hpp"
#include "router/module_session.hpp"
#include "staging/backend.hpp"
#include "staging/module.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"
#include "support/range_server.hpp"
#include "support/session_harness.hpp"
#include "cache/weights_manifest.hpp"
#include "util/json.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;

// The one revision that goes into the stage payload and is then expected back in refs/main, in the
// snapshot folder name and in the ownership marker.
const std::string kPipelineRevision = "fedcba9876543210fedcba9876543210fedcba98";

// Keeps nothing; counts rescans.
class PipelineInventory final : public router::ModelInventory {
public:
    router::InventorySnapshot latest_snapshot() const override { return {}; }
    void rescan(const fs::path& /*manifest_path*/) override { ++rescans; }
    // Atomic, so that a rescan on a runtime thread can raise it while the test thread reads it.
    std::atomic<int> rescans{0};
};

class WorkerStagePipeline : public ::testing::Test {
protected:
    // Order matters here: the environment is set and the manifest written before the context that
    // points at them is frozen and handed to the session.
    void SetUp() override {
        env.set("TMBR_ENGINE_RUNTIME", "process");
        fs::create_directories(primary);
        // 3 * 1024 * 1024 + 11 is 3145739 bytes, eleven past 3 MiB, so the size is no multiple of
        // a power-of-two block and the tail is covered too.
        testing::write_test_content(served, 3 * 1024 * 1024 + 11, 5);
        test_support::write_text_file(
            temp / "manifest.json",
            json::dump(json::Value{{"image", "tamber/worker:test"},
                                   {"dataRoot", temp.path().string()},
                                   {"cacheDisks", json::Value::array({json::Value{{"hostPath", primary.string()}}})}}));
        // Copied out of the shared context because only the manifest path differs; the copy is
        // then wrapped as const again.
        router::ModuleContext base = *test_support::make_context(runtime, channel.sender, inventory);
        base.manifest_path = temp / "manifest.json";
        context = std::make_shared<const router::ModuleContext>(std::move(base));
        std::vector<std::unique_ptr<router::Module>> modules;
        modules.push_back(std::make_unique<staging::StagingModule>(staging::worker_stage_backend(), operations, locks));
        session = std::make_unique<router::ModuleSession>(
            std::make_shared<const router::ModuleRegistry>(std::move(modules), router::HostStatusSources{}), context);
    }
    // Finishes the session while the runtime, the drain and the temporary folder still exist,
    // since the members are destroyed only afterwards.
    void TearDown() override { runtime.run(session->finish()); }

    // Builds a request whose size, digest and manifest all come from the served file itself, so a
    // transfer of exactly those bytes is what satisfies the plan. The url is the plan's single
    // source.
    json::Value stage_payload(const std::string& url) const {
        const std::string content = testing::read_text(served);
        const auto manifest = test_support::manifest_of({{"weights.bin", content}});
        json::Value plan_file{{"relPath", "weights.bin"},
                              {"sizeBytes", content.size()},
                              {"integrity", json::Value{{"algorithm", "sha256"}, {"digest", testing::sha256_of_file(served)}}},
                              {"sources", json::Value::array({json::Value{{"kind", "upstream"}, {"url", url}}})}};
        return json::Value{
            {"model", json::Value{{"hfRepo", "org/model"},
                                  {"source", "huggingface"},
                                  {"downloadable", true},
                                  {"revision", kPipelineRevision},
                                  {"manifest", json::write(manifest)}}},
            {"sourcePlan", json::Value{{"files", json::Value::array({plan_file})}}},
            {"targetStorage", "primary"},
            {"operationId", "op-7"},
        };
    }

    // Waits for the response frame that carries this request id. If the wait ends without one, the
    // result is a default json::Value, so the caller's check on the reply fails rather than this
    // helper.
    json::Value reply_for(const std::string& request_id) {
        const auto matches = [&](const protocol::WsMessage& message) {
            return message.type == "worker:command_response" && message.payload.value("requestId", "") == request_id;
        };
        const auto arrived = drain.wait_until([&](const auto& messages) { return std::ranges::any_of(messages, matches); });
        // The wait hands back the messages, not the match, so the same predicate is run once more
        // to find it.
        const auto found = std::ranges::find_if(arrived, matches);
        return found == arrived.end() ? json::Value() : found->payload;
    }

    [[nodiscard]] fs::path repo_dir() const { return cache::hub_repo_dir(primary, "org/model"); }

    // Members are built in this order and destroyed in reverse. The paths need temp, the channel
    // needs the runtime's executor and the drain needs the channel, so moving a line can break its
    // neighbours.
    testing::ScopedEnv env;
    testing::TempDir temp;
    fs::path primary = temp / "primary";
    fs::path served = temp / "served.bin";
    test_support::RunningRuntime runtime;
    router::OutboundChannel channel = router::make_outbound_queue(runtime.executor());
    // Takes only the receiving half; the sender stays in channel for SetUp to give to the context.
    test_support::FrameDrain drain{runtime, std::move(channel.receiver)};
    std::shared_ptr<PipelineInventory> inventory = std::make_shared<PipelineInventory>();
    std::shared_ptr<staging::StageOperations> operations = std::make_shared<staging::StageOperations>();
    cache::ModelTargetLocks locks;
    std::shared_ptr<const router::ModuleContext> context;
    std::unique_ptr<router::ModuleSession> session;
};

TEST_F(WorkerStagePipeline, StagesAPlannedModelFromTheHubIntoThePrimaryCache) {
    testing::RangeServer hub(served);
    session->dispatch_command("cmd:stage_resources", "req-1", stage_payload(hub.url("/org/model/resolve/weights.bin")));
    const json::Value reply = reply_for("req-1");
    // The default false makes a reply without the field count as failure, and the assertion ends
    // the test before it reads files that would not be there.
    ASSERT_EQ(reply.value("success", false), true) << json::dump(reply);
    EXPECT_EQ(reply["data"], (json::Value{{"staged", true}}));

    // The hub layout, the ownership and verification markers.
    EXPECT_EQ(testing::read_text(repo_dir() / "refs" / "main"), kPipelineRevision);
    EXPECT_EQ(testing::read_text(repo_dir() / "snapshots" / kPipelineRevision / "weights.bin"), testing::read_text(served));
    const json::Value marker = json::Value::parse(testing::read_text(cache::ownership_marker_path(repo_dir())));
    EXPECT_EQ(marker["repo"], "org/model");
    EXPECT_EQ(marker["revision"], kPipelineRevision);
    EXPECT_EQ(marker["source"], "upstream");
    EXPECT_EQ(marker["node_id"], "node-7");
    EXPECT_TRUE(cache::read_verification_marker(repo_dir()).has_value());
    // At least one rescan is required, and further ones are allowed.
    EXPECT_GE(inventory->rescans.load(), 1);

    // Progress went out under the operation, and was cleared at the end.
    std::vector<json::Value> activities;
    // Keeps frames in arrival order, which is what gives the check on the last activity its
    // meaning.
    for (const auto& message : drain.messages()) {
        if (message.type == "worker:activity" && message.payload.value("operationId", "") == "op-7") {
            activities.push_back(message.payload["activity"]);
        }
    }
    ASSERT_FALSE(activities.empty());
    EXPECT_TRUE(activities.back().is_null());
    // The plan names only upstream URLs: no LAN source is claimed.
    bool transferring = false;
    for (const auto& activity : activities) {
        // One activity that mentions the upstream transfer is enough, whereas the LAN check below
        // must hold for each of them.
        transferring = transferring || json::dump(activity).find("transferring from upstream") != std::string::npos;
        EXPECT_EQ(json::dump(activity).find("LAN"), std::string::npos) << json::dump(activity);
    }
    EXPECT_TRUE(transferring);

    // Asked again, the verified copy is answered from the cache.
    hub.clear_requests();
    // A fresh request id is needed: reply_for searches the earlier frames too and would return the
    // old answer for req-1.
    session->dispatch_command("cmd:stage_resources", "req-2", stage_payload(hub.url("/org/model/resolve/weights.bin")));
    EXPECT_EQ(reply_for("req-2").value("success", false), true);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(WorkerStagePipeline, CancellingTheOperationStopsItsTransfer) {
    testing::RangeServer hub(served);
    testing::RangeServerFaults slow;
    // At 65536 bytes a second the 3145739 bytes would take about 48 seconds, which leaves the
    // cancel ample time to arrive mid-transfer.
    slow.trickle_bytes_per_second = 64 * 1024;
    hub.set_faults(slow);
    session->dispatch_command("cmd:stage_resources", "req-1", stage_payload(hub.url("/org/model/resolve/weights.bin")));
    // Cancelling before the hub has seen a request would test an operation that had not begun its
    // transfer.
    test_support::wait_until([&] { return !hub.requests().empty(); });
    ASSERT_FALSE(hub.requests().empty());

    // The operation id and target repeat those of the stage payload; the request id is new because
    // both commands get their own reply.
    session->dispatch_command("cmd:cancel_stage_resources", "req-2",
                              json::Value{{"operationId", "op-7"}, {"targetStorage", "primary"}});
    const json::Value cancelled = reply_for("req-2");
    EXPECT_EQ(cancelled.value("success", false), true) << json::dump(cancelled);
    const json::Value staged = reply_for("req-1");
    // The default is true here, so a reply that lacks the field fails the test instead of passing
    // as a cancelled stage.
    EXPECT_EQ(staged.value("success", true), false);
    EXPECT_EQ(staged.value("error", ""), "Model transfer cancelled by the operator");
    // With neither marker nor resolvable snapshot, the partial download cannot be taken for a
    // staged model.
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(repo_dir())));
    EXPECT_FALSE(cache::has_resolved_snapshot(repo_dir()));
}

}  // namespace
}  // namespace tamber_worker
