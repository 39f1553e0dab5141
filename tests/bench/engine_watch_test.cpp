// The engine watch against a real Docker Engine run privately for this test
// and against real engine processes of the process runtime.
#include "bench/engine_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench_fixture.hpp"
#include "core/error_reports.hpp"
#include "docker/engine_api.hpp"
#include "engine/process/spawn.hpp"
#include "engine/process/workloads.hpp"
#include "support/private_dockerd.hpp"

namespace tamber_worker::bench {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The private daemon gets this image by import before the tests run, so creating a container does
// not depend on a registry.
constexpr std::string_view kWatchImage = "tamber-bench-watch:1";

// The watch, given up after `limit`: none when it had not reported by then.
asio::awaitable<std::optional<std::optional<EngineExitReport>>> watch_for(std::shared_ptr<const BenchEngineControl> control,
                                                                          std::string id,
                                                                          std::chrono::milliseconds limit) {
    // The limit starts to run when the timer is constructed, on the executor that also runs this
    // coroutine.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // This only builds the awaitable. An asio coroutine does not start until it is awaited, which
    // happens in the race below.
    auto watching = watch_bench_engine(std::move(control), std::move(id), 100ms);
    // The operator completes with whichever side finishes first and cancels the other, so a watch
    // that ran out of time does not linger. The result is a variant: index 0 holds what the watch
    // returned, index 1 means the timer fired.
    auto raced = co_await (std::move(watching) || timer.async_wait(asio::use_awaitable));
    // Leaves the outer optional empty, which stands for the time limit alone.
    if (raced.index() == 1) co_return std::nullopt;
    // The outer optional is filled even if the watch returned none. Callers can thus tell a watch
    // that ended without an exit report from one that was still running.
    co_return std::get<0>(raced);
}

// One private daemon serves the whole suite, while each test has its own session and environment.
// Container names differ between tests, so a container left behind by a failed assertion does not
// clash with the next test.
class BenchEngineWatchDocker : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dockerd_ = std::make_unique<testing::PrivateDockerd>();
        // Without a usable daemon the import is not tried and the flag stays false, which is why
        // SetUp looks at the skip reason before the flag.
        if (dockerd_->skip_reason().empty()) imported_ = dockerd_->import_busybox_image(std::string(kWatchImage));
    }
    static void TearDownTestSuite() { dockerd_.reset(); }

    void SetUp() override {
        // Has to precede the import check, or a host that cannot run the daemon would report a
        // failure instead of a skip.
        if (!dockerd_->skip_reason().empty()) GTEST_SKIP() << dockerd_->skip_reason();
        ASSERT_TRUE(imported_);
        // The control member is constructed before SetUp runs, so these tests rely on it looking
        // up the daemon's address when it is used, not when it is made.
        env.set("DOCKER_HOST", dockerd_->docker_host());
    }

    // Creates and starts a container running `script` under busybox sh.
    std::string start(const std::string& name, const std::string& script, const json::Value& host_config = json::Value::object()) {
        // The script is one argument to sh -c, so its quotes, semicolons and redirections are
        // interpreted by the shell inside the container.
        const json::Value body = {{"Image", kWatchImage},
                                  {"Cmd", {"/bin/busybox", "sh", "-c", script}},
                                  {"HostConfig", host_config}};
        auto client = docker::connect_docker();
        EXPECT_TRUE(client.has_value());
        auto id = session.runtime.run(client->create_container(name, body));
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().text());
        // A fatal assertion cannot be used in a function that returns a value, and EXPECT does not
        // stop it. Without this return the next call would dereference an empty result.
        if (!id) return {};
        auto started = session.runtime.run(client->start_container(*id));
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
        return *id;
    }

    static inline std::unique_ptr<testing::PrivateDockerd> dockerd_;
    static inline bool imported_ = false;
    testing::ScopedEnv env;
    bench_testing::BenchSession session;
    std::shared_ptr<const BenchEngineControl> control = docker_engine_control();
};

TEST_F(BenchEngineWatchDocker, ReportsAnExitWithItsCodeAndKeepsTheLogs) {
    // One line goes to each output stream, so the log checks below cover both. The sleep leaves
    // time for the watch to begin before the container exits with code 3.
    const auto id = start("bench-infer-exit-1", "echo loading weights; echo 'fatal: bad arg' >&2; sleep 1; exit 3");
    const auto report = session.runtime.run(watch_for(control, id, 20s));
    ASSERT_TRUE(report.has_value()) << "the watch reports within its period";
    ASSERT_TRUE(report->has_value());
    // The first dereference passes the time limit's optional, the second the watch's own.
    EXPECT_EQ(**report, (EngineExitReport{.exit_code = 3, .oom_killed = false}));

    // The logs have to be read before the container is removed. The same call after the removal is
    // expected to give none.
    const auto logs = session.runtime.run(collect_failure_logs(*control, id));
    ASSERT_TRUE(logs.has_value());
    EXPECT_NE(logs->find("loading weights"), std::string::npos);
    EXPECT_NE(logs->find("fatal: bad arg"), std::string::npos);
    EXPECT_EQ(session.runtime.run(check_engine_alive(*control, id)), EngineLiveness::Gone) << "stopped counts as gone";

    session.runtime.run(control->stop_and_remove(id));
    // A container that no longer exists counts as gone, just like the stopped one above.
    EXPECT_EQ(session.runtime.run(check_engine_alive(*control, id)), EngineLiveness::Gone);
    EXPECT_EQ(session.runtime.run(collect_failure_logs(*control, id)), std::nullopt);
}

TEST_F(BenchEngineWatchDocker, ARunningEngineIsAliveUntilItIsKilled) {
    const auto id = start("bench-infer-kill-1", "exec /bin/busybox sleep 60");
    EXPECT_EQ(session.runtime.run(check_engine_alive(*control, id)), EngineLiveness::Alive);
    // Comparing with nullopt tests the outer optional, so a watch that ended early without a
    // report would fail here too.
    EXPECT_EQ(session.runtime.run(watch_for(control, id, 600ms)), std::nullopt) << "no report while it runs";

    // The kill goes through a separate client and not through the control, so the watch has to
    // notice an end it was not told about.
    auto client = docker::connect_docker();
    ASSERT_TRUE(session.runtime.run(client->kill_container(id)).has_value());
    const auto report = session.runtime.run(watch_for(control, id, 20s));
    ASSERT_TRUE(report && report->has_value());
    // 137 is 128 + 9, the usual code for a process ended by SIGKILL. A kill for lack of memory
    // uses the same signal, so the code cannot tell the two apart and the flag is checked as well.
    EXPECT_EQ((*report)->exit_code, 137);
    EXPECT_FALSE((*report)->oom_killed);
    session.runtime.run(control->stop_and_remove(id));
}

TEST_F(BenchEngineWatchDocker, ReportsAnEngineKilledForLackOfMemory) {
    // Docker counts MemorySwap as memory and swap together, so equal values leave no swap. The 256
    // MiB buffer of dd is sixteen times the 16 MiB allowed.
    const json::Value limits = {{"Memory", 16 * 1024 * 1024}, {"MemorySwap", 16 * 1024 * 1024}};
    const auto id = start("bench-infer-oom-1", "/bin/busybox dd if=/dev/zero of=/dev/null bs=256M count=1; sleep 5", limits);
    const auto report = session.runtime.run(watch_for(control, id, 30s));
    ASSERT_TRUE(report && report->has_value());
    // The container is removed before the skip because GTEST_SKIP returns from the test, and the
    // removal at its end would not run.
    if (!(*report)->oom_killed) {
        session.runtime.run(control->stop_and_remove(id));
        GTEST_SKIP() << "this host's cgroups do not enforce the container's memory limit";
    }
    // Only the presence of a code is checked. If dd alone is killed, the shell carries on to the
    // sleep and ends with its own status, so the value depends on which process was hit.
    EXPECT_TRUE((*report)->exit_code.has_value()) << "with the exit code the daemon reports";
    session.runtime.run(control->stop_and_remove(id));
}

TEST(BenchEngineWatchUnreachable, AnUnreachableDaemonNeitherWatchesNorEndsTheSession) {
    bench_testing::BenchSession session;
    // The path lies in a fresh scratch folder where nothing listens, so the result does not depend
    // on a daemon the host may run.
    testing::ScopedEnv env("DOCKER_HOST", "unix://" + (session.scratch / "no.sock").string());
    auto control = docker_engine_control();
    const auto report = session.runtime.run(watch_for(control, "abc", 5s));
    ASSERT_TRUE(report.has_value()) << "the watch ends at once";
    // The watch came back within the limit, but must not claim an exit it could not observe.
    EXPECT_EQ(*report, std::nullopt);
    // A daemon that cannot be reached says nothing about the engine. Answering Gone would end a
    // session whose engine may still be running.
    EXPECT_EQ(session.runtime.run(check_engine_alive(*control, "abc")), EngineLiveness::Unknown);
    EXPECT_EQ(session.runtime.run(collect_failure_logs(*control, "abc")), std::nullopt);
}

// A process engine recorded in the process runtime's registry, as a launch records it.
std::string record_process_engine(bench_testing::BenchSession& session, const std::string& id, const std::string& script) {
    engine::process::ProcessSpawnParams params{.program = "/bin/sh", .args = {"-c", script}};
    auto spawned = engine::process::spawn_engine_process(params, session.runtime.executor());
    EXPECT_TRUE(spawned.has_value());
    if (!spawned) return id;
    auto registry = engine::process::process_workloads().lock();
    // The entry shares the child and the log tail with the spawn result. Using the child's pid as
    // the process group holds only if the spawn makes the child the leader of its own group.
    registry.insert(id, engine::process::ProcessWorkload{
                            .child = spawned->child,
                            .spawn = params,
                            .name = "bench-infer-" + id,
                            .process_group = spawned->child->pid(),
                            .log_tail = spawned->log_tail,
                            .context = session.context,
                        });
    return id;
}

TEST(BenchEngineWatchProcess, TheProcessRuntimeWatchesAndStopsItsOwnEngines) {
    bench_testing::BenchSession session;
    auto control = process_engine_control();

    const auto exiting = record_process_engine(session, "process-bench-exit", "echo loading; sleep 0.5; exit 4");
    const auto report = session.runtime.run(watch_for(control, exiting, 10s));
    ASSERT_TRUE(report && report->has_value());
    EXPECT_EQ(**report, (EngineExitReport{.exit_code = 4}));
    EXPECT_EQ(session.runtime.run(check_engine_alive(*control, exiting)), EngineLiveness::Gone);
    // As with Docker, the output has to stay readable after the exit, so it is collected before
    // stop_and_remove.
    const auto logs = session.runtime.run(collect_failure_logs(*control, exiting));
    ASSERT_TRUE(logs.has_value());
    EXPECT_NE(logs->find("loading"), std::string::npos);
    session.runtime.run(control->stop_and_remove(exiting));

    // With exec the shell is replaced by sleep, so the recorded pid is that of the long-running
    // process itself.
    const auto running = record_process_engine(session, "process-bench-run", "exec sleep 60");
    pid_t pid = 0;
    {
        // The pid is copied out now because the stop below removes the entry. The block releases
        // the lock before the control is called, since the control works on the same registry and
        // could otherwise block.
        auto registry = engine::process::process_workloads().lock();
        pid = registry.find(running)->child->pid();
    }
    EXPECT_EQ(session.runtime.run(check_engine_alive(*control, running)), EngineLiveness::Alive);
    session.runtime.run(control->stop_and_remove(running));
    {
        auto registry = engine::process::process_workloads().lock();
        EXPECT_EQ(registry.find(running), nullptr) << "the stop removes the workload";
    }
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so
    // this also requires the ended child to have been reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the engine process is gone";
    EXPECT_EQ(session.runtime.run(check_engine_alive(*control, running)), EngineLiveness::Gone);
}

TEST(BenchLaunchErrors, EachKindOfLaunchErrorBecomesItsOutcome) {
    const std::vector<protocol::FailurePattern> patterns = {
        {.id = "oom", .failure_class = protocol::FailureClass::Oom, .pattern = "out of memory"},
        {.id = "arg", .failure_class = protocol::FailureClass::EngineArg, .pattern = "unrecognized argument"},
    };
    // One launch error and the outcome expected from it. The pattern is the id of the failure
    // pattern that should match, or none.
    struct Case {
        router::CommandError error;
        BenchOutcome::Kind kind;
        BenchFailureKind failure_kind;
        std::optional<std::string> pattern;
        std::string error_text;
    };
    // Plain messages are matched against the patterns and blamed on the recipe by default, while
    // payload, capability and categorized errors count as infrastructure. The failure kind in the
    // oom row is a filler, since the loop compares it only for Failed.
    const std::vector<Case> cases = {
        {router::CommandError::bad_payload("bad args map"), BenchOutcome::Kind::Failed, BenchFailureKind::Infrastructure,
         std::nullopt, "bad args map"},
        {router::CommandError::capability_unavailable("docker socket unavailable: x"), BenchOutcome::Kind::Failed,
         BenchFailureKind::Infrastructure, std::nullopt, "docker socket unavailable: x"},
        {router::CommandError::message("CUDA error: out of memory"), BenchOutcome::Kind::Oom,
         BenchFailureKind::Infrastructure, "oom", "CUDA error: out of memory"},
        {router::CommandError::message("error: unrecognized argument --foo"), BenchOutcome::Kind::Failed,
         BenchFailureKind::Recipe, "arg", "error: unrecognized argument --foo"},
        {router::CommandError::message("engine exited"), BenchOutcome::Kind::Failed, BenchFailureKind::Recipe,
         std::nullopt, "engine exited"},
        {router::CommandError::categorized("image pull failed", 5), BenchOutcome::Kind::Failed,
         BenchFailureKind::Infrastructure, std::nullopt, "image pull failed"},
    };
    (void)core::take_error_reports();
    for (const auto& c : cases) {
        const auto outcome = classify_launch_error(c.error, patterns);
        EXPECT_EQ(outcome.kind, c.kind) << c.error_text;
        if (c.kind == BenchOutcome::Kind::Failed) {
            EXPECT_EQ(outcome.failure_kind, c.failure_kind) << c.error_text;
        }
        EXPECT_EQ(outcome.error, c.error_text);
        // A missing classification and one without a pattern id both read as none here.
        EXPECT_EQ(outcome.classification ? outcome.classification->pattern_id : std::nullopt, c.pattern) << c.error_text;
    }
    const auto reports = core::take_error_reports();
    ASSERT_TRUE(reports.has_value());
    std::vector<std::string> names;
    for (const auto& report : reports->reports) names.push_back(report.name + "/" + std::to_string(int(report.tag)));
    // Six classified errors leave just two entries, in this order. The number after the slash is
    // the report's tag.
    EXPECT_EQ(names, (std::vector<std::string>{"BenchEngineLaunchError/6", "BenchInfrastructureError/5"}));

    // A failed recipe profile takes the class of the logs; an oom class turns it into oom.
    const auto plain = BenchOutcome::failed(BenchFailureKind::Recipe, "Inference container exited during benchmark");
    EXPECT_EQ(classify_profile_failure(plain, patterns, "all fine").classification, std::nullopt);
    // The match sits on the second line of the logs, and the evidence is that whole line without
    // its line break. The kind changes to oom while the error text stays as it was.
    const auto oom = classify_profile_failure(plain, patterns, "line\nRuntimeError: out of memory\n");
    EXPECT_EQ(oom.kind, BenchOutcome::Kind::Oom);
    EXPECT_EQ(oom.error, "Inference container exited during benchmark");
    EXPECT_EQ(oom.classification->evidence_line, "RuntimeError: out of memory");
    // A match of another class is recorded without changing the kind.
    const auto arg = classify_profile_failure(plain, patterns, "unrecognized argument --x");
    EXPECT_EQ(arg.kind, BenchOutcome::Kind::Failed);
    EXPECT_EQ(arg.classification->failure_class, protocol::FailureClass::EngineArg);
}

}  // namespace
}  // namespace tamber_worker::bench
