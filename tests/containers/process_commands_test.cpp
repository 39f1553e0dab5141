// The container commands under the process runtime, against real engine
// processes (the stand-in engine program): what a launch starts and records,
// how stop, start, restart and remove treat the entry, and the waits.
#include "containers/process_commands.hpp"

#include <gtest/gtest.h>

#include "containers/docker_module.hpp"
#include "engine/gpu_claims.hpp"
#include "engine/process/process_fixture.hpp"

namespace tamber_worker::containers {
namespace {

using namespace std::chrono_literals;
using engine::process::test::eventually;
using engine::process::test::kEngineBinary;
using engine::process::test::process_ended;
using engine::process::test::registry_has;

// Most tests call the process commands directly, without a DockerModule in between; the last two
// go through the module, for its time limit and its routing.
class ProcessCommands : public engine::process::test::ProcessRuntimeTest {
protected:
    ProcessCommands() {
        // The image this worker claims to hold. A launch that asks for another one is refused as a
        // mismatch.
        env.set("TMBR_ENGINE_IMAGE_DIGEST", "tamber/engine:1");
        // The words of this command come first in a workload's arguments; those from a payload's
        // "command" follow them.
        env.set("TMBR_PROCESS_ENGINE_COMMAND", kEngineBinary + " --port 0 --port-optional");
    }

    // The short poll interval keeps the waits quick, while the grace leaves an engine two seconds
    // to end after SIGTERM.
    router::CommandResult command(std::string type, std::string_view payload) {
        return run(run_process_container_command(std::move(type), json::parse(payload).value(), context,
                                                 {.stop_grace = 2000ms, .wait_poll_interval = 20ms}));
    }

    // Gives the new id, or an empty string after recording a failure. ASSERT macros cannot be used
    // in a function that returns a value, so the test itself goes on.
    std::string launch(std::string_view payload) {
        auto launched = command("cmd:docker_launch", payload);
        EXPECT_TRUE(launched) << (launched ? "" : launched.error().display());
        return launched ? launched->get<std::string>() : std::string();
    }

    // A failed inspect reads as not running, so a false alone does not tell whether the entry
    // still exists.
    bool running(const std::string& id) {
        const auto inspected = command("cmd:docker_inspect", json::dump(json::Value{{"containerId", id}}));
        return inspected && (*inspected)["state"]["running"].get<bool>();
    }

    // Gives 0 both for an unknown id and for an entry without a child process, so tests check for
    // a positive pid before they rely on it. The registry stays locked until the return.
    pid_t pid_of(const std::string& id) {
        auto registry = engine::process::process_workloads().lock();
        const auto* workload = registry.find(id);
        return workload != nullptr && workload->child ? workload->child->pid() : 0;
    }

    // An empty string stands for success, so comparing with "" checks for success and prints the
    // error if there was one.
    std::string error_of(const router::CommandResult& result) { return result ? "" : result.error().display(); }
};

TEST_F(ProcessCommands, RefusalsBeforeAnyProcessStarts) {
    const struct {
        std::string_view payload;
        std::string_view error;
    } cases[] = {
        {R"({"name":"e"})", "bad payload: image is required"},
        {R"({"image":7})", "bad payload: image is required"},
        // A payload that is not an object has no keys at all.
        {R"(["tamber/engine:1"])", "bad payload: image is required"},
        // A port is a TCP port, never its low 16 bits (70000 would be 4464).
        {R"({"image":"tamber/engine:1","port":70000})", "bad payload: port 70000 is not a TCP port (0 to 65535)"},
        {R"({"image":"other/engine:2"})",
         "capability unavailable: engine mismatch: baked=tamber/engine:1, requested=other/engine:2"},
    };
    // The payload is printed on a mismatch, since all cases fail at this same line.
    for (const auto& c : cases) EXPECT_EQ(error_of(command("cmd:docker_launch", c.payload)), c.error) << c.payload;

    // A command of blanks is no command; a wrong image is still reported first.
    env.set("TMBR_PROCESS_ENGINE_COMMAND", "  \t ");
    EXPECT_EQ(error_of(command("cmd:docker_launch", R"({"image":"tamber/engine:1"})")),
              "capability unavailable: TMBR_PROCESS_ENGINE_COMMAND is required for process runtime");
    EXPECT_EQ(error_of(command("cmd:docker_launch", R"({"image":"x"})")),
              "capability unavailable: engine mismatch: baked=tamber/engine:1, requested=x");

    // These commands share one check of containerId: a number in its place and a payload that is
    // no object get the same answer.
    for (std::string_view type : {"cmd:docker_start", "cmd:docker_stop", "cmd:docker_remove", "cmd:docker_restart",
                                  "cmd:docker_inspect", "cmd:docker_logs", "cmd:docker_wait_exit"}) {
        EXPECT_EQ(error_of(command(std::string(type), R"({"containerId":5})")),
                  "bad payload: containerId is required")
            << type;
        EXPECT_EQ(error_of(command(std::string(type), R"(["process-engine-1"])")),
                  "bad payload: containerId is required")
            << type;
    }
    EXPECT_EQ(error_of(command("cmd:docker_pause", "{}")),
              "capability unavailable: process runtime has no equivalent for cmd:docker_pause");
    // None of the refused commands left an entry behind, so they stopped before anything was
    // registered.
    EXPECT_TRUE(engine::process::process_workloads().lock().entries().empty());
}

TEST_F(ProcessCommands, LaunchStartsTheEngineCommandWithThePayloadsArgumentsEnvironmentAndGpus) {
    // The doubled and leading blanks must not produce empty arguments. COUNT is no string, and "1"
    // and 2.5 are no integers, so the checks below expect them to be dropped without failing the
    // launch.
    const std::string id = launch(
        R"({"image":"tamber/engine:1","command":" --print-env  --stdout ready","port":8123,)"
        R"("env":{"ENGINE_MODE":"fast","COUNT":3,"OTHER":"x"},"gpuIds":["1",3,0,2.5]})");
    const pid_t pid = pid_of(id);
    ASSERT_GT(pid, 0);
    // No name: the engine is called "engine".
    EXPECT_EQ(id, fmt::format("process-engine-{}", pid));
    EXPECT_TRUE(running(id));

    const auto logs_of = [&] {
        return command("cmd:docker_logs", json::dump(json::Value{{"containerId", id}})).value().get<std::string>();
    };
    // The arguments ask for the environment before "ready", so once that word is in the log the
    // variables are expected to be there too.
    ASSERT_TRUE(eventually([&] { return logs_of().find("ready") != std::string::npos; }));
    const std::string logs = logs_of();
    EXPECT_NE(logs.find("ENGINE_MODE=fast\n"), std::string::npos);
    EXPECT_NE(logs.find("OTHER=x\n"), std::string::npos);
    EXPECT_EQ(logs.find("COUNT="), std::string::npos);
    // Only the integers of gpuIds, in order.
    EXPECT_NE(logs.find("CUDA_VISIBLE_DEVICES=3,0\n"), std::string::npos);

    {
        // The lock is held for this block alone; the launch further down needs the registry
        // itself.
        auto registry = engine::process::process_workloads().lock();
        const auto* workload = registry.find(id);
        ASSERT_NE(workload, nullptr);
        // The payload's port is recorded in the entry and not added to the arguments, which still
        // say "--port 0".
        EXPECT_EQ(workload->port, 8123);
        EXPECT_EQ(workload->engine_image, "tamber/engine:1");
        EXPECT_EQ(workload->spawn.args,
                  (std::vector<std::string>{"--port", "0", "--port-optional", "--print-env", "--stdout", "ready"}));
    }
    // The claim is filed under the workload's id and keeps the same filtered order of GPUs as the
    // environment variable.
    const auto claims = engine::process_gpu_claims().claims();
    ASSERT_TRUE(claims.contains(id));
    EXPECT_EQ(claims.at(id).gpu_indices, (std::vector<std::uint32_t>{3, 0}));
    EXPECT_NE(engine::process::test::read_file(engine::process::process_state_path(context->runtime_dir)).find(id),
              std::string::npos);

    // A name of its own names the workload.
    const std::string named = launch(R"({"image":"tamber/engine:1","name":"vllm"})");
    EXPECT_EQ(named, fmt::format("process-vllm-{}", pid_of(named)));
}

TEST_F(ProcessCommands, StopAndRestartKeepTheEntryAndRemoveForgetsIt) {
    const std::string id = launch(R"({"image":"tamber/engine:1"})");
    const std::string ref = json::dump(json::Value{{"containerId", id}});
    // Remembered now, because after the stop the entry no longer leads to this process.
    const pid_t first = pid_of(id);

    ASSERT_EQ(command("cmd:docker_stop", ref).value(), json::Value(nullptr));
    EXPECT_TRUE(process_ended(first));
    // Not running and yet registered: a stopped entry keeps what a later start needs.
    EXPECT_FALSE(running(id));
    EXPECT_TRUE(registry_has(id));
    // Ended by SIGTERM: no exit code.
    EXPECT_EQ(json::dump(command("cmd:docker_wait_exit", ref).value()), R"({"statusCode":null})");

    // The stopped workload starts again under its id.
    ASSERT_EQ(error_of(command("cmd:docker_start", ref)), "");
    // The id was built from the first pid and stays as it is, so from here on its number differs
    // from that of the running process.
    const pid_t second = pid_of(id);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(running(id));

    // A restart is a stop and a start: a new process, the same entry.
    ASSERT_EQ(error_of(command("cmd:docker_restart", ref)), "");
    const pid_t third = pid_of(id);
    EXPECT_GT(third, 0);
    EXPECT_NE(third, second);
    EXPECT_TRUE(process_ended(second));
    EXPECT_TRUE(running(id));

    ASSERT_EQ(command("cmd:docker_remove", ref).value(), json::Value(nullptr));
    EXPECT_TRUE(process_ended(third));
    EXPECT_FALSE(registry_has(id));
    // With the entry gone there is nothing to start from, so both commands fail, where a merely
    // stopped workload would have come back.
    EXPECT_EQ(error_of(command("cmd:docker_start", ref)), "process workload not found");
    EXPECT_EQ(error_of(command("cmd:docker_restart", ref)), "process workload not found");
}

TEST_F(ProcessCommands, UnknownIdsReadAsNothingThere) {
    // The registry has no such entry. Commands that end or read something treat that as already
    // done or empty; the start needs an entry and is the one that fails.
    const std::string ref = R"({"containerId":"process-engine-999999"})";
    EXPECT_EQ(command("cmd:docker_stop", ref).value(), json::Value(nullptr));
    EXPECT_EQ(command("cmd:docker_remove", ref).value(), json::Value(nullptr));
    EXPECT_EQ(json::dump(command("cmd:docker_inspect", ref).value()),
              R"({"id":"process-engine-999999","state":{"running":false}})");
    EXPECT_EQ(command("cmd:docker_logs", ref).value(), json::Value(""));
    EXPECT_EQ(json::dump(command("cmd:docker_wait_exit", ref).value()), R"({"statusCode":null})");
    EXPECT_EQ(error_of(command("cmd:docker_start", ref)), "process workload not found");
    // An empty id is an id like any other.
    EXPECT_EQ(command("cmd:docker_stop", R"({"containerId":""})").value(), json::Value(nullptr));
}

TEST_F(ProcessCommands, WaitExitGivesTheExitCodeOrTimesOut) {
    // The wait normally begins while the engine still runs, 300 ms before it exits with 3, and has
    // to pick the code up from there.
    const std::string exiting = launch(R"({"image":"tamber/engine:1","command":"--exit-after-ms 300 --exit-code 3"})");
    EXPECT_EQ(json::dump(command("cmd:docker_wait_exit", json::dump(json::Value{{"containerId", exiting}})).value()),
              R"({"statusCode":3})");
    // The exit watcher still reports the death and clears the state file.
    ASSERT_TRUE(eventually([&] { return container_events().size() == 1; }));
    EXPECT_EQ(container_events()[0].payload["event"], "died");
    EXPECT_EQ(container_events()[0].payload["containerId"], exiting);

    const std::string lasting = launch(R"({"image":"tamber/engine:1"})");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(command("cmd:docker_wait_exit",
                               json::dump(json::Value{{"containerId", lasting}, {"timeoutMs", 200}}))),
              "process wait timed out");
    // Checks the lower bound alone, as a loaded machine may take longer. The timeout ends the wait
    // and leaves the engine running.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_TRUE(running(lasting));
}

// A removal dropped at the module's time limit while the engine ignores
// SIGTERM still ends the engine: its entry is already gone from the registry,
// so nothing else ever would.
TEST_F(ProcessCommands, ARemovalDroppedAtItsLimitStillEndsTheEngine) {
    // An engine that SIGTERM does not end, so that the removal has to sit through its whole grace.
    const std::string id = launch(R"({"image":"tamber/engine:1","command":"--ignore-term --stdout ready"})");
    const pid_t pid = pid_of(id);
    ASSERT_GT(pid, 0);
    // Its output says it ignores SIGTERM by now.
    ASSERT_TRUE(eventually([&] {
        // Without this wait the signal could arrive before the engine ignores it, and the removal
        // would finish within its limit.
        return command("cmd:docker_logs", json::dump(json::Value{{"containerId", id}})).value() == "ready";
    }));

    docker::DockerModuleState state;
    state.process_runtime = true;
    // Shrinks the module's seconds to 10 ms but leaves the grace in real time, so the limit
    // strikes first, at about 300 ms against 1000 ms.
    DockerModule module(std::move(state), {.limit_second = 10ms, .process_commands = {.stop_grace = 1000ms}});
    // The removal's limit is 30 "seconds" of 10 ms: 300 ms, well within the grace.
    const auto removed = run(module.handle("cmd:docker_remove", json::Value{{"containerId", id}}, *context));
    // The message speaks in nominal seconds: 30 of them read as 30000ms, though far less time has
    // passed.
    EXPECT_EQ(error_of(removed), "cmd:docker_remove exceeded worker timeout of 30000ms");
    // The grace goes on after the reply, so the end of the process is polled with a generous
    // limit.
    EXPECT_TRUE(eventually([&] { return process_ended(pid); }, 10s));
    EXPECT_FALSE(registry_has(id));
}

TEST_F(ProcessCommands, TheDockerModuleRoutesContainerCommandsToProcessesUnderTheProcessRuntime) {
    // The state has no Docker client, so a launch can succeed here only by way of the process
    // commands.
    docker::DockerModuleState state;
    state.process_runtime = true;
    DockerModule module(std::move(state));
    const auto launched =
        run(module.handle("cmd:docker_launch", json::Value{{"image", "tamber/engine:1"}, {"name", "sg"}}, *context));
    ASSERT_TRUE(launched) << error_of(launched);
    EXPECT_TRUE(launched->get<std::string>().starts_with("process-sg-"));
    // running() bypasses the module and still finds the workload, since both work on the one
    // process-wide registry.
    EXPECT_TRUE(running(launched->get<std::string>()));
    // The log streams still need the Docker Engine.
    EXPECT_EQ(error_of(run(module.handle("cmd:log_stream_start", json::Value::object(), *context))),
              "capability unavailable: docker");
}

}  // namespace
}  // namespace tamber_worker::containers
