// The inbound frame handler: which frames are dropped, routed or consumed,
// the register acknowledgement's files and signals, the rejection outcomes,
// the replies to the worker's own requests, and the systemd status line.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/build_info.hpp"
#include "connection/fixture.hpp"
#include "core/process_state.hpp"
#include "node/systemd_notify.hpp"
#include "enrollment/controller_url.hpp"
#include "node/health.hpp"
#include "support/config_fixtures.hpp"
#include "support/notify_listener.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::connection::session_fixture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FrameDrain;
using test_support::LogCapture;
using test_support::ScriptedModule;
using test_support::lines_with_message;
using tamber_worker::testing::NotifyListener;
using tamber_worker::testing::ScopedEnv;
using tamber_worker::testing::TempPkiDir;

// A module session whose one module claims "cmd:x" and the two reply types
// (which must never reach it), with its replies drained into frames.
class FrameHandling : public ::testing::Test {
protected:
    // The raw module pointer is taken before ownership moves into the registry, and the tests use
    // it while session_ exists. The queue's receiver goes to the drain and its sender to the
    // context, so whatever a command replies ends up in drain_.
    FrameHandling() {
        auto channel = router::make_outbound_queue(runtime_.executor());
        drain_.emplace(runtime_, std::move(channel.receiver));
        std::vector<std::unique_ptr<router::Module>> modules;
        auto module = std::make_unique<ScriptedModule>(
            "scripted", std::vector<std::string_view>{"cmd:x", "cmd:eviction_advice_response",
                                                      "cmd:transfer_grant_refresh_response"},
            test_support::answer_with(json::Value("done")));
        module_ = module.get();
        modules.push_back(std::move(module));
        session_.emplace(std::make_shared<const router::ModuleRegistry>(std::move(modules)),
                         test_support::make_context(runtime_, channel.sender));
    }

    // Also runs after a test that called settle(), so finish() has to accept a second call. The
    // destructor body comes before the members go, so runtime_ can still run it.
    ~FrameHandling() override { runtime_.run(session_->finish()); }

    // Blocks until the frame is handled. An empty result means the session goes on; a value is the
    // outcome that ends it.
    std::optional<SessionOutcome> handle(std::string text) {
        return runtime_.run(handle_controller_frame(std::move(text), *session_));
    }

    // Ends the commands' tasks so that every reply has been queued.
    void settle() { runtime_.run(session_->finish()); }

    // Declared first and so destroyed last, after the session and the drain that work on it.
    RunningRuntime runtime_;
    std::optional<FrameDrain> drain_;
    ScriptedModule* module_ = nullptr;
    std::optional<router::ModuleSession> session_;
};

// The texts cover input that is not JSON or not an object, missing members, a type that is no
// string, a fractional timestamp, a timestamp of 2^63 (one more than a signed 64-bit integer
// holds), a numeric requestId, and types the worker does not take from the controller. None of
// them may yield an outcome, a call, a reply or a log line.
TEST_F(FrameHandling, UnreadableOrForeignFramesAreDroppedWithoutAWord) {
    LogCapture capture;
    for (const char* text : {
             "not json",
             "{}",
             "[]",
             R"({"type": 5, "payload": {}, "timestamp": 1})",
             R"({"type": "cmd:x", "payload": {}})",
             R"({"type": "cmd:x", "timestamp": 1})",
             R"({"type": "cmd:x", "payload": {}, "timestamp": 1.5})",
             R"({"type": "cmd:x", "payload": {}, "timestamp": 9223372036854775808})",
             R"({"type": "cmd:x", "requestId": 7, "payload": {}, "timestamp": 1})",
             R"({"type": "worker:register", "payload": {}, "timestamp": 1})",
             R"({"type": "controller:hello", "payload": {}, "timestamp": 1})",
         }) {
        EXPECT_EQ(handle(text), std::nullopt) << text;
    }
    // Settling comes first, so a call or reply started by mistake could not still be on its way
    // when the checks run.
    settle();
    EXPECT_TRUE(module_->calls().empty());
    EXPECT_TRUE(drain_->frames().empty());
    EXPECT_TRUE(capture.finish().empty());
}

TEST_F(FrameHandling, CommandsBecomeTasksAnsweredOnce) {
    // A null payload and a negative timestamp are valid, and a missing requestId is answered with
    // an empty one. The second frame shows that unknown members are ignored.
    EXPECT_EQ(handle(R"({"type": "cmd:x", "payload": null, "timestamp": -5})"), std::nullopt);
    EXPECT_EQ(handle(R"({"type": "cmd:x", "requestId": "r-2", "payload": {"a": 1}, "timestamp": 1, "extra": true})"),
              std::nullopt);
    const auto replies = drain_->wait_for(2);
    // wait_for(2) needs just two replies; settling and counting again would reveal a third.
    settle();
    ASSERT_EQ(drain_->messages().size(), 2u);
    std::vector<std::string> ids;
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.type, "worker:command_response");
        EXPECT_FALSE(reply.request_id.has_value());
        ids.push_back(reply.payload.at("requestId").get<std::string>());
    }
    // The two commands run as separate tasks and may answer in either order; once sorted, the
    // empty id comes first.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"", "r-2"}));
    ASSERT_EQ(module_->calls().size(), 2u);
}

// A waiter on one of the reply registries, started in the background.
template <class Registry>
auto wait_in_background(RunningRuntime& runtime, Registry& registry, const std::string& id,
                        std::chrono::milliseconds timeout) {
    // The slot is registered here, on the calling thread, before the wait is spawned. A reply
    // handled right after this function returns therefore finds its id even if the waiting
    // coroutine has not started.
    auto slot = registry.insert(id, runtime.executor());
    using Slot = typename Registry::Slot;
    return asio::co_spawn(runtime.executor(), Slot::wait(std::move(slot), timeout), asio::use_future);
}

TEST_F(FrameHandling, EvictionAdviceReachesItsWaiterOnceAndNeverTheRouter) {
    auto advice = wait_in_background(runtime_, core::eviction_advice_registry(), "ev-1", 30s);
    // The envelope's requestId differs from the payload's: the waiter is found by the payload's
    // "ev-1". The second entry has no revision, which arrives as an empty optional.
    const std::string reply =
        R"({"type": "cmd:eviction_advice_response", "requestId": "envelope-id",
            "payload": {"requestId": "ev-1", "allowed": [{"hfRepo": "org/a", "revision": "abc"}, {"hfRepo": "org/b"}]},
            "timestamp": 1})";
    LogCapture capture;
    EXPECT_EQ(handle(reply), std::nullopt);
    const auto allowed = advice.get();
    ASSERT_TRUE(allowed);
    ASSERT_EQ(allowed->size(), 2u);
    EXPECT_EQ((*allowed)[0].hf_repo, "org/a");
    EXPECT_EQ((*allowed)[0].revision, "abc");
    EXPECT_EQ((*allowed)[1].revision, std::nullopt);

    // The same reply again, one for nobody, and malformed ones: one WARN each.
    EXPECT_EQ(handle(reply), std::nullopt);
    EXPECT_EQ(handle(R"({"type": "cmd:eviction_advice_response", "payload": {"requestId": "ev-9", "allowed": []},
                         "timestamp": 1})"),
              std::nullopt);
    EXPECT_EQ(handle(R"({"type": "cmd:eviction_advice_response", "payload": {"requestId": "ev-1"}, "timestamp": 1})"),
              std::nullopt);
    EXPECT_EQ(handle(R"({"type": "cmd:eviction_advice_response", "payload": 3, "timestamp": 1})"), std::nullopt);
    const auto lines = capture.finish();
    EXPECT_EQ(lines_with_message(lines, "ignored malformed, unknown or late eviction advice response").size(), 4u);
    settle();
    EXPECT_TRUE(module_->calls().empty());
    // The registry is shared by the whole process, so an entry left behind would reach into later
    // tests.
    EXPECT_EQ(core::eviction_advice_registry().size(), 0u);
}

TEST_F(FrameHandling, EvictionAdviceForAWaiterThatGaveUpIsLate) {
    auto advice = wait_in_background(runtime_, core::eviction_advice_registry(), "ev-late", 1ms);
    // Getting the empty result first proves that the 1 ms wait is over, so the frame below meets
    // no waiter.
    EXPECT_EQ(advice.get(), std::nullopt);
    LogCapture capture;
    handle(R"({"type": "cmd:eviction_advice_response", "payload": {"requestId": "ev-late", "allowed": []},
               "timestamp": 1})");
    EXPECT_EQ(lines_with_message(capture.finish(), "ignored malformed, unknown or late eviction advice response").size(),
              1u);
}

// payload_fields is spliced in right after the requestId member, hence the leading comma in the
// non-empty ones.
struct GrantCase {
    std::string name;
    std::string payload_fields;
    std::optional<core::GrantRefreshResult> delivered;  // none: malformed, the waiter times out
};

class GrantReplies : public FrameHandling, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(GrantReplies, NeedExactlyOneOfGrantAndError) {
    const GrantCase& param = GetParam();
    // A malformed reply leaves the waiter in place, so those cases end by timeout; 300 ms keeps
    // them short, while 30 s leaves ample time for a reply that is delivered.
    auto waiter = wait_in_background(runtime_, core::grant_refresh_registry(), "gr-1", param.delivered ? 30s : 300ms);
    LogCapture capture;
    handle(R"({"type": "cmd:transfer_grant_refresh_response", "payload": {"requestId": "gr-1")" +
           param.payload_fields + "}, \"timestamp\": 1}");
    const auto lines = capture.finish();
    // Compares two layers: an empty optional means nothing was delivered, while an error inside
    // the result is itself a delivered answer.
    EXPECT_EQ(waiter.get(), param.delivered);
    EXPECT_EQ(lines_with_message(lines, "ignored malformed, unknown or late transfer grant refresh response").size(),
              param.delivered ? 0u : 1u);
    settle();
    EXPECT_TRUE(module_->calls().empty());
}

// A null grant counts as absent, so ErrorAlone is well formed. Both and Neither are malformed:
// they log one warning and the waiter receives nothing.
INSTANTIATE_TEST_SUITE_P(
    Payloads, GrantReplies,
    ::testing::Values(GrantCase{"GrantAlone", R"(, "grant": "g-new")", core::GrantRefreshResult("g-new")},
                      GrantCase{"ErrorAlone", R"(, "error": "no peer", "grant": null)",
                                core::GrantRefreshResult(std::unexpect, "no peer")},
                      GrantCase{"Both", R"(, "grant": "g", "error": "e")", std::nullopt},
                      GrantCase{"Neither", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// payload is raw JSON text and need not be an object. An empty warned_reason means that no warning
// may be logged for that case.
struct RejectionCase {
    std::string name;
    std::string payload;
    SessionOutcome outcome;
    std::optional<std::string> warned_reason;
};

class Rejections : public FrameHandling, public ::testing::WithParamInterface<RejectionCase> {};

TEST_P(Rejections, EndTheSessionWithTheirOutcome) {
    const RejectionCase& param = GetParam();
    LogCapture capture;
    EXPECT_EQ(handle(R"({"type": "controller:register_rejected", "payload": )" + param.payload + R"(, "timestamp": 0})"),
              param.outcome);
    const auto warned = lines_with_message(capture.finish(), "controller rejected registration");
    if (param.warned_reason) {
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0]["fields"]["reason"], *param.warned_reason);
    } else {
        EXPECT_TRUE(warned.empty());
    }
}

// The cases also fix the precedence. A protocol_mismatch type wins over leader_addr, and missing
// revisions become "unknown" for the expected one and this build's own for the received one. A
// leader_addr, even an empty one, wins over a plain rejection and its reason. An unrelated type
// falls through to that rejection, and a payload without a readable reason is logged as "unknown".
INSTANTIATE_TEST_SUITE_P(
    Payloads, Rejections,
    ::testing::Values(
        RejectionCase{"MismatchWithoutRevisions", R"({"type": "protocol_mismatch", "leader_addr": "other:1"})",
                      SessionOutcome::protocol_mismatch("unknown", core::build_constants::protocol_revision), std::nullopt},
        RejectionCase{"MismatchWithRevisions",
                      R"({"type": "protocol_mismatch", "expectedRevision": "e1", "receivedRevision": "r1"})",
                      SessionOutcome::protocol_mismatch("e1", "r1"), std::nullopt},
        RejectionCase{"Redirect", R"({"leader_addr": "wss://leader.example:9443", "reason": "not leader"})",
                      SessionOutcome::leader_redirect("wss://leader.example:9443/ws/worker"), std::nullopt},
        RejectionCase{"EmptyRedirect", R"({"leader_addr": ""})",
                      SessionOutcome::leader_redirect(enrollment::controller_session_url("")), std::nullopt},
        RejectionCase{"Reason", R"({"reason": "revoked", "type": "other"})", SessionOutcome::registration_rejected(),
                      "revoked"},
        RejectionCase{"PayloadNotARecord", "17", SessionOutcome::registration_rejected(), "unknown"}),
    [](const auto& info) { return info.param.name; });

// The register acknowledgement with an identity directory and a notify socket of the test's own.
class RegisterAck : public FrameHandling {
protected:
    // The wake signals are process-wide and may hold a permit from an earlier test; taking it here
    // makes a later permit proof of this test's own acknowledgement. The base class is complete by
    // now, so runtime_ can run the waits.
    RegisterAck()
        : identity_env_("TMBR_IDENTITY_DIR", (directory_ / "identity").string()),
          notify_env_("NOTIFY_SOCKET", listener_.address()) {
        take_permit(core::gateway_credentials_changed());
        take_permit(core::model_transfer_credentials_changed());
    }

    std::optional<SessionOutcome> acknowledge(const std::string& payload) {
        return handle(R"({"type": "controller:register_ack", "payload": )" + payload + R"(, "timestamp": 1})");
    }

    // Whether the signal holds a permit; takes it.
    bool take_permit(core::WakeSignal& signal) {
        using namespace asio::experimental::awaitable_operators;
        // The lambda is itself a coroutine and keeps its capture in the closure, so the closure
        // must outlive it; the temporary does, because run() blocks until the coroutine is done.
        return runtime_.run([&signal]() -> asio::awaitable<bool> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
            // Whichever finishes first cancels the other. as_tuple turns the timer's cancellation
            // into a value instead of an exception, and index 0 means the signal won. A signal
            // without a permit costs the full 50 ms.
            auto first = co_await (signal.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            co_return first.index() == 0;
        }());
    }

    // A file that cannot be opened reads as an empty string.
    std::string read(const std::string& name) const {
        std::ifstream file(directory_ / "identity" / name);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    // Returns 0 when the file cannot be examined, which cannot pass for 0600. The mask drops the
    // file type but keeps the set-id and sticky bits, so these would show up in a comparison too.
    unsigned mode(const std::string& name) const {
        struct stat info {};
        if (::stat((directory_ / "identity" / name).c_str(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }

    // The directory and the listener come before the two environment entries, whose initialisers
    // read their paths; members are initialised in this order.
    TempPkiDir directory_;
    NotifyListener listener_{true};
    ScopedEnv identity_env_;
    ScopedEnv notify_env_;
};

TEST_F(RegisterAck, StoresCredentialsAndWakesTheirReaders) {
    *node::lock_health_mismatch() = node::ProtocolMismatch{"e", "r"};
    LogCapture capture;
    EXPECT_EQ(acknowledge(R"({"dataGatewayCert": "CERT\n", "dataToken": "tok-d", "modelTransferToken": "tok-m",
                              "metricsScrapeToken": "tok-s", "releaseBase": "https://rel.example/api//"})"),
              std::nullopt);
    const auto lines = capture.finish();

    EXPECT_FALSE(node::lock_health_mismatch()->has_value());
    EXPECT_EQ(listener_.receive(), "STATUS=Protocol compatible; worker connected");
    EXPECT_EQ(core::release_base().get(), "https://rel.example/api");
    EXPECT_EQ(read("data_gateway_cert.pem"), "CERT\n");
    EXPECT_EQ(read("data_token"), "tok-d");
    EXPECT_EQ(read("model_transfer_token"), "tok-m");
    EXPECT_EQ(read("metrics_scrape_token"), "tok-s");
    for (const char* name : {"data_gateway_cert.pem", "data_token", "model_transfer_token", "metrics_scrape_token"}) {
        EXPECT_EQ(mode(name), 0600u) << name;
    }
    EXPECT_EQ(lines_with_message(lines, "data-gateway credentials updated").size(), 1u);
    EXPECT_EQ(lines_with_message(lines, "model-transfer credentials updated").size(), 1u);
    EXPECT_TRUE(take_permit(core::gateway_credentials_changed()));
    EXPECT_TRUE(take_permit(core::model_transfer_credentials_changed()));
}

TEST_F(RegisterAck, PartialOrUnreadablePayloadsStoreNothing) {
    core::release_base().set("https://old.example");
    // A token without its certificate is ignored, and the missing release base clears the old one.
    EXPECT_EQ(acknowledge(R"({"dataToken": "tok-d"})"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(directory_ / "identity" / "data_token"));
    EXPECT_EQ(core::release_base().get(), std::nullopt);
    EXPECT_FALSE(take_permit(core::gateway_credentials_changed()));

    core::release_base().set("https://old.example");
    *node::lock_health_mismatch() = node::ProtocolMismatch{"e", "r"};
    LogCapture capture;
    // Not a record: the mismatch is cleared and the status line sent all the same.
    EXPECT_EQ(acknowledge(R"({"dataToken": 5})"), std::nullopt);
    EXPECT_TRUE(capture.finish().empty());
    EXPECT_FALSE(node::lock_health_mismatch()->has_value());
    // Since the payload as a whole could not be read, the old release base stays, unlike with the
    // readable payload above that merely lacked one.
    EXPECT_EQ(core::release_base().get(), "https://old.example");
    // Two datagrams are waiting, one for each acknowledgement so far; the first one was not
    // received above.
    EXPECT_TRUE(listener_.receive());
    EXPECT_TRUE(listener_.receive());

    // With its trailing slash cut nothing is left, and an empty base counts as none.
    EXPECT_EQ(acknowledge(R"({"releaseBase": "/"})"), std::nullopt);
    EXPECT_EQ(core::release_base().get(), std::nullopt);
}

TEST_F(RegisterAck, WriteFailuresAreLoggedAndTheSessionGoesOn) {
    // The identity directory's place is taken by a file.
    std::ofstream(directory_ / "identity") << "not a directory";
    LogCapture capture;
    EXPECT_EQ(acknowledge(R"({"dataGatewayCert": "C", "dataToken": "D", "modelTransferToken": "M",
                              "metricsScrapeToken": "S"})"),
              std::nullopt);
    const auto lines = capture.finish();
    // The three stores fail independently: one failure neither ends the session nor keeps the next
    // from being tried.
    for (const char* message : {"failed to persist data-gateway credentials", "failed to persist metrics-scrape token",
                                "failed to persist model-transfer credentials"}) {
        const auto found = lines_with_message(lines, message);
        ASSERT_EQ(found.size(), 1u) << message;
        EXPECT_EQ(found[0]["level"], "ERROR");
        EXPECT_TRUE(found[0]["fields"]["error"].get<std::string>().starts_with("io: ")) << found[0];
    }
    // Readers are woken only after a successful store, so a failed one leaves no permit.
    EXPECT_FALSE(take_permit(core::gateway_credentials_changed()));
    EXPECT_FALSE(take_permit(core::model_transfer_credentials_changed()));
}

TEST(SystemdStatus, OneDatagramOnOneLine) {
    for (const bool abstract : {true, false}) {
        NotifyListener listener(abstract);
        ScopedEnv env("NOTIFY_SOCKET", listener.address());
        ASSERT_TRUE(node::notify_systemd_status("all good"));
        EXPECT_EQ(listener.receive(), "STATUS=all good");

        const auto refused = node::notify_systemd_status("two\nlines");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "systemd status must be one line");
        EXPECT_EQ(node::notify_systemd_status("carriage\rreturn").error().display(), "systemd status must be one line");
        // Neither refused text may have sent anything, not even its first line.
        EXPECT_EQ(listener.poll(), std::nullopt);
    }
}

TEST(SystemdStatus, UnsetSocketIsANoOpAndABadOneAnError) {
    {
        ScopedEnv env("NOTIFY_SOCKET", "");
        ::unsetenv("NOTIFY_SOCKET");
        // Without a socket the text is not examined: this line break would be refused if one were
        // set.
        EXPECT_TRUE(node::notify_systemd_status("any\ntext"));
    }
    TempPkiDir directory;
    ScopedEnv missing("NOTIFY_SOCKET", (directory / "absent").string());
    const auto failed = node::notify_systemd_status("one line");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, node::HandoverError::Kind::SystemdIo);
    EXPECT_TRUE(failed.error().display().starts_with("connect systemd notify socket: ")) << failed.error().display();
    {
        // The bytes 0xff and 0xfe never occur in valid UTF-8. This entry replaces the absent path
        // set above.
        ScopedEnv invalid("NOTIFY_SOCKET", "\xff\xfe");
        EXPECT_EQ(node::notify_systemd_status("x").error().display(), "NOTIFY_SOCKET is not valid UTF-8");
    }
}

}  // namespace
}  // namespace tamber_worker::connection::session_fixture
