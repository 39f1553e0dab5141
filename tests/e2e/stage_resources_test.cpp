// The real worker stages a model on the test controller's command: the
// controller sends cmd:stage_resources with a per-file plan whose files come
// from a model hub on the private loopback, and the model lands in the
// primary cache in the hub layout with the worker's markers.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/worker_fixture.hpp"
#include "support/range_server.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker::e2e {
namespace {

namespace fs = std::filesystem;
using testing::TestController;

// Runs one staging from end to end against in-process servers. The fixture puts a controller and a
// file server in the private network and writes the worker's manifest. The test then starts the
// worker, lets it register and sends a plan built from the served file. Once the response arrives,
// it checks the files on disk, the reported activity and the exit code. The same revision string
// goes into the plan and is expected back in the ref and the snapshot path.
constexpr std::string_view kStageTokenFile = "/etc/tamber/enroll-token";
constexpr std::string_view kStageRevision = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";

// Whether a running process has libcurl mapped.
bool maps_libcurl(pid_t pid) {
    std::ifstream maps(fmt::format("/proc/{}/maps", pid));
    EXPECT_TRUE(maps) << "cannot read the mappings of " << pid;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/libcurl.so") != std::string::npos) return true;
    }
    return false;
}

class WorkerStagesAModel : public PrivateHostTest {
protected:
    void SetUp() override {
        PrivateHostTest::SetUp();
        // A fatal failure or skip in the base SetUp only returns from that function, so it has to
        // be checked here before the host is used.
        if (IsSkipped() || HasFatalFailure()) return;
        controller_ = host().in_network([] { return std::make_unique<TestController>(); });
        served_ = host().path("/var/lib/tamber/hub-files/weights.bin");
        fs::create_directories(served_.parent_path());
        // 2,097,155 bytes: three more than 2 MiB, so the size is not a round number of blocks.
        testing::write_test_content(served_, 2 * 1024 * 1024 + 3, 11);
        hub_ = host().in_network([this] { return std::make_unique<testing::RangeServer>(served_); });
        fs::create_directories(host().path("/var/lib/tamber/models"));
        // Has to be on disk before the test starts the worker. The hostPath given here is the root
        // under which the test later looks for the hub folder.
        const nlohmann::json manifest{
            {"image", "tamber/worker:test"},
            {"dataRoot", "/var/lib/tamber"},
            {"cacheDisks", nlohmann::json::array({{{"hostPath", "/var/lib/tamber/models"}}})},
        };
        host().write_file("/etc/tamber/manifest.json", manifest.dump());
    }

    // Digest and size are computed from the served file itself, so the plan agrees with what the
    // hub hands out. Needs a finished SetUp, since it reads served_ and hub_.
    nlohmann::ordered_json stage_payload() const {
        const std::string digest = testing::sha256_of_file(served_);
        const auto size = fs::file_size(served_);
        return nlohmann::ordered_json{
            {"model", {{"hfRepo", "org/model"}, {"source", "huggingface"}, {"downloadable", true},
                       {"revision", kStageRevision}}},
            {"sourcePlan",
             {{"files", nlohmann::ordered_json::array({{{"relPath", "weights.bin"},
                                                        {"sizeBytes", size},
                                                        {"integrity", {{"algorithm", "sha256"}, {"digest", digest}}},
                                                        {"sources", nlohmann::ordered_json::array({{
                                                                        {"kind", "upstream"},
                                                                        {"url", hub_->url("/org/model/weights.bin")},
                                                                    }})}}})}}},
            {"targetStorage", "primary"},
            {"operationId", "op-e2e"},
        };
    }

    std::unique_ptr<TestController> controller_;
    fs::path served_;
    std::unique_ptr<testing::RangeServer> hub_;
};

TEST_F(WorkerStagesAModel, StagesAPlannedModelFromTheLoopbackHub) {
    const std::map<std::string, std::string> env{{"TMBR_CONTROLLER_URLS", "wss://" + controller_->authority()},
                                                 {"TMBR_SELF_ENROLL_FILE", std::string(kStageTokenFile)},
                                                 {"TMBR_ENGINE_RUNTIME", "process"}};
    auto worker = start_worker(env);
    // Written only after the worker was started, so the session below depends on the worker
    // picking up a token that appears later.
    host().write_file(kStageTokenFile, controller_->enrollment_token() + "\n", fs::perms(0600));
    auto session = controller_->wait_for_session(0, kWait);
    ASSERT_TRUE(session) << worker->err();
    ASSERT_TRUE(session->wait_for_type("worker:register", kWait)) << worker->err();
    session->send_register_ack();
    // The HTTP client library is loaded by the first download, not at the
    // start (where it and the libraries it brings cost the loader's time).
    EXPECT_FALSE(maps_libcurl(worker->pid())) << "libcurl is loaded before any download";

    const auto response = session->command("cmd:stage_resources", stage_payload(), kWait);
    ASSERT_TRUE(response) << worker->err();
    const auto& payload = (*response)["payload"];
    // A response without a success field counts as failed, and the whole response is printed.
    ASSERT_EQ(payload.value("success", false), true) << response->dump() << "\n" << worker->err();
    EXPECT_EQ(payload["data"], (nlohmann::ordered_json{{"staged", true}}));
    // Must be checked before the worker is stopped, as its /proc entry goes away with it.
    EXPECT_TRUE(maps_libcurl(worker->pid())) << "the download did not load libcurl";

    // The repository id org/model becomes the folder models--org--model. The marker read below
    // lies beside that folder, at models--org--model.tmbr.lock, not inside it.
    const std::string repo = "/var/lib/tamber/models/hub/models--org--model";
    EXPECT_EQ(host().read_file(repo + "/refs/main"), std::string(kStageRevision));
    const auto weights = host().read_file(repo + "/snapshots/" + std::string(kStageRevision) + "/weights.bin");
    ASSERT_TRUE(weights);
    EXPECT_EQ(weights->size(), fs::file_size(served_));
    const auto marker = nlohmann::json::parse(host().read_file(repo + ".tmbr.lock").value_or("null"), nullptr, false);
    EXPECT_EQ(marker.value("source", ""), "upstream") << marker.dump();
    EXPECT_EQ(marker.value("repo", ""), "org/model") << marker.dump();
    EXPECT_EQ(marker.value("by", ""), "tamber-worker") << marker.dump();

    // The transfer was reported under the operation and cleared at its end.
    std::vector<nlohmann::json> activities;
    for (const auto& text : session->texts()) {
        const auto message = nlohmann::json::parse(text, nullptr, false);
        // Text that does not parse yields a discarded value, which is not an object. Testing that
        // first keeps value() from throwing.
        if (message.is_object() && message.value("type", "") == "worker:activity" &&
            message["payload"].value("operationId", "") == "op-e2e") {
            activities.push_back(message["payload"]["activity"]);
        }
    }
    ASSERT_FALSE(activities.empty());
    // A null activity is the cleared state, so it has to be the last one reported for this
    // operation.
    EXPECT_TRUE(activities.back().is_null());
    EXPECT_FALSE(hub_->requests().empty());

    worker->send_signal(SIGTERM);
    const auto exit = worker->wait_exit();
    ASSERT_TRUE(exit) << worker->err();
    EXPECT_EQ(exit->code, 0) << worker->err();
}

}  // namespace
}  // namespace tamber_worker::e2e
