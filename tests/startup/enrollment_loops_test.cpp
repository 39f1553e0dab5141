// The start-up enrollment loops against the test controller on loopback: the
// local token file loop, the LAN loop with directed discovery (answered by a
// stand-in announcer), the broadcast verdicts, the waits between attempts and
// the health states they leave behind.
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/udp_fixtures.hpp"
#include "node/health.hpp"
#include "node/identity.hpp"
#include "startup/enrollment.hpp"
#include "support/enrollment_env.hpp"
#include "support/session_harness.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker::startup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using discovery_test::AnnounceFields;
using discovery_test::Responder;
using discovery_test::TestNetwork;
using discovery_test::announce_text;
using testing::DiscoveryMode;
using testing::EnrollmentEnv;
using testing::TestController;

// Thrown by a test's wait to end a loop that would otherwise never end.
struct LoopStopped {};

// Records the waits; `before_wait` runs first and may change the world (or
// throw LoopStopped) before the loop's next attempt.
struct WaitRecorder {
    std::vector<std::chrono::milliseconds> waits;
    // The count includes the wait being recorded, so the first call gets 1.
    std::function<void(std::size_t count)> before_wait;

    enrollment::SleepFunction sleep() {
        // The function keeps a pointer to this recorder, which must therefore outlive the loop
        // using it. No time passes: the coroutine returns at once, and an exception from
        // `before_wait` comes out where the loop awaits its sleep.
        return [this](std::chrono::milliseconds wait) -> asio::awaitable<void> {
            // Recorded before the hook runs, so a wait that stops the loop is still in the list.
            waits.push_back(wait);
            if (before_wait) before_wait(waits.size());
            co_return;
        };
    }
};

std::vector<std::chrono::milliseconds> seconds_list(std::initializer_list<int> values) {
    std::vector<std::chrono::milliseconds> waits;
    for (int value : values) waits.push_back(std::chrono::seconds(value));
    return waits;
}

class EnrollmentLoops : public ::testing::Test {
protected:
    // The health state is shared by the whole process, so it is cleared both before and after each
    // test; otherwise one test's mode or controller count would show up in the next.
    void SetUp() override { reset_health(); }
    void TearDown() override { reset_health(); }
    static void reset_health() {
        node::set_health_enrollment_mode(false);
        node::health_state().set_controller_count(0);
    }

    EnrollmentEnv env_;
    WaitRecorder recorder_;

    EnrollmentLoopOptions loop_options() {
        EnrollmentLoopOptions options;
        options.sleep = recorder_.sleep();
        // Real time, unlike the sleeps: an attempt that hears nobody is bounded by this window,
        // which keeps the tests with several silent attempts short.
        options.discovery_window = 300ms;
        options.discovery = discovery_test::quick_options();
        // Claim polling gets its own sleep that returns at once and records nothing, so
        // `recorder_.waits` holds only the waits between the loop's attempts.
        options.claim_polling.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
        return options;
    }

    // Judged by whether an identity can be loaded from the folder, independently of what the loop
    // returned or logged.
    bool enrolled() const { return node::load_identity(env_.identity_dir()).has_value(); }
};

TEST(RetryDelay, DoublesUpToThirtySeconds) {
    RetryDelay delay;
    std::vector<std::chrono::seconds> taken;
    // `take` hands out the current delay and then raises it, so the first value is the starting
    // one. After 16 s, doubling would give 32 s, which the cap turns into 30 s.
    for (int i = 0; i < 7; ++i) taken.push_back(delay.take());
    EXPECT_EQ(taken, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s}));
    delay.reset();
    EXPECT_EQ(delay.current(), 2s);
}

TEST(BroadcastVerdict, FirstOpenControllerUnlessAutomaticAmongSeveral) {
    auto controller = [](std::string pin, protocol::EnrollmentMode mode) {
        return enrollment::DiscoveredController{.host = "ctl-" + pin, .spki_pin = pin, .mtls_port = 443, .enrollment_mode = mode};
    };
    const auto a_auto = controller("A", protocol::EnrollmentMode::Automatic);
    const auto b_approval = controller("B", protocol::EnrollmentMode::Approval);
    const auto c_disabled = controller("C", protocol::EnrollmentMode::Disabled);
    using Kind = DiscoveryAttempt::Kind;
    struct Case {
        const char* name;
        std::vector<enrollment::DiscoveredController> answers;
        // A default-made attempt stands for nothing usable: the expected verdict both for no
        // answers and for disabled controllers alone.
        DiscoveryAttempt expected;
    };
    // The first controller that is not disabled decides. In approval mode it is chosen however
    // many others answered; in automatic mode it is chosen only if it was the sole answer. The
    // count in an ambiguous verdict covers all answers: one disabled and one automatic give 2.
    const std::vector<Case> cases{
        {"nobody", {}, {}},
        {"only disabled", {c_disabled}, {}},
        {"one automatic", {a_auto}, {.kind = Kind::Chosen, .controller = a_auto}},
        {"automatic first of two", {a_auto, b_approval}, {.kind = Kind::Ambiguous, .controller_count = 2}},
        {"disabled ones count too", {c_disabled, a_auto}, {.kind = Kind::Ambiguous, .controller_count = 2}},
        {"approval first of two", {b_approval, a_auto}, {.kind = Kind::Chosen, .controller = b_approval}},
        {"approval after disabled", {c_disabled, b_approval}, {.kind = Kind::Chosen, .controller = b_approval}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(classify_broadcast_answers(test.answers), test.expected);
    }
}

// ---------------------------------------------------------------------------
// Local token file

class LocalTokenLoop : public EnrollmentLoops {
protected:
    TestController controller_;

    std::filesystem::path token_file() const { return env_.root() / "enroll-token"; }
    // The stream is a temporary, so the text is flushed and the file closed before this returns.
    // Earlier content is replaced, which is how the tests rotate a token.
    void publish(std::string_view text) const { std::ofstream(token_file(), std::ios::binary) << text; }

    core::WorkerConfig config() const {
        core::WorkerConfig config;
        config.self_enroll_file = token_file().string();
        config.controller_urls = {controller_.ws_url()};
        return config;
    }

    // Runs the loop until it returns (true) or a wait stops it (false).
    bool run_loop() {
        // Only `LoopStopped` is caught. Any other exception from the loop leaves this function and
        // fails the test.
        try {
            testing::run_to_end(run_local_token_enrollment(config(), loop_options()));
            return true;
        } catch (const LoopStopped&) {
            return false;
        }
    }
};

TEST_F(LocalTokenLoop, WaitsForTheFileWithGrowingDelays) {
    // The file is never written, so only this exception ends the loop. The sixth wait is recorded
    // before it throws, which gives six waits and six log lines.
    recorder_.before_wait = [](std::size_t count) {
        if (count == 6) throw LoopStopped{};
    };
    test_support::LogCapture capture;
    EXPECT_FALSE(run_loop());
    const auto lines = capture.finish();
    EXPECT_EQ(recorder_.waits, seconds_list({2, 4, 8, 16, 30, 30}));
    const auto waiting = test_support::lines_with_message(lines, "waiting for the controller to publish local enrollment");
    ASSERT_EQ(waiting.size(), 6u);
    EXPECT_EQ(waiting[0]["level"], "INFO");
    EXPECT_EQ(waiting[0]["fields"]["path"], token_file().string());
    // Each line names the wait that follows it.
    std::vector<std::string> announced;
    for (const auto& line : waiting) announced.push_back(line["fields"]["retry_in"].get<std::string>());
    EXPECT_EQ(announced, (std::vector<std::string>{"2s", "4s", "8s", "16s", "30s", "30s"}));
    EXPECT_FALSE(enrolled());
    // Without a token there is nothing to send, so the controller must not have been contacted at
    // all.
    EXPECT_TRUE(controller_.http_requests().empty());
}

TEST_F(LocalTokenLoop, BlankFileWaitsThenTrimmedTokenEnrolls) {
    // Starts in enrollment mode so that the Worker mode checked below shows that the loop itself
    // changed the state on success.
    node::set_health_enrollment_mode(true);
    publish(" \t\n");
    // The real token appears during the first wait, with blanks and a newline around it. The
    // second attempt therefore succeeds, and a single wait of 2 s is recorded.
    recorder_.before_wait = [&](std::size_t) { publish("  " + controller_.enrollment_token() + " \n"); };
    test_support::LogCapture capture;
    EXPECT_TRUE(run_loop());
    const auto lines = capture.finish();
    EXPECT_EQ(recorder_.waits, seconds_list({2}));
    EXPECT_EQ(test_support::lines_with_message(lines, "local enrollment file is empty; waiting").size(), 1u);
    const auto accepted = test_support::lines_with_message(lines, "local enrollment accepted and persisted");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]["fields"]["path"], token_file().string());
    EXPECT_TRUE(enrolled());
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::Worker);
    auto request = controller_.wait_for_request_to("/enroll");
    ASSERT_TRUE(request);
    // The controller must receive the bare token, without the whitespace that surrounded it in the
    // file.
    EXPECT_EQ(request->json_body()["token"], controller_.enrollment_token());
}

TEST_F(LocalTokenLoop, RejectedTokenIsRetriedWithTheRotatedOne) {
    // Well-formed, carrying the controller's pin, but not the token it issued.
    std::string stale = controller_.enrollment_token();
    // Changes the last character to one it surely was not: x becomes y, anything else becomes x.
    // The length and the rest of the token stay the same.
    stale.back() = stale.back() == 'x' ? 'y' : 'x';
    publish(stale);
    // Plays the rotation: the valid token replaces the stale one during the wait after the
    // rejection, and the loop must read the file again to find it.
    recorder_.before_wait = [&](std::size_t) { publish(controller_.enrollment_token()); };
    test_support::LogCapture capture;
    EXPECT_TRUE(run_loop());
    const auto lines = capture.finish();
    const auto ended = test_support::lines_with_message(lines, "local enrollment attempt ended; waiting for token rotation");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["level"], "WARN");
    EXPECT_TRUE(ended[0]["fields"].contains("error"));
    EXPECT_EQ(recorder_.waits, seconds_list({2}));
    EXPECT_TRUE(enrolled());
}

TEST_F(LocalTokenLoop, AnUnreadableFileIsSaidOnceAsTheSetting) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> arrange;
        std::string error;  // after the path: read as a trusted file, the text names the file itself
        // False where the error text lacks the path; the check on the warning below then expects
        // the path put in front of it.
        bool names_the_file = true;
    };
    const std::vector<Case> cases{
        {"a folder", [](const auto& path) { std::filesystem::create_directories(path); },
         " is a folder, not a regular file: replace "},
        // Opening a FIFO for reading would wait for a writer that never comes.
        {"a FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         " is a FIFO, not a regular file: replace "},
        {"far larger than a token",
         [](const auto& path) { std::ofstream(path, std::ios::binary) << std::string(100'000, 'x'); },
         " is 100000 bytes, more than the 65536 bytes such a file may be: replace "},
        {"not UTF-8",
         [](const auto& path) { std::ofstream(path, std::ios::binary) << "tb_enroll_\xff\xfe"; },
         "stream did not contain valid UTF-8", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The cases share one path, and the previous one may have left a folder, a FIFO or a file
        // there. `remove_all` clears each of them and accepts a missing path.
        std::filesystem::remove_all(token_file());
        test.arrange(token_file());
        recorder_.waits.clear();
        // Ends the loop at the third wait, after three failed reads: enough to tell the first
        // report from the repeated ones.
        recorder_.before_wait = [](std::size_t count) {
            if (count == 3) throw LoopStopped{};
        };
        test_support::LogCapture capture;
        EXPECT_FALSE(run_loop());
        const auto lines = capture.finish();
        // Said once as the setting that cannot serve, naming the file and its
        // fault; the retries after that only note it.
        const auto noted = test_support::lines_with_message(lines, "cannot read local enrollment file");
        // Three reads failed, but the first is reported by the setting warning checked below, so
        // only the second and third leave this line.
        ASSERT_EQ(noted.size(), 2u);
        EXPECT_EQ(noted[0]["level"], "INFO");
        const std::string error = noted[0]["fields"]["error"].get<std::string>();
        if (test.names_the_file) {
            // Only the beginning is compared, since the message goes on after "replace ".
            EXPECT_TRUE(error.starts_with(token_file().string() + test.error)) << error;
        } else {
            EXPECT_EQ(error, test.error);
        }
        const auto warned = test_support::lines_with_message(lines, "a setting cannot serve as set");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0]["level"], "WARN");
        EXPECT_EQ(warned[0]["fields"]["setting"], "TMBR_SELF_ENROLL_FILE");
        EXPECT_EQ(warned[0]["fields"]["value"], token_file().string());
        // The warning must name the file exactly once: an error that already begins with the path
        // is taken as it is, and the UTF-8 one becomes "<path>: stream did not contain valid
        // UTF-8".
        EXPECT_EQ(warned[0]["fields"]["problem"], test.names_the_file ? error : token_file().string() + ": " + error);
        EXPECT_TRUE(controller_.http_requests().empty());
    }
}

// ---------------------------------------------------------------------------
// LAN loop, directed at a configured address

class DirectedLanLoop : public EnrollmentLoops {
protected:
    std::unique_ptr<TestNetwork> network_ = TestNetwork::on_host();
    TestController controller_;
    // What the announcer answers with, as a controller's enrollment mode; none: silence.
    std::mutex mode_mutex_;
    std::optional<std::string> announced_mode_ = "automatic";
    // Declared after the mutex, the mode and the controller, which its callback reads through
    // `this`. It is thus built last and destroyed first, and never answers from members that are
    // gone. Port 0 lets the system pick a free port, which `config` reads back.
    Responder announcer_{*network_, discovery_test::endpoint("127.0.0.1", 0),
                         [this](std::size_t, const Responder::Received&) { return answers(); }};

    std::vector<std::string> answers() {
        // The announcer may be asking for answers while a test changes the mode, so both sides
        // take this lock.
        std::lock_guard lock(mode_mutex_);
        if (!announced_mode_) return {};
        return {announce_text(AnnounceFields{.cluster = "lab",
                                             .host = "127.0.0.1",
                                             .mtls_port = controller_.port(),
                                             .spki_pin = controller_.spki_pin(),
                                             .enrollment_mode = *announced_mode_})};
    }
    void announce(std::optional<std::string> mode) {
        // The new mode applies from the next query on. Called from `before_wait`, it falls between
        // two attempts, so each attempt sees one mode throughout.
        std::lock_guard lock(mode_mutex_);
        announced_mode_ = std::move(mode);
    }

    core::WorkerConfig config() const {
        core::WorkerConfig config;
        config.cluster = "lab";
        config.controller_urls = {fmt::format("wss://127.0.0.1:{}", controller_.port())};
        // Discovery goes to the announcer's UDP port, while the address above carries the
        // controller's own port, the same one the announcement names.
        config.discovery_port = announcer_.port();
        config.discovery_enabled = false;  // directed discovery runs whatever this says
        config.display_name = "Rack 3";
        return config;
    }

    struct Outcome {
        // Three outcomes must stay apart: true for enrolled, false for a loop that returned
        // without enrolling, and none for one stopped by `LoopStopped`. Comparing with `false`
        // therefore does not accept a stopped loop.
        std::optional<bool> enrolled;  // none: a wait stopped the loop
        std::vector<json::Value> lines;
    };
    Outcome run_loop(EnrollmentLoopOptions options) {
        test_support::LogCapture capture;
        Outcome outcome;
        try {
            // The device count is what the enrollment request later reports as "2 GPU(s)".
            const GpuFacts gpu{.device_count = 2, .backend_name = "nvidia", .driver_version = "550.1"};
            outcome.enrolled = network_->run(run_lan_enrollment(config(), gpu, network_->blocking(), std::move(options)));
        } catch (const LoopStopped&) {
        }
        // Reached both after a normal return and after a stop, so the log lines are kept in either
        // case.
        outcome.lines = capture.finish();
        return outcome;
    }
};

TEST_F(DirectedLanLoop, AutomaticControllerEnrollsTheHost) {
    controller_.set_discovery_mode(DiscoveryMode::automatic);
    node::set_health_enrollment_mode(true);
    const Outcome outcome = run_loop(loop_options());
    ASSERT_EQ(outcome.enrolled, true);
    EXPECT_TRUE(enrolled());
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::Worker);
    // The first query was answered and the first enrollment accepted, so the loop never had a
    // reason to wait.
    EXPECT_TRUE(recorder_.waits.empty());

    const auto start = test_support::lines_with_message(outcome.lines, "not enrolled; querying configured controller address(es)");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["fields"]["cluster"], "lab");
    EXPECT_EQ(start[0]["fields"]["controller_count"], 1);
    // An address is configured, so the search is directed at it and not broadcast.
    EXPECT_EQ(start[0]["fields"]["broadcast"], false);
    const auto accepted = test_support::lines_with_message(outcome.lines, "LAN enrollment accepted and persisted");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]["fields"]["host"], "127.0.0.1");

    auto request = controller_.wait_for_request_to("/enroll/discovery");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->json_body()["cluster"], "lab");
    EXPECT_EQ(request->json_body()["metadata"]["display_name"], "Rack 3");
    EXPECT_EQ(request->json_body()["metadata"]["gpu_summary"], "2 GPU(s)");
}

TEST_F(DirectedLanLoop, SilenceAndClosedEnrollmentAreWaitedOut) {
    controller_.set_discovery_mode(DiscoveryMode::automatic);
    announce(std::nullopt);
    // Attempts 1 and 2 meet silence. The second wait switches the announcer to disabled, which
    // attempt 3 finds; the third wait switches it to automatic, and attempt 4 enrolls.
    recorder_.before_wait = [&](std::size_t count) {
        if (count == 2) announce("disabled");
        if (count == 3) announce("automatic");
    };
    const Outcome outcome = run_loop(loop_options());
    ASSERT_EQ(outcome.enrolled, true);
    // Finding a controller whose enrollment is closed does not reset the delay: after 2 s and 4 s
    // of silence, the closed answer is followed by 8 s.
    EXPECT_EQ(recorder_.waits, seconds_list({2, 4, 8}));
    const auto awaiting = test_support::lines_with_message(outcome.lines, "awaiting LAN enrollment");
    // Only the two silent attempts leave this line; the closed one has its own message, checked
    // further down.
    ASSERT_EQ(awaiting.size(), 2u);
    EXPECT_EQ(awaiting[0]["fields"]["directed"], true);
    EXPECT_EQ(awaiting[0]["fields"]["discovery_backoff"], "2s");
    EXPECT_EQ(awaiting[1]["fields"]["discovery_backoff"], "4s");
    // The way out by token is told once, however long the silence lasts.
    std::size_t hints = 0;
    for (const auto& line : outcome.lines) {
        // This text is matched by its beginning and by parts of the command, because the command
        // in it carries the controller's address.
        const std::string message = line["fields"]["message"].get<std::string>();
        if (!message.starts_with("no configured controller answered LAN discovery")) continue;
        ++hints;
        EXPECT_EQ(line["level"], "WARN");
        EXPECT_NE(message.find("'tamber-worker enroll --controller "), std::string::npos) << message;
        EXPECT_NE(message.find(" --token-stdin'"), std::string::npos) << message;
    }
    EXPECT_EQ(hints, 1u);
    const auto closed = test_support::lines_with_message(outcome.lines, "controller found; LAN enrollment is closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["fields"]["host"], "127.0.0.1");
}

TEST_F(DirectedLanLoop, FailedEnrollmentRetriesFromTwoSeconds) {
    controller_.set_discovery_mode(DiscoveryMode::automatic);
    // Grow the delay first with two silent attempts, then fail once.
    announce(std::nullopt);
    // Scripted ahead for the first enrollment request. The silent attempts send none, so it is the
    // third attempt that receives the 500; the fourth gets the controller's normal answer.
    controller_.script_reply(testing::Endpoint::discovery, testing::HttpReply::json(500, {{"error", "busy"}}));
    recorder_.before_wait = [&](std::size_t count) {
        if (count == 2) announce("automatic");
    };
    const Outcome outcome = run_loop(loop_options());
    ASSERT_EQ(outcome.enrolled, true);
    // Two silent attempts give 2 s and 4 s. The third finds the controller but fails to enroll,
    // and the delay starts over at 2 s where another silence would have given 8 s.
    EXPECT_EQ(recorder_.waits, seconds_list({2, 4, 2}));
    const auto retried = test_support::lines_with_message(outcome.lines, "LAN enrollment attempt ended; retrying discovery");
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0]["level"], "WARN");
    EXPECT_EQ(retried[0]["fields"]["host"], "127.0.0.1");
    // The line names the wait that follows it.
    EXPECT_EQ(retried[0]["fields"]["retry_in"], "2s");
}

TEST_F(DirectedLanLoop, RefusedTokenlessEnrollmentWaitsForASignal) {
    controller_.set_discovery_mode(DiscoveryMode::ip_blocked);
    bool waited_for_signal = false;
    EnrollmentLoopOptions options = loop_options();
    // Stands in for the process signal and completes at once. The loop then takes its ending path
    // within the test, and the flag shows that it really came here.
    options.wait_for_signal = [&]() -> asio::awaitable<void> {
        waited_for_signal = true;
        co_return;
    };
    const Outcome outcome = run_loop(std::move(options));
    // False and not none: the loop returned by itself after the signal, without an identity.
    ASSERT_EQ(outcome.enrolled, false);
    EXPECT_TRUE(waited_for_signal);
    EXPECT_FALSE(enrolled());
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::ExplicitTokenRequired);
    // A refusal is not retried. Only an explicit token can help, so the loop goes straight to
    // waiting for the signal without a timed wait.
    EXPECT_TRUE(recorder_.waits.empty());
    const auto rejected = test_support::lines_with_message(
        outcome.lines, "tokenless LAN enrollment was rejected; waiting for explicit token enrollment");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["fields"]["host"], "127.0.0.1");
    EXPECT_FALSE(rejected[0]["fields"]["reason"].get<std::string>().empty());
    EXPECT_TRUE(test_support::lines_with_message(outcome.lines, "shutting down").empty());
}

// ---------------------------------------------------------------------------
// LAN loop by broadcast, inside a private network namespace

TEST_F(EnrollmentLoops, TwoAutomaticControllersAreAmbiguous) {
    auto network = TestNetwork::isolated();
    // The broadcast tests need a network of their own; where the host cannot provide one, they are
    // skipped, not failed.
    if (!network) GTEST_SKIP() << network.error();
    const std::uint16_t port = discovery_test::free_udp_port(**network);
    // One listener answering for two controllers (two CA pins), the automatic one first.
    Responder announcer(**network, discovery_test::endpoint("127.0.0.1", port),
                        [](std::size_t, const Responder::Received&) {
                            // Both answers come from one address and differ in their pins, which
                            // makes them two controllers. With the automatic one first and a
                            // second present, the verdict is ambiguous with a count of 2.
                            return std::vector<std::string>{
                                announce_text({.cluster = "lab", .spki_pin = "PIN-A", .enrollment_mode = "automatic"}),
                                announce_text({.cluster = "lab", .spki_pin = "PIN-B", .enrollment_mode = "approval"}),
                            };
                        });
    // Stops at the first wait, so exactly one discovery attempt is examined.
    recorder_.before_wait = [](std::size_t) { throw LoopStopped{}; };
    node::set_health_enrollment_mode(true);
    core::WorkerConfig config;
    config.cluster = "lab";
    // No controller address is set, which is what makes the loop search by broadcast.
    config.discovery_port = port;
    test_support::LogCapture capture;
    EXPECT_THROW((*network)->run(run_lan_enrollment(config, GpuFacts{}, (*network)->blocking(), loop_options())),
                 LoopStopped);
    const auto lines = capture.finish();
    EXPECT_EQ(node::health_state().controller_count(), 2u);
    const auto search = test_support::lines_with_message(lines, "not enrolled; searching for a controller on the LAN");
    ASSERT_EQ(search.size(), 1u);
    EXPECT_EQ(search[0]["fields"]["broadcast"], true);
    const auto ambiguous = test_support::lines_with_message(
        lines, "automatic LAN enrollment is ambiguous; choose a cluster or controller address");
    ASSERT_EQ(ambiguous.size(), 1u);
    EXPECT_EQ(ambiguous[0]["fields"]["controller_count"], 2);
    EXPECT_EQ(ambiguous[0]["fields"]["discovery_backoff"], "2s");
    // The whole body is compared as text, so the order of the fields counts too. The mode comes
    // from the enrollment mode set above; the detail and the count come from the ambiguous
    // verdict.
    EXPECT_EQ(node::health_state().body(),
              R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":2})");
}

// With no address configured, silence on the LAN gets the way out by token
// too, once however long it lasts.
TEST_F(EnrollmentLoops, SilentLanTellsTheWayOutByTokenOnce) {
    auto network = TestNetwork::isolated();
    if (!network) GTEST_SKIP() << network.error();
    // The port is free and no announcer is started on it, so every attempt ends in silence.
    const std::uint16_t port = discovery_test::free_udp_port(**network);
    // Three silent attempts are enough to show that the hint is not repeated while the waiting
    // line is.
    recorder_.before_wait = [](std::size_t count) {
        if (count == 3) throw LoopStopped{};
    };
    core::WorkerConfig config;
    config.cluster = "lab";
    config.discovery_port = port;
    test_support::LogCapture capture;
    EXPECT_THROW((*network)->run(run_lan_enrollment(config, GpuFacts{}, (*network)->blocking(), loop_options())),
                 LoopStopped);
    const auto lines = capture.finish();
    std::size_t hints = 0;
    for (const auto& line : lines) {
        const std::string message = line["fields"]["message"].get<std::string>();
        if (!message.starts_with("no controller answered LAN discovery")) continue;
        ++hints;
        EXPECT_EQ(line["level"], "WARN");
        EXPECT_EQ(line["fields"]["cluster"], "lab");
        // With no address configured, the command shows the placeholder HOST:PORT for the reader
        // to fill in.
        EXPECT_NE(message.find("'tamber-worker enroll --controller wss://HOST:PORT --token-stdin'"), std::string::npos);
    }
    EXPECT_EQ(hints, 1u);
    // Each silent attempt leaves its own waiting line, three in all, against the single hint
    // counted above.
    EXPECT_EQ(test_support::lines_with_message(lines, "awaiting LAN enrollment").size(), 3u);
}

}  // namespace
}  // namespace tamber_worker::startup
