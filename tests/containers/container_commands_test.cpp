// The docker module's container commands: the create request a launch
// sends, how payloads and replies read, and, against the stand-in engine,
// the faults a real daemon will not produce on demand (refused starts,
// conflicts, a daemon that never answers).
#include "containers/container_commands.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "containers/docker_module.hpp"
#include "router/outbound_queue.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers {
namespace {

using namespace std::chrono_literals;
using testing::DockerEngineStub;

protocol::docker::LaunchPayload launch_payload(std::string_view text) {
    return json::read<protocol::docker::LaunchPayload>(json::parse(text).value()).value();
}

TEST(DockerLaunchConfig, BuildsTheCreateRequestFromThePayload) {
    // Each row is a payload, the backend network if one is set, and the exact create body; since
    // it is compared as text, the order of keys is part of it. Variables come out sorted by name,
    // and a value may hold an equals sign: A with x=y becomes A=x=y.
    const struct {
        std::string_view payload;
        std::optional<std::string> network;
        std::string_view body;
    } cases[] = {
        // Only the image: the daemon's defaults for everything else.
        {R"({"image":"img","name":"recipe-1"})", std::nullopt, R"({"Image":"img","HostConfig":{}})"},
        // Host networking sends the network mode alone, whatever else is asked.
        {R"({"image":"img","name":"n","gpuIds":[1],"ports":{"8000/tcp":8001},"networkMode":"host"})", "backend",
         R"({"Image":"img","HostConfig":{"NetworkMode":"host"}})"},
        // Any other network mode is ignored; the backend network applies.
        {R"({"image":"img","name":"n","networkMode":"bridge"})", "backend",
         R"({"Image":"img","HostConfig":{"NetworkMode":"backend"}})"},
        // Ports published on the bind address; GPUs requested in payload order, duplicates kept.
        {R"({"image":"img","name":"n","gpuIds":[0,0,1],"ports":{"8000/tcp":8001,"9000/udp":-1}})", std::nullopt,
         R"({"Image":"img","ExposedPorts":{"8000/tcp":{},"9000/udp":{}},"HostConfig":{"PortBindings":{)"
         R"("8000/tcp":[{"HostIp":"10.0.0.5","HostPort":"8001"}],"9000/udp":[{"HostIp":"10.0.0.5","HostPort":"-1"}]},)"
         R"("DeviceRequests":[{"Driver":"","Count":0,"DeviceIDs":["0","0","1"],"Capabilities":[["gpu"]],)"
         R"("Options":{}}]}})"},
        // Empty collections: exposed ports but no bindings, no device request, an empty environment.
        {R"({"image":"img","name":"n","gpuIds":[],"ports":{},"env":{}})", std::nullopt,
         R"({"Image":"img","Env":[],"ExposedPorts":{},"HostConfig":{}})"},
        // A command of blanks is an empty list; an empty command none at all.
        {R"({"image":"img","name":"n","command":"  \t "})", std::nullopt, R"({"Image":"img","Cmd":[],"HostConfig":{}})"},
        {R"({"image":"img","name":"n","command":""})", std::nullopt, R"({"Image":"img","HostConfig":{}})"},
        {R"({"image":"img","name":"n","command":" serve  --port 8000","env":{"B":"2","A":"x=y"}})", std::nullopt,
         R"({"Image":"img","Cmd":["serve","--port","8000"],"Env":["A=x=y","B=2"],"HostConfig":{}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::dump(docker_launch_config(launch_payload(c.payload), "10.0.0.5", c.network)), c.body)
            << c.payload;
    }
}

TEST(LaunchGpuIndices, RefusesIdsThatNameNoGpuIndexInsteadOfCuttingThem) {
    EXPECT_EQ(launch_gpu_indices(std::nullopt).value(), std::vector<std::uint32_t>{});
    // 4294967295 is the highest 32-bit value and still passes. Order and repeated ids are kept.
    EXPECT_EQ(launch_gpu_indices(std::vector<std::int64_t>{2, 0, 2, 4294967295}).value(),
              (std::vector<std::uint32_t>{2, 0, 2, 4294967295u}));
    // 4294967296 would become GPU 0 once cut to 32 bits.
    EXPECT_EQ(launch_gpu_indices(std::vector<std::int64_t>{1, 4294967296}).error(),
              "gpuIds: 4294967296 is not a GPU index (0 to 4294967295)");
    EXPECT_EQ(launch_gpu_indices(std::vector<std::int64_t>{-1}).error(),
              "gpuIds: -1 is not a GPU index (0 to 4294967295)");
}

TEST(InspectStateJson, KeepsTheKeyOrderAndFillsWhatTheEngineLeftOut) {
    // With no state from the engine the reply still has its four basic fields, with false, 0 and
    // empty text, so a reader need not test for them; healthStatus is left out.
    EXPECT_EQ(json::dump(inspect_state_json(std::nullopt)),
              R"({"running":false,"exitCode":0,"oomKilled":false,"status":""})");
    const docker::ContainerState exited{
        .running = false, .oom_killed = true, .exit_code = 137, .status = "exited", .health_status = "unhealthy"};
    EXPECT_EQ(json::dump(inspect_state_json(exited)),
              R"({"running":false,"exitCode":137,"oomKilled":true,"status":"exited","healthStatus":"unhealthy"})");
    // Being present decides, not the content: an empty health status is sent as an empty string,
    // while one the engine never gave is omitted.
    const docker::ContainerState empty_health{.running = true, .health_status = ""};
    EXPECT_EQ(json::dump(inspect_state_json(empty_health)),
              R"({"running":true,"exitCode":0,"oomKilled":false,"status":"","healthStatus":""})");
}

TEST(LogReplyText, ReplacesInvalidUtf8AndKeepsTheMostRecentPartWhole) {
    // Each bad byte becomes its own U+FFFD, which takes three bytes in UTF-8, so the reply can be
    // longer than the log it came from.
    EXPECT_EQ(log_reply_text("ok \xff\xfe end"), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
    // "é" is two bytes: a cut through it drops the whole character.
    EXPECT_EQ(log_reply_text("old line\nn\xC3\xA9w", 2), "w");
    // The limit counts bytes from the end. The text ends in n, C3, A9, w: three bytes start
    // exactly on the character and keep it, whereas two bytes start on A9, which cannot stand
    // alone and is dropped.
    EXPECT_EQ(log_reply_text("old line\nn\xC3\xA9w", 3), "\xC3\xA9w");
    EXPECT_EQ(log_reply_text("old line\nn\xC3\xA9w", 4), "n\xC3\xA9w");
    EXPECT_EQ(log_reply_text("short", 64), "short");
}

// The module over the stand-in engine.
class DockerModuleStub : public ::testing::Test {
protected:
    // Cleared for every test, so values set on the machine that runs them do not reach the module.
    DockerModuleStub() { env.unset("BACKEND_DOCKER_NETWORK"); env.unset("TMBR_ENGINE_BIND_IP"); }

    // Limits of one millisecond per second for the daemon that hangs; the
    // real ones otherwise.
    DockerModule module(bool with_client = true, bool process_runtime = false,
                        std::chrono::milliseconds limit_second = 1000ms) {
        docker::DockerModuleState state;
        if (with_client) state.client = docker::DockerClient(stub.socket_path(), 5s);
        state.process_runtime = process_runtime;
        state.detail = "detail text";
        // The module gets a pointer to the fixture's claims, which lets a test read them after a
        // command; claims must therefore outlive the module, as it does for modules made inside a
        // test body.
        return DockerModule(std::move(state),
                            {.limit_second = limit_second, .wait_poll_interval = 1ms, .gpu_claims = &claims});
    }

    // Hands one command straight to the module and runs it to its end, without the router, so the
    // module's own limits and refusals are what the result shows.
    router::CommandResult run(DockerModule& docker, std::string type, std::string_view payload) {
        return runtime.run(docker.handle(std::move(type), json::parse(payload).value(), *context));
    }

    // The mark before a success keeps it from passing for an error text, and lets the same
    // comparison check a success, as in succeeded: null.
    static std::string error_of(const router::CommandResult& result) {
        return result ? "succeeded: " + json::dump(*result) : result.error().display();
    }

    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const auto& request : stub.requests()) lines.push_back(request.method + " " + request.target);
        return lines;
    }

    // Declared in the order they depend on each other: the stub's socket lies in dir, the queue
    // uses the runtime, and the context uses both runtime and queue. Reordering them could build
    // one from a member that does not exist yet.
    testing::ScopedEnv env;
    testing::TempDir dir;
    DockerEngineStub stub{dir / "docker.sock"};
    test_support::RunningRuntime runtime{2, 1};
    router::OutboundChannel queue = router::make_outbound_queue(runtime.executor(), {});
    std::shared_ptr<const router::ModuleContext> context = test_support::make_context(runtime, queue.sender);
    engine::GpuClaims claims;
};

TEST_F(DockerModuleStub, DescribesItselfFromWhatTheSessionFound) {
    // Available means a Docker client or the process runtime; one of them is enough, and the
    // detail is passed on unchanged.
    const struct {
        bool client;
        bool process;
        bool available;
    } cases[] = {{true, false, true}, {false, false, false}, {false, true, true}, {true, true, true}};
    for (const auto& c : cases) {
        const router::Capability capability = module(c.client, c.process).describe(*context);
        EXPECT_EQ(capability.name, "docker");
        EXPECT_EQ(capability.available, c.available) << c.client << c.process;
        EXPECT_EQ(capability.detail, "detail text");
    }
    DockerModule docker = module();
    EXPECT_EQ(std::vector<std::string_view>(docker.commands().begin(), docker.commands().end()).size(), 12u);
}

TEST_F(DockerModuleStub, BackgroundTasksRunOnlyWithADockerClient) {
    // This module is available through the process runtime and still starts nothing, since its
    // tasks need the engine.
    EXPECT_TRUE(module(/*with_client=*/false, /*process_runtime=*/true).spawn_tasks(context).empty());
    DockerModule docker = module();
    std::vector<core::TaskHandle> tasks = docker.spawn_tasks(context);
    EXPECT_EQ(tasks.size(), 2u);
    // Aborted and then waited for, so that neither task is still running when the module, declared
    // before them, is destroyed.
    for (core::TaskHandle& task : tasks) {
        task.abort();
        runtime.run(task.wait());
    }
}

TEST_F(DockerModuleStub, TheStateTheSessionProbedGoesToTheNextModuleOnly) {
    env.set("TMBR_ENGINE_RUNTIME", "docker");
    docker::DockerModuleState probed;
    probed.client = docker::DockerClient(stub.socket_path());
    probed.detail = "docker socket reachable";
    // The state is moved out of the test and kept until the next make_docker_module takes it.
    // Taking it leaves nothing behind, so the second module below reports no probe.
    hand_over_docker_module_state(std::move(probed));
    const router::Capability first = make_docker_module()->describe(*context);
    EXPECT_TRUE(first.available);
    EXPECT_EQ(first.detail, "docker socket reachable");
    // A registry built without a probe has no Docker client.
    const router::Capability second = make_docker_module()->describe(*context);
    EXPECT_FALSE(second.available);
    EXPECT_EQ(second.detail, "docker socket unavailable: the Docker Engine was not probed");
    // The value is accepted with its capital letter, and the process runtime makes the module
    // available even though no state was handed over.
    env.set("TMBR_ENGINE_RUNTIME", "Process");
    EXPECT_TRUE(make_docker_module()->describe(*context).available);
}

TEST_F(DockerModuleStub, ABadPayloadIsReportedBeforeAMissingEngineAndNothingIsSent) {
    DockerModule without = module(/*with_client=*/false);
    // The payload is read and its values are checked before the engine is looked for. The rows
    // share a module without a client, so a message about the payload proves that this check came
    // first. In the row for docker_stop that ends at the missing engine, null in the second place
    // is accepted.
    const struct {
        std::string_view type;
        std::string_view payload;
        std::string_view error_start;
    } cases[] = {
        {"cmd:docker_launch", R"({"image":"img"})", "bad payload: missing field `name`"},
        {"cmd:docker_launch", R"({"image":"img","name":"n","gpuIds":[4294967296]})",
         "bad payload: gpuIds: 4294967296 is not a GPU index"},
        // The engine would get these texts with a NUL inside, and the container them cut short.
        {"cmd:docker_launch", R"({"image":"img\u0000:evil","name":"n"})", "bad payload: image must not contain a NUL byte"},
        {"cmd:docker_launch", R"({"image":"img","name":"n","command":"serve\u0000 --x"})",
         "bad payload: command must not contain a NUL byte"},
        {"cmd:docker_launch", R"({"image":"img","name":"n","env":{"A":"1","LD_PRELOAD\u0000X":"v"}})",
         "bad payload: env must not contain a NUL byte"},
        {"cmd:docker_launch", R"({"image":"img","name":"n","env":{"TOKEN":"t\u0000rest"}})",
         "bad payload: env must not contain a NUL byte"},
        {"cmd:docker_logs", R"({"containerId":"c"})", "bad payload: missing field `tail`"},
        {"cmd:docker_wait_exit", R"({"containerId":"c","timeoutMs":-1})", "bad payload: "},
        {"cmd:docker_start", R"("c")", "bad payload: "},
        {"cmd:docker_stop", R"({"containerId":"c","containerId":"d"})", "bad payload: duplicate field `containerId`"},
        {"cmd:docker_inspect", "[]", "bad payload: "},
        // A readable payload meets the missing engine; the array form holds the fields in order.
        {"cmd:docker_stop", R"(["c", null])", "capability unavailable: docker"},
        {"cmd:docker_logs", R"(["c", 5])", "capability unavailable: docker"},
    };
    for (const auto& c : cases) {
        const std::string error = error_of(run(without, std::string(c.type), c.payload));
        EXPECT_TRUE(error.starts_with(c.error_start)) << c.type << " " << c.payload << " → " << error;
    }
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(DockerModuleStub, RoutesByRuntimeAndRefusesWhatItDoesNotCarryOut) {
    DockerModule process = module(/*with_client=*/false, /*process_runtime=*/true);
    // Container commands go to the process workloads.
    EXPECT_EQ(json::dump(run(process, "cmd:docker_inspect", R"({"containerId":"c"})").value()),
              R"({"id":"c","state":{"running":false}})");
    EXPECT_EQ(error_of(run(process, "cmd:docker_pause", "{}")),
              "capability unavailable: process runtime has no equivalent for cmd:docker_pause");
    // The companion commands behave alike under both runtimes.
    const std::string health = error_of(run(process, "cmd:health_check", R"({"port":1})"));
    EXPECT_TRUE(health.starts_with("bad payload: missing field `path`")) << health;
    const std::string forward = error_of(run(process, "cmd:http_forward", R"({"url":"http://127.0.0.1/"})"));
    EXPECT_TRUE(forward.starts_with("bad payload: missing field `method`")) << forward;
    EXPECT_EQ(json::dump(run(process, "cmd:log_stream_stop", R"({"streamId":"s"})").value()), R"({"stopped":false})");
    DockerModule docker = module();
    EXPECT_EQ(error_of(run(docker, "cmd:docker_pause", "{}")), "capability unavailable: docker owns no command cmd:docker_pause");
}

TEST_F(DockerModuleStub, AStartThatFailsRemovesTheContainerAndGivesItsGpusBackAtOnce) {
    stub.script_json("/containers/create", R"({"Id":"c1"})");
    stub.script("/containers/c1/start", {500, R"({"message":"could not select device driver"})"});
    stub.script("/containers/c1", {204, ""});
    DockerModule docker = module();

    const auto result = run(docker, "cmd:docker_launch", R"({"image":"img","name":"recipe-a","gpuIds":[3]})");
    EXPECT_EQ(error_of(result),
              "start_container: Docker Engine answered 500 to /containers/c1/start: could not select device driver");
    // The removal follows the refused start and is forced, while the error given to the caller is
    // still the one from start, not one about the cleanup.
    EXPECT_EQ(request_lines(), (std::vector<std::string>{"POST /containers/create?name=recipe-a",
                                                         "POST /containers/c1/start",
                                                         "DELETE /containers/c1?force=true&v=false&link=false"}));
    // Erased, not released: a container that never ran holds no GPU for the grace period.
    EXPECT_TRUE(claims.claims().empty());
    EXPECT_TRUE(claims.claimed().empty());
}

TEST_F(DockerModuleStub, ALaunchCutOffBeforeItsStartAnsweredRemovesItsContainer) {
    stub.script_json("/containers/create", R"({"Id":"c2"})");
    // The engine takes the request and never answers, so the module cannot know whether the
    // container runs and has to remove it in either case.
    stub.script("/containers/c2/start", {200, "", DockerEngineStub::Reply::Behaviour::Hang});
    stub.script("/containers/c2", {204, ""});
    // At 5 ms per second the launch limit of 120 seconds passes in 600 ms, well under the 5
    // seconds allowed below. The message still names the unscaled 120000ms.
    DockerModule docker = module(true, false, 5ms);

    const auto started = std::chrono::steady_clock::now();
    const auto result = run(docker, "cmd:docker_launch", R"({"image":"img","name":"recipe-b","gpuIds":[1]})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(error_of(result), "cmd:docker_launch exceeded worker timeout of 120000ms");
    // The removal is sent although the launch has used up its limit, and it is recorded before the
    // command returns; a cleanup under the same limit would be cut off too.
    EXPECT_EQ(request_lines().back(), "DELETE /containers/c2?force=true&v=false&link=false");
    EXPECT_TRUE(claims.claims().empty());
}

TEST_F(DockerModuleStub, EveryCommandEndsAtItsLimitWhenTheDaemonHangs) {
    const DockerEngineStub::Reply hang{200, "", DockerEngineStub::Reply::Behaviour::Hang};
    // Targets are scripted without their query: create is requested with ?name= and still meets
    // the hang.
    for (const std::string target : {"/containers/create", "/containers/h/start", "/containers/h/restart",
                                     "/containers/h/stop", "/containers/h", "/containers/h/json",
                                     "/containers/h/logs"}) {
        stub.script(target, hang);
    }
    // The longest limit sets the scale: 610 seconds at 5 ms each take 3050 ms, which stays under
    // the 5 seconds checked for every row. A factor of 10 ms would need 6100 ms and fail.
    DockerModule docker = module(true, false, 5ms);
    const struct {
        std::string_view type;
        std::string_view payload;
        std::string_view error;
    } cases[] = {
        {"cmd:docker_launch", R"({"image":"img","name":"n"})", "cmd:docker_launch exceeded worker timeout of 120000ms"},
        {"cmd:docker_start", R"({"containerId":"h"})", "cmd:docker_start exceeded worker timeout of 60000ms"},
        {"cmd:docker_restart", R"({"containerId":"h"})", "cmd:docker_restart exceeded worker timeout of 60000ms"},
        {"cmd:docker_stop", R"({"containerId":"h"})", "cmd:docker_stop exceeded worker timeout of 60000ms"},
        {"cmd:docker_remove", R"({"containerId":"h"})", "cmd:docker_remove exceeded worker timeout of 30000ms"},
        {"cmd:docker_inspect", R"({"containerId":"h"})", "cmd:docker_inspect exceeded worker timeout of 15000ms"},
        {"cmd:docker_logs", R"({"containerId":"h","tail":1})", "cmd:docker_logs exceeded worker timeout of 15000ms"},
        {"cmd:docker_wait_exit", R"({"containerId":"h","timeoutMs":1})",
         "cmd:docker_wait_exit exceeded worker timeout of 610000ms"},
    };
    // The wait asks for a timeoutMs of 1, yet it ends at the module's limit, because the engine's
    // reply to its inspect request never comes.
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(run(docker, std::string(c.type), c.payload)), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.type;
    }
}

TEST_F(DockerModuleStub, RemovalTakesAMissingContainerOrOneAlreadyGoingAsDone) {
    // A 404 and a 409 can both mean done. For 409 the status alone does not decide, the text does:
    // a removal already in progress ends as wanted, while a running container stays.
    stub.script("/containers/gone", {404, R"({"message":"No such container: gone"})"});
    stub.script("/containers/going", {409, R"({"message":"removal of container going is already in progress"})"});
    stub.script("/containers/busy", {409, R"({"message":"You cannot remove a running container busy"})"});
    DockerModule docker = module();
    EXPECT_EQ(error_of(run(docker, "cmd:docker_remove", R"({"containerId":"gone"})")), "succeeded: null");
    EXPECT_EQ(error_of(run(docker, "cmd:docker_remove", R"({"containerId":"going","force":true})")),
              "succeeded: null");
    // Left out of the payload, force is sent as false, so the engine may refuse and its words
    // reach the caller.
    EXPECT_EQ(error_of(run(docker, "cmd:docker_remove", R"({"containerId":"busy"})")),
              "remove_container: Docker Engine answered 409 to /containers/busy?force=false&v=false&link=false: "
              "You cannot remove a running container busy");
    EXPECT_EQ(request_lines()[1], "DELETE /containers/going?force=true&v=false&link=false");
}

TEST_F(DockerModuleStub, InspectAndWaitReadWhatTheEngineLeavesOut) {
    stub.script_json("/containers/bare/json", R"({"Id":"bare"})");
    stub.script_json("/containers/up/json", R"({"State":{"Running":true,"Status":"running"}})");
    DockerModule docker = module();
    EXPECT_EQ(error_of(run(docker, "cmd:docker_inspect", R"({"containerId":"bare"})")),
              R"(succeeded: {"state":{"running":false,"exitCode":0,"oomKilled":false,"status":""}})");
    // A timeoutMs of 0 still looks at the container once. Without a state it counts as not
    // running, so the wait ends with exit code 0 and not with a timeout.
    EXPECT_EQ(error_of(run(docker, "cmd:docker_wait_exit", R"({"containerId":"bare","timeoutMs":0})")),
              R"(succeeded: {"exitCode":0})");
    // A huge wait is bounded by the module's limit, not by an overflowing deadline.
    DockerModule hurried = module(true, false, 2ms);
    // The container is reported as running at each look, so the limit is what ends the wait: 610
    // seconds at 2 ms each, about 1220 ms.
    EXPECT_EQ(error_of(run(hurried, "cmd:docker_wait_exit", R"({"containerId":"up","timeoutMs":18446744073709551615})")),
              "cmd:docker_wait_exit exceeded worker timeout of 610000ms");
}

}  // namespace
}  // namespace tamber_worker::containers
