// The Docker engine runtime against a real Docker Engine run privately for
// this test (all its state in a temporary folder, its socket the only way
// in). The engine is busybox's httpd serving a "health" file; the engines
// that fail exit with a code, never answer, or ask for GPUs this host lacks.
// The daemon makes no bridge, so engines share the host's network and listen
// on loopback only. Skipped where no engine can be started.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/docker/runtime.hpp"
#include "support/loopback_port.hpp"
#include "support/private_dockerd.hpp"
#include "support/config_fixtures.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::engine {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kImage = "tamber-engine-test:1";
constexpr std::string_view kDefaultCommandImage = "tamber-engine-test:default-command";

class RealDockerRuntime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dockerd_ = std::make_unique<tamber_worker::testing::PrivateDockerd>();
        if (!dockerd_->skip_reason().empty()) return;
        // A static busybox and a "health" file for its httpd to serve, once
        // without a command and once with one that prints blanks and exits 4.
        const std::map<std::string, std::string> files{{"www/health", "ok\n"}};
        if (!dockerd_->import_busybox_image(std::string(kImage), files) ||
            !dockerd_->import_busybox_image(std::string(kDefaultCommandImage), files,
                                            R"(CMD ["/bin/busybox","sh","-c","echo '   '; exit 4"])")) {
            skip_reason_ = "cannot import the test images";
        }
    }

    static void TearDownTestSuite() { dockerd_.reset(); }

    void SetUp() override {
        if (!dockerd_->skip_reason().empty()) GTEST_SKIP() << dockerd_->skip_reason();
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        env.unset("TMBR_ENGINE_BIND_IP");
        // No bridge: engines share the host's network namespace.
        env.set("BACKEND_DOCKER_NETWORK", "host");
    }

    static std::filesystem::path socket() { return dockerd_->socket(); }

    // An httpd engine on a free loopback port, with the model folder mounted.
    EngineLaunchSpec httpd_spec(std::string name) const {
        EngineLaunchSpec spec;
        spec.workload_name = std::move(name);
        spec.engine_name = "vllm";
        spec.requested_image = "vllm/vllm-openai:v0.8.5";
        spec.image = std::string(kImage);
        spec.host_port = test_support::unused_loopback_port();
        spec.command = {"/bin/busybox"};
        spec.args = {"httpd", "-f", "-p", "127.0.0.1:" + std::to_string(spec.host_port), "-h", "/www"};
        spec.model_mount = models.path().string() + ":/models";
        spec.health_timeout = 60s;
        return spec;
    }

    LaunchResult launch(EngineLaunchSpec spec) {
        DockerRuntime docker(client, {.probe_interval = 100ms, .gpu_claims = &claims});
        return runtime.run(docker.launch(std::move(spec), nullptr));
    }

    // Whether a container of that name exists in any state.
    bool container_exists(const std::string& name) {
        auto all = runtime.run(client.list_containers(true));
        EXPECT_TRUE(all.has_value());
        if (!all) return false;
        return std::ranges::any_of(*all, [&](const docker::ContainerSummary& container) {
            return std::ranges::find(container.names, "/" + name) != container.names.end();
        });
    }

    router::CommandError launch_error(EngineLaunchSpec spec) {
        const std::string name = spec.workload_name;
        LaunchResult result = launch(std::move(spec));
        EXPECT_FALSE(result.has_value());
        EXPECT_FALSE(container_exists(name)) << name << " was left behind";
        if (result) return router::CommandError::message("launched");
        const auto* error = std::get_if<router::CommandError>(&result.error());
        if (error == nullptr) return router::CommandError::message("port conflict");
        return *error;
    }

    static inline std::unique_ptr<tamber_worker::testing::PrivateDockerd> dockerd_;
    static inline std::string skip_reason_;
    tamber_worker::testing::ScopedEnv env;
    tamber_worker::testing::TempDir models;
    test_support::RunningRuntime runtime{2, 2};
    docker::DockerClient client{socket(), 20s};
    GpuClaims claims;
};

TEST_F(RealDockerRuntime, AHealthyEngineRunsAsTheContainerTheWorkerAskedFor) {
    EngineLaunchSpec spec = httpd_spec("recipe-real-healthy");
    spec.env = {"A=1", "B=two words"};
    const std::string port = std::to_string(spec.host_port);
    const std::string args_text = "httpd -f -p 127.0.0.1:" + port + " -h /www";
    const std::string mount = spec.model_mount;

    const LaunchResult launched = launch(std::move(spec));
    ASSERT_TRUE(launched.has_value()) << std::get<router::CommandError>(launched.error()).text();
    EXPECT_EQ(launched->engine_host, "127.0.0.1");
    EXPECT_EQ(launched->workload_id.size(), 64u);
    // No GPUs, no claim.
    EXPECT_TRUE(claims.claims().empty());

    auto reply = runtime.run(client.request("GET", "/containers/" + launched->workload_id + "/json"));
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    const json::Value inspect = json::parse(reply->body).value();
    const json::Value& config = inspect["Config"];
    const json::Value& host = inspect["HostConfig"];
    EXPECT_EQ(inspect["Name"], "/recipe-real-healthy");
    EXPECT_EQ(config["Image"], kImage);
    EXPECT_EQ(config["Labels"], json::parse(R"({"io.tamber.engine-metrics.engine":"vllm",
        "io.tamber.engine-metrics.gpu-ids":"","io.tamber.engine-metrics.image":"vllm/vllm-openai:v0.8.5",
        "io.tamber.engine-metrics.port":")" + port + R"("})").value());
    EXPECT_EQ(config["Env"], json::parse(R"(["A=1","B=two words"])").value());
    EXPECT_EQ(config["Entrypoint"], json::parse(R"(["/bin/busybox"])").value());
    EXPECT_EQ(config["Cmd"].size(), 6u);
    EXPECT_EQ(config["Healthcheck"]["Test"], json::parse(R"(["NONE"])").value());
    EXPECT_TRUE(config["ExposedPorts"].contains(port + "/tcp"));
    EXPECT_EQ(host["Binds"], json::Value::array({mount}));
    EXPECT_EQ(host["PortBindings"][port + "/tcp"],
              json::parse(R"([{"HostIp":"127.0.0.1","HostPort":")" + port + R"("}])").value());
    EXPECT_EQ(host["NetworkMode"], "host");
    EXPECT_EQ(host["IpcMode"], "host");
    EXPECT_EQ(host["LogConfig"], json::parse(R"({"Type":"json-file","Config":{"max-file":"3","max-size":"10m"}})")
                                     .value());
    EXPECT_EQ(host["RestartPolicy"]["Name"].get<std::string>().find_first_not_of("no"), std::string::npos);
    EXPECT_EQ(host["AutoRemove"], false);
    EXPECT_EQ(host["Privileged"], false);
    EXPECT_TRUE(host["DeviceRequests"].is_null() || host["DeviceRequests"].empty());
    EXPECT_EQ(inspect["State"]["Running"], true);

    // The running engine's command and environment are its model evidence; a
    // running container that is not a managed engine gives none.
    const std::string other_body = R"({"Image":"tamber-engine-test:1","Cmd":["/bin/busybox","sleep","60"],
        "Env":["HF_HOME=/elsewhere"],"HostConfig":{"NetworkMode":"host"}})";
    auto other = runtime.run(client.create_container("web-real-1", json::parse(other_body).value()));
    ASSERT_TRUE(other.has_value()) << other.error().text();
    ASSERT_TRUE(runtime.run(client.start_container(*other)).has_value());
    EXPECT_EQ(runtime.run(engine_container_model_refs(client)).value_or(std::vector<std::string>{"(failed)"}),
              (std::vector<std::string>{args_text + " A=1 B=two words"}));

    for (const std::string& id : {launched->workload_id, *other}) {
        EXPECT_TRUE(runtime.run(client.remove_container(id, true)).has_value());
    }
}

TEST_F(RealDockerRuntime, AnEngineThatExitsFailsAtOnceWithItsCodeAndTheLastLinesOfItsLog) {
    EngineLaunchSpec spec = httpd_spec("recipe-real-exits");
    spec.gpu_ids.clear();
    spec.args = {"sh", "-c", "for i in $(seq 1 300); do echo line $i; done; sleep 0.2; echo 'bad weights' >&2; exit 3"};
    spec.health_timeout = 600s;
    const auto started = std::chrono::steady_clock::now();
    const router::CommandError error = launch_error(std::move(spec));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

    // The output came in frames of both streams; the tail is 200 lines.
    std::string expected = "engine exited (code 3)\n--- engine logs (tail) ---\n";
    for (int i = 102; i <= 300; ++i) expected += "line " + std::to_string(i) + "\n";
    expected += "bad weights";
    EXPECT_EQ(error.text(), expected);
    EXPECT_EQ(error.kind(), router::CommandError::Kind::Message);
}

TEST_F(RealDockerRuntime, WithoutCommandOrEntrypointTheImagesOwnRunsAndABlankLogAddsNothing) {
    EngineLaunchSpec spec = httpd_spec("recipe-real-default");
    spec.image = std::string(kDefaultCommandImage);
    spec.command.clear();
    spec.args.clear();
    EXPECT_EQ(launch_error(std::move(spec)).text(), "engine exited (code 4)");
}

TEST_F(RealDockerRuntime, AnEngineThatNeverAnswersTimesOutAndIsRemoved) {
    EngineLaunchSpec spec = httpd_spec("recipe-real-silent");
    // It ends on SIGTERM like a real engine: as PID 1 busybox httpd would
    // ignore it, and its removal would wait out the stop's grace period.
    spec.command = {"/bin/busybox", "sh", "-c", "trap 'exit 0' TERM; /bin/busybox \"$@\" & wait", "sh"};
    spec.health_path = "/missing";
    spec.health_timeout = 2s;
    const std::string url = "http://127.0.0.1:" + std::to_string(spec.host_port) + "/missing";
    // The engine answers, but 404 is not healthy.
    EXPECT_EQ(launch_error(std::move(spec)).text(), "engine health check on " + url + " timed out after 2s");
}

TEST_F(RealDockerRuntime, AContainerThatCannotBeCreatedLeavesNothingBehind) {
    EngineLaunchSpec spec = httpd_spec("recipe-real-no-image");
    spec.image = "tamber-missing:1";
    spec.gpu_ids = {0};
    const router::CommandError error = launch_error(std::move(spec));
    EXPECT_TRUE(error.text().starts_with("create_container: ")) << error.text();
    EXPECT_NE(error.text().find("No such image"), std::string::npos) << error.text();
    EXPECT_EQ(error.category(), kContainerNotCreatedCategory);
    EXPECT_TRUE(claims.claims().empty());
}

TEST_F(RealDockerRuntime, GpusTheDaemonCannotProvideFailTheStartAndAreGivenBack) {
    EngineLaunchSpec spec = httpd_spec("recipe-real-gpus");
    spec.gpu_ids = {0, (1ull << 32) + 2, 1};
    const router::CommandError error = launch_error(std::move(spec));
    EXPECT_TRUE(error.text().starts_with("start_container: ")) << error.text();
    EXPECT_EQ(error.category(), kWorkloadNotLaunchedCategory);

    const auto held = claims.claims();
    ASSERT_EQ(held.size(), 1u);
    const GpuClaim& claim = held.begin()->second;
    EXPECT_EQ(claim.gpu_indices, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_FALSE(claim.process);
    EXPECT_TRUE(claim.released_at.has_value());
}

}  // namespace
}  // namespace tamber_worker::engine
