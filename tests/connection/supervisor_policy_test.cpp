// The supervisor's reconnect policy with a scripted session runner: where each
// attempt goes, how long it waits after each kind of ending, and what it logs
// and reports on the way.
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "enrollment/controller_url.hpp"
#include "support/udp_fixtures.hpp"
#include "node/health.hpp"
#include "support/config_fixtures.hpp"
#include "support/notify_listener.hpp"
#include "connection/supervisor_harness.hpp"

namespace tamber_worker::connection::supervisor_test {
namespace {

using std::chrono::milliseconds;
using test_support::LogCapture;
using test_support::lines_with_message;

constexpr std::string_view kB = "wss://ctl-b.invalid:9443";
// Already a full session address with its path, so the attempt is expected to use it unchanged.
constexpr std::string_view kRedirect = "wss://leader.invalid:7443/ws/worker";

// An ending that takes the growing backoff wait. It is displayed as "io: connection refused".
SessionResult connection_error() { return std::unexpected(core::WorkerError::io("connection refused")); }

// Each test plays a list of endings to one supervisor and compares the recorded addresses, waits
// and log lines.
class SupervisorPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        // The identity's address differs from the configured ones, so the recorded URLs tell which
        // source the supervisor used.
        store_identity(env_, identity_from(ca_, "wss://enrolled.invalid:8443/ws/worker"));
        // The health state and the mismatch slot belong to the process. A mismatch left by an
        // earlier test would otherwise still be there.
        node::health_state().set_enrollment_mode(false);
        *node::lock_health_mismatch() = std::nullopt;
    }

    // Runs the supervisor until the script is used up.
    std::expected<void, core::WorkerError> run(core::WorkerConfig config, std::vector<SessionResult> script,
                                         std::vector<std::int64_t> now_ms = {0}) {
        // N scripted results give N waits and N + 1 attempts, because the attempt after the last
        // result requests the stop. That request stays in force, so a test can call this helper
        // only once.
        recorder_.script(std::move(script));
        SupervisorRun run(runtime_, std::move(config), recorded_options(recorder_, std::move(now_ms)), stop_);
        return run.result();
    }

    testing::EnrollmentEnv env_;
    testing::TestCa ca_ = testing::TestCa::create("supervisor test CA");
    RunningRuntime runtime_;
    SupervisorStop stop_;
    Recorder recorder_{stop_};
};

TEST_F(SupervisorPolicy, TwoAddressesRotateOnErrorsAndARedirectKeepsTheRotation) {
    const std::string a = enrollment::controller_session_url(kA);
    const std::string b = enrollment::controller_session_url(kB);
    // Jitter is the clock's milliseconds, taken once per backoff sleep.
    auto result = run(config_with({std::string(kA), std::string(kB)}),
                      {connection_error(), connection_error(), SessionOutcome::leader_redirect(std::string(kRedirect)),
                       connection_error(), connection_error()},
                      {1'000'123, 2'000'999, 3'000'500, 4'000'007});
    ASSERT_TRUE(result) << result.error().display();
    // The redirect neither uses a clock value nor grows the wait: 5245 builds on the 2123 before
    // it. When the redirect target fails, the rotation goes on with b, the address after a, as if
    // the redirect had not happened. The fourth clock value only goes into a wait that is never
    // reached.
    EXPECT_EQ(recorder_.events(), (std::vector<std::string>{
                                      "connect " + a, "sleep 1000",   //
                                      "connect " + b, "sleep 2123",   // 2 × 1 s + 123 ms
                                      "connect " + a, "sleep 250",    // the redirect's pause
                                      "connect " + std::string(kRedirect), "sleep 5245",  // 2 × 2123 + 999
                                      "connect " + b, "sleep 10990",  // 2 × 5245 + 500
                                      "connect " + a,
                                  }));
}

TEST_F(SupervisorPolicy, OneAddressNeverRotatesAndTheGrowingWaitStopsAt30s) {
    // The single clock value repeats, so each step adds 999 ms.
    auto result = run(config_with({std::string(kA)}), std::vector<SessionResult>(7, connection_error()), {999});
    ASSERT_TRUE(result);
    EXPECT_EQ(recorder_.urls(), std::vector<std::string>(8, enrollment::controller_session_url(kA)));
    // 2 × 1000 + 999 = 2999, then 6997 and 14993. The next would be 2 × 14993 + 999 = 30985, which
    // is cut to 30000 and stays there.
    EXPECT_EQ(recorder_.sleeps(), (std::vector<milliseconds>{1000ms, 2999ms, 6997ms, 14993ms, 30000ms, 30000ms,
                                                            30000ms}));
}

TEST_F(SupervisorPolicy, WithoutAddressesOnlyTheIdentityAddressIsUsedAndNoLanSearchIsMade) {
    // A LAN search would also query 127.0.0.1 on the discovery port.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which is then configured as the discovery port, so
    // a search would leave a datagram in this socket.
    boost::asio::ip::udp::socket listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    listener.non_blocking(true);
    core::WorkerConfig config = config_with({});
    // config_with() switches discovery off. It has to be on here, or the silent socket would prove
    // nothing about the identity address taking precedence.
    config.discovery_enabled = true;
    config.discovery_port = listener.local_endpoint().port();

    auto result = run(config, {connection_error(), SessionOutcome::ended(), connection_error()});
    ASSERT_TRUE(result);
    EXPECT_EQ(recorder_.urls(), std::vector<std::string>(4, "wss://enrolled.invalid:8443/ws/worker"));
    // available() counts the bytes waiting to be read, so 0 means that no query arrived during the
    // four attempts.
    EXPECT_EQ(listener.available(), 0u);
}

// One session ending with the waits and the log line it should lead to.
struct VerdictCase {
    std::string name;
    SessionResult result;
    // Whether the configuration names a local enrollment token file, which changes what a refusal
    // logs.
    bool self_enroll_file = false;
    // The wait after this result, then the one after a connection error that follows.
    std::vector<milliseconds> sleeps;
    std::string level;
    // The text to look for in the log; an empty one skips the log checks.
    std::string message;
    // The follow-up error logs its own "connection error".
    std::size_t lines = 1;
    // The wait the (first) line announces, as its "retry_in" field.
    std::string retry_in;
};

class Verdicts : public SupervisorPolicy, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdicts, SetTheWaitAndLogTheirLine) {
    const VerdictCase& verdict = GetParam();
    core::WorkerConfig config = config_with({std::string(kA)});
    // The test never creates this file, so the supervisor is left with a token it still has to
    // wait for.
    if (verdict.self_enroll_file) config.self_enroll_file = (env_.root() / "no-token-yet").string();
    LogCapture capture;
    // The connection error after the verdict shows what the verdict did to the backoff: its wait
    // is the second entry in sleeps.
    auto result = run(config, {verdict.result, connection_error()});
    const auto lines = capture.finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(recorder_.sleeps(), verdict.sleeps);
    if (verdict.message.empty()) return;
    const auto logged = lines_with_message(lines, verdict.message);
    // The count matters as much as the text: it catches a verdict that is logged twice.
    ASSERT_EQ(logged.size(), verdict.lines) << verdict.message;
    EXPECT_EQ(logged[0]["level"], verdict.level);
    // Cases without an expected retry_in leave that field unchecked.
    if (!verdict.retry_in.empty()) {
        EXPECT_EQ(logged[0]["fields"]["retry_in"], verdict.retry_in) << logged[0].dump();
    }
}

// The clock stays at 0, so there is no jitter and an ordinary ending gives 1000 and then 2000 ms.
// A rejection or refusal waits 30 s, and the next wait stays at that ceiling. A mismatch waits 900
// s, above the ceiling, and the error after it comes back down to 30 s. ConnectionError expects
// two lines because the follow-up error logs the same message.
INSTANTIATE_TEST_SUITE_P(
    Supervisor, Verdicts,
    ::testing::Values(
        VerdictCase{"Ended", SessionOutcome::ended("the connection was lost: end of stream"), false, {1000ms, 2000ms},
                    "WARN", std::string(kSessionLostWarning), 1, "1s"},
        VerdictCase{"EndedInSilence", SessionOutcome::ended(std::string(kSilenceReason)), false, {1000ms, 2000ms},
                    "WARN", std::string(kSilenceWarning), 1, "1s"},
        VerdictCase{"Rejected", SessionOutcome::registration_rejected(), false, {30000ms, 30000ms}, "WARN",
                    "registration rejected — backing off 30s", 1, "30s"},
        VerdictCase{"ConnectionError", connection_error(), false, {1000ms, 2000ms}, "WARN", "connection error", 2, "1s"},
        VerdictCase{"RefusedWaitingForLocalToken", SessionOutcome::refused("revoked"), true, {30000ms, 30000ms},
                    "WARN", "waiting for the controller-managed local enrollment token; backing off 30s", 1, "30s"},
        VerdictCase{"RefusedWithoutLocalToken", SessionOutcome::refused("revoked"), false, {30000ms, 30000ms},
                    "WARN", "controller refused the connection"},
        VerdictCase{"ProtocolMismatch", SessionOutcome::protocol_mismatch("c0ffee", "beef"), false,
                    {900000ms, 30000ms}, "WARN",
                    "worker protocol mismatch — rebuild or update this worker before retrying; backing off 15 "
                    "minutes", 1, "900s"}),
    [](const auto& info) { return info.param.name; });

// Each line before a wait names it: the growing waits after connection errors
// included, jitter and all.
TEST_F(SupervisorPolicy, EveryRetryLineSaysTheWaitBeforeTheNextAttempt) {
    LogCapture capture;
    // Only the 250 ms part of the clock value counts: 2 × 1000 + 250 = 2250, then 2 × 2250 + 250 =
    // 4750.
    auto result = run(config_with({std::string(kA)}), std::vector<SessionResult>(3, connection_error()), {1'250});
    const auto lines = capture.finish();
    ASSERT_TRUE(result);
    std::vector<std::string> announced;
    for (const auto& line : lines_with_message(lines, "connection error")) {
        announced.push_back(line["fields"]["retry_in"].get<std::string>());
        EXPECT_EQ(line["fields"]["error"], "io: connection refused");
        // The error text may not name the address.
        EXPECT_EQ(line["fields"]["url"], enrollment::controller_session_url(kA));
    }
    // Compared with the recorded sleeps below, this shows that the announced wait is the one
    // really used, with fractions of a second kept in the text.
    EXPECT_EQ(announced, (std::vector<std::string>{"1s", "2.25s", "4.75s"}));
    EXPECT_EQ(recorder_.sleeps(), (std::vector<milliseconds>{1000ms, 2250ms, 4750ms}));
}

// A session lost without a verdict is logged once, with what ended it.
TEST_F(SupervisorPolicy, ALostSessionIsLoggedOnceWithItsReason) {
    LogCapture capture;
    auto result = run(config_with({std::string(kA)}),
                      {SessionOutcome::ended("the controller closed the session (code 1000: bye)"),
                       SessionOutcome::ended()});
    const auto lines = capture.finish();
    ASSERT_TRUE(result);
    const auto lost = lines_with_message(lines, kSessionLostWarning);
    // Two lines for three attempts: the last session also ends without a reason, but the stop has
    // been requested by then and no loss is logged.
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[0]["fields"]["reason"], "the controller closed the session (code 1000: bye)");
    // A session that gives no reason is logged with this word rather than an empty field.
    EXPECT_EQ(lost[1]["fields"]["reason"], "unknown");
    EXPECT_TRUE(lines_with_message(lines, kSilenceWarning).empty());
}

TEST_F(SupervisorPolicy, ARefusalWithoutLocalTokenFileTellsTheOperatorHowToJoinAgain) {
    LogCapture capture;
    auto result = run(config_with({std::string(kA)}), {SessionOutcome::refused("")});
    const auto lines = capture.finish();
    ASSERT_TRUE(result);
    std::vector<json::Value> errors;
    // Filtering by level instead of by text also catches an unexpected second error line.
    for (const auto& line : lines) {
        if (line["level"] == "ERROR") errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u);
    const std::string text = errors[0]["fields"]["message"].get<std::string>();
    EXPECT_TRUE(text.starts_with("this node was removed or its certificate revoked — re-enroll with a fresh token ("))
        << text;
    EXPECT_TRUE(text.ends_with("). Backing off 30s.")) << text;
    // The identity directory stands between the fixed start and end of the text, and it differs
    // from test to test, so it is searched for separately.
    EXPECT_NE(text.find(env_.identity_dir().string()), std::string::npos) << text;
    EXPECT_EQ(recorder_.sleeps(), std::vector<milliseconds>{30000ms});
}

TEST_F(SupervisorPolicy, AProtocolMismatchIsRecordedForHealthAndTheServiceManager) {
    testing::NotifyListener notify(false);
    // Has to be in place before the supervisor starts, because the statuses are checked in order
    // from the first one on.
    testing::ScopedEnv notify_socket("NOTIFY_SOCKET", notify.address());
    LogCapture capture;
    auto result = run(config_with({std::string(kA)}), {SessionOutcome::protocol_mismatch("c0ffee", "beef")});
    const auto lines = capture.finish();
    ASSERT_TRUE(result);

    {
        // The block ends the hold on the slot before the health body is built below, which reports
        // on the same mismatch.
        auto slot = node::lock_health_mismatch();
        ASSERT_TRUE(slot->has_value());
        EXPECT_EQ((*slot)->expected_revision, "c0ffee");
        EXPECT_EQ((*slot)->received_revision, "beef");
    }
    EXPECT_NE(node::health_state().body().find("protocol_mismatch"), std::string::npos);
    EXPECT_EQ(notify.receive(), "STATUS=Connecting to " + enrollment::controller_session_url(kA));
    // Comes after the connecting status because the mismatch is the outcome of that attempt. It
    // names the same two revisions as the slot and the log line.
    EXPECT_EQ(notify.receive(), "STATUS=Protocol mismatch: controller c0ffee, worker beef; rebuild worker");
    const auto warned = lines_with_message(
        lines, "worker protocol mismatch — rebuild or update this worker before retrying; backing off 15 minutes");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["fields"]["controller"], enrollment::controller_session_url(kA));
    EXPECT_EQ(warned[0]["fields"]["expected_revision"], "c0ffee");
    EXPECT_EQ(warned[0]["fields"]["received_revision"], "beef");
}

TEST_F(SupervisorPolicy, WithoutAnyAddressTheFirstControllerABroadcastSearchFindsIsUsed) {
    // Broadcasts stay inside a private network namespace with only loopback,
    // where the search's copy to 127.0.0.1 reaches the stand-in controller.
    auto network = discovery_test::TestNetwork::isolated();
    // Where such a namespace cannot be created, the test is skipped with the reason rather than
    // failed.
    if (!network) GTEST_SKIP() << network.error();
    // Overwrites the identity from SetUp(), whose address would be used instead of a search.
    store_identity(env_, identity_from(ca_, ""));
    discovery_test::AnnounceFields fields;
    // The same cluster name that config_with() sets.
    fields.cluster = "lab";
    fields.host = "ctl.lab";
    fields.mtls_port = 9443;
    // Only the first query gets an answer, which leaves the second attempt's search without a
    // controller.
    discovery_test::Responder controller(**network, discovery_test::endpoint("127.0.0.1", 0),
                                         discovery_test::answer_nth(0, {discovery_test::announce_text(fields)}));
    core::WorkerConfig config = config_with({});
    config.discovery_enabled = true;
    config.discovery_port = controller.port();

    recorder_.script({connection_error()});
    SupervisorOptions options = recorded_options(recorder_);
    // The second search gets no reply, so this window is time the test may really spend waiting.
    options.timings.broadcast_window = 2s;
    // The supervisor runs on the private network's own runtime instead of runtime_, so that its
    // broadcasts are sent inside the namespace.
    auto result = (*network)->run(
        run_connection_supervisor(config, nullptr, (*network)->blocking(), stop_, std::move(options)));
    ASSERT_TRUE(result) << result.error().display();
    // Found once; the second attempt searches again and, unanswered, falls
    // back to the placeholder address, which no connection is tried to.
    const std::vector<std::string> urls = recorder_.urls();
    ASSERT_EQ(urls.size(), 2u);
    // Host and port come from the announcement, not from the address the answer was sent from.
    EXPECT_EQ(urls[0], "wss://ctl.lab:9443/ws/worker");
    EXPECT_EQ(urls[1], enrollment::controller_session_url(""));
}

TEST_F(SupervisorPolicy, AStopRequestEndsABackoffSleepAtOnce) {
    recorder_.script({connection_error()});
    SupervisorOptions options = recorded_options(recorder_);
    options.sleep = nullptr;  // the real timer
    // An hour is far beyond the 10 s checked below, so only the stop request can end this sleep in
    // time.
    options.timings.first_wait = std::chrono::hours(1);
    SupervisorRun run(runtime_, config_with({std::string(kA)}), std::move(options), stop_);
    test_support::wait_until([&] { return recorder_.urls().size() == 1; });
    // The first attempt has failed by now, and the supervisor must still be in its backoff.
    EXPECT_FALSE(run.ends_within(100ms));
    stop_.request();
    // Checked before result(), which would wait much longer for a slow stop and still succeed.
    ASSERT_TRUE(run.ends_within(10s));
    ASSERT_TRUE(run.result());
    EXPECT_EQ(recorder_.urls().size(), 1u);
}

TEST_F(SupervisorPolicy, AnUnloadableIdentityEndsTheSupervisorBeforeAnything) {
    // SetUp() stored a complete identity; removing this one file is enough to make loading fail.
    std::filesystem::remove(env_.identity_file("identity.json"));
    bool started = false;
    SupervisorOptions options = recorded_options(recorder_);
    // Replaces the empty callback from recorded_options() to show whether startup got that far.
    // The flag is read only after result() has returned, when the supervisor has ended.
    options.start_background_tasks = [&](const std::filesystem::path&) { started = true; };
    SupervisorRun run(runtime_, config_with({std::string(kA)}), std::move(options), stop_);
    auto result = run.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, core::WorkerError::Kind::NotEnrolled);
    EXPECT_FALSE(started);
    EXPECT_TRUE(recorder_.urls().empty());
}

}  // namespace
}  // namespace tamber_worker::connection::supervisor_test
