// The main road with the Docker runtime: the real worker stages a model from
// the loopback hub, then launches an engine container on it through a real
// Docker Engine (busybox httpd as the engine, serving its health path and a
// model list), answers with the container, and stops and removes it on the
// controller's cmd:docker_stop and cmd:docker_remove.
//
// The Docker Engine runs inside the private host, like the worker: its
// containers share the private network (network "host"), and the model's bind
// mount names the private host's cache folder, which only a daemon in the
// private mount namespace sees.
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/staging_road.hpp"
#include "support/child_process.hpp"
#include "support/config_fixtures.hpp"

namespace tamber_worker::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHttpdImage = "tamber-e2e-httpd:1";
const std::string kDockerdScript = std::string(TMBR_SOURCE_DIR) + "/tests/support/run-dockerd";

class DockerRoad : public StagingRoadTest {
protected:
    void SetUp() override {
        StagingRoadTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "the Docker Engine needs root";
        auto started = host().start({kDockerdScript, "start", state_.path().string()}, {});
        const auto exit = started->wait_exit(60s);
        dockerd_started_ = true;
        if (!exit || exit->code != 0) {
            GTEST_SKIP() << "no Docker Engine could run on the private host: " << started->err();
        }
        ASSERT_TRUE(import_httpd_image()) << "cannot import the engine image";
    }

    void TearDown() override {
        StagingRoadTest::stop_engines();
        if (dockerd_started_) {
            auto stopped = host().start({kDockerdScript, "stop", state_.path().string()}, {});
            (void)stopped->wait_exit(60s);
        }
        StagingRoadTest::TearDown();
    }

    std::string socket() const { return (state_.path() / "docker.sock").string(); }

    // busybox with a health page and a model list naming the staged model.
    // The engine's entry point ends on SIGTERM like a real engine: as PID 1
    // busybox httpd would ignore it, and every stop would wait out its grace.
    bool import_httpd_image() {
        const fs::path rootfs = state_.path() / "rootfs";
        fs::create_directories(rootfs / "bin");
        fs::create_directories(rootfs / "www" / "v1");
        fs::copy_file("/bin/busybox", rootfs / "bin" / "busybox", fs::copy_options::overwrite_existing);
        std::ofstream(rootfs / "bin" / "engine") << "#!/bin/busybox sh\ntrap 'exit 0' TERM\n/bin/busybox \"$@\" &\nwait\n";
        fs::permissions(rootfs / "bin" / "engine", fs::perms(0755));
        std::ofstream(rootfs / "www" / "health") << "ok\n";
        std::ofstream(rootfs / "www" / "v1" / "models")
            << R"({"object":"list","data":[{"id":"org/model","object":"model"}]})";
        const std::map<std::string, std::string> env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        const std::string tar = state_.path().string() + "/rootfs.tar";
        if (testing::run_child({"tar", "-C", rootfs.string(), "-cf", tar, "."}, {.env = env}).exit_code != 0) return false;
        const auto colon = std::string(kHttpdImage).find(':');
        const std::string query = fmt::format("fromSrc=-&repo={}&tag={}", kHttpdImage.substr(0, colon),
                                              kHttpdImage.substr(colon + 1));
        return testing::run_child({"curl", "-sf", "--unix-socket", socket(), "-X", "POST", "-H",
                                   "Content-Type: application/x-tar", "--data-binary", "@" + tar,
                                   "http://docker/images/create?" + query},
                                  {.env = env, .timeout = 60s})
                   .exit_code == 0;
    }

    // The container as the Docker Engine sees it; null when it does not know it.
    nlohmann::json inspect(const std::string& container) const {
        const auto result = testing::run_child(
            {"curl", "-s", "--unix-socket", socket(), "http://docker/containers/" + container + "/json"},
            {.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}});
        const auto value = nlohmann::json::parse(result.out, nullptr, false);
        return value.is_object() && value.contains("Id") ? value : nlohmann::json();
    }

    Json docker_launch_payload() const {
        Json payload = launch_payload("org/model", "e2e-docker");
        const Json args_map{{"applet", {{"flag", "httpd"}, {"source", "fixed"}, {"value", true}}},
                            {"port", {{"flag", "-p"}, {"source", "runtime.port"}}}};
        payload["engine"]["dockerImage"] = kHttpdImage;
        payload["engine"]["argsMap"] = args_map.dump();
        payload["engine"]["processCommand"] = "/bin/engine";
        payload["fixedArgs"] = "-f\n-h /www\n";
        return payload;
    }

    testing::TempDir state_;
    bool dockerd_started_ = false;
};

TEST_F(DockerRoad, StagesThenRunsTheEngineContainerOnTheStagedModelAndStopsIt) {
    make_model({{"config.json", 999}, {"model.safetensors", (2u << 20) + 1}});
    auto running = start_registered_worker({{"TMBR_ENGINE_RUNTIME", "docker"},
                                            {"DOCKER_HOST", "unix://" + socket()},
                                            {"BACKEND_DOCKER_NETWORK", "host"}});
    ASSERT_TRUE(running.session);
    auto& session = *running.session;
    const auto staged = session.command("cmd:stage_resources", stage_payload("org/model", "op-docker"), 90s);
    ASSERT_TRUE(staged) << running.worker->err();
    ASSERT_TRUE((*staged)["payload"].value("success", false)) << staged->dump() << "\n" << running.worker->err();
    expect_cache_exact("org/model");

    const auto launched = session.command("cmd:launch_recipe", docker_launch_payload(), 120s);
    ASSERT_TRUE(launched) << running.worker->err();
    const Json& answer = (*launched)["payload"];
    ASSERT_TRUE(answer.value("success", false)) << answer.dump() << "\n" << running.worker->err();
    const Json& data = answer["data"];
    const std::string container = data.value("workloadId", "");
    const std::uint16_t port = data.value("apiPort", std::uint16_t{0});
    EXPECT_EQ(container.size(), 64u) << data.dump();
    EXPECT_EQ(data["dockerContainerId"], container);
    EXPECT_EQ(data["servedModelName"], "org/model");
    EXPECT_EQ(data["engineHost"], "127.0.0.1");
    EXPECT_EQ(body_of(host().http_get(port, "/health")), "ok\n");

    // The container runs the recipe on the staged model's storage root.
    const auto inspected = inspect(container);
    ASSERT_FALSE(inspected.is_null());
    EXPECT_TRUE(inspected["Name"].get<std::string>().starts_with("/e2e-docker-")) << inspected["Name"];
    EXPECT_EQ(inspected["Config"]["Image"], kHttpdImage);
    EXPECT_EQ(inspected["Config"]["Cmd"], (nlohmann::json{"httpd", "-p", std::to_string(port), "-f", "-h", "/www"}));
    ASSERT_TRUE(inspected["HostConfig"]["Binds"].is_array());
    EXPECT_TRUE(inspected["HostConfig"]["Binds"][0].get<std::string>().starts_with(std::string(kRoadCache) + ":"))
        << inspected["HostConfig"]["Binds"];

    // A second launch finds the model verified and starts a second container.
    const auto again = session.command("cmd:launch_recipe", docker_launch_payload(), 120s);
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)["payload"].value("success", false)) << again->dump();
    const std::string second = (*again)["payload"]["data"].value("workloadId", "");
    EXPECT_NE(second, container);

    // The controller's teardown: stop, then remove, both containers.
    for (const std::string& id : {container, second}) {
        const auto stopped = session.command("cmd:docker_stop", Json{{"containerId", id}}, 60s);
        ASSERT_TRUE(stopped);
        EXPECT_TRUE((*stopped)["payload"].value("success", false)) << stopped->dump();
        EXPECT_EQ(inspect(id)["State"].value("Running", true), false);
        const auto removed = session.command("cmd:docker_remove", Json{{"containerId", id}, {"force", true}}, 60s);
        ASSERT_TRUE(removed);
        EXPECT_TRUE((*removed)["payload"].value("success", false)) << removed->dump();
        EXPECT_TRUE(inspect(id).is_null()) << "still known to the engine: " << id;
    }
    EXPECT_FALSE(host().http_get(port, "/health")) << "the engine still answers";
    expect_cache_exact("org/model");
    running.worker->send_signal(SIGTERM);
    ASSERT_TRUE(running.worker->wait_exit(60s));
}

}  // namespace
}  // namespace tamber_worker::e2e
