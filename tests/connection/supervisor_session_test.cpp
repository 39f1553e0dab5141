// The supervisor over real controller sessions against the test controller:
// the outcome of each kind of ending, the repair of an identity whose CA the
// controller replaced (directed discovery on 127.0.0.1, then re-enrollment),
// the park after a refused tokenless re-enrollment, and the clean stop.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "enrollment/controller_url.hpp"
#include "support/config_fixtures.hpp"
#include "support/notify_listener.hpp"
#include "support/udp_fixtures.hpp"
#include "router/events.hpp"
#include "node/health.hpp"
#include "connection/supervisor_harness.hpp"
#include "tls/pinned.hpp"

namespace tamber_worker::connection::supervisor_test {
namespace {

namespace asio = boost::asio;
using discovery_test::AnnounceFields;
using discovery_test::Responder;
using discovery_test::TestNetwork;
using discovery_test::announce_text;
using discovery_test::answer_nth;
using discovery_test::endpoint;
using test_support::Journal;
using test_support::LogCapture;
using test_support::ScriptedModule;
using test_support::lines_with_message;
using testing::DiscoveryMode;
using testing::TestController;
using testing::TestControllerOptions;

// Tests start a SupervisorRun with options(), which runs real sessions built from services()
// behind recorder_, and end it through stop_. They then judge it from both sides: recorder_ holds
// the addresses tried and the waits, journal_ the teardowns, and the test controller what reached
// it. Member order matters, because later members are built from earlier ones and destroyed before
// them.
class SupervisedSessions : public ::testing::Test {
protected:
    // The supervisor reports through node::health_state(), which does not belong to the fixture. A
    // test that ends in AwaitingEnrollment would otherwise hand that mode to the next test in the
    // same process.
    void SetUp() override { node::health_state().set_enrollment_mode(false); }

    // One module that notes its shutdown; the start-up step announces the worker.
    SessionServices services() {
        return SessionServices{
            .executor = runtime_.executor(),
            .blocking = runtime_.blocking(),
            .inventory = nullptr,
            .build_registry =
                [this] {
                    // A new module for every registry built, all writing to the one journal_. Two
                    // sessions therefore leave two "shutdown" entries, which is how the tests
                    // count teardowns. The hook captures the fixture, so it must not run after the
                    // fixture is gone.
                    auto module = std::make_unique<ScriptedModule>("monitor", std::vector<std::string_view>{});
                    module->on_shutdown = [this]() -> asio::awaitable<void> {
                        journal_.note("shutdown");
                        co_return;
                    };
                    // Filled with push_back because an initializer list would have to copy its
                    // elements, and a unique_ptr cannot be copied.
                    std::vector<std::unique_ptr<router::Module>> modules;
                    modules.push_back(std::move(module));
                    return std::make_shared<const router::ModuleRegistry>(std::move(modules));
                },
            .startup = [](const SessionStartupInputs& inputs) -> asio::awaitable<std::expected<void, core::WorkerError>> {
                // The tests wait for this message to know that a session got as far as its
                // start-up step. Without it they could close or stop a session that is still being
                // set up.
                router::send_event(inputs.context.outbound, "worker:register", json::Value{{"nodeId", inputs.context.node_id}});
                co_return std::expected<void, core::WorkerError>{};
            },
        };
    }

    // Real sessions (after any scripted results), recorded, with short waits.
    SupervisorOptions options() {
        SupervisorOptions options = recorded_options(recorder_);
        // run_controller_session is handed a reference to the services, so they need an owner that
        // lives past this function. The lambda's shared_ptr keeps them as long as the options hold
        // the runner, and sessions that follow one another share the same object.
        auto shared = std::make_shared<SessionServices>(services());
        options.run_session = recorder_.runner_over([shared](const SessionSettings& settings) {
            return run_controller_session(settings, *shared);
        });
        options.timings.keepalive = 300ms;
        options.timings.connect_timeout = 5s;
        options.timings.directed_discovery_window = 5s;
        return options;
    }

    // First member, so destroyed last: the identity folder and its files are still there while the
    // runtime and whatever runs on it go away.
    testing::EnrollmentEnv env_;
    // Declared before runtime_ so that it outlives it; a shutdown hook running late still finds a
    // journal to write to.
    Journal journal_;
    RunningRuntime runtime_;
    SupervisorStop stop_;
    // Built from stop_, so it has to stay below it: members are initialised in the order of their
    // declaration.
    Recorder recorder_{stop_};
};

TEST_F(SupervisedSessions, ConnectsAndAStopRequestRunsTheSessionsTeardownBeforeReturning) {
    TestController controller;
    store_identity(env_, identity_from(controller, controller.ws_url()));
    // The config names no controller here. The address has to come from the stored identity, which
    // the check of the recorded URLs below confirms.
    SupervisorRun run(runtime_, config_with({}), options(), stop_);
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_for_type("worker:register"));
    // Empty while the session runs, so the entry found after the stop can only come from the
    // teardown that the stop caused.
    EXPECT_TRUE(journal_.entries().empty());

    stop_.request();
    // Promptly: well inside the keepalive silence limit that would end the session anyway.
    ASSERT_TRUE(run.ends_within(5s));
    ASSERT_TRUE(run.result());
    // Exactly one entry: the teardown ran, and it did not run twice.
    EXPECT_EQ(journal_.entries(), std::vector<std::string>{"shutdown"});
    EXPECT_EQ(recorder_.urls(), std::vector<std::string>{controller.ws_url()});
    // The worker said goodbye ("going away") rather than dropping the connection.
    EXPECT_TRUE(session->wait_closed());
    EXPECT_EQ(session->received_close_code(), std::optional<std::uint16_t>(1001));
}

TEST_F(SupervisedSessions, ARefusedWorkerReEnrollsFromTheLocalTokenFileAndReconnectsAtOnce) {
    TestController controller;
    const node::WorkerIdentity revoked = identity_from(controller, controller.ws_url());
    store_identity(env_, revoked);
    const std::filesystem::path token_file = env_.root() / "enroll-token";
    // The temporary stream is destroyed at the end of this statement, so the token is flushed to
    // disk before the supervisor starts. The line break after it is what a shell's echo would
    // leave, and the re-enrollment has to cope with it.
    std::ofstream(token_file) << controller.enrollment_token() << "\n";
    core::WorkerConfig config = config_with({});
    config.self_enroll_file = token_file.string();
    SupervisorRun run(runtime_, config, options(), stop_);
    auto first = controller.wait_for_session();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait_for_type("worker:register"));
    // The same close code costs a 30 s wait in the table of endings below, where no token file is
    // configured. Here the file gives the worker a way to repair itself.
    first->close(4401, "certificate revoked");
    // Sessions are counted from zero, so index 1 is the one after the refusal.
    auto second = controller.wait_for_session(1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->wait_for_type("worker:register"));
    stop_.request();
    ASSERT_TRUE(run.result());

    // The event list would also show a wait. Two connects with nothing between them mean that the
    // new identity was tried at once.
    EXPECT_EQ(recorder_.events(),
              (std::vector<std::string>{"connect " + controller.ws_url(), "connect " + controller.ws_url()}));
    // A different client certificate rules out a plain retry with the revoked one, which this test
    // controller might have accepted again.
    EXPECT_NE(second->client_certificate_pem(), first->client_certificate_pem());
    EXPECT_TRUE(controller.wait_for_request_to("/enroll"));
}

// The service manager's status line follows the session: each attempt, the
// registration, and what ended a session or an attempt with the wait before
// the next one.
TEST_F(SupervisedSessions, TheServiceManagerStatusFollowsEveryChangeOfTheSession) {
    testing::NotifyListener notify(false);
    // The variable must be set before the supervisor starts and stay set until it has ended, so
    // this guard is declared ahead of the run and destroyed after it.
    testing::ScopedEnv notify_socket("NOTIFY_SOCKET", notify.address());
    TestController controller;
    store_identity(env_, identity_from(controller, controller.ws_url()));
    // The first attempt fails from the script and never reaches the controller. The controller's
    // session 0 is therefore the supervisor's second attempt, and "Connecting" is expected twice
    // before "connected".
    recorder_.script({std::unexpected(core::WorkerError::websocket("connection refused"))});
    SupervisorRun run(runtime_, config_with({}), options(), stop_);
    // Reads the messages strictly in order. A status that is missing, doubled or unexpected shifts
    // the ones after it, so the comparison fails even if each expected text turns up somewhere.
    const auto expect_statuses = [&](const std::vector<std::string>& expected) {
        for (const std::string& line : expected) {
            EXPECT_EQ(notify.receive(), "STATUS=" + line);
        }
    };
    const std::string connecting = "Connecting to " + controller.ws_url();
    const std::string connected = "Protocol compatible; worker connected";

    auto first = controller.wait_for_session();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait_for_type("worker:register"));
    // The connected status belongs to the controller's acknowledgement, not to the open
    // connection, so the test has to send it before it can expect that line.
    first->send_register_ack();
    expect_statuses({connecting, "Connection failed: websocket: connection refused; retrying in 1s", connecting, connected});

    // An orderly close with a reason: code and reason both have to appear in the status. The wait
    // is 1 s again, so the failed attempt at the start has not made it longer.
    first->close(1000, "maintenance");
    auto second = controller.wait_for_session(1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->wait_for_type("worker:register"));
    second->send_register_ack();
    expect_statuses({"Disconnected: the controller closed the session (code 1000: maintenance); retrying in 1s", connecting,
                     connected});

    stop_.request();
    ASSERT_TRUE(run.result());
    // Checked after the run has ended, when nothing more can be sent: the stop itself adds no
    // status line.
    EXPECT_EQ(notify.poll(), std::nullopt);
}

// One way for the controller to end a session, with what the supervisor must make of it. The name
// becomes part of the test's name, so it may hold only letters and digits.
struct CloseCase {
    std::string name;
    std::function<void(testing::WsSession&)> end;
    // Left empty where no log line is checked; the test then skips that check.
    std::string message;
    // The first wait the supervisor asks for after the ending.
    std::chrono::milliseconds sleep;
};

// Takes the parameter interface alone, since ::testing::TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class ControllerEndings : public SupervisedSessions, public ::testing::WithParamInterface<CloseCase> {};

// Ends the first session in the way the row says and lets the supervisor come back for a second
// one before stopping it. This works for a 15-minute wait because the waits are recorded, not
// slept through.
TEST_P(ControllerEndings, MapToTheirOutcomeLineAndWait) {
    TestController controller;
    store_identity(env_, identity_from(controller, controller.ws_url()));
    LogCapture capture;
    SupervisorRun run(runtime_, config_with({}), options(), stop_);
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_for_type("worker:register"));
    GetParam().end(*session);
    auto next = controller.wait_for_session(1);
    ASSERT_TRUE(next);
    // The second session must also get through its start-up before the stop, because the journal
    // check at the end counts its teardown as well.
    ASSERT_TRUE(next->wait_for_type("worker:register"));
    stop_.request();
    ASSERT_TRUE(run.result());
    const auto lines = capture.finish();
    if (!GetParam().message.empty()) {
        EXPECT_EQ(lines_with_message(lines, GetParam().message).size(), 1u) << GetParam().message;
    }
    // Index 0 is the wait between the two sessions. at() throws if no wait was recorded, which
    // fails the test instead of reading past the end.
    EXPECT_EQ(recorder_.sleeps().at(0), GetParam().sleep);
    // Every session ran its teardown.
    EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"shutdown", "shutdown"}));
}

// Close codes 4401 and 4412 lead to 30 s and 15 min (900000 ms), an ordinary 1000 to 1 s. In the
// RegistrationRejected row the controller only sends a message and leaves the connection open, so
// the worker has to end that session itself for the next one to appear.
INSTANTIATE_TEST_SUITE_P(
    Supervisor, ControllerEndings,
    ::testing::Values(
        CloseCase{"Refused", [](testing::WsSession& session) { session.close(4401, "revoked"); },
                  "controller refused the connection", 30000ms},
        CloseCase{"ProtocolMismatch", [](testing::WsSession& session) { session.close(4412); },
                  "worker protocol mismatch — rebuild or update this worker before retrying; backing off 15 minutes",
                  900000ms},
        CloseCase{"RegistrationRejected",
                  [](testing::WsSession& session) { session.send_register_rejected({{"reason", "unknown node"}}); },
                  "registration rejected — backing off 30s", 30000ms},
        CloseCase{"NormalClose", [](testing::WsSession& session) { session.close(1000); }, "", 1000ms}),
    [](const auto& info) { return info.param.name; });

// A controller whose CA is not the one the identity pins, found again by a
// query directed at its address on 127.0.0.1.
class CaRepair : public SupervisedSessions {
protected:
    // Answers the first query with an announce of `controller` in `mode`.
    std::unique_ptr<Responder> announcer(const TestController& controller, std::string mode) {
        // The announce describes the running controller truthfully: its real port and the pin of
        // its present CA. That pin differs from the one in the stored identity, which is what
        // makes a repair possible.
        AnnounceFields fields;
        fields.cluster = "lab";
        fields.host = "127.0.0.1";
        fields.mtls_port = controller.port();
        fields.spki_pin = controller.spki_pin();
        fields.enrollment_mode = std::move(mode);
        // Port 0 lets the system pick a free port, so tests do not collide; config_for() passes
        // the chosen one on to the worker. Queries after the first get no answer.
        return std::make_unique<Responder>(*network_, endpoint("127.0.0.1", 0), answer_nth(0, {announce_text(fields)}));
    }

    core::WorkerConfig config_for(const TestController& controller, const Responder& announcer) {
        core::WorkerConfig config = config_with({controller.ws_url()});
        // Sends the worker's directed query to the responder, which listens on its own port beside
        // the controller on 127.0.0.1.
        config.discovery_port = announcer.port();
        return config;
    }

    // Responders are built on this network and are locals of the tests, so they are gone before it
    // is.
    std::unique_ptr<TestNetwork> network_ = TestNetwork::on_host();
    // Unrelated to the CA of any TestController. An identity made from it pins a CA that the
    // controller cannot present, so the first connection fails on the pin.
    testing::TestCa old_ca_ = testing::TestCa::create("replaced controller CA");
};

TEST_F(CaRepair, ADeadTrustAnchorIsReplacedByLanReEnrollmentAndTheNextAttemptConnects) {
    TestController controller;
    store_identity(env_, identity_from(old_ca_, controller.ws_url()));
    auto responder = announcer(controller, "automatic");
    LogCapture capture;
    SupervisorRun run(runtime_, config_for(controller, *responder), options(), stop_);
    // Index 0 although it is the second attempt: the first one fails on the pin and never becomes
    // a session at the controller.
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_for_type("worker:register"));
    stop_.request();
    ASSERT_TRUE(run.result());
    const auto lines = capture.finish();

    const auto dead = lines_with_message(
        lines, "the controller does not present the pinned CA — this identity's trust anchor is dead");
    ASSERT_EQ(dead.size(), 1u);
    // The logged error must carry the pin failure itself, since other TLS errors do not show that
    // the CA was replaced.
    EXPECT_NE(dead[0]["fields"]["error"].get<std::string>().find(tls::kPinNotFound), std::string::npos);
    const auto trying = lines_with_message(lines, "trying LAN re-enrollment after controller CA replacement");
    ASSERT_EQ(trying.size(), 1u);
    EXPECT_EQ(trying[0]["fields"]["host"], "127.0.0.1");
    // The mode by its variant name.
    EXPECT_EQ(trying[0]["fields"]["mode"], "Automatic");
    EXPECT_EQ(lines_with_message(lines, "LAN re-enrollment persisted; reconnecting with the replacement CA").size(),
              1u);
    // The directed query went to the controller's own address, and the
    // repaired identity was used at once, without a wait.
    EXPECT_EQ(responder->count(), 1u);
    EXPECT_EQ(recorder_.events(),
              (std::vector<std::string>{"connect " + controller.ws_url(), "connect " + controller.ws_url()}));
    // Loaded again from disk, so the check covers what a restarted worker would find and not just
    // what the running one holds in memory.
    auto identity = node::load_identity(env_.identity_dir());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->meta.spki_pin, controller.spki_pin());
    // The repair must not leave the process in an enrollment mode once the worker is connected
    // again.
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::Worker);
}

TEST_F(CaRepair, AnAnnounceStillNamingTheDeadPinKeepsTheIdentityAndTellsTheOperator) {
    TestController controller;
    store_identity(env_, identity_from(old_ca_, controller.ws_url()));
    AnnounceFields fields;
    fields.cluster = "lab";
    fields.host = "127.0.0.1";
    fields.mtls_port = controller.port();
    // The port is right but the pin is the old CA's. Enrolling on the strength of this announce
    // would tie the worker once more to a CA the controller no longer presents.
    fields.spki_pin = old_ca_.spki_pin();
    fields.enrollment_mode = "automatic";
    Responder responder(*network_, endpoint("127.0.0.1", 0), answer_nth(0, {announce_text(fields)}));
    SupervisorOptions quick = options();
    // One repair, then the script's end stops the run.
    quick.run_session = recorder_.runner_over([&, first = std::make_shared<bool>(true)](const SessionSettings& settings)
                                                  -> asio::awaitable<SessionResult> {
        // True for the first call and false from then on. The flag sits behind a shared_ptr
        // because a lambda's call operator is const, and copies of the runner must share one
        // count.
        if (std::exchange(*first, false)) {
            // Held in the coroutine's frame, so the services live until the awaited session has
            // finished with the reference it was given.
            auto services_copy = std::make_shared<SessionServices>(services());
            co_return co_await run_controller_session(settings, *services_copy);
        }
        // Requested before the result is returned, so the supervisor sees the stop when this
        // attempt ends and adds no second wait; the check below expects exactly one.
        stop_.request();
        co_return SessionOutcome::ended();
    });
    LogCapture capture;
    SupervisorRun run(runtime_, config_for(controller, responder), std::move(quick), stop_);
    ASSERT_TRUE(run.result());
    const auto lines = capture.finish();
    EXPECT_EQ(
        lines_with_message(lines, "the discovery response still names the dead CA pin; keeping the existing identity")
            .size(),
        1u);
    // Collects the errors of the whole run, not just the expected text, so that one failed repair
    // is shown to give the operator one instruction.
    std::vector<std::string> errors;
    for (const auto& line : lines) {
        if (line["level"] == "ERROR") errors.push_back(line["fields"]["message"].get<std::string>());
    }
    ASSERT_EQ(errors.size(), 1u);
    // `enroll` keeps an identity that is there: the text says to take it away
    // first, and names the controller address and identity folder in use.
    EXPECT_EQ(errors[0],
              "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable — generate a "
              "fresh token and run 'echo <token> | tamber-worker enroll --controller " +
                  controller.ws_url() +
                  " --token-stdin' after stopping "
              "the worker "
              "and removing the old identity ('rm -rf " +
                  env_.identity_dir().string() +
                  "'; enroll keeps an identity that is there), then start the worker again");
    EXPECT_EQ(recorder_.sleeps(), std::vector<std::chrono::milliseconds>{30000ms});
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::AwaitingEnrollment);
}

// The repairs that keep the identity: each says why, then (unless a
// controller-managed token file is set up) tells the operator how to join
// again, and the next attempt comes after 30 s.
struct KeptCase {
    std::string name;
    // The mode of the announce that answers the directed query; none: no answer.
    std::optional<std::string> mode;
    // Configures a token file path that does not exist yet. The worker then waits for the file,
    // and the operator's instruction must not appear.
    bool self_enroll_file = false;
    // Level of the line that gives the reason; the operator's instruction is a separate line at
    // ERROR.
    std::string level;
    std::string message;
};

class CaRepairKeeps : public CaRepair, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(CaRepairKeeps, TheIdentityAndWaits30s) {
    const KeptCase& kept = GetParam();
    // The controller the announce names takes no connection, so a LAN enrollment there fails.
    const std::uint16_t closed_port = network_->call([&] {
        // Binding to port 0 yields a free port, and the acceptor closes when the lambda returns.
        // The number is then one on which nothing listens.
        asio::ip::tcp::acceptor acceptor(network_->io(), {asio::ip::make_address("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    });
    AnnounceFields fields;
    fields.cluster = "lab";
    fields.host = "127.0.0.1";
    fields.mtls_port = closed_port;
    fields.spki_pin = "PIN-OF-THE-NEW-CA";
    // The fallback is never sent: without a mode the answer below is empty, and the responder
    // counts the query but stays silent.
    fields.enrollment_mode = kept.mode.value_or("automatic");
    const std::vector<std::string> answer =
        kept.mode ? std::vector<std::string>{announce_text(fields)} : std::vector<std::string>{};
    Responder responder(*network_, endpoint("127.0.0.1", 0), answer_nth(0, answer));

    const std::string address = fmt::format("wss://127.0.0.1:{}", closed_port);
    // The identity stores the session URL made from the address, while the config takes the bare
    // address. Both lead to the same closed port.
    const node::WorkerIdentity old_identity = identity_from(old_ca_, enrollment::controller_session_url(address));
    store_identity(env_, old_identity);
    core::WorkerConfig config = config_with({address});
    config.discovery_port = responder.port();
    if (kept.self_enroll_file) config.self_enroll_file = (env_.root() / "not-published-yet").string();

    // One scripted failure stands for the dead trust anchor, so no TLS handshake is needed.
    // Discovery and enrollment after it are real.
    recorder_.script({std::unexpected(core::WorkerError::tls(std::string(tls::kPinNotFound)))});
    SupervisorOptions quick = recorded_options(recorder_);
    // The rows without an answer have to sit out this whole window, so it is kept short.
    quick.timings.directed_discovery_window = 300ms;
    LogCapture capture;
    SupervisorRun run(runtime_, config, std::move(quick), stop_);
    ASSERT_TRUE(run.result());
    const auto lines = capture.finish();

    // Directed at the controller's own address.
    ASSERT_GE(responder.count(), 1u);
    EXPECT_NE(responder.received()[0].text.find(R"("directed_to":"127.0.0.1")"), std::string::npos);
    // An answer settles the search with one query. Without one, only the lower bound above is
    // checked.
    if (kept.mode) {
        EXPECT_EQ(responder.count(), 1u);
    }
    const auto why = lines_with_message(lines, kept.message);
    ASSERT_EQ(why.size(), 1u) << kept.message;
    EXPECT_EQ(why[0]["level"], kept.level);
    // True for the EnrollmentClosed row alone: without an answer there is no host to report, and
    // the failed enrollment logs at WARN.
    if (kept.level == "INFO" && kept.mode) {
        EXPECT_EQ(why[0]["fields"]["host"], "127.0.0.1");
    }
    std::vector<std::string> errors;
    for (const auto& line : lines) {
        if (line["level"] == "ERROR") errors.push_back(line["fields"]["message"].get<std::string>());
    }
    if (kept.self_enroll_file) {
        // front() is evaluated only when the check fails, and then the list is not empty.
        EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("the controller replaced its worker CA, but LAN automatic/approval "
                                          "recovery is unavailable"))
            << errors[0];
    }
    EXPECT_EQ(recorder_.sleeps(), std::vector<std::chrono::milliseconds>{30000ms});
    auto identity = node::load_identity(env_.identity_dir());
    ASSERT_TRUE(identity);
    // Even the row that tries to enroll must leave the old identity on disk as it was; a failed
    // attempt may not replace it halfway.
    EXPECT_EQ(identity->meta.spki_pin, old_identity.meta.spki_pin);
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::AwaitingEnrollment);
}

// The first two rows differ only in the token file, which decides whether the operator is told
// what to do. "disabled" stops before any enrollment, while "automatic" tries one and fails at the
// closed port.
INSTANTIATE_TEST_SUITE_P(
    Supervisor, CaRepairKeeps,
    ::testing::Values(
        KeptCase{"NoAnswer", std::nullopt, false, "INFO",
                 "no directed LAN discovery response from the controller; keeping the existing identity"},
        KeptCase{"NoAnswerWithALocalTokenFile", std::nullopt, true, "INFO",
                 "no directed LAN discovery response from the controller; keeping the existing identity"},
        KeptCase{"EnrollmentClosed", "disabled", false, "INFO", "controller found, but LAN re-enrollment is disabled"},
        KeptCase{"EnrollmentFails", "automatic", false, "WARN",
                 "LAN re-enrollment is not ready; keeping the existing identity"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CaRepair, ARefusedTokenlessReEnrollmentParksTheSupervisorUntilItIsStopped) {
    TestControllerOptions controller_options;
    // Makes the controller turn down enrollment without a token although its announce offers it,
    // so the refusal comes from the enrollment itself and not from discovery.
    controller_options.discovery_mode = DiscoveryMode::ip_blocked;
    TestController controller(controller_options);
    store_identity(env_, identity_from(old_ca_, controller.ws_url()));
    auto responder = announcer(controller, "approval");
    LogCapture capture;
    SupervisorRun run(runtime_, config_for(controller, *responder), options(), stop_);
    // The health mode is the sign that the refusal has been handled. Looking for the absence of
    // further attempts any earlier would prove nothing.
    test_support::wait_until([] { return node::health_state().mode() == node::HealthMode::ExplicitTokenRequired; });
    // Parked: no further attempt, and the supervisor does not end by itself
    // (an attempt would end it here, since the script is empty).
    EXPECT_FALSE(run.ends_within(500ms));
    EXPECT_EQ(recorder_.urls().size(), 1u);
    // The parked supervisor has no timer of its own to end it, so this request must wake it.
    stop_.request();
    ASSERT_TRUE(run.ends_within(5s));
    ASSERT_TRUE(run.result());
    const auto lines = capture.finish();
    const auto refused = lines_with_message(lines, "LAN re-enrollment requires an explicit token");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["level"], "WARN");
    const auto parked =
        lines_with_message(lines, "LAN re-enrollment was rejected — a fresh explicit enrollment token is required");
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0]["level"], "ERROR");
    // Neither the connection that failed on the pin nor the refused enrollment may count as a
    // worker session.
    EXPECT_EQ(controller.session_count(), 0u);
}

}  // namespace
}  // namespace tamber_worker::connection::supervisor_test
