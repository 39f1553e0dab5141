// The supervisor's part in a handover: a replacement waits for its data
// gateway before it reports itself ready, and a session that ends while the
// old generation hands over steps aside until the handover is withdrawn.
#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enrollment/controller_url.hpp"
#include "gateway/ports.hpp"
#include "gateway/stream_tracker.hpp"
#include "node/handover_record.hpp"
#include "support/config_fixtures.hpp"
#include "support/notify_listener.hpp"
#include "connection/supervisor_harness.hpp"

namespace tamber_worker::connection::supervisor_test {
namespace {

using Flag = node::HandoverSignals::Flag;

// The replacement's environment and write_record() both default to this value, so a record belongs
// to this replacement unless a test passes another generation.
constexpr std::string_view kGeneration = "0123456789abcdef0123456789abcdef";

// Records the states the supervisor asks for instead of carrying out a handover. The supervisor
// calls it from the runtime while the test thread reads, so the list is guarded by a mutex and
// targets() hands out a copy.
class RecordingHandover : public node::ReplacementHandover {
public:
    std::expected<void, node::HandoverError> transfer_systemd_main_pid(std::uint32_t) override { return {}; }
    std::expected<void, node::HandoverError> advance_replacement_handover(node::HandoverState target) override {
        const std::lock_guard lock(mutex_);
        // The target is noted before the refusal is decided, so a refused transition shows up in
        // targets() as well.
        targets_.push_back(target);
        if (refuse_) return std::unexpected(node::HandoverError::state("this worker is not a handover replacement"));
        return {};
    }
    std::vector<node::HandoverState> targets() const {
        const std::lock_guard lock(mutex_);
        return targets_;
    }
    // Call this before the SupervisorRun is created. The flag is a plain bool written outside the
    // mutex, and the start of the run is what orders this write before the supervisor's reads.
    void refuse() { refuse_ = true; }

private:
    mutable std::mutex mutex_;
    std::vector<node::HandoverState> targets_;
    bool refuse_ = false;
};

// The four variables that make this process a handover replacement.
class ReplacementEnv {
public:
    ReplacementEnv() {
        env_.set("TMBR_HANDOVER_GENERATION", std::string(kGeneration));
        env_.set("TMBR_HANDOVER_TOKEN", "secret");
        // The tests that let the gateway bind publish this same port number.
        env_.set("TMBR_HANDOVER_GATEWAY_PORT", "18300");
        env_.set("TMBR_HANDOVER_OLD_PID", "4242");
    }
    // The bound port belongs to the process, not to this object. Without the reset to 0, a later
    // replacement would find a gateway that already counts as bound and would skip its wait.
    ~ReplacementEnv() { gateway::publish_gateway_bound_port(0); }

private:
    testing::ScopedEnv env_;
};

// Runs a supervisor against a recorder, handover signals and a recording handover that all belong
// to the fixture. A test's SupervisorRun is a local, so it ends before these members are
// destroyed.
class SupervisorHandover : public ::testing::Test {
protected:
    void SetUp() override {
        // The stored identity carries no controller address, which leaves the one in the test's
        // configuration.
        store_identity(env_, identity_from(ca_, ""));
        gateway::publish_gateway_bound_port(0);
    }

    // Each call builds fresh options, but they point at the same signals_, handover_ and
    // recorder_. A test changes the returned copy when it needs other timings or callbacks.
    SupervisorOptions options() {
        SupervisorOptions options = recorded_options(recorder_);
        options.signals = &signals_;
        options.handover = &handover_;
        options.timings.readiness_deadline = 300ms;
        return options;
    }

    testing::EnrollmentEnv env_;
    testing::TestCa ca_ = testing::TestCa::create("supervisor test CA");
    RunningRuntime runtime_;
    SupervisorStop stop_;
    // recorder_ keeps a reference to stop_ and requests the stop through it, so stop_ is declared
    // first and outlives it.
    Recorder recorder_{stop_};
    node::HandoverSignals signals_;
    RecordingHandover handover_;
};

// SetUp() published port 0 and nothing changes it, so the 300 ms deadline from options() runs out.
// The two empty lists show that the supervisor neither claimed to be ready nor tried a controller.
TEST_F(SupervisorHandover, AReplacementWhoseGatewayNeverBindsEndsAtTheReadinessDeadline) {
    ReplacementEnv replacement;
    SupervisorRun run(runtime_, config_with({std::string(kA)}), options(), stop_);
    auto result = run.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "config: replacement data gateway did not bind before the readiness deadline");
    EXPECT_TRUE(handover_.targets().empty());
    EXPECT_TRUE(recorder_.urls().empty());
}

TEST_F(SupervisorHandover, AReplacementReportsReadyOnceItsGatewayBindsAndThenConnects) {
    ReplacementEnv replacement;
    SupervisorOptions quick = options();
    // The 300 ms default could run out on a slow machine between the 100 ms check and the
    // publishing of the port. With 60 s, only the bound port can end the wait.
    quick.timings.readiness_deadline = 60s;
    SupervisorRun run(runtime_, config_with({std::string(kA)}), std::move(quick), stop_);
    // Not before the gateway has bound.
    EXPECT_FALSE(run.ends_within(100ms));
    EXPECT_TRUE(handover_.targets().empty());
    gateway::publish_gateway_bound_port(18300);
    auto result = run.result();
    ASSERT_TRUE(result) << result.error().display();
    // One transition and one attempt are expected: the script is empty, so the first session
    // requests the stop and the supervisor ends without an error.
    EXPECT_EQ(handover_.targets(), std::vector<node::HandoverState>{node::HandoverState::ReplacementReady});
    EXPECT_EQ(recorder_.urls().size(), 1u);
}

TEST_F(SupervisorHandover, AFailedReadyTransitionEndsTheSupervisorWithItsText) {
    ReplacementEnv replacement;
    // The port is published after ReplacementEnv is set up and before the run starts, so the
    // gateway wait is already met and the refused transition is what ends the supervisor.
    gateway::publish_gateway_bound_port(18300);
    handover_.refuse();
    SupervisorRun run(runtime_, config_with({std::string(kA)}), options(), stop_);
    auto result = run.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "config: this worker is not a handover replacement");
}

TEST_F(SupervisorHandover, ACompletedHandoverOrAnOrdinaryStartSkipsTheReadinessStep) {
    {
        ReplacementEnv replacement;
        // The bound port is still 0 here. If the readiness step ran in spite of this flag, the run
        // would fail at its 300 ms deadline instead of succeeding.
        signals_.set(Flag::ReplacementCommitted, true);
        SupervisorRun run(runtime_, config_with({std::string(kA)}), options(), stop_);
        ASSERT_TRUE(run.result());
    }
    // The first run ended by requesting stop_, and that request stays in force. The second
    // supervisor needs its own stop and a recorder tied to it. The closing brace above has also
    // ended the replacement environment, which makes this an ordinary start.
    SupervisorStop second_stop;
    Recorder second(second_stop);
    SupervisorOptions plain = recorded_options(second);
    // The handover is still wired in, so that a wrong readiness report would be recorded and fail
    // the last check.
    plain.handover = &handover_;
    SupervisorRun run(runtime_, config_with({std::string(kA)}), std::move(plain), second_stop);
    ASSERT_TRUE(run.result());
    EXPECT_TRUE(handover_.targets().empty());
}

TEST_F(SupervisorHandover, ASessionEndingDuringAHandoverYieldsAndReconnectsAtOnceWhenItIsWithdrawn) {
    SupervisorOptions yielding = options();
    // The listeners start once; the model transfer listener is stopped while
    // the supervisor yields and started again when the handover is withdrawn.
    test_support::Journal listeners;
    // The callbacks refer to the local journal, which is declared before the run and so is still
    // there when the run's destructor waits for the supervisor.
    yielding.listeners = {.start = [&listeners] { listeners.note("start"); },
                          .stop_transfer_listener = [&listeners] { listeners.note("stop transfer"); },
                          .restart_transfer_listener = [&listeners] { listeners.note("restart transfer"); }};
    // The first session ends because the old generation hands over; the test
    // withdraws the handover once the supervisor has yielded.
    recorder_.script({std::unexpected(core::WorkerError::io("closed for the handover"))});
    // Set before the start, so that the scripted error already falls within a handover. Set later,
    // the error could be taken for an ordinary connection error with a backoff wait.
    signals_.set(Flag::HandoverActive, true);
    test_support::LogCapture capture;
    SupervisorRun run(runtime_, config_with({std::string(kA)}), std::move(yielding), stop_);
    // The yield flag marks the point where the supervisor has stepped aside. Checking the attempts
    // and listener calls earlier would race with it.
    test_support::wait_until([&] { return signals_.is_set(Flag::SessionYielded); });
    EXPECT_EQ(recorder_.urls().size(), 1u);
    EXPECT_EQ(listeners.entries(), (std::vector<std::string>{"start", "stop transfer"}));
    signals_.set(Flag::HandoverActive, false);
    ASSERT_TRUE(run.result());
    EXPECT_EQ(listeners.entries(), (std::vector<std::string>{"start", "stop transfer", "restart transfer"}));
    const auto lines = capture.finish();
    // No outcome line and no wait: straight to the next attempt.
    EXPECT_EQ(recorder_.events(), (std::vector<std::string>{"connect " + enrollment::controller_session_url(kA),
                                                            "connect " + enrollment::controller_session_url(kA)}));
    EXPECT_TRUE(test_support::lines_with_message(lines, "connection error").empty());
}

TEST_F(SupervisorHandover, ARunningSessionStepsAsideOnceAHandoverBeginsAndReconnectsWhenItIsWithdrawn) {
    SupervisorOptions yielding = options();
    // The pauses of 100 ms below are twice this grace, so a yield that did not depend on the
    // handover flag would have time to show.
    yielding.timings.handover_yield_grace = 50ms;
    std::atomic<int> sessions{0};
    // A session that runs until it is asked to stop.
    yielding.run_session = [&sessions](const SessionSettings& settings)
        -> boost::asio::awaitable<std::expected<SessionOutcome, core::WorkerError>> {
        ++sessions;
        co_await settings.stop->wait();
        co_return SessionOutcome::ended("stopped");
    };
    SupervisorRun run(runtime_, config_with({std::string(kA)}), std::move(yielding), stop_);
    test_support::wait_until([&] { return sessions == 1; });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(signals_.is_set(Flag::SessionYielded)) << "no handover, no yield";

    signals_.set(Flag::HandoverActive, true);
    test_support::wait_until([&] { return signals_.is_set(Flag::SessionYielded); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sessions, 1) << "no new session while the handover runs";
    signals_.set(Flag::HandoverActive, false);
    test_support::wait_until([&] { return sessions == 2; });
    // The second session is waiting on its own settings.stop. The run can only end if the
    // supervisor passes this request on to the session.
    stop_.request();
    ASSERT_TRUE(run.result());
}

// A replacement asked to abort: the old generation finalises the abort in the
// handover record, the replacement drains its gateway and exits.
class AbortFinalization : public SupervisorHandover {
protected:
    // The base class is built first, so env_ already exists here. The runtime directory is set to
    // the same root that write_record() writes to, which is where the supervisor finds the record.
    AbortFinalization() : runtime_dir_("TMBR_RUNTIME_DIR", env_.root().string()) {
        // An ordinary start, so that the readiness step is skipped.
        signals_.set(Flag::ReplacementCommitted, true);
        // The abort is pending before the supervisor starts, so it is taken up as soon as the one
        // scripted session ends.
        signals_.set(Flag::ReplacementAbortRequested, true);
    }

    // Writes the record the old generation would leave behind; a second call moves it to a new
    // state. A failed ASSERT_TRUE returns from this helper only, so the calling test carries on.
    void write_record(node::HandoverState state, std::string generation = std::string(kGeneration)) {
        node::HandoverRecord record;
        record.generation = std::move(generation);
        record.token = std::string(64, 'a');
        record.old_pid = 4242;
        record.state = state;
        auto written = node::write_handover_record(env_.root() / node::kHandoverRecordFile, record);
        ASSERT_TRUE(written) << written.error().display();
    }

    // Besides building options, this adds one ended session to the recorder's script, so call it
    // once per supervisor. A second call would leave an extra scripted session behind.
    SupervisorOptions abort_options() {
        SupervisorOptions quick = options();
        quick.timings.abort_window = 100ms;
        quick.timings.abort_poll_step = 10ms;
        quick.streams = &streams_;
        // Recording the status keeps the test process alive. Unlike a real exit this callback
        // returns, so the supervisor goes on to finish and run.result() can be checked.
        quick.exit = [this](int status) {
            const std::lock_guard lock(exit_mutex_);
            exit_statuses_.push_back(status);
        };
        // The session that was running when the abort arrived ends.
        recorder_.script({SessionOutcome::ended()});
        return quick;
    }

    std::vector<int> exit_statuses() {
        const std::lock_guard lock(exit_mutex_);
        return exit_statuses_;
    }

    testing::ScopedEnv runtime_dir_;
    ReplacementEnv replacement_;
    gateway::GatewayStreamTracker streams_;
    std::mutex exit_mutex_;
    std::vector<int> exit_statuses_;
};

TEST_F(AbortFinalization, ASlowOldGenerationIsReportedEveryWindowAndTheDrainedReplacementExitsWithZero) {
    testing::NotifyListener notify(false);
    // The variable has to be set before the run starts, or the first status message would be
    // missed and the receives below would be out of step.
    testing::ScopedEnv notify_socket("NOTIFY_SOCKET", notify.address());
    write_record(node::HandoverState::AbortRequested);
    // One open stream keeps the gateway busy, so that the drain cannot finish until end_stream()
    // is called below.
    ASSERT_TRUE(streams_.try_begin_stream());
    test_support::LogCapture capture;
    SupervisorRun run(runtime_, config_with({std::string(kA)}), abort_options(), stop_);
    EXPECT_EQ(notify.receive(), "STATUS=Connecting to " + enrollment::controller_session_url(kA));

    // Two windows pass without the old generation, each reported.
    for (int window = 0; window < 2; ++window) {
        auto status = notify.receive();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->starts_with("STATUS=Worker handover abort still awaits controller finalization: timed out"))
            << *status;
    }
    // Only now does the old generation finalize. The supervisor answers by closing the gateway to
    // new streams, which is the change the next line waits for.
    write_record(node::HandoverState::AbortFinalized);
    test_support::wait_until([&] { return !streams_.admitting(); });
    // Still one inference stream in flight: no exit yet.
    EXPECT_TRUE(exit_statuses().empty());
    EXPECT_FALSE(streams_.try_begin_stream());
    // The last stream ends, the drain completes, and exit is called with 0.
    streams_.end_stream();
    ASSERT_TRUE(run.result());
    const auto lines = capture.finish();

    EXPECT_EQ(exit_statuses(), std::vector<int>{0});
    const auto reported = test_support::lines_with_message(lines, "replacement abort is not finalized; keeping its gateway active");
    // At least two, not exactly two: another window may run out between the second status and the
    // writing of the finalized record.
    ASSERT_GE(reported.size(), 2u);
    EXPECT_EQ(reported[0]["level"], "ERROR");
    EXPECT_NE(reported[0]["fields"]["error"].get<std::string>().find("the old generation to finalize the abort"),
              std::string::npos);
    // Only the one session: no attempt after the abort.
    EXPECT_EQ(recorder_.urls().size(), 1u);
}

// One way in which waiting for the finalization fails for good, in contrast to a slow old
// generation, which is only reported and waited for again.
struct AbortFailure {
    std::string name;
    std::optional<node::HandoverState> state;  // none: no record at all
    // Not used when state is empty, because no record is written then.
    std::string generation;
    std::string error_start;
};

class AbortFailures : public AbortFinalization, public ::testing::WithParamInterface<AbortFailure> {};

// None of these cases may drain or exit: the supervisor returns the error, no exit status is
// recorded, and the gateway still admits streams.
TEST_P(AbortFailures, EndTheSupervisorWithAConfigError) {
    if (GetParam().state) write_record(*GetParam().state, GetParam().generation);
    SupervisorRun run(runtime_, config_with({std::string(kA)}), abort_options(), stop_);
    auto result = run.result();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().display().starts_with(GetParam().error_start)) << result.error().display();
    EXPECT_TRUE(exit_statuses().empty());
    EXPECT_TRUE(streams_.admitting());
}

// Each case breaks one thing. The first record has a state that can be waited in but a foreign
// generation, the second has the right generation but a state that cannot lead to finalization,
// and the third has no record to read.
INSTANTIATE_TEST_SUITE_P(
    Supervisor, AbortFailures,
    ::testing::Values(
        AbortFailure{"AnotherGeneration", node::HandoverState::AbortRequested, std::string(32, 'f'),
                     "config: replacement cannot finish the handover abort: handover record was replaced by another "
                     "generation"},
        AbortFailure{"StateThatCannotFinalize", node::HandoverState::ReplacementReady, std::string(kGeneration),
                     "config: replacement cannot finish the handover abort: handover state replacement_ready cannot "
                     "wait for abort finalization"},
        AbortFailure{"NoRecord", std::nullopt, std::string(kGeneration),
                     "config: replacement cannot finish the handover abort: read handover record"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tamber_worker::connection::supervisor_test
