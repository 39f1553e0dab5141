// The selfupdate module's commands against the real handover record in a
// temporary runtime directory, with real child processes standing in for the
// other generation, and the events it sends read off the real outbound queue.
#include "selfupdate/module.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gateway/stream_tracker.hpp"
#include "protocol/envelope.hpp"
#include "selfupdate/update_marker.hpp"
#include "support/config_fixtures.hpp"
#include "support/session_harness.hpp"

// POSIX leaves the declaration of environ to the program. SleepingChild passes it to posix_spawn,
// so the child gets this process's environment.
extern char** environ;

namespace tamber_worker::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Flag = node::HandoverSignals::Flag;

// Written both to the record and to TMBR_HANDOVER_TOKEN, so a test that becomes the replacement
// carries the token its record holds.
const std::string kToken(64, 'b');

// A sleeping child: the other generation's process, alive until killed.
class SleepingChild {
public:
    // Spawns the child and returns once its start ticks can be read. A failed spawn aborts the
    // whole test program. The sleep of 60 seconds bounds how long a child can outlive a test run
    // that dies before the destructor.
    SleepingChild() {
        std::string program = "/bin/sleep";
        std::string seconds = "60";
        // The argument array must hold mutable char pointers and end in a null pointer, which is
        // why the two strings are named locals and not literals.
        std::vector<char*> argv{program.data(), seconds.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) std::abort();
        // identity() dereferences the start ticks without a check, so the constructor may not
        // return before they are there.
        test_support::wait_until([this] { return node::read_process_start_ticks(pid()).has_value(); });
    }
    // Also reaps a child that kill_unreaped() left as a zombie. After an explicit kill() it does
    // nothing.
    ~SleepingChild() { kill(); }
    // A copy would kill and reap the same pid a second time, when the pid may already belong to
    // another process.
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // Pairs the pid with the process's start ticks, which tell it from a later process with the
    // same pid. Call it while the child is running, because the ticks are read anew on each call
    // and dereferenced unchecked.
    [[nodiscard]] node::ProcessIdentity identity() const { return {pid(), *node::read_process_start_ticks(pid())}; }
    // Killed and reaped.
    void kill() {
        // A pid of 0 would make ::kill signal the caller's whole process group, the test program
        // included, so this check has to come first.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Marks the child as reaped, so that a second call, such as the destructor's, returns at
        // once.
        pid_ = 0;
    }
    // Killed, left a zombie.
    void kill_unreaped() const {
        ::kill(pid_, SIGKILL);
        // waitid blocks until the child has exited, and WNOWAIT leaves it waitable. On return it
        // is therefore certainly a zombie, and kill() can still reap it later.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }

private:
    // 0 means there is no child to kill or reap.
    pid_t pid_ = 0;
};

// Gives each test its own runtime directory, record and event queue. The test process itself plays
// one generation: the old one when a test writes its own identity as old_process, or the
// replacement after become_replacement(). A SleepingChild plays the other.
class SelfUpdateModuleTest : public ::testing::Test {
protected:
    SelfUpdateModuleTest() {
        env.set("TMBR_RUNTIME_DIR", run_dir().string());
        // systemd sets these two variables for its services. Without them the worker counts as
        // unsupervised even when the test run itself is started by systemd, and the status test
        // expects exactly that text.
        env.unset("INVOCATION_ID");
        env.unset("NOTIFY_SOCKET");
        env.unset("TMBR_ENGINE_RUNTIME");
        // Each test starts as an ordinary worker. These are the variables that
        // become_replacement() sets, and the tests for an ordinary worker rely on their absence.
        for (const char* name : {"TMBR_HANDOVER_GENERATION", "TMBR_HANDOVER_TOKEN", "TMBR_HANDOVER_GATEWAY_PORT",
                                 "TMBR_HANDOVER_OLD_PID"}) {
            env.unset(name);
        }
        fs::create_directories(run_dir());
        // A copy is needed to point runtime_dir at the temporary directory before the context is
        // shared as const.
        router::ModuleContext copy = *test_support::make_context(runtime, queue.sender);
        copy.runtime_dir = run_dir();
        context = std::make_shared<const router::ModuleContext>(std::move(copy));
        reset_signals();
    }
    // Clears the flags on the way out too, so that tests outside this fixture in the same program
    // do not see them.
    ~SelfUpdateModuleTest() override { reset_signals(); }

    // The signals belong to the process and not to the fixture. A ReplacementCommitted flag left
    // over from one test would, for example, make the next test's abort fail as already committed.
    static void reset_signals() {
        for (const Flag flag : {Flag::HandoverActive, Flag::SessionYielded, Flag::ReplacementAbortRequested,
                                Flag::ReplacementCommitted}) {
            node::handover_signals().set(flag, false);
        }
    }

    fs::path run_dir() const { return dir.path() / "run"; }
    fs::path record_path() const { return run_dir() / node::kHandoverRecordFile; }

    // This process as the replacement of `generation_`, with the record in `state`.
    void become_replacement(node::HandoverState state, std::uint32_t old_pid) {
        env.set("TMBR_HANDOVER_GENERATION", generation_);
        env.set("TMBR_HANDOVER_TOKEN", kToken);
        env.set("TMBR_HANDOVER_GATEWAY_PORT", "8302");
        env.set("TMBR_HANDOVER_OLD_PID", std::to_string(old_pid));
        // old_pid must belong to a living process, since its start ticks are dereferenced
        // unchecked. This process's own identity goes in as the replacement.
        write_record(state, {.pid = old_pid, .start_ticks = *node::read_process_start_ticks(old_pid)},
                     node::current_process_identity().value());
    }

    // Writes a complete record with fresh times. Without a replacement, both of its fields stay
    // unset. The function returns void because ASSERT_TRUE needs that; a failure there leaves this
    // helper but does not stop the calling test.
    void write_record(node::HandoverState state, node::ProcessIdentity old_process,
                      std::optional<node::ProcessIdentity> replacement) {
        // Read once, so that the record expires exactly 600000 ms, ten minutes, after its creation
        // time.
        const std::int64_t now = protocol::unix_now_ms();
        node::HandoverRecord record{.generation = generation_,
                                    .token = kToken,
                                    .old_pid = old_process.pid,
                                    .old_start_ticks = old_process.start_ticks,
                                    .gateway_port = 8302,
                                    .old_gateway_port = 8300,
                                    .created_at_ms = now,
                                    .expires_at_ms = now + 600000,
                                    .state = state};
        if (replacement) {
            // The pid and its start ticks are set together, as one without the other does not
            // identify a process.
            record.replacement_pid = replacement->pid;
            record.replacement_start_ticks = replacement->start_ticks;
        }
        ASSERT_TRUE(node::write_handover_record(record_path(), record));
    }

    // Changes one field and writes the rest back as read, so the state and both identities are
    // kept. The record must exist already, because value() throws otherwise.
    void set_barrier_failures(std::uint64_t failures) {
        auto record = node::read_handover_record(record_path()).value();
        record.systemd_barrier_failures = failures;
        ASSERT_TRUE(node::write_handover_record(record_path(), record));
    }

    // Reads the file again on each call, so a test sees what the module has just written. It
    // throws when there is no readable record; use fs::exists where the record may be gone.
    node::HandoverRecord current() const { return node::read_handover_record(record_path()).value(); }

    // Runs the command's coroutine on the runtime and returns its result. Work the command leaves
    // in the background, such as the wait after an abort is finalised, may still be going on
    // afterwards.
    router::CommandResult command(std::string_view type, json::Value payload) {
        return runtime.run(module.handle(std::string(type), std::move(payload), *context));
    }
    router::CommandResult command(std::string_view type, const std::string& generation) {
        return command(type, json::Value{{"generation", generation}});
    }
    router::CommandResult command(std::string_view type) { return command(type, generation_); }

    // Filters the messages drained so far and does not consume them. Counts therefore add up over
    // a test: a second completion event shows as size 2.
    std::vector<protocol::WsMessage> events_of(std::string_view type) const {
        std::vector<protocol::WsMessage> found;
        for (auto& message : drain.messages()) {
            if (message.type == type) found.push_back(message);
        }
        return found;
    }

    // Fresh for every test: the finalised abort a test leaves behind is remembered by the process.
    std::string generation_ = node::random_hex(16).value();
    testing::ScopedEnv env;
    // The order of these members matters. The queue needs the runtime's executor, the drain takes
    // over the queue's receiver, and the module takes its marker path from dir. Destruction runs
    // in reverse, so the module goes before the runtime.
    testing::TempDir dir;
    test_support::RunningRuntime runtime{2, 2};
    router::OutboundChannel queue = router::make_outbound_queue(runtime.executor());
    test_support::FrameDrain drain{runtime, std::move(queue.receiver)};
    std::shared_ptr<const router::ModuleContext> context;
    // Short steps keep the tests quick, while the window of 5000 ms leaves ample room for the 200
    // ms during which one test keeps the replacement alive. The key is set so that describe()
    // reports the module as available.
    SelfUpdateModule module{SelfUpdateModuleOptions{.public_key = std::string(56, 'R'),
                                                    .marker_path = dir.path() / "tamber-update.json",
                                                    .finalization = {.window = 5000ms, .step = 20ms},
                                                    .metric_poll = 10ms}};
};

TEST_F(SelfUpdateModuleTest, StatusWithoutAHandoverStillReportsSystemdStreamsAndTheLock) {
    auto& tracker = gateway::gateway_stream_tracker();
    // One open stream during the command makes localActiveStreams 1, which a default of 0 could
    // not pass for.
    ASSERT_TRUE(tracker.try_begin_stream());
    const auto reply = command("cmd:handover_status", json::Value::object());
    // Ended before the first assertion on the reply, since a failing ASSERT returns at once and
    // would leave the stream counted for later tests.
    tracker.end_stream();
    ASSERT_TRUE(reply) << reply.error().display();
    // The dump is compared as text, so the order of the keys is checked as well. With no record
    // written, handover is null.
    EXPECT_EQ(reply->dump(),
              R"({"handover":null,"systemdHandover":{"required":false,"ready":true,"detail":"worker is not supervised )"
              R"(by systemd; MainPID transfer is not required"},"localActiveStreams":1,"ownsKernelLock":false})");
}

TEST_F(SelfUpdateModuleTest, StatusSummarisesTheRecordInItsKeyOrder) {
    SleepingChild replacement;
    // This process is the old generation here, which is why getpid() is expected as oldPid below.
    write_record(node::HandoverState::Draining, node::current_process_identity().value(), replacement.identity());
    set_barrier_failures(3);
    const auto reply = command("cmd:handover_status", json::Value::object());
    ASSERT_TRUE(reply);
    const json::Value& summary = (*reply)["handover"];
    // Doubled braces are fmt's escape for a single one. The creation time came from the clock in
    // write_record(), so the expected value is read back from the record.
    EXPECT_EQ(summary.dump(), fmt::format(R"({{"generation":"{}","state":"draining","oldPid":{},"replacementPid":{},)"
                                          R"("oldGatewayPort":8300,"gatewayPort":8302,"activeStreams":0,)"
                                          R"("systemdBarrierFailures":3,"createdAtMs":{}}})",
                                          generation_, ::getpid(), replacement.pid(), current().created_at_ms));
}

TEST_F(SelfUpdateModuleTest, CommandsAreRefusedWithTheirExactTexts) {
    struct Case {
        std::string_view type;
        json::Value payload;
        std::string error;
    };
    // The first three payloads have no generation, a number for it, or are null. They get the
    // payload error although this worker is no replacement either, so the payload is checked
    // first. The next two pass that check and fail on the missing handover role.
    const std::vector<Case> cases = {
        {"cmd:handover_drain", json::Value::object(), "bad payload: handover command requires generation"},
        {"cmd:handover_abort", json::Value{{"generation", 7}}, "bad payload: handover command requires generation"},
        {"cmd:handover_abort_finalize", json::Value(nullptr), "bad payload: handover command requires generation"},
        {"cmd:handover_drain", json::Value{{"generation", generation_}}, "this worker is not a handover replacement"},
        {"cmd:handover_abort", json::Value{{"generation", generation_}}, "this worker is not a handover replacement"},
        {"cmd:handover_nothing", json::Value{{"generation", generation_}}, "selfupdate owns no command cmd:handover_nothing"},
    };
    for (const Case& each : cases) {
        const auto reply = command(each.type, each.payload);
        ASSERT_FALSE(reply) << each.type;
        EXPECT_EQ(reply.error().display(), each.error) << each.type;
    }
}

TEST_F(SelfUpdateModuleTest, TheReplacementAuthorisesTheDrainAgainAndAgainButOnlyForItsGeneration) {
    SleepingChild old_generation;
    become_replacement(node::HandoverState::ReplacementReady, old_generation.pid());

    const auto mismatch = command("cmd:handover_drain", std::string(32, 'c'));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().display(), "handover generation mismatch");
    // A refused command must leave the record as it was.
    EXPECT_EQ(current().state, node::HandoverState::ReplacementReady);

    // The first round starts from replacement_ready, the second from drain_authorized. The second
    // shows that a repeated command succeeds and does not fail as an invalid transition.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto reply = command("cmd:handover_drain");
        ASSERT_TRUE(reply) << reply.error().display();
        EXPECT_EQ(reply->dump(), fmt::format(R"({{"ok":true,"generation":"{}"}})", generation_));
        EXPECT_EQ(current().state, node::HandoverState::DrainAuthorized);
    }
}

TEST_F(SelfUpdateModuleTest, TheReplacementRequestsAnAbortUnlessItHasCommitted) {
    SleepingChild old_generation;
    become_replacement(node::HandoverState::Draining, old_generation.pid());

    // The record still says draining, so the refusal can come from this flag alone.
    node::handover_signals().set(Flag::ReplacementCommitted, true);
    const auto refused = command("cmd:handover_abort");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "handover already committed and cannot be aborted");
    EXPECT_EQ(current().state, node::HandoverState::Draining) << "the record is not touched";

    node::handover_signals().set(Flag::ReplacementCommitted, false);
    const auto reply = command("cmd:handover_abort");
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->dump(), fmt::format(R"({{"ok":true,"generation":"{}","oldResuming":true}})", generation_));
    EXPECT_EQ(current().state, node::HandoverState::AbortRequested);
    // An accepted abort leaves two traces: the state in the record and this flag within the
    // process.
    EXPECT_TRUE(node::handover_signals().is_set(Flag::ReplacementAbortRequested));
}

TEST_F(SelfUpdateModuleTest, AFinalizedAbortWaitsForTheReplacementToEndThenRemovesTheRecordAndReports) {
    SleepingChild replacement;
    // This process is the old generation and has already resumed, the state from which an abort
    // can be finalised.
    write_record(node::HandoverState::OldResumed, node::current_process_identity().value(), replacement.identity());
    // The count must reach the completion event, which is sent after the record that holds it has
    // been removed.
    set_barrier_failures(2);
    // The temporary stream closes at the end of the statement, so the claim file is complete
    // before the command looks for it.
    std::ofstream(run_dir() / node::kHandoverClaimFile) << "claim";

    const auto reply = command("cmd:handover_abort_finalize");
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->dump(), fmt::format(R"({{"ok":true,"generation":"{}"}})", generation_));
    // The reply comes while the replacement is still running. By then the record is already
    // sealed, with its token emptied and its expiry at 0, and the claim file is gone; only the
    // removal of the record waits.
    const node::HandoverRecord sealed = current();
    EXPECT_EQ(sealed.state, node::HandoverState::AbortFinalized);
    EXPECT_EQ(sealed.token, "");
    EXPECT_EQ(sealed.expires_at_ms, 0);
    EXPECT_FALSE(fs::exists(run_dir() / node::kHandoverClaimFile));

    // Still running: nothing is cleaned, nothing is reported.
    std::this_thread::sleep_for(200ms);
    // The pause of 200 ms spans about ten steps of 20 ms, so the wait has looked at the living
    // replacement several times by now.
    EXPECT_TRUE(fs::exists(record_path()));
    EXPECT_TRUE(events_of("worker:handover_complete").empty());

    // A zombie is gone too: this process has not reaped it yet.
    replacement.kill_unreaped();
    test_support::wait_until([&] { return !events_of("worker:handover_complete").empty(); });
    // Checked right after the event appears, without waiting again: the record has to be removed
    // before the completion is reported.
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_EQ(events_of("worker:handover_complete")[0].payload.dump(),
              fmt::format(R"({{"nodeId":"node-7","generation":"{}","aborted":true,"systemdBarrierFailures":2}})",
                          generation_));

    // Repeated: answered again, and reported again although the record is gone.
    ASSERT_TRUE(command("cmd:handover_abort_finalize"));
    test_support::wait_until([&] { return events_of("worker:handover_complete").size() == 2; });
}

TEST_F(SelfUpdateModuleTest, AbortFinalizationRefusesWhatIsNotThisOldGenerationsAbort) {
    // A living process whose identity can stand in the record as an old generation other than this
    // one.
    SleepingChild other;
    // Still abort_requested: the old generation has not resumed yet.
    write_record(node::HandoverState::AbortRequested, node::current_process_identity().value(), std::nullopt);
    auto reply = command("cmd:handover_abort_finalize");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "handover state abort_requested cannot transition to abort_finalized");

    // Another process is the old generation.
    write_record(node::HandoverState::OldResumed, other.identity(), std::nullopt);
    reply = command("cmd:handover_abort_finalize");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "handover abort does not belong to this old generation");

    // Another generation was asked for.
    write_record(node::HandoverState::OldResumed, node::current_process_identity().value(), std::nullopt);
    reply = command("cmd:handover_abort_finalize", std::string(32, 'c'));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "handover abort does not belong to this old generation");
    // None of the refusals may move the record on; the last one written is still old_resumed.
    EXPECT_EQ(current().state, node::HandoverState::OldResumed);
}

TEST_F(SelfUpdateModuleTest, AReplacementThatOutlivesTheWindowTimesOutAndLeavesTheRecord) {
    SleepingChild replacement;
    write_record(node::HandoverState::AbortFinalized, node::current_process_identity().value(), replacement.identity());
    // Calls the wait directly in order to give it a window of 100 ms, about five steps, in place
    // of the module's 5000 ms. The child stays alive throughout, so the wait has to time out.
    auto waiting = wait_for_replacement_exit(replacement.identity(), generation_, record_path(),
                                             {.window = 100ms, .step = 20ms}, runtime.blocking());
    const auto waited = runtime.run(std::move(waiting));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().display(),
              fmt::format("timed out after 100ms waiting for the aborted replacement process to exit in handover "
                          "generation {} (last state: abort_finalized); inspect the replacement process and retry "
                          "abort finalization after it exits",
                          generation_));

    // A pid now used by another process (other start ticks) counts as gone.
    node::ProcessIdentity recycled = replacement.identity();
    // Same pid, start ticks one higher: the child itself still runs, but the identity no longer
    // matches it.
    ++recycled.start_ticks;
    EXPECT_FALSE(replacement_still_running(recycled));
    EXPECT_TRUE(replacement_still_running(replacement.identity()));
}

// Cleaning takes a finalised record to aborted and then removes it. The cases here are the ways
// around that path: already aborted, no record, a foreign generation, and a state too early for
// the transition.
TEST_F(SelfUpdateModuleTest, CleaningTheFinalizedAbort) {
    const node::ProcessIdentity self = node::current_process_identity().value();
    // Already aborted: removed without being written again.
    write_record(node::HandoverState::Aborted, self, std::nullopt);
    EXPECT_TRUE(clean_finalized_abort(record_path(), generation_));
    EXPECT_FALSE(fs::exists(record_path()));
    // Gone: nothing to do.
    EXPECT_TRUE(clean_finalized_abort(record_path(), generation_));
    // Another generation's record stays.
    write_record(node::HandoverState::AbortFinalized, self, std::nullopt);
    const auto refused = clean_finalized_abort(record_path(), std::string(32, 'c'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "refusing to clean a handover record from another generation");
    EXPECT_TRUE(fs::exists(record_path()));
    // Not finalized yet: the transition refuses.
    write_record(node::HandoverState::OldResumed, self, std::nullopt);
    const auto early = clean_finalized_abort(record_path(), generation_);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().display(), "handover state old_resumed cannot transition to aborted");
}

TEST_F(SelfUpdateModuleTest, AnUncommittedReplacementReportsEachRiseOfFailedTransfersThenItsCompletion) {
    // Must come before become_replacement(), while the handover variables are still unset.
    EXPECT_TRUE(module.spawn_tasks(context).empty()) << "an ordinary worker reports nothing";

    SleepingChild old_generation;
    become_replacement(node::HandoverState::Committing, old_generation.pid());
    const std::vector<core::TaskHandle> tasks = module.spawn_tasks(context);
    ASSERT_EQ(tasks.size(), 1u);
    // Gives the task about five polls of 10 ms with the count at 0. The first metric checked below
    // carries 1, so an initial 0 must not be reported.
    std::this_thread::sleep_for(50ms);
    set_barrier_failures(1);
    // Wait for this event before writing 2. Otherwise one poll could see the count go from 0
    // straight to 2 and report a single rise.
    test_support::wait_until([&] { return events_of("worker:handover_metric").size() == 1; });
    set_barrier_failures(2);
    test_support::wait_until([&] { return events_of("worker:handover_metric").size() == 2; });
    // The commit is what ends the task: it sends the completion with the last count, 2, and
    // finishes.
    node::handover_signals().set(Flag::ReplacementCommitted, true);
    test_support::wait_until([&] { return tasks[0].finished(); });

    const auto metrics = events_of("worker:handover_metric");
    EXPECT_EQ(metrics[0].payload.dump(),
              fmt::format(R"({{"nodeId":"node-7","generation":"{}","systemdBarrierFailures":1}})", generation_));
    EXPECT_EQ(metrics[1].payload["systemdBarrierFailures"], 2);
    const auto complete = events_of("worker:handover_complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].payload.dump(),
              fmt::format(R"({{"nodeId":"node-7","generation":"{}","systemdBarrierFailures":2}})", generation_));
}

TEST_F(SelfUpdateModuleTest, DescribeFollowsTheRuntimeTheKeyAndTheMarker) {
    // The same path as in the module's options, so the module reads the marker written here.
    const fs::path marker = dir.path() / "tamber-update.json";
    struct Case {
        std::optional<std::string> state;
        std::string detail;
    };
    // No state means no marker file. The reason is stored in each marker, but only rolled_back
    // shows it; the module stays available in all four cases.
    const std::vector<Case> cases = {
        {std::nullopt, "signing key present"},
        {"fresh", "signing key present; update pending confirmation"},
        {"stable", "signing key present"},
        {"rolled_back", "rolled back after crash loop: 3 restarts within 120s of update to 2"},
    };
    for (const Case& each : cases) {
        // Removing a file that does not exist is no error for fs::remove, so the first round
        // passes here too.
        fs::remove(marker);
        if (each.state) {
            ASSERT_TRUE(save_update_marker(marker, UpdateMarker{.state = *each.state,
                                                                .updated_at_ms = 1,
                                                                .rollback_reason = "3 restarts within 120s of update to 2"}));
        }
        const router::Capability capability = module.describe(*context);
        EXPECT_TRUE(capability.available);
        EXPECT_EQ(capability.detail, each.detail);
    }

    // The rolled_back marker of the last case is still on disk, so this also shows that a missing
    // key takes precedence over the marker.
    const SelfUpdateModule keyless(SelfUpdateModuleOptions{.marker_path = marker});
    EXPECT_FALSE(keyless.describe(*context).available);
    EXPECT_EQ(keyless.describe(*context).detail, "not configured (no TMBR_UPDATE_PUBKEY embedded)");

    // The module has its key and the marker is still there, yet the runtime setting decides both
    // the availability and the text.
    env.set("TMBR_ENGINE_RUNTIME", "Process");
    EXPECT_FALSE(module.describe(*context).available);
    EXPECT_EQ(module.describe(*context).detail, "self-update unavailable in immutable process runtime");
}

}  // namespace
}  // namespace tamber_worker::selfupdate
