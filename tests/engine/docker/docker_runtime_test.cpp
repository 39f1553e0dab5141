// The Docker engine runtime against the stand-in engine, for what a real
// daemon will not produce on demand: a start refused because the port is
// taken, an engine killed for memory, an inspection without a state, a hung
// daemon. The exact create body is read from the recorded request.
#include <chrono>

#include <gtest/gtest.h>

#include "engine/docker/runtime.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::engine {
namespace {

using namespace std::chrono_literals;
using testing::DockerEngineStub;

// The id in the scripted create reply. The scripted paths spell it out as well, so all of them
// must change together.
constexpr std::string_view kId = "abc123";

// Builds one chunk of Docker's multiplexed log stream: a stream byte (1 for stdout, 2 for stderr),
// three zero bytes, the payload length in four bytes and then the payload. For "loading
// weights\n", 16 bytes long, the length bytes are 00 00 00 10.
std::string frame(char stream, std::string_view payload) {
    // The braces list single characters, so the zeros are kept as bytes; a C string would end at
    // the first of them.
    std::string bytes{stream, 0, 0, 0};
    const auto length = static_cast<std::uint32_t>(payload.size());
    // The length goes out with its highest byte first, whatever the byte order of the host.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xff));
    return bytes.append(payload);
}

// Gives each test its own stub daemon, environment and claims, and drives launches through the
// real DockerRuntime. Members are built in the order they are declared, so dir must stay before
// stub, whose socket lies inside it.
class DockerRuntimeStubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both variables change the create body, so values from the machine running the tests must
        // not leak in.
        env.unset("TMBR_ENGINE_BIND_IP");
        env.unset("BACKEND_DOCKER_NETWORK");
        stub.script_json("/containers/create", R"({"Id":"abc123","Warnings":[]})");
    }

    EngineLaunchSpec spec() const {
        EngineLaunchSpec spec;
        spec.workload_name = "recipe-qwen-1700000000000";
        spec.engine_name = "vllm";
        // The requested image and the image differ on purpose: the container is created from the
        // second, while its label names the first.
        spec.requested_image = "vllm/vllm-openai:v0.8.5";
        spec.image = "registry.lan:5000/vllm/vllm-openai:v0.8.5";
        // The last id is 4294967296, one more than 32 bits can hold. It is passed on to Docker and
        // the label but left out of the claim.
        spec.gpu_ids = {3, 1, 1ull << 32};
        spec.model_mount = "/srv/hub:/models";
        spec.health_path = "/health";
        spec.health_timeout = 30s;
        spec.host_port = 8001;
        return spec;
    }

    // Takes the spec by value so that a test can adjust its own copy. The claims pointer does not
    // own anything: claims belongs to the fixture, which outlives the runtime made here.
    LaunchResult launch(EngineLaunchSpec launch_spec, std::chrono::milliseconds request_timeout = 2000ms) {
        DockerRuntime docker(docker::DockerClient(stub.socket_path(), request_timeout),
                             {.probe_interval = 50ms, .gpu_claims = claims.get()});
        return runtime.run(docker.launch(std::move(launch_spec), nullptr));
    }

    // Lists the requests of the whole test, so tests that loop over cases note the count
    // beforehand and compare only what came after it.
    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const auto& request : stub.requests()) lines.push_back(request.method + " " + request.target);
        return lines;
    }

    testing::ScopedEnv env;
    testing::TempDir dir;
    DockerEngineStub stub{dir / "docker.sock"};
    test_support::RunningRuntime runtime{2, 1};
    // Held by pointer so that a loop can swap in an empty set between cases.
    std::unique_ptr<GpuClaims> claims = std::make_unique<GpuClaims>();
};

TEST_F(DockerRuntimeStubTest, TheCreateBodyIsExactlyTheContainerTheWorkerWants) {
    env.set("TMBR_ENGINE_BIND_IP", "10.1.2.3");
    // Refusing the start ends the launch right after the create, whose body is all this test
    // needs, and no health probe comes into play.
    stub.script("/containers/abc123/start", {500, R"({"message":"stop here"})"});
    (void)launch(spec());

    const auto requests = stub.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/containers/create?name=recipe-qwen-1700000000000");
    auto body = json::parse(requests[0].body);
    ASSERT_TRUE(body.has_value());
    // The whole value is compared, so a key added to the create body fails this test until it is
    // listed here too.
    const json::Value expected = json::parse(R"({
        "Image": "registry.lan:5000/vllm/vllm-openai:v0.8.5",
        "Env": [],
        "ExposedPorts": {"8001/tcp": {}},
        "Labels": {
            "io.tamber.engine-metrics.engine": "vllm",
            "io.tamber.engine-metrics.image": "vllm/vllm-openai:v0.8.5",
            "io.tamber.engine-metrics.gpu-ids": "3,1,4294967296",
            "io.tamber.engine-metrics.port": "8001"
        },
        "Healthcheck": {"Test": ["NONE"]},
        "HostConfig": {
            "Binds": ["/srv/hub:/models"],
            "PortBindings": {"8001/tcp": [{"HostIp": "10.1.2.3", "HostPort": "8001"}]},
            "IpcMode": "host",
            "LogConfig": {"Type": "json-file", "Config": {"max-size": "10m", "max-file": "3"}},
            "DeviceRequests": [{"Driver": "", "Count": 0, "DeviceIDs": ["3", "1", "4294967296"],
                                "Capabilities": [["gpu"]], "Options": {}}]
        }
    })").value();
    // No command or entrypoint (the image's own run), no network, no restart
    // policy, no shared-memory size, nothing privileged.
    EXPECT_EQ(*body, expected) << json::dump(*body);
}

TEST_F(DockerRuntimeStubTest, ArgumentsEntrypointNetworkAndTheDefaultBindAddress) {
    env.set("TMBR_ENGINE_BIND_IP", "");
    env.set("BACKEND_DOCKER_NETWORK", "engines");
    stub.script("/containers/abc123/start", {500, R"({"message":"stop here"})"});
    EngineLaunchSpec launch_spec = spec();
    // Without GPUs there is no device request and no claim, yet the gpu-ids label stays, with an
    // empty value.
    launch_spec.gpu_ids.clear();
    launch_spec.env = {"HF_HOME=/models", "A=b c"};
    launch_spec.args = {"--port", "8001"};
    // The command becomes the container's Entrypoint and the arguments become its Cmd.
    launch_spec.command = {"python3", "-m", "vllm.entrypoints.openai.api_server"};
    (void)launch(std::move(launch_spec));

    auto body = json::parse(stub.requests().at(0).body).value();
    EXPECT_EQ(body["Env"], json::parse(R"(["HF_HOME=/models","A=b c"])").value());
    EXPECT_EQ(body["Cmd"], json::parse(R"(["--port","8001"])").value());
    EXPECT_EQ(body["Entrypoint"], json::parse(R"(["python3","-m","vllm.entrypoints.openai.api_server"])").value());
    EXPECT_EQ(body["HostConfig"]["NetworkMode"], "engines");
    EXPECT_EQ(body["HostConfig"]["PortBindings"]["8001/tcp"][0]["HostIp"], "127.0.0.1");
    EXPECT_FALSE(body["HostConfig"].contains("DeviceRequests"));
    EXPECT_EQ(body["Labels"]["io.tamber.engine-metrics.gpu-ids"], "");
    EXPECT_TRUE(claims->claims().empty());
}

TEST_F(DockerRuntimeStubTest, AStartErrorRemovesTheContainerAndGivesBackItsGpus) {
    const struct {
        // A conflict is recognised by the daemon's text, in either wording and regardless of case,
        // since all three cases answer with the same status 500.
        const char* message;
        bool port_taken;
    } cases[] = {
        {"driver failed programming external connectivity on endpoint recipe-1: Bind for 127.0.0.1:8001 failed: "
         "port is already allocated",
         true},
        {"listen tcp4 127.0.0.1:8001: bind: Address Already In Use", true},
        {"OCI runtime create failed: unable to start container process", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case gets the same container id, so a claim left from the case before would blur
        // the check for exactly one claim.
        claims = std::make_unique<GpuClaims>();
        stub.script("/containers/abc123/start", {500, json::dump(json::Value{{"message", c.message}})});
        const std::size_t before = stub.requests().size();
        const LaunchResult result = launch(spec());

        ASSERT_FALSE(result.has_value());
        // A taken port is an error kind of its own, so a caller can tell it from other start
        // failures, which come as a CommandError naming the step, the status and the daemon's
        // message.
        if (c.port_taken) {
            EXPECT_TRUE(is_port_conflict(result.error()));
        } else {
            const auto* error = std::get_if<router::CommandError>(&result.error());
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->text(), std::string("start_container: Docker Engine answered 500 to "
                                                 "/containers/abc123/start: ") + c.message);
            EXPECT_EQ(error->category(), kWorkloadNotLaunchedCategory);
        }
        const auto lines = request_lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                  (std::vector<std::string>{"POST /containers/create?name=recipe-qwen-1700000000000",
                                            "POST /containers/abc123/start",
                                            "DELETE /containers/abc123?force=true&v=false&link=false"}));
        // The claim was recorded for the GPU indices (the id beyond 32 bits
        // skipped) and released with the container.
        const auto held = claims->claims();
        // A released claim is not erased: it stays under its container id and carries the time of
        // its release.
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held.at(std::string(kId)).gpu_indices, (std::vector<std::uint32_t>{3, 1}));
        EXPECT_FALSE(held.at(std::string(kId)).process);
        EXPECT_TRUE(held.at(std::string(kId)).released_at.has_value());
    }
}

TEST_F(DockerRuntimeStubTest, AnEngineThatStopsFailsWithTheReasonAndItsLogTail) {
    const struct {
        const char* inspect;
        std::string logs;
        // The frame headers are gone from the expected text, both streams follow in order and the
        // trailing newline is trimmed. A log of blanks only, or none, adds no tail section. A
        // missing exit code or a null State reads as code 0.
        std::string expected;
    } cases[] = {
        {R"({"State":{"Running":false,"OOMKilled":true,"ExitCode":137}})",
         frame(1, "loading weights\n") + frame(2, "CUDA out of memory\n"),
         "engine OOM-killed\n--- engine logs (tail) ---\nloading weights\nCUDA out of memory"},
        {R"({"State":{"Running":false,"OOMKilled":false,"ExitCode":2}})", frame(2, "  \n\t\n"),
         "engine exited (code 2)"},
        {R"({"State":{"Running":false}})", "", "engine exited (code 0)"},
        {R"({"State":null,"NetworkSettings":{"IPAddress":"172.17.0.4"}})", frame(1, "x"),
         "engine exited (code 0)\n--- engine logs (tail) ---\nx"},
    };
    // These replies hold for every case, while the inspection and the logs are scripted anew
    // inside the loop.
    stub.script("/containers/abc123/start", {204, ""});
    stub.script("/containers/abc123/stop", {204, ""});
    stub.script("/containers/abc123", {204, ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inspect);
        claims = std::make_unique<GpuClaims>();
        stub.script_json("/containers/abc123/json", c.inspect);
        stub.script("/containers/abc123/logs", {200, c.logs});
        // Earlier cases have already left requests in the stub, so only those from this index on
        // belong to this launch.
        const std::size_t before = stub.requests().size();
        const LaunchResult result = launch(spec());

        ASSERT_FALSE(result.has_value());
        const auto* error = std::get_if<router::CommandError>(&result.error());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind(), router::CommandError::Kind::Message);
        // The out-of-memory flag decides the wording: the first case also has exit code 137, but
        // the text does not mention it.
        EXPECT_EQ(error->text(), c.expected);
        const auto lines = request_lines();
        const std::vector<std::string> sent(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
        // Found stopped at the first look, before any probe or pause; then the
        // log tail, a stop without a wait time and a forced removal.
        EXPECT_EQ(sent, (std::vector<std::string>{
                            "POST /containers/create?name=recipe-qwen-1700000000000",
                            "POST /containers/abc123/start",
                            "GET /containers/abc123/json",
                            "GET /containers/abc123/json",
                            "GET /containers/abc123/logs?stdout=true&stderr=true&follow=false&timestamps=false"
                            "&since=0&until=0&tail=200",
                            "POST /containers/abc123/stop",
                            "DELETE /containers/abc123?force=true&v=false&link=false",
                        }));
        EXPECT_TRUE(claims->claims().at(std::string(kId)).released_at.has_value());
    }
}

TEST_F(DockerRuntimeStubTest, AHungDaemonFailsTheCreateInsteadOfHangingTheLaunch) {
    // The stub takes the create request and never replies, so only the client's own timeout can
    // end the launch.
    stub.script("/containers/create", {200, "", DockerEngineStub::Reply::Behaviour::Hang});
    // These 300 ms replace the default of two seconds and appear again in the expected error text.
    const LaunchResult result = launch(spec(), 300ms);
    ASSERT_FALSE(result.has_value());
    const auto* error = std::get_if<router::CommandError>(&result.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(),
              "create_container: Docker Engine request /containers/create?name=recipe-qwen-1700000000000 timed out "
              "after 300 ms");
    // The category differs from that of a refused start, because here no container is known to
    // exist.
    EXPECT_EQ(error->category(), kContainerNotCreatedCategory);
    // Claims are filed under the container id, and none came back.
    EXPECT_TRUE(claims->claims().empty());
}

// Containers are chosen by name: recipe-, infer-, bench-infer- and engine-test- are taken here,
// with leading slashes ignored, and web is not. Entries without an id or a name are passed over.
TEST_F(DockerRuntimeStubTest, ModelReferencesComeFromRunningEngineContainersOnly) {
    stub.script_json("/containers/json", R"([
        {"Id":"a1","Names":["/recipe-a"]},
        {"Id":"w1","Names":["/web"]},
        {"Id":"b1","Names":["/infer-b"]},
        {"Id":"c1","Names":["/bench-infer-c"]},
        {"Id":"d1","Names":["//engine-test-d"]},
        {"Names":["/recipe-no-id"]},
        {"Id":"e1","Names":[]}
    ])");
    // Command and environment are joined with blanks into one line, the command first.
    stub.script_json("/containers/a1/json",
                     R"({"Config":{"Cmd":["--model","/models/hub/models--org--m"],"Env":["HF_HOME=/models","A=1"]}})");
    // Gone between the listing and the inspection: it uses nothing any more.
    stub.script("/containers/b1/json", {404, R"({"message":"No such container: b1"})"});
    // An inspection without a Config succeeds but gives no line, unlike a failed one.
    stub.script_json("/containers/c1/json", R"({"State":{"Running":true}})");
    stub.script_json("/containers/d1/json", R"({"Config":{"Cmd":null,"Env":["X=1"]}})");
    const docker::DockerClient client(stub.socket_path(), 2s);

    // Four containers are inspected and two lines remain, from a1 and d1. The second starts with a
    // blank because its command is null and only the environment follows.
    EXPECT_EQ(runtime.run(engine_container_model_refs(client)),
              (std::vector<std::string>{"--model /models/hub/models--org--m HF_HOME=/models A=1", " X=1"}));
    for (const auto& line : request_lines()) EXPECT_NE(line, "GET /containers/w1/json");

    // An engine whose use cannot be known, or no listing at all, is no answer:
    // an empty one would let eviction remove a model an engine still uses.
    stub.script("/containers/a1/json", {500, R"({"message":"daemon busy"})"});
    // The same a1 that gave a line before now answers 500, and the whole result becomes an error
    // that names the container. The 404 for b1 above was no error.
    const auto uninspectable = runtime.run(engine_container_model_refs(client));
    ASSERT_FALSE(uninspectable.has_value());
    EXPECT_NE(uninspectable.error().find("cannot inspect engine container recipe-a"), std::string::npos)
        << uninspectable.error();
    // No socket exists at this path, so the listing itself fails.
    const docker::DockerClient unreachable(dir / "missing.sock", 2s);
    const auto unlisted = runtime.run(engine_container_model_refs(unreachable));
    ASSERT_FALSE(unlisted.has_value());
    EXPECT_TRUE(unlisted.error().starts_with("cannot list engine containers: ")) << unlisted.error();
}

TEST(EngineBindIp, ReadsTheVariableOnEveryCallAndFallsBackWhenEmpty) {
    testing::ScopedEnv env;
    env.unset("TMBR_ENGINE_BIND_IP");
    EXPECT_EQ(engine_bind_ip(), "127.0.0.1");
    env.set("TMBR_ENGINE_BIND_IP", "");
    EXPECT_EQ(engine_bind_ip(), "127.0.0.1");
    // Only an empty value falls back to loopback. Any other is returned as it is, so the leading
    // blank is kept.
    env.set("TMBR_ENGINE_BIND_IP", " 0.0.0.0");
    EXPECT_EQ(engine_bind_ip(), " 0.0.0.0");
}

}  // namespace
}  // namespace tamber_worker::engine
