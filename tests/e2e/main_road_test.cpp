// The main road through the real worker: the controller stages a model from
// a loopback hub with a per-file source plan, then launches an engine on it
// (the process runtime's stand-in engine) and launches it again on the
// verified copy; and the same staging through a hub that cuts responses or
// serves a corrupt copy before a good one.
#include <csignal>
#include <string>
#include <vector>

#include "e2e/staging_road.hpp"

namespace tamber_worker::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRoadStageWait = 90s;

// Files of a few MiB, one in a sub-folder, one not a whole number of blocks.
const std::vector<std::pair<std::string, std::uint64_t>> kModelFiles{
    {"config.json", 1'234},
    {"model-00001-of-00002.safetensors", (3u << 20) + 17},
    {"model-00002-of-00002.safetensors", (2u << 20) + 5},
    {"tokenizer/tokenizer.json", 70'001},
};

std::size_t count_events(const std::string& err, std::string_view prefix) {
    std::size_t count = 0;
    for (const auto& event : log_events(err)) {
        count += event["fields"].value("message", "").starts_with(prefix) ? 1 : 0;
    }
    return count;
}

class MainRoad : public StagingRoadTest {
protected:
    // Sends the launch and checks the reply, the route it names (reached
    // through the worker's own cmd:http_forward) and the engine on its port.
    Json launch_and_check(testing::WsSession& session, const Json& payload, Process& worker) {
        const auto response = session.command("cmd:launch_recipe", payload, kRoadStageWait);
        if (!response) {
            ADD_FAILURE() << "no answer to cmd:launch_recipe; the worker's log:\n" << worker.err();
            return Json();
        }
        const Json& answer = (*response)["payload"];
        if (!answer.value("success", false)) {
            ADD_FAILURE() << answer.dump() << "\n" << worker.err();
            return Json();
        }
        const Json data = answer["data"];
        const std::string workload = data.value("workloadId", "");
        engines_.push_back(workload);
        EXPECT_TRUE(workload.starts_with("process-")) << data.dump();
        EXPECT_EQ(data["dockerContainerId"], workload);
        EXPECT_EQ(data["servedModelName"], "org/model") << data.dump();
        EXPECT_EQ(data["engineHost"], "127.0.0.1");
        const std::uint16_t port = data.value("apiPort", std::uint16_t{0});
        EXPECT_GE(port, 8001);
        std::vector<std::string> keys;
        for (const auto& [key, value] : data.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"workloadId", "dockerContainerId", "apiPort", "servedModelName",
                                                  "engineHost"}));

        // The engine answers on its port, for the test and for the worker.
        EXPECT_EQ(body_of(host().http_get(port, "/health")), "200\n");
        const auto forwarded = session.command(
            "cmd:http_forward",
            Json{{"method", "GET"}, {"url", fmt::format("http://{}:{}/v1/models", data.value("engineHost", ""), port)}},
            kWait);
        EXPECT_TRUE(forwarded && (*forwarded)["payload"].value("success", false)) << (forwarded ? forwarded->dump() : "");
        if (forwarded) {
            const Json& reply = (*forwarded)["payload"]["data"];
            EXPECT_EQ(reply.value("status", 0), 200) << reply.dump();
            EXPECT_NE(reply.value("body", "").find("\"org/model\""), std::string::npos) << reply.dump();
        }
        return data;
    }
};

TEST_F(MainRoad, StagesFromTheHubThenLaunchesTheEngineTwiceOnTheVerifiedCopy) {
    make_model(kModelFiles);
    auto running = start_registered_worker();
    ASSERT_TRUE(running.session);
    auto& session = *running.session;
    SnapshotWatcher watcher(host(), "org/model", files_);

    const auto staged = session.command("cmd:stage_resources", stage_payload("org/model", "op-road"), kRoadStageWait);
    ASSERT_TRUE(staged) << running.worker->err();
    ASSERT_EQ((*staged)["payload"].value("success", false), true) << staged->dump() << "\n" << running.worker->err();
    EXPECT_EQ((*staged)["payload"]["data"], (Json{{"staged", true}}));
    watcher.stop();
    watcher.look();
    EXPECT_EQ(watcher.violations(), std::vector<std::string>{});
    expect_cache_exact("org/model");

    // The hub was asked for each file with the hub token, by the worker.
    for (const auto& file : files_) {
        const auto requests = file.servers[0]->requests();
        ASSERT_FALSE(requests.empty()) << file.rel_path;
        for (const auto& request : requests) {
            EXPECT_EQ(request.authorization, "Bearer " + std::string(kRoadHubToken)) << file.rel_path;
            EXPECT_EQ(request.user_agent, "tamber-worker");
            EXPECT_EQ(request.target, fmt::format("/org/model/resolve/{}/{}", kRoadRevision, file.rel_path));
        }
    }

    // The operation's records: the phase, then the files' progress up to all
    // of them from the hub, then the clearing record.
    const auto records = activities(session, "op-road");
    ASSERT_GE(records.size(), 3u);
    for (const auto& record : records) EXPECT_EQ(record.value("nodeId", ""), "wk-test-0001") << record.dump();
    EXPECT_EQ(records.front()["activity"],
              (nlohmann::json{{"kind", "model"},
                              {"name", "org/model"},
                              {"detail", "transferring from upstream"},
                              {"updatedAt", records.front()["activity"]["updatedAt"]}}));
    EXPECT_TRUE(records.back()["activity"].is_null()) << records.back().dump();
    const nlohmann::json* last_progress = nullptr;
    for (const auto& record : records) {
        const auto& activity = record["activity"];
        if (activity.is_object() && activity.contains("files")) {
            EXPECT_EQ(activity.value("totalBytes", 0ULL), model_bytes());
            last_progress = &activity;
        }
    }
    ASSERT_NE(last_progress, nullptr);
    EXPECT_EQ((*last_progress)["detail"], "4/4 files transferred") << last_progress->dump();
    EXPECT_EQ((*last_progress)["transferredBytes"], model_bytes());
    EXPECT_EQ((*last_progress)["sources"],
              (nlohmann::json::array({{{"source", "upstream"}, {"files", 4}, {"bytes", model_bytes()}}})));
    ASSERT_EQ((*last_progress)["files"].size(), 4u);
    for (const auto& row : (*last_progress)["files"]) {
        EXPECT_EQ(row.value("state", ""), "done") << row.dump();
        EXPECT_EQ(row.value("source", ""), "upstream") << row.dump();
        EXPECT_EQ(row["receivedBytes"], row["sizeBytes"]) << row.dump();
    }

    // The launch finds the staged copy verified: nothing is fetched or
    // hashed again, and the engine serves the model.
    std::size_t hub_requests = 0;
    for (const auto& file : files_) hub_requests += file.servers[0]->requests().size();
    const std::size_t verifications = count_events(running.worker->err(), "verified ");
    const Json first = launch_and_check(session, launch_payload("org/model"), *running.worker);
    ASSERT_FALSE(first.is_null());
    const Json second = launch_and_check(session, launch_payload("org/model", "e2e-second"), *running.worker);
    ASSERT_FALSE(second.is_null());
    EXPECT_NE(first["apiPort"], second["apiPort"]) << "the first engine still holds its port";
    EXPECT_NE(first["workloadId"], second["workloadId"]);
    std::size_t hub_requests_after = 0;
    for (const auto& file : files_) hub_requests_after += file.servers[0]->requests().size();
    EXPECT_EQ(hub_requests_after, hub_requests) << "a launch fetched the verified model again";
    EXPECT_EQ(count_events(running.worker->err(), "verified "), verifications)
        << "a launch hashed the verified model again:\n"
        << running.worker->err();
    expect_cache_exact("org/model");

    // The controller's teardown of a process engine: stop (the engine's
    // process group ends, the entry stays), then remove.
    for (const Json& engine : {first, second}) {
        const std::string workload = engine.value("workloadId", "");
        const auto port = engine.value("apiPort", std::uint16_t{0});
        EXPECT_EQ(body_of(host().http_get(port, "/health")), "200\n") << workload;
        const auto stopped = session.command("cmd:docker_stop", Json{{"containerId", workload}}, kWait);
        ASSERT_TRUE(stopped) << running.worker->err();
        EXPECT_TRUE((*stopped)["payload"].value("success", false)) << stopped->dump();
        EXPECT_FALSE(host().http_get(port, "/health")) << "the engine still answers after cmd:docker_stop";
        const auto inspected = session.command("cmd:docker_inspect", Json{{"containerId", workload}}, kWait);
        ASSERT_TRUE(inspected);
        EXPECT_EQ((*inspected)["payload"]["data"]["state"]["running"], false) << inspected->dump();
        const auto removed = session.command("cmd:docker_remove", Json{{"containerId", workload}}, kWait);
        ASSERT_TRUE(removed);
        EXPECT_TRUE((*removed)["payload"].value("success", false)) << removed->dump();
    }
    running.worker->send_signal(SIGTERM);
    const auto exit = running.worker->wait_exit();
    ASSERT_TRUE(exit) << running.worker->err();
    EXPECT_EQ(exit->code, 0) << running.worker->err();
}

// Every file's first response is cut after a MiB or so, and the first source
// of every file serves a corrupt byte: the staging still ends with the exact
// model, and no corrupt file ever shows in the snapshot.
TEST_F(MainRoad, CutResponsesAndACorruptSourceBeforeAGoodOneStillStageTheExactModel) {
    make_model(kModelFiles, 2);
    for (auto& file : files_) {
        // The corrupt byte lies past the cut, so the first source also has
        // to resume before its copy is found wrong.
        file.servers[0]->set_faults({.corrupt_offset = file.size - 1});
        file.servers[1]->set_faults({.times = 1, .cut_after = std::min<std::uint64_t>(file.size / 2, 1u << 20)});
    }
    files_[1].servers[0]->set_faults({.times = 1, .cut_after = 1u << 20, .corrupt_offset = (2u << 20) + 3});
    auto running = start_registered_worker();
    ASSERT_TRUE(running.session);
    SnapshotWatcher watcher(host(), "org/model", files_);

    const auto staged = running.session->command("cmd:stage_resources", stage_payload("org/model", "op-faults"),
                                                 kRoadStageWait);
    ASSERT_TRUE(staged) << running.worker->err();
    ASSERT_EQ((*staged)["payload"].value("success", false), true) << staged->dump() << "\n" << running.worker->err();
    watcher.stop();
    watcher.look();
    EXPECT_EQ(watcher.violations(), std::vector<std::string>{});
    expect_cache_exact("org/model");

    for (const auto& file : files_) {
        // The corrupt source was read to its end, then the good one.
        EXPECT_FALSE(file.servers[0]->requests().empty()) << file.rel_path;
        EXPECT_FALSE(file.servers[1]->requests().empty()) << file.rel_path;
    }
    // The cut response of the large file was resumed with a range.
    bool resumed = false;
    for (const auto& request : files_[1].servers[0]->requests()) resumed |= request.range.has_value();
    for (const auto& request : files_[1].servers[1]->requests()) resumed |= request.range.has_value();
    EXPECT_TRUE(resumed) << "no ranged request after the cut";
    running.worker->send_signal(SIGTERM);
    ASSERT_TRUE(running.worker->wait_exit());
}

}  // namespace
}  // namespace tamber_worker::e2e
