// Whole controller sessions against the test controller, with a short
// keepalive: the announcement and command replies on the wire, every way a
// session ends, the order of its teardown, and set-up failures.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/build_info.hpp"
#include "connection/fixture.hpp"
#include "core/process_state.hpp"
#include "connection/writer.hpp"
#include "router/events.hpp"

namespace tamber_worker::connection::session_fixture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tamber_worker::testing::TestControllerOptions;
using test_support::Journal;
using test_support::LogCapture;
using test_support::ScriptedModule;
using test_support::lines_with_message;
using test_support::wait_until;

// Notes in the journal when it is destroyed: a task's frame ends with it.
struct EndMarker {
    // Not owned; the journal has to outlive the marker. Copying a marker would note the entry
    // twice, so markers are built in place.
    Journal* journal;
    std::string entry;
    ~EndMarker() { journal->note(entry); }
};

// Ends in practice by cancellation, which makes the wait throw, or by the destruction of its
// frame. Code after the co_await in a caller is then skipped, while markers on the caller's frame
// still run their destructors.
asio::awaitable<void> sleep_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
}

// Two scripted modules that record their lives in a journal. "first" answers
// "cmd:x"; "cmd:hang" never completes.
class Sessions : public ::testing::Test {
protected:
    std::shared_ptr<const router::ModuleRegistry> build_registry() {
        std::vector<std::unique_ptr<router::Module>> modules;
        for (const char* name : {"first", "second"}) {
            std::vector<std::string_view> commands;
            ScriptedModule::Handler handler;
            // "second" keeps an empty command list and an empty handler, so no command may be
            // routed to it.
            if (std::string_view(name) == "first") {
                commands = {"cmd:x", "cmd:hang"};
                handler = [this](std::string type, json::Value, const router::ModuleContext&) -> asio::awaitable<router::CommandResult> {
                    if (type == "cmd:hang") {
                        // The marker lives in the coroutine's frame, so "command ended" is noted
                        // when the hanging command is torn down, although the command never gets
                        // as far as its answer.
                        EndMarker marker{&journal_, "command ended"};
                        journal_.note("command started");
                        co_await sleep_forever();
                    }
                    co_return json::Value("done");
                };
            }
            auto module = std::make_unique<ScriptedModule>(name, commands, handler);
            module->on_spawn = [this, name = std::string(name)](std::shared_ptr<const router::ModuleContext> context) {
                journal_.note("spawn " + name);
                {
                    std::lock_guard lock(contexts_mutex_);
                    // Keeps each context alive past its session. While it is held its address
                    // cannot be reused, so comparing pointers across sessions is meaningful.
                    contexts_.push_back(context);
                }
                // One long-lived task per module, returned so that the session can stop it at
                // teardown.
                return std::vector<core::TaskHandle>{core::spawn_task(context->executor, name, module_task(name))};
            };
            module->on_shutdown = [this, name = std::string(name)]() -> asio::awaitable<void> {
                journal_.note("shutdown " + name);
                co_return;
            };
            modules.push_back(std::move(module));
        }
        return std::make_shared<const router::ModuleRegistry>(std::move(modules));
    }

    // The name is taken by value because the coroutine's frame outlives the hook that started it.
    asio::awaitable<void> module_task(std::string name) {
        EndMarker marker{&journal_, "task ended " + name};
        co_await sleep_forever();
    }

    // The builder makes new modules on each call, so sessions that call it do not share them.
    SessionServices services() {
        return services_with(runtime_, [this] { return build_registry(); });
    }

    // Module tasks end at a moment the session does not wait for, so their entries may fall
    // anywhere; without them the rest has a fixed order.
    std::vector<std::string> journal_without_task_ends() const {
        std::vector<std::string> entries;
        for (auto& entry : journal_.entries()) {
            if (!entry.starts_with("task ended")) entries.push_back(entry);
        }
        return entries;
    }

    // Declared before the runtime, which is stopped first: aborted tasks may
    // still note their end while it goes.
    Journal journal_;
    RunningRuntime runtime_;
    // Contexts hold parts of the runtime: they go before it.
    std::mutex contexts_mutex_;
    std::vector<std::shared_ptr<const router::ModuleContext>> contexts_;
};

TEST_F(Sessions, AnnouncesRoutesCommandsOnceAndPings) {
    TestController controller;
    SessionRun run(runtime_, settings_for(controller, 200ms), services());
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_for_type("worker:register"));

    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(session->send_command("cmd:x", {{"i", i}}));
    for (const auto& id : ids) ASSERT_TRUE(session->wait_for_response(id)) << id;
    ASSERT_TRUE(session->wait_for_pings(2));
    session->close(1000);
    const auto outcome = run.result();
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, SessionOutcome::ended("the controller closed the session (code 1000)"));

    const auto texts = session->texts();
    ASSERT_FALSE(texts.empty());
    // The announcement comes first; frames are compact with the keys in order.
    EXPECT_TRUE(RE2::FullMatch(texts[0], (R"(\{"type":"worker:register","payload":\{"nodeId":"wk-1"\},"timestamp":\d+\})")))
        << texts[0];
    // Counting in two ways excludes both strays and duplicates: three responses in total, then
    // exactly one for each of the three ids.
    std::size_t responses = 0;
    for (const auto& text : texts) {
        if (text.find("worker:command_response") == std::string::npos) continue;
        ++responses;
        EXPECT_TRUE(RE2::FullMatch(
            text, (R"(\{"type":"worker:command_response","payload":\{"requestId":"[^"]+","success":true,"data":"done"\},"timestamp":\d+\})")))
            << text;
    }
    EXPECT_EQ(responses, ids.size());
    for (const auto& id : ids) {
        std::size_t answers = 0;
        for (const auto& message : parsed_texts(*session)) {
            if (message.value("type", "") == "worker:command_response" && message["payload"]["requestId"] == id) {
                ++answers;
            }
        }
        EXPECT_EQ(answers, 1u) << id;
    }
    // The pings carry no payload.
    for (const auto& event : session->events()) {
        if (event.kind == tamber_worker::testing::WsEvent::Kind::ping) {
            EXPECT_TRUE(event.data.empty());
        }
    }
    // Hooks run in registry order at both ends of the session, and the shutdown hooks have run by
    // the time result() returns.
    EXPECT_EQ(journal_without_task_ends(),
              (std::vector<std::string>{"spawn first", "spawn second", "shutdown first", "shutdown second"}));
}

// One way for the controller to end the connection, and the outcome the session must report for
// it.
struct CloseCase {
    std::string name;
    std::optional<std::uint16_t> code;  // none: the controller drops the connection
    std::string reason;
    SessionOutcome outcome;
    // The outcome's reason only begins so (it ends with the transport's own words).
    bool reason_prefix = false;
};

class CloseOutcomes : public Sessions, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseOutcomes, EndTheSession) {
    const CloseCase& param = GetParam();
    TestController controller;
    SessionRun run(runtime_, settings_for(controller), services());
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_for_type("worker:register"));
    if (param.code) {
        session->close(*param.code, param.reason);
    } else {
        session->drop();
    }
    const auto outcome = run.result();
    ASSERT_TRUE(outcome) << outcome.error().display();
    if (param.reason_prefix) {
        EXPECT_EQ(outcome->kind, param.outcome.kind);
        // A keep-alive ping sent as the connection drops can fail before the read sees the end.
        if (outcome->reason != kWriteFailedReason) {
            EXPECT_TRUE(outcome->reason.starts_with(param.outcome.reason)) << outcome->reason;
            // Something must follow the prefix: a bare "the connection was lost: " would not say
            // how.
            EXPECT_GT(outcome->reason.size(), param.outcome.reason.size()) << outcome->reason;
            // A TLS stream cut short is said as such, not in OpenSSL's words.
            EXPECT_EQ(outcome->reason.find("stream truncated"), std::string::npos) << outcome->reason;
        }
    } else {
        EXPECT_EQ(*outcome, param.outcome);
    }
    // The teardown ran to its last hook before the result was handed out, whatever ended the
    // session.
    EXPECT_EQ(journal_without_task_ends().back(), "shutdown second");
}

// Code 4401 reports the controller's reason, or a default text when that is empty. Code 4412
// carries no revisions, so the expected one is "unknown" and the received one is this build's own.
// The other codes here end the session with the code in the text, followed by the reason if there
// is one: "code 1000: bye" but "code 1001".
INSTANTIATE_TEST_SUITE_P(
    Codes, CloseOutcomes,
    ::testing::Values(CloseCase{"RefusedWithReason", 4401, "certificate revoked", SessionOutcome::refused("certificate revoked")},
                      CloseCase{"RefusedWithoutReason", 4401, "", SessionOutcome::refused("client certificate refused")},
                      CloseCase{"ProtocolMismatch", 4412, "",
                                SessionOutcome::protocol_mismatch("unknown", core::build_constants::protocol_revision)},
                      CloseCase{"Normal", 1000, "bye", SessionOutcome::ended("the controller closed the session (code 1000: bye)")},
                      CloseCase{"GoingAway", 1001, "", SessionOutcome::ended("the controller closed the session (code 1001)")},
                      CloseCase{"Dropped", std::nullopt, "", SessionOutcome::ended("the connection was lost: "), true}),
    [](const auto& info) { return info.param.name; });

TEST_F(Sessions, BinaryFramesAreIgnoredAndARejectionEndsTheSession) {
    TestController controller;
    SessionRun run(runtime_, settings_for(controller, 100ms), services());
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_for_type("worker:register"));
    // Sent ahead of the rejection on the same connection, so they are read first; had one of them
    // ended the session, the outcome would differ.
    for (int i = 0; i < 3; ++i) session->send_binary("noise");
    session->send_register_rejected({{"reason", "unknown worker"}});
    const auto outcome = run.result();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, SessionOutcome::registration_rejected());
}

// The session ends with silence as its reason; the supervisor logs it once.
TEST_F(Sessions, SilentControllerEndsTheSessionWithItsReason) {
    TestController controller;
    // The handler is set before the session starts and fires on its first text frame, the
    // announcement. From then on the worker hears nothing, so the silence limit is what ends the
    // session.
    controller.set_frame_handler([](WsSession& session, const std::string&) { session.go_silent(); });
    LogCapture capture;
    SessionRun run(runtime_, settings_for(controller, 100ms), services());
    const auto outcome = run.result();
    const auto lines = capture.finish();
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, SessionOutcome::ended(std::string(kSilenceReason)));
    EXPECT_TRUE(lines_with_message(lines, kSilenceWarning).empty());
    EXPECT_EQ(journal_without_task_ends().back(), "shutdown second");
}

TEST_F(Sessions, StalledWritesEndTheWriterAndThenTheSession) {
    // With a small receive buffer the worker's writes stall soon after the controller stops
    // reading, which it does at the first text frame.
    TestController controller({.socket_receive_buffer = 4096});
    controller.set_frame_handler([](WsSession& session, const std::string&) { session.stop_reading(); });
    SessionServices services = this->services();
    services.startup = [](const SessionStartupInputs& inputs) -> asio::awaitable<std::expected<void, core::WorkerError>> {
        router::send_event(inputs.context.outbound, "worker:register", json::Value::object());
        // Far more than the socket buffers hold.
        for (int i = 0; i < 40; ++i) {
            // Forty strings of 1 << 20 bytes make 40 MiB. Queuing them does not wait for the
            // socket, so the start-up step completes and the stall shows in the writer.
            router::send_event(inputs.context.outbound, "worker:bulk", json::Value(std::string(1 << 20, 'b')));
        }
        co_return std::expected<void, core::WorkerError>{};
    };
    LogCapture capture;
    SessionRun run(runtime_, settings_for(controller, 500ms), std::move(services));
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    // The controller keeps talking while it no longer reads: only the writer can fail.
    while (!run.finished()) {
        session->send_binary("still here");
        std::this_thread::sleep_for(50ms);
    }
    const auto outcome = run.result();
    const auto lines = capture.finish();
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, SessionOutcome::ended(std::string(kWriteFailedReason)));
    // Unlike silence, a failed write is logged by the session itself, and just once.
    EXPECT_EQ(lines_with_message(lines, kWriteFailedWarning).size(), 1u);
    EXPECT_TRUE(lines_with_message(lines, kSilenceWarning).empty());
}

TEST_F(Sessions, TeardownAbortsCommandsBeforeShutdownHooksAndLeavesModuleTasksToEnd) {
    TestController controller;
    SessionRun run(runtime_, settings_for(controller), services());
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    const std::string hanging = session->send_command("cmd:hang");
    // Closing before the command has started could tear the session down without the handler ever
    // running, and the journal would then lack both command entries.
    wait_until([&] {
        const auto entries = journal_.entries();
        return std::find(entries.begin(), entries.end(), "command started") != entries.end();
    });
    session->close(1000);
    ASSERT_TRUE(run.result());
    // The order of "command ended" and "shutdown first" matters: the hooks run once no command of
    // the session is still using the modules.
    EXPECT_EQ(journal_without_task_ends(),
              (std::vector<std::string>{"spawn first", "spawn second", "command started", "command ended",
                                        "shutdown first", "shutdown second"}));
    // An aborted command gets no response, not even a failure.
    EXPECT_EQ(session->wait_for_response(hanging, 100ms), std::nullopt);
    // Module tasks were asked to stop; they end on their own.
    wait_until([&] {
        const auto entries = journal_.entries();
        return std::count_if(entries.begin(), entries.end(),
                             [](const std::string& entry) { return entry.starts_with("task ended"); }) == 2;
    });
}

TEST_F(Sessions, ConsecutiveSessionsShareNothingAndForgetTheControllersPressure) {
    TestController controller;
    for (std::size_t index = 0; index < 2; ++index) {
        // Raises the process-wide flag anew in each round; the session must have cleared it by the
        // time its result is out.
        core::inference_pressure_state().set.store(true);
        SessionRun run(runtime_, settings_for(controller), services());
        auto session = controller.wait_for_session(index);
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->wait_for_type("worker:register"));
        ASSERT_TRUE(session->command("cmd:x"));
        session->close(1000);
        // Taking the result ends this session before the next one starts, so the two do not
        // overlap.
        ASSERT_TRUE(run.result());
        EXPECT_EQ(session->count_type("worker:register"), 1u);
        EXPECT_FALSE(core::inference_pressure_state().set.load());
    }
    std::lock_guard lock(contexts_mutex_);
    // Two sessions with two modules give four entries: 0 and 1 from the first session, 2 and 3
    // from the second. Modules of one session share a context, and the next session gets a new
    // one.
    ASSERT_EQ(contexts_.size(), 4u);
    EXPECT_EQ(contexts_[0], contexts_[1]);
    EXPECT_NE(contexts_[0], contexts_[2]);
}

TEST_F(Sessions, SetUpFailuresStartNothing) {
    TestController controller;
    SessionSettings settings = settings_for(controller);

    // A CA file without a certificate: refused before any connection attempt.
    SessionSettings no_ca = settings;
    no_ca.identity.ca_pem = "-----BEGIN NOTHING-----\n-----END NOTHING-----\n";
    // The temporary SessionRun lives to the end of the statement, so the session is finished
    // before the next step begins.
    auto refused = SessionRun(runtime_, no_ca, services()).result();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "identity store: persisted CA has no SPKI");
    EXPECT_EQ(controller.tcp_connection_count(), 0u);

    // A controller that never answers the upgrade: the connect limit.
    controller.stall_upgrades();
    SessionSettings stalled = settings;
    // Shorter than the 10 s of settings_for, so the limit is reached quickly.
    stalled.connect_timeout = 300ms;
    auto timed_out = SessionRun(runtime_, stalled, services()).result();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().display(), "io: controller connection timed out");
    controller.accept_upgrades();

    // The start-up step fails after connecting: the error is the session's result.
    SessionServices failing = services();
    failing.startup = [](const SessionStartupInputs&) -> asio::awaitable<std::expected<void, core::WorkerError>> {
        co_return std::unexpected(core::WorkerError::io("machine id unreadable"));
    };
    auto startup = SessionRun(runtime_, settings, failing).result();
    ASSERT_FALSE(startup);
    EXPECT_EQ(startup.error().display(), "io: machine id unreadable");
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    // A start-up failure still has to close the connection that was already open.
    EXPECT_TRUE(session->wait_closed());

    // No hook ran in any of the three failures: modules are spawned only once start-up has
    // succeeded, so there is also nothing to shut down.
    EXPECT_TRUE(journal_.entries().empty());
}

}  // namespace
}  // namespace tamber_worker::connection::session_fixture
