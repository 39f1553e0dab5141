// The apps commands' answers to Docker Engine failures that a real engine
// will not produce on demand, against a stand-in that records every request.
#include <filesystem>

#include <gtest/gtest.h>

#include "containers/apps_module.hpp"
#include "router/outbound_queue.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/file_helpers.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers::apps_stub_tests {
namespace {

namespace fs = std::filesystem;

class AppsAgainstStub : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "data/apps");
        json::Value manifest = json::Value::object();
        manifest["image"] = "";
        manifest["dataRoot"] = (dir_ / "data").string();
        testing::write_text(dir_ / "manifest.json", json::dump(manifest));
        env_.set("DOCKER_HOST", stub_.docker_host());
    }

    // Gives success as JSON and failure as its message through one string, so a test compares
    // either the same way. The payload must be valid JSON, as the parse is not checked.
    std::string outcome(std::string type, std::string_view payload) {
        auto result = runtime_.run(handle_apps_command(std::move(type), *json::parse(payload), context_));
        return result ? json::dump(*result) : result.error().display();
    }

    // extra goes in just before the closing brace, so it must begin with a comma, as in
    // ,"hostPort":3000.
    static std::string launch(std::string_view extra = "") {
        return fmt::format(R"({{"name":"tmbr-app-web","image":"web:1","dataSubdir":"apps/web","containerDataPath":"/d",)"
                           R"("env":{{}},"extraHosts":[],"restartPolicy":"always"{}}})",
                           extra);
    }

    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const auto& request : stub_.requests()) lines.push_back(request.method + " " + request.target);
        return lines;
    }

    // The order of the members matters: the socket lies in dir_, the queue needs the runtime's
    // executor, and context_ needs dir_, runtime_ and queue_. Destruction runs the other way, so
    // nothing outlives what it was built from.
    testing::TempDir dir_;
    testing::DockerEngineStub stub_{dir_ / "docker.sock"};
    testing::ScopedEnv env_;
    test_support::RunningRuntime runtime_{2, 1};
    router::OutboundChannel queue_ = router::make_outbound_queue(runtime_.executor());
    router::ModuleContext context_ = [this] {
        router::ModuleContext context = *test_support::make_context(runtime_, queue_.sender);
        context.manifest_path = dir_ / "manifest.json";
        context.runtime_dir = dir_ / "run";
        return context;
    }();
};

TEST_F(AppsAgainstStub, PullFailuresRecordNothingAndSendNoEvent) {
    // The engine reports this failure inside the progress stream, after the pull has begun, so the
    // lines themselves have to be read for an error. The text of error is what the answer shows,
    // not the shorter message in errorDetail.
    stub_.script_json("/images/create",
                      "{\"status\":\"Pulling from library/web\"}\n{\"errorDetail\":{\"message\":\"denied\"},"
                      "\"error\":\"pull access denied\"}\n");
    EXPECT_EQ(outcome("cmd:app_pull", R"({"image":" web@sha256:ab "})"), "pull web@sha256:ab: pull access denied");
    ASSERT_EQ(request_lines().size(), 1u);
    // A digest reference is sent whole in fromImage with an empty tag; splitting it at the last
    // colon would cut it after sha256. A bare name gains docker.io/library/, while team/web below
    // gains docker.io/ and has its tag split off.
    EXPECT_EQ(request_lines()[0], "POST /images/create?fromImage=docker.io/library/web@sha256:ab&tag=");

    stub_.script("/images/create", {404, R"({"message":"manifest unknown"})"});
    const std::string refused = outcome("cmd:app_pull", R"({"image":"team/web:2"})");
    EXPECT_TRUE(refused.starts_with("pull team/web:2: ")) << refused;
    EXPECT_NE(refused.find("manifest unknown"), std::string::npos) << refused;
    EXPECT_EQ(request_lines().back(), "POST /images/create?fromImage=docker.io/team/web&tag=2");
    EXPECT_FALSE(fs::exists(dir_ / "run/image-use"));
    EXPECT_FALSE(queue_.receiver.try_receive());
}

TEST_F(AppsAgainstStub, WithoutADockerSocketEachDockerCommandSaysSo) {
    env_.set("DOCKER_HOST", "unix://" + (dir_ / "none.sock").string());
    const std::string unavailable =
        "capability unavailable: docker socket unavailable: Socket not found: " + (dir_ / "none.sock").string();
    EXPECT_EQ(outcome("cmd:app_pull", R"({"image":"web"})"), unavailable);
    EXPECT_EQ(outcome("cmd:app_network_remove", R"({"network":"tmbr-app-net"})"), unavailable);
    EXPECT_EQ(outcome("cmd:app_launch", launch()), unavailable);
    // The data directory was made before Docker was needed, and is kept for the next launch.
    EXPECT_TRUE(fs::is_directory(dir_ / "data/apps/web"));
}

TEST_F(AppsAgainstStub, FailedStartRemovesTheNewContainer) {
    stub_.script_json("/containers/create", R"({"Id":"c1","Warnings":["ignored"]})");
    stub_.script("/containers/c1/start",
                 {500, R"({"message":"driver failed programming external connectivity: Bind for 0.0.0.0:3000 failed: port is already allocated"})"});
    stub_.script("/containers/c1", {204, ""});
    // The port in the answer comes from the launch payload, not from the engine's text, which is
    // why the launch without a host port below says 0.
    EXPECT_EQ(outcome("cmd:app_launch", launch(R"(,"hostPort":3000,"containerPort":80)")), "host port 3000 is already in use");
    // The container exists as soon as create answers, so a refused start must delete it by the id
    // c1; otherwise the name would stay taken and the next launch would meet a conflict.
    EXPECT_EQ(request_lines(), (std::vector<std::string>{"POST /containers/create?name=tmbr-app-web", "POST /containers/c1/start",
                                                         "DELETE /containers/c1?force=true&v=false&link=false"}));
    // Without a host port the same refusal names port 0.
    EXPECT_EQ(outcome("cmd:app_launch", launch()), "host port 0 is already in use");

    stub_.script("/containers/c1/start", {500, R"({"message":"OCI runtime create failed"})"});
    const std::string other = outcome("cmd:app_launch", launch());
    EXPECT_TRUE(other.starts_with("start_container: ")) << other;
    EXPECT_NE(other.find("OCI runtime create failed"), std::string::npos);

    stub_.script("/containers/create", {409, R"({"message":"Conflict. The container name is already in use"})"});
    const std::string taken = outcome("cmd:app_launch", launch());
    // This text also says already in use, but it comes from create, so it must not be mistaken for
    // a taken port.
    EXPECT_TRUE(taken.starts_with("create_container: ")) << taken;
    EXPECT_NE(taken.find("already in use"), std::string::npos);
}

TEST_F(AppsAgainstStub, NetworkThatCannotBeCreatedEndsTheLaunch) {
    stub_.script("/networks/tmbr-app-net", {404, R"({"message":"network tmbr-app-net not found"})"});
    stub_.script("/networks/create", {500, R"({"message":"no free address pools"})"});
    const std::string answer = outcome("cmd:app_launch", launch(R"(,"network":"tmbr-app-net")"));
    EXPECT_TRUE(answer.starts_with("cannot create the network tmbr-app-net: ")) << answer;
    EXPECT_NE(answer.find("no free address pools"), std::string::npos);
    // Lookup, creation, then a second lookup: the launch gives up once that one finds no network
    // either. No container has been created by then, so no removal follows.
    EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /networks/tmbr-app-net", "POST /networks/create",
                                                         "GET /networks/tmbr-app-net"}));
    EXPECT_EQ(stub_.requests()[1].body, R"({"Name":"tmbr-app-net","CheckDuplicate":true})");

    // The network removal reports the engine's refusal as not removed.
    EXPECT_EQ(outcome("cmd:app_network_remove", R"({"network":"/tmbr-app-net"})"), R"({"removed":false})");
    EXPECT_EQ(request_lines().back(), "DELETE /networks/%2Ftmbr-app-net");
}

}  // namespace
}  // namespace tamber_worker::containers::apps_stub_tests
