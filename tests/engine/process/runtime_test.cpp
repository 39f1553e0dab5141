#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "cache/hub_layout.hpp"
#include "engine/docker/health_probe.hpp"
#include "engine/gpu_claims.hpp"
#include "engine/metrics_targets.hpp"
#include "engine/process/port_holder.hpp"
#include "engine/process/runtime.hpp"
#include "engine/routes.hpp"
#include "process_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_port.hpp"

namespace tamber_worker::engine::process::test {
namespace {

using namespace std::chrono_literals;

// Supplies a launch spec and an engine command that agree on one port. Both read the port member
// when called, so a test that changes it must do so before calling spec() or launch().
class Launching : public ProcessRuntimeTest {
protected:
    // This value must equal the spec's image, or the launch is refused with an engine mismatch
    // before anything is spawned.
    Launching() { env.set("TMBR_ENGINE_IMAGE_DIGEST", "tamber/engine:1"); }

    EngineLaunchSpec spec(std::vector<std::string> args = {}) {
        EngineLaunchSpec launch;
        launch.workload_name = "recipe-7-1700000000000";
        launch.engine_name = "vllm";
        // The requested image is what the state file records; the image below is the one compared
        // with the digest variable.
        launch.requested_image = "vllm/vllm-openai:v0.8.5";
        launch.image = "tamber/engine:1";
        launch.gpu_ids = {0, 2};
        // Two entries are there for their edge cases: one without an equals sign, which the model
        // references leave out, and one with the TMBR_ prefix, which must not reach the engine.
        launch.env = {"ENGINE_MODE=test", "NOEQUALS", "TMBR_LEAK=1"};
        launch.args = std::move(args);
        launch.health_path = "/health";
        launch.health_timeout = 20s;
        launch.host_port = port;
        return launch;
    }

    // The engine command as an operator would set it: program and leading arguments.
    std::string command() const { return fmt::format("{}  --port {}", kEngineBinary, port); }

    // An empty command means the default one, so a blank command has to be tested with whitespace.
    // The call blocks until the launch ends, which keeps the local runtime object alive for the
    // whole coroutine.
    LaunchResult launch(EngineLaunchSpec launch_spec, std::string engine_command = {}) {
        ProcessRuntime runtime_object(engine_command.empty() ? command() : std::move(engine_command));
        runtime_object.set_health_poll_interval(100ms);
        return run(runtime_object.launch(std::move(launch_spec), context));
    }

    // An id such as process-1234 gives 1234. The id keeps the first engine's pid across restarts,
    // so after a restart this is no longer the running process.
    static pid_t pid_of(const std::string& workload_id) {
        return static_cast<pid_t>(std::stoi(workload_id.substr(kProcessWorkloadPrefix.size())));
    }

    std::uint16_t port = test_support::unused_loopback_port();
};

// Call it only on a failed result. std::get throws if the error holds another alternative of the
// variant. The calls streamed after an assertion run only when that assertion has failed.
template <class Result>
const router::CommandError& command_error(const Result& result) {
    return std::get<router::CommandError>(result.error());
}

TEST_F(Launching, AHealthyEngineIsRegisteredPersistedAndWatched) {
    const auto env_file = run_dir / "env";
    // The 204 shows that a success status other than 200 also counts as healthy.
    const auto launched = launch(spec({"--health-delay-ms", "300", "--health-status", "204", "--env-file",
                                       env_file.string()}));
    ASSERT_TRUE(launched) << command_error(launched).display();
    const pid_t pid = pid_of(launched->workload_id);
    EXPECT_EQ(launched->workload_id, fmt::format("process-{}", pid));
    EXPECT_EQ(launched->engine_host, "127.0.0.1");

    // GPU ids {0, 2} become the value 0,2. The search for TMBR_ covers the spec's own TMBR_LEAK as
    // well as the digest variable set by the fixture.
    const auto engine_env = read_file(env_file);
    EXPECT_NE(engine_env.find("ENGINE_MODE=test\n"), std::string::npos);
    EXPECT_NE(engine_env.find("CUDA_VISIBLE_DEVICES=0,2\n"), std::string::npos);
    EXPECT_EQ(engine_env.find("TMBR_"), std::string::npos);

    // The whole file is compared as text, so field order and spacing are part of the expectation.
    // The pgid equals the pid because the engine leads its own process group, which is what lets a
    // stop reach its children.
    EXPECT_EQ(read_file(process_state_path(context->runtime_dir)),
              fmt::format(R"({{"supervisor_pid":{},"supervisor_instance_token":"{}","workloads":[)"
                          R"({{"workload_id":"process-{}","pgid":{},"host":"127.0.0.1","port":{},"engine":"vllm",)"
                          R"("engine_image":"vllm/vllm-openai:v0.8.5","gpu_ids":[0,2]}}]}})",
                          ::getpid(), process_instance_token(), pid, pid, port));
    {
        // The lock is held for this block only, since runtime code needs the same registry to make
        // progress.
        auto registry = process_workloads().lock();
        const auto* workload = registry.find(launched->workload_id);
        ASSERT_NE(workload, nullptr);
        EXPECT_EQ(workload->name, "recipe-7-1700000000000");
        EXPECT_EQ(workload->spawn.program, kEngineBinary);
        // The command is split at blanks, and its double space yields no empty word. The arguments
        // are therefore --port, the port number, then those of the spec, which puts
        // --health-delay-ms at index 2.
        EXPECT_EQ(workload->spawn.args.at(0), "--port");
        EXPECT_EQ(workload->spawn.args.at(2), "--health-delay-ms");
        EXPECT_EQ(workload->process_group, pid);
    }
    const auto claims = process_gpu_claims().claims();
    ASSERT_TRUE(claims.contains(launched->workload_id));
    EXPECT_EQ(claims.at(launched->workload_id).gpu_indices, (std::vector<std::uint32_t>{0, 2}));
    // An unset release time is what marks a claim as still held.
    EXPECT_FALSE(claims.at(launched->workload_id).released_at);
}

// Covers a blank command, an image other than the baked one and a program that does not exist. All
// three share one error category and must leave the registry empty.
TEST_F(Launching, RefusalsBeforeAnythingStarts) {
    const struct {
        std::string command;
        std::string image;
        std::string expected;
    } cases[] = {
        {" \t ", "tamber/engine:1", "process engine command is empty"},
        {"x", "tamber/engine:2", "engine mismatch: baked=tamber/engine:1, requested=tamber/engine:2"},
        {(run_dir / "missing-engine").string(), "tamber/engine:1", "spawn engine process: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto launch_spec = spec();
        launch_spec.image = c.image;
        const auto result = launch(std::move(launch_spec), c.command);
        ASSERT_FALSE(result) << c.command;
        EXPECT_EQ(command_error(result).text(), c.expected);
        EXPECT_EQ(command_error(result).category(), 6);
    }
    auto registry = process_workloads().lock();
    EXPECT_TRUE(registry.entries().empty());
}

TEST_F(Launching, AnEngineThatExitsFailsTheLaunchWithItsOutput) {
    // The constant 503 keeps the health check from passing, so the launch can end early only
    // through the engine's exit, well before the 20 s limit.
    const auto result = launch(spec({"--health-status", "503", "--exit-after-ms", "300", "--exit-code", "1", "--stderr",
                                     "CUDA out of memory\n"}));
    ASSERT_FALSE(result);
    EXPECT_EQ(command_error(result).kind(), router::CommandError::Kind::Message);
    EXPECT_EQ(command_error(result).text(), "engine process exited (exit status: 1); logs (tail): CUDA out of memory\n");
    {
        auto registry = process_workloads().lock();
        EXPECT_TRUE(registry.entries().empty());
    }
    // The file is expected to exist with an empty list, not to be missing: a failed launch still
    // rewrites it.
    EXPECT_NE(read_file(process_state_path(context->runtime_dir)).find(R"("workloads":[])"), std::string::npos);
    // The failed launch returned no id, so its claim is found by prefix and GPU set. Claims of
    // earlier tests may match too, and those must be released as well.
    for (const auto& [id, claim] : process_gpu_claims().claims()) {
        if (claim.process && id.starts_with(kProcessWorkloadPrefix) && claim.gpu_indices == std::vector<std::uint32_t>{0, 2}) {
            EXPECT_TRUE(claim.released_at) << id;
        }
    }
}

TEST_F(Launching, TheExitMessageCarriesTheLast256KiBOfOutputUpToTheLastLine) {
    // 300000 bytes are more than the 262144 that are kept, so the oldest output must be dropped.
    // The engine exits straight after writing, so the last line appears only if the output is
    // drained to its end before the message is built.
    const auto result = launch(spec({"--health-status", "503", "--stdout-bytes", "300000", "--stdout", "LAST LINE\n",
                                     "--exit-after-ms", "0"}));
    ASSERT_FALSE(result);
    const std::string prefix = "engine process exited (exit status: 0); logs (tail): ";
    const auto& text = command_error(result).text();
    ASSERT_TRUE(text.starts_with(prefix)) << text.substr(0, 200);
    EXPECT_EQ(text.size() - prefix.size(), kLogTailCapacity);
    EXPECT_TRUE(text.ends_with("xxx\nLAST LINE\n")) << text.substr(text.size() - 40);
}

TEST_F(Launching, AnEngineThatNeverAnswersHealthyIsStoppedAtTheDeadline) {
    auto launch_spec = spec({"--health-status", "503", "--stdout", "still loading\n", "--spawn-sleeper",
                             (run_dir / "sleeper").string()});
    launch_spec.health_timeout = 1s;
    const auto result = launch(std::move(launch_spec));
    ASSERT_FALSE(result);
    // The message has no exit status, because here the launch ends the engine rather than finding
    // it gone.
    EXPECT_EQ(command_error(result).text(), "engine health check timed out; logs (tail): still loading\n");
    // The sleeper is a process the engine started, and its pid is read from the file. Its end
    // shows that the whole group was stopped, not only the engine.
    const pid_t sleeper = std::stoi(read_file(run_dir / "sleeper"));
    EXPECT_TRUE(eventually([&] { return process_ended(sleeper); }));
    auto registry = process_workloads().lock();
    EXPECT_TRUE(registry.entries().empty());
}

TEST_F(Launching, OnlyATwoHundredsAnswerIsHealthy) {
    // The engine answers 404 for a path it does not serve.
    auto launch_spec = spec();
    launch_spec.health_path = "/ready";
    // Shortened because this launch is meant to run into its deadline.
    launch_spec.health_timeout = 1s;
    const auto result = launch(std::move(launch_spec));
    ASSERT_FALSE(result);
    EXPECT_TRUE(command_error(result).text().starts_with("engine health check timed out; logs (tail): "));
}

// The launch's port scan is not atomic with the engine's bind: a program that
// takes the port in between is a port conflict (the recipe launch then tries
// the next port), whether the engine exits on it or keeps running beside a
// stranger that answers its health path. The engine is gone either way.
TEST_F(Launching, APortTakenByAnotherProgramIsAPortConflict) {
    const struct {
        std::string name;
        bool stranger_answers_health;
        std::vector<std::string> engine_args;
    } cases[] = {
        {"the engine exits on the taken port", false, {"--health-status", "200"}},
        {"the engine runs on, the stranger answers healthy", true, {"--port-optional"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before spec() and the default command are built, as both take the port from this
        // member.
        port = test_support::unused_loopback_port();
        std::optional<testing::LoopbackHttpServer> answering;
        int silent = -1;
        // The port is taken either by a server that answers 200 or by a bare listener. The first
        // case catches a launch that would trust any healthy answer on the port without asking who
        // holds it.
        if (c.stranger_answers_health) {
            answering.emplace(testing::LoopbackHttpServer::Reply{.status = 200, .body = "ok"}, "127.0.0.1", port);
        } else {
            silent = test_support::hold_loopback_port(port);
            ASSERT_GE(silent, 0);
        }
        // Claims stay in the map after release, those of the previous round included. This
        // snapshot lets the loop below look only at ids the new launch added.
        const auto before = process_gpu_claims().claims();

        const auto result = launch(spec(c.engine_args));
        // Closed before the next assertion, which would return from the test on failure and leave
        // the port held.
        if (silent >= 0) ::close(silent);
        ASSERT_FALSE(result) << "the stranger's answer is not the engine's";
        EXPECT_TRUE(is_port_conflict(result.error())) << command_error(result).display();
        EXPECT_TRUE(process_workloads().lock().entries().empty());
        for (const auto& [id, claim] : process_gpu_claims().claims()) {
            if (!before.contains(id)) {
                EXPECT_TRUE(claim.released_at) << id;
            }
        }
        EXPECT_NE(read_file(process_state_path(context->runtime_dir)).find(R"("workloads":[])"), std::string::npos);
    }
}

// A listener of the engine's own group is the engine's, whichever process of
// the group holds it; a port nobody holds is no conflict either.
TEST(PortHolder, TellsTheEnginesGroupFromAStranger) {
    const std::uint16_t port = test_support::unused_loopback_port();
    EXPECT_EQ(tcp_port_holder(port, ::getpgrp()), PortHolder::Nobody);
    const int held = test_support::hold_loopback_port(port);
    ASSERT_GE(held, 0);
    // The test program itself holds the listener, so its own process group plays the engine's
    // part.
    EXPECT_EQ(tcp_port_holder(port, ::getpgrp()), PortHolder::EngineGroup);
    // The listener is unchanged and only the group asked about differs, so the verdict depends on
    // the group and not on the port alone.
    EXPECT_EQ(tcp_port_holder(port, ::getpgrp() + 100000), PortHolder::Stranger);
    EXPECT_EQ(tcp_port_holder(port, 0), PortHolder::Nobody) << "no group known: no verdict";
    ::close(held);
}

// An engine that exits while its port is looked at closes its listener a
// moment after its open files are gone: that listener is nobody's, never a
// stranger's (the launch would report a port clash instead of the exit).
TEST(PortHolder, AListenerOfAnExitingGroupIsNoStrangers) {
    // The moment between closing files and losing the listener is short, so several rounds give
    // the loop more chances to meet it.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::uint16_t port = test_support::unused_loopback_port();
        // The child says when it listens, and exits when its pipe closes.
        int ready[2];
        // Each side closes the ends it does not use. If the child kept the write end of go, its
        // read would never see the end of the pipe; if the parent kept that of ready, it would
        // wait forever for a child that died early.
        int go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit so that it does not run the test program's exit handlers
        // or flush its copied buffers. Parent and child both call setpgid, so the group exists
        // whichever runs first.
        if (child == 0) {
            ::setpgid(0, 0);
            ::close(ready[0]);
            ::close(go[1]);
            if (test_support::hold_loopback_port(port) < 0) ::_exit(2);
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
            (void)::read(go[0], &byte, 1);
            ::_exit(0);
        }
        ::setpgid(child, child);
        ::close(ready[1]);
        ::close(go[0]);
        char byte = 0;
        // Blocks until the child listens. A child that failed earlier closes the pipe without
        // writing, so the read returns 0 and the assertion fails.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(tcp_port_holder(port, child), PortHolder::EngineGroup);
        // Looked at while it exits, and until its listener is gone.
        ::close(go[1]);
        // The child is not reaped until after this loop, so its pid cannot be given to another
        // process while it is being asked about.
        for (;;) {
            const PortHolder holder = tcp_port_holder(port, child);
            EXPECT_NE(holder, PortHolder::Stranger);
            if (holder == PortHolder::Nobody) break;
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Status 0 rules out the child's own failure codes, 2 for the listener and 3 for the pipe.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST_F(Launching, ACrashIsReportedAsDiedAndTheWorkloadCanStartAgain) {
    const auto launched = launch(spec());
    ASSERT_TRUE(launched) << command_error(launched).display();
    const auto id = launched->workload_id;
    const pid_t first_pid = pid_of(id);
    // Route, metrics target and record are put in by hand, so the crash has one of each to clear.
    lock_engine_routes().insert(port, EngineRoute{id, "127.0.0.1"});
    process_engine_metrics_targets().insert({.workload_id = id, .host = "127.0.0.1", .port = port});
    process_engine_metrics_records().put(id, {.workload_id = id, .num_running = 2});

    // The engine is told to exit with code 3.
    EXPECT_EQ(run(engine::probe_engine_health("127.0.0.1", port, "/exit?code=3")), 200u);
    (void)drain.wait_until([](const std::vector<protocol::WsMessage>& messages) {
        return std::ranges::any_of(messages, [](const auto& m) { return m.type == "worker:container_event"; });
    });
    const auto died = container_events();
    // Exactly one event is expected: a missing one and a repeated one both fail. The wait above
    // drops its result because a timeout shows up here.
    ASSERT_EQ(died.size(), 1u);
    EXPECT_EQ(died[0].payload["event"], "died");
    EXPECT_EQ(died[0].payload["containerId"], id);
    EXPECT_EQ(died[0].payload["containerName"], "recipe-7-1700000000000");
    EXPECT_EQ(died[0].payload["nodeId"], "node-7");

    // These checks do not poll, so they require the cleanup to be complete by the time the event
    // can be seen.
    EXPECT_FALSE(process_engine_routes().find(port));
    EXPECT_FALSE(process_engine_metrics_targets().targets().contains(id));
    EXPECT_FALSE(process_engine_metrics_records().records().contains(id)) << "the record goes with its target";
    // The claim is kept with a release time rather than erased, which is why at() still finds it.
    EXPECT_TRUE(process_gpu_claims().claims().at(id).released_at);
    {
        auto registry = process_workloads().lock();
        // The entry survives the crash with its child and group cleared and the exit code kept.
        // Without it the restart below would find no workload to start.
        const auto* workload = registry.find(id);
        ASSERT_NE(workload, nullptr);
        EXPECT_FALSE(workload->child);
        EXPECT_FALSE(workload->process_group);
        EXPECT_EQ(workload->exit_code, 3);
        EXPECT_TRUE(workload->exit_handled);
    }
    EXPECT_NE(read_file(process_state_path(context->runtime_dir)).find(R"("workloads":[])"), std::string::npos);

    // Started again under the same id, the same way.
    ASSERT_TRUE(run(restart_process_workload(id, context)));
    pid_t second_pid = 0;
    {
        auto registry = process_workloads().lock();
        const auto* workload = registry.find(id);
        ASSERT_NE(workload, nullptr);
        ASSERT_TRUE(workload->child);
        second_pid = workload->child->pid();
        // The workload now follows a new pid and group although its id still contains the first
        // pid.
        EXPECT_EQ(workload->process_group, second_pid);
        // The exit fields must be reset, or the new engine would look as if it had already ended.
        EXPECT_FALSE(workload->exit_code);
        EXPECT_FALSE(workload->exit_handled);
    }
    EXPECT_NE(second_pid, first_pid);
    // Polled, so the test does not rely on the restart having waited for the engine to answer.
    EXPECT_TRUE(eventually([&] { return run(engine::probe_engine_health("127.0.0.1", port, "/health")) == 200u; }));
    EXPECT_NE(read_file(process_state_path(context->runtime_dir)).find(fmt::format(R"("pgid":{})", second_pid)),
              std::string::npos);
    // The claim under the same id is held again, with its release time cleared.
    EXPECT_FALSE(process_gpu_claims().claims().at(id).released_at);
    // The engine and image have a metrics profile: the target is back.
    EXPECT_TRUE(process_engine_metrics_targets().targets().contains(id));

    // Restarting what runs changes nothing.
    ASSERT_TRUE(run(restart_process_workload(id, context)));
    {
        auto registry = process_workloads().lock();
        // An unchanged pid proves that no second engine replaced the running one.
        EXPECT_EQ(registry.find(id)->child->pid(), second_pid);
    }
    const auto missing = run(restart_process_workload("process-1", context));
    ASSERT_FALSE(missing);
    EXPECT_EQ(command_error(missing).text(), "process workload not found");
}

TEST_F(Launching, StopTermsThenKillsTheWholeGroupAndSendsNoDiedEvent) {
    const auto sleeper_file = run_dir / "sleeper";
    const auto launched = launch(spec({"--ignore-term", "--spawn-sleeper", sleeper_file.string()}));
    ASSERT_TRUE(launched) << command_error(launched).display();
    const auto id = launched->workload_id;
    const pid_t pid = pid_of(id);
    const pid_t sleeper = std::stoi(read_file(sleeper_file));

    const auto started = std::chrono::steady_clock::now();
    run(stop_process_workload(id, true, 500ms));
    // The engine ignores SIGTERM, so the stop has to wait out the full 500 ms before it kills. A
    // shorter time would mean the grace period was skipped.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_TRUE(process_ended(pid));
    // Polled, unlike the engine above: the sleeper is not this program's own child, so the stop
    // cannot wait for it directly.
    EXPECT_TRUE(eventually([&] { return process_ended(sleeper); }));
    {
        auto registry = process_workloads().lock();
        const auto* workload = registry.find(id);
        ASSERT_NE(workload, nullptr);
        EXPECT_FALSE(workload->child);
        // The exit counts as handled, which goes with the absence of a died event checked below.
        EXPECT_TRUE(workload->exit_handled);
    }
    EXPECT_NE(read_file(process_state_path(context->runtime_dir)).find(R"("workloads":[])"), std::string::npos);
    // Leaves time for a late event to arrive; an empty list checked at once would prove little.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(container_events().empty());

    // Removing drops the entry; an unknown id is no error.
    run(stop_process_workload(id, false));
    // The second argument decides whether the entry is kept: true above left it in the registry,
    // false removes it.
    EXPECT_FALSE(registry_has(id));
    run(stop_process_workload("process-unknown", false));
}

// Signals to engine groups are recorded and dropped: an engine that nothing
// can end, as one stuck in the kernel would be.
struct UndeliveredSignals {
    static bool drop(pid_t, int) { return false; }
    // Replaces the sender for the whole program, not for one workload. The destructor puts the
    // previous one back, so keep the object in a narrow scope, or the fixture's final cleanup
    // could not signal engines either.
    UndeliveredSignals() : previous(set_group_signal_sender(&drop)) {}
    ~UndeliveredSignals() { set_group_signal_sender(previous); }
    GroupSignalSender previous;
};

TEST_F(Launching, AStopGivesUpOnAnEngineThatOutlivesSigkillAndReapsItLater) {
    const auto launched = launch(spec({"--ignore-term"}));
    ASSERT_TRUE(launched) << command_error(launched).display();
    const auto id = launched->workload_id;
    const pid_t pid = pid_of(id);
    {
        UndeliveredSignals undelivered;
        const auto started = std::chrono::steady_clock::now();
        // The two times are the wait after SIGTERM and the wait after SIGKILL. Together they make
        // 500 ms, so the 5 s bound leaves room for a slow machine and still catches a stop that
        // hangs.
        run(stop_process_workload(id, true, 200ms, 300ms));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    // The engine is still alive here, yet the registry below has let go of its child and group:
    // giving up must not leave the workload looking as if it ran.
    EXPECT_FALSE(process_ended(pid));
    {
        auto registry = process_workloads().lock();
        const auto* workload = registry.find(id);
        ASSERT_NE(workload, nullptr);
        EXPECT_FALSE(workload->child);
        EXPECT_FALSE(workload->process_group);
        EXPECT_TRUE(workload->exit_handled);
    }
    EXPECT_NE(read_file(process_state_path(context->runtime_dir)).find(R"("workloads":[])"), std::string::npos);

    // Once it does end, it is reaped, not left a zombie.
    ASSERT_EQ(::kill(-pid, SIGKILL), 0);
    // Asks for the process to be gone altogether. process_ended would not do, since it also
    // accepts a zombie.
    EXPECT_TRUE(eventually([&] { return !process_state(pid); }));
}

// The engines this test process runs with `--port <port>` that have not ended.
std::vector<pid_t> live_engines_on(std::uint16_t port) {
    std::vector<pid_t> pids;
    // The kernel separates the arguments in cmdline with NUL bytes, so option and number are
    // joined by one here, not by a blank.
    const std::string port_argument = fmt::format("--port{}{}", '\0', port);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const auto stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // The program name stands in parentheses and may itself contain blanks or a closing
        // parenthesis, so the fields are read from after the last one. From "42 (a) b) S 7" this
        // leaves "S 7": state S, parent 7.
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        // Only this program's own children count, so engines of another test run on the same
        // machine do not disturb the result.
        if (parent != ::getpid() || process_ended(pid)) continue;
        const auto command_line = read_file(entry.path() / "cmdline");
        if (command_line.starts_with(kEngineBinary) && command_line.find(port_argument) != std::string::npos) {
            pids.push_back(pid);
        }
    }
    return pids;
}

TEST_F(Launching, RestartsAtOnceLeaveExactlyOneEngineRunning) {
    // With this option an engine keeps running when its port is taken. A surplus engine would
    // otherwise exit by itself and hide the mistake this test looks for.
    const auto launched = launch(spec({"--port-optional"}));
    ASSERT_TRUE(launched) << command_error(launched).display();
    const auto id = launched->workload_id;
    // Stopped but kept, so that all the restarts start from the same idle entry.
    run(stop_process_workload(id, true, 2000ms));
    ASSERT_TRUE(live_engines_on(port).empty());

    std::vector<std::future<std::expected<void, LaunchError>>> restarts;
    for (int i = 0; i < 6; ++i) {
        // Each restart gets a strand of its own, so they are not serialised and can overlap on the
        // runtime's threads.
        restarts.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                                                 restart_process_workload(id, context), boost::asio::use_future));
    }
    // Every caller must see success, also one that finds the engine already started by another.
    for (auto& restart : restarts) EXPECT_TRUE(restart.get());

    pid_t tracked = 0;
    {
        auto registry = process_workloads().lock();
        ASSERT_TRUE(registry.find(id)->child);
        tracked = registry.find(id)->child->pid();
    }
    // Comparing with the tracked pid, not just the count, also rules out that the one survivor is
    // an engine the registry does not know. Polling allows for engines that are still ending.
    EXPECT_TRUE(eventually([&] { return live_engines_on(port) == std::vector<pid_t>{tracked}; }))
        << live_engines_on(port).size() << " engines run";
}

TEST_F(Launching, AnEngineThatExitsOnTermIsNotWaitedForLonger) {
    const auto launched = launch(spec());
    ASSERT_TRUE(launched) << command_error(launched).display();
    const auto started = std::chrono::steady_clock::now();
    // No times are passed, so the default grace applies; an engine that obeys SIGTERM must end the
    // stop well before 5 s.
    run(stop_process_workload(launched->workload_id, false));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(process_ended(pid_of(launched->workload_id)));
    EXPECT_FALSE(registry_has(launched->workload_id));
}

// Cancels a launch that is still polling: the 503 keeps it from finishing by itself while the test
// finds the engine's pids.
TEST_F(Launching, AnAbandonedLaunchLeavesNoEngineRunning) {
    const auto sleeper_file = run_dir / "sleeper";
    auto launch_spec = spec({"--health-status", "503", "--spawn-sleeper", sleeper_file.string()});
    // Declared in the test body, so it outlives the coroutine started from it below.
    ProcessRuntime runtime_object(command());
    runtime_object.set_health_poll_interval(100ms);
    auto strand = boost::asio::make_strand(runtime.executor());
    boost::asio::cancellation_signal cancel;
    std::promise<void> ended;
    boost::asio::co_spawn(strand, runtime_object.launch(std::move(launch_spec), context),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr, LaunchResult) { ended.set_value(); }));

    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sleeper_file); }));
    std::string id;
    ASSERT_TRUE(eventually([&] {
        auto registry = process_workloads().lock();
        if (registry.entries().empty()) return false;
        // The launch has not returned, so its id is taken from the registry, where the engine is
        // already listed before it is healthy.
        id = registry.entries().begin()->first;
        return true;
    }));
    const pid_t sleeper = std::stoi(read_file(sleeper_file));
    // Emitting a cancellation signal is not thread-safe against the operation it cancels, so it is
    // posted to the strand the launch runs on.
    boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);

    // The launch may report its end before the engine has been cleaned up, so registry and
    // processes are polled.
    EXPECT_TRUE(eventually([&] { return !registry_has(id); }));
    EXPECT_TRUE(eventually([&] { return process_ended(pid_of(id)) && process_ended(sleeper); }));
    EXPECT_TRUE(process_gpu_claims().claims().at(id).released_at);
}

TEST_F(Launching, RunningEnginesNameTheirModels) {
    auto launch_spec = spec({"--model", "Qwen/Qwen2.5-7B"});
    launch_spec.env.push_back("HF_HUB_OFFLINE=1");
    const auto launched = launch(std::move(launch_spec));
    ASSERT_TRUE(launched) << command_error(launched).display();
    const auto refs = run(process_workload_model_refs());
    ASSERT_EQ(refs.size(), 1u);
    // A reference joins program, arguments and environment with blanks. NOEQUALS is left out,
    // while TMBR_LEAK stays although the engine itself never receives it: the text comes from the
    // launch's settings, not from the running process.
    EXPECT_EQ(refs[0], fmt::format("{} --port {} --model Qwen/Qwen2.5-7B ENGINE_MODE=test TMBR_LEAK=1 HF_HUB_OFFLINE=1",
                                   kEngineBinary, port));

    // A cache folder name such as models--Qwen--Qwen2.5-7B is matched as Qwen/Qwen2.5-7B. Shorter
    // names match inside longer ones, so Qwen/Qwen2.5-7 counts as in use too, and a bare models--
    // names nothing and matches nothing.
    const struct {
        const char* model;
        bool expected;
    } cases[] = {
        {"Qwen/Qwen2.5-7B", true},
        {"models--Qwen--Qwen2.5-7B", true},
        {"Qwen/Qwen2.5-7", true},
        {"models--Other--Model", false},
        {"Other/Model", false},
        {"models--", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cache::model_list_contains(c.model, refs), c.expected) << c.model;

    // The entry is kept here, so the empty list shows that only running engines are counted, not
    // registered ones.
    run(stop_process_workload(launched->workload_id, true));
    EXPECT_TRUE(run(process_workload_model_refs()).empty());
}

}  // namespace
}  // namespace tamber_worker::engine::process::test
