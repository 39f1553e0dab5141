// The old generation's handover driver against a real replacement process
// (a sleeping child) and the real handover record, with the controller's
// side played by rewriting the record.
#include "selfupdate/handover_driver.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "gateway/stream_tracker.hpp"
#include "lighting/led_state.hpp"
#include "protocol/envelope.hpp"
#include "selfupdate/update_marker.hpp"
#include "support/config_fixtures.hpp"
#include "support/session_harness.hpp"

// Handed to posix_spawn below, so that the children inherit this process's environment.
extern char** environ;

namespace tamber_worker::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every test starts in the middle of an update: the new executable is installed with the old one
// as its backup, the marker is fresh, and the record names this process as the old generation. The
// driver runs on the runtime's threads while the test thread steers it through the record file,
// the stream tracker and signals to the child.
class HandoverDriver : public ::testing::Test {
protected:
    HandoverDriver() {
        // With neither variable set the process counts as not supervised by systemd, whatever
        // environment the tests were started from.
        env.unset("INVOCATION_ID");
        env.unset("NOTIFY_SOCKET");
        fs::create_directories(dir.path() / "run");
        std::ofstream(executable) << "new";
        // The name has no extension, so this appends one: tamber-worker.bak. A rollback is
        // recognised by "old" turning up in the executable.
        std::ofstream(fs::path(executable).replace_extension("bak")) << "old";
        EXPECT_TRUE(save_update_marker(marker, UpdateMarker{.state = "fresh", .version = "2", .updated_at_ms = 1}));
        // The pid alone could be reused by a later process; the start ticks recorded with it tell
        // the two apart.
        const auto identity = node::current_process_identity().value();
        const std::int64_t now = protocol::unix_now_ms();
        // The expiry lies ten minutes ahead, far beyond the length of these tests, so an expired
        // record plays no part in them.
        record = node::HandoverRecord{.generation = std::string(32, 'd'),
                                .token = std::string(64, 'e'),
                                .old_pid = identity.pid,
                                .old_start_ticks = identity.start_ticks,
                                .gateway_port = 8302,
                                .old_gateway_port = 8300,
                                .created_at_ms = now,
                                .expires_at_ms = now + 600000};
        EXPECT_TRUE(node::write_handover_record(record_path(), record));
        std::string program = "/bin/sleep";
        std::string seconds = "30";
        // The argument list takes mutable pointers and must end with a null one, hence the named
        // strings instead of literals.
        std::vector<char*> argv{program.data(), seconds.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&replacement, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        // Raised here as the driver expects to find it; the tests of resumed and abandoned
        // handovers check that the driver lowers it.
        node::handover_signals().set(node::HandoverSignals::Flag::HandoverActive, true);
    }

    ~HandoverDriver() override {
        // Only a child not reaped yet: the driver may have reaped it, and its pid may be another's now.
        if (replacement > 0 && ::waitpid(replacement, nullptr, WNOHANG) == 0) {
            ::kill(replacement, SIGKILL);
            ::waitpid(replacement, nullptr, 0);
        }
        // The stream tracker and the signals belong to the whole process, not to the fixture. A
        // drain or an open stream left behind would make the next test's try_begin_stream or
        // stream count wrong.
        gateway::end_gateway_drain();
        while (gateway::gateway_stream_tracker().active_streams() > 0) gateway::gateway_stream_tracker().end_stream();
        node::handover_signals().set(node::HandoverSignals::Flag::HandoverActive, false);
    }

    fs::path record_path() const { return dir.path() / "run" / node::kHandoverRecordFile; }

    // Starts the driver and returns at once. The callbacks point into the fixture, so a test has
    // to take the future's result before it ends. The timings are cut to milliseconds, and the end
    // of the process is only noted in exit_status.
    std::future<HandoverOutcome> drive(std::function<void()> before_exit = {}) {
        HandoverDriverContext driver{
            .ownership = {.generation = record.generation, .token = record.token, .record_path = record_path()},
            .replacement_pid = replacement,
            .executable = executable,
            .marker_path = marker,
            .timing = {.window = 300ms, .record_poll = 20ms, .drain_tick = 10ms, .commit_retry = 50ms,
                       .terminate_grace = 300ms},
            .end_process = [this](int status) { exit_status = status; },
            .before_exit = std::move(before_exit),
        };
        return boost::asio::co_spawn(runtime.io(), drive_handover(std::move(driver), context), boost::asio::use_future);
    }

    // Plays the replacement's and the controller's writes.
    void move_record_to(node::HandoverState state) {
        // Reads the whole record and changes the state alone, so that the stream count and the
        // identity written by others are kept. A failed ASSERT here leaves only this helper, not
        // the test that called it.
        auto current = node::read_handover_record(record_path()).value();
        current.state = state;
        ASSERT_TRUE(node::write_handover_record(record_path(), current));
    }

    // Throws when the record cannot be read, so it is of use only while the file exists; tests
    // that expect its removal ask the file system instead.
    node::HandoverRecord current() const { return node::read_handover_record(record_path()).value(); }

    testing::ScopedEnv env;
    testing::TempDir dir;
    // Built from dir, which therefore has to be declared before it.
    fs::path executable = dir.path() / "tamber-worker";
    fs::path marker = dir.path() / "tamber-update.json";
    node::HandoverRecord record;
    pid_t replacement = 0;
    // Stays empty unless the driver asked for the process to end, which tells "ended with 0" from
    // "never ended".
    std::optional<int> exit_status;
    // Members are destroyed in reverse order, so the runtime goes before the paths, the record and
    // the folder that work running on it may still use.
    test_support::RunningRuntime runtime{2, 2};
    router::OutboundChannel queue = router::make_outbound_queue(runtime.executor());
    std::shared_ptr<const router::ModuleContext> context =
        std::make_shared<const router::ModuleContext>(*test_support::make_context(runtime, queue.sender));
};

TEST_F(HandoverDriver, DrainsTheOpenStreamsThenCommitsAndEnds) {
    auto& tracker = gateway::gateway_stream_tracker();
    ASSERT_TRUE(tracker.try_begin_stream());
    ASSERT_TRUE(tracker.try_begin_stream());
    // Empty until the callback has run, so a callback that was never called fails the comparison
    // with Committing below.
    std::optional<node::HandoverState> state_before_exit;
    auto driven = drive([&] {
        state_before_exit = current().state;
        EXPECT_FALSE(exit_status) << "the work is finished before the process ends";
    });
    // Waiting for the controller: claimed by the replacement, and a window
    // that runs out only brings a warning.
    move_record_to(node::HandoverState::Claimed);
    // Longer than the 300ms window given in drive(), so the window has certainly run out while the
    // record is still only claimed.
    std::this_thread::sleep_for(400ms);
    // A wait of zero only asks for the state: a timeout means the driver is still running.
    EXPECT_EQ(driven.wait_for(0ms), std::future_status::timeout);
    EXPECT_TRUE(tracker.admitting());

    move_record_to(node::HandoverState::DrainAuthorized);
    test_support::wait_until([&] { return current().state == node::HandoverState::Draining; });
    // Both streams were open before the drain; the driver publishes their number in the record,
    // where the steps below watch it go from 2 to 1 to 0.
    EXPECT_EQ(current().active_streams, 2u);
    EXPECT_FALSE(tracker.admitting()) << "no new stream once the drain began";
    EXPECT_FALSE(tracker.try_begin_stream());
    tracker.end_stream();
    test_support::wait_until([&] { return current().active_streams == 1; });
    tracker.end_stream();

    // Blocks until the driver has returned, so exit_status and state_before_exit can be read
    // afterwards without a race.
    EXPECT_EQ(driven.get(), HandoverOutcome::Committed);
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(current().state, node::HandoverState::Committing);
    EXPECT_EQ(state_before_exit, node::HandoverState::Committing);
    EXPECT_EQ(current().active_streams, 0u);
    EXPECT_EQ(load_update_marker(marker)->state, "fresh") << "the new executable stays";
}

TEST_F(HandoverDriver, AnAbortWhileDrainingResumesTheOldGeneration) {
    auto& tracker = gateway::gateway_stream_tracker();
    // Never ended by the test, so the drain cannot complete and the abort is the only way out of
    // it. The destructor ends the stream.
    ASSERT_TRUE(tracker.try_begin_stream());
    auto driven = drive();
    move_record_to(node::HandoverState::DrainAuthorized);
    test_support::wait_until([&] { return current().state == node::HandoverState::Draining; });
    move_record_to(node::HandoverState::AbortRequested);

    EXPECT_EQ(driven.get(), HandoverOutcome::Resumed);
    EXPECT_EQ(current().state, node::HandoverState::OldResumed);
    EXPECT_TRUE(tracker.admitting()) << "the old gateway takes streams again";
    EXPECT_FALSE(node::handover_signals().is_set(node::HandoverSignals::Flag::HandoverActive));
    // The backup's content is back under the executable's name.
    std::ifstream restored(executable);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "old");
    const auto rolled_back = load_update_marker(marker);
    EXPECT_EQ(rolled_back->state, "rolled_back");
    EXPECT_EQ(rolled_back->rollback_reason, "worker handover was aborted by the operator");
    EXPECT_FALSE(exit_status);
}

TEST_F(HandoverDriver, AReplacementKilledDuringTheDrainAbandonsTheHandover) {
    auto& tracker = gateway::gateway_stream_tracker();
    // The open stream keeps the driver in the drain until the replacement is killed; without it
    // the handover could commit first.
    ASSERT_TRUE(tracker.try_begin_stream());
    auto driven = drive();
    move_record_to(node::HandoverState::DrainAuthorized);
    test_support::wait_until([&] { return current().state == node::HandoverState::Draining; });
    ::kill(replacement, SIGKILL);

    EXPECT_EQ(driven.get(), HandoverOutcome::Abandoned);
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_TRUE(tracker.admitting());
    // The reason carries how the child ended: SIGKILL is 9 on Linux, so the text closes with
    // "signal: 9".
    EXPECT_EQ(load_update_marker(marker)->rollback_reason,
              fmt::format("replacement worker exited during inference drain: signal: {}", SIGKILL));
    EXPECT_FALSE(node::handover_signals().is_set(node::HandoverSignals::Flag::HandoverActive));
}

TEST_F(HandoverDriver, ARecordOfAnotherGenerationAbandons) {
    auto driven = drive();
    auto replaced = current();
    // The fixture's generation is 32 times 'd'; every other field stays the same, so the
    // generation alone decides.
    replaced.generation = std::string(32, 'f');
    ASSERT_TRUE(node::write_handover_record(record_path(), replaced));
    EXPECT_EQ(driven.get(), HandoverOutcome::Abandoned);
    EXPECT_EQ(load_update_marker(marker)->rollback_reason, "handover record was replaced by another generation");
    // Another generation's record is not ours to remove.
    EXPECT_TRUE(fs::exists(record_path()));
    // Its replacement does not live on as a second worker of this node: ended and reaped.
    errno = 0;
    // Zero would mean a child still alive and its pid would mean an unreaped one; only -1 with
    // ECHILD says that the driver has already collected it.
    EXPECT_EQ(::waitpid(replacement, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(HandoverDriver, AnAbandonedReplacementThatIgnoresTermIsKilled) {
    ::kill(replacement, SIGKILL);
    ::waitpid(replacement, nullptr, 0);
    // The reaped pid may belong to another process by now, so it is forgotten before the next
    // spawn.
    replacement = 0;
    std::string shell = "/bin/sh";
    std::string flag = "-c";
    // An ignored signal stays ignored across exec, whereas a handler would be reset. The exec also
    // keeps the pid, so the process signalled is the sleep itself and no child of a shell.
    std::string script = "trap '' TERM; exec sleep 30";
    std::vector<char*> argv{shell.data(), flag.data(), script.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&replacement, shell.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Gives the shell time to set its trap. A TERM that came earlier would end it, and the forced
    // kill would go untested.
    std::this_thread::sleep_for(100ms);

    auto driven = drive();
    // A record that cannot be read makes the driver abandon the handover, as the reason checked at
    // the end shows.
    fs::remove(record_path());
    EXPECT_EQ(driven.get(), HandoverOutcome::Abandoned);
    errno = 0;
    EXPECT_EQ(::waitpid(replacement, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "killed and reaped after the grace";
    EXPECT_TRUE(load_update_marker(marker)->rollback_reason->starts_with("read handover record: "));
}

TEST_F(HandoverDriver, ARollbackWithoutItsBackupSaysSo) {
    const fs::path backup = fs::path(executable).replace_extension("bak");
    fs::remove(backup);
    auto driven = drive();
    // Requested from the starting state, before a drain was ever authorised; the old generation
    // resumes from there too.
    move_record_to(node::HandoverState::AbortRequested);
    EXPECT_EQ(driven.get(), HandoverOutcome::Resumed);
    const auto marked = load_update_marker(marker);
    EXPECT_EQ(marked->state, "rollback_failed");
    // The state and the flag agree: a rollback that did not restore the executable is not reported
    // as done.
    EXPECT_FALSE(marked->rolled_back);
    EXPECT_EQ(marked->rollback_reason,
              fmt::format("worker handover was aborted by the operator; the backup was not restored: rollback backup "
                          "{} is missing",
                          backup.string()));
    EXPECT_EQ(current().state, node::HandoverState::OldResumed) << "the old generation still resumes";
}

TEST_F(HandoverDriver, TheOldGenerationLetsALightingJobFinishBeforeItEnds) {
    // The process's own finishing work; it keeps the hardware lock, as the
    // process would end right after.
    std::promise<void> holding;
    std::thread lighting_job([&] {
        // The lock shared by the whole process, which the driver has to wait for before it lets
        // the process end.
        const std::lock_guard lock(lighting::process_led_state()->hardware_lock);
        holding.set_value();
        std::this_thread::sleep_for(300ms);
    });
    // The driver starts only once the job holds the lock; otherwise it could take the lock first
    // and nothing would be waited for.
    holding.get_future().wait();
    const auto started = std::chrono::steady_clock::now();
    auto driven = drive();
    move_record_to(node::HandoverState::DrainAuthorized);
    EXPECT_EQ(driven.get(), HandoverOutcome::Committed);
    lighting_job.join();
    // The job sleeps 300ms from just before the clock was read; the 50ms of slack cover that gap.
    // With no stream open, the drain itself adds little.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_EQ(exit_status, 0);
}

}  // namespace
}  // namespace tamber_worker::selfupdate
