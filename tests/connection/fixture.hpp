// Helpers shared by the controller session tests: a worker identity issued by
// a test controller, connecting on a strand of a running runtime, and one
// whole session run in the background.
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include "connection/connect.hpp"
#include "connection/session.hpp"
#include "node/identity.hpp"
#include "support/session_harness.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker::connection::session_fixture {

using tamber_worker::testing::TestController;
using tamber_worker::testing::WsSession;
using test_support::RunningRuntime;

// A worker identity signed by `controller`, trusting its CA.
[[nodiscard]] node::WorkerIdentity identity_for(const TestController& controller, const std::string& worker_id = "wk-1");

[[nodiscard]] ConnectTarget target_for(const TestController& controller);
[[nodiscard]] ConnectTarget target_for(std::string host, std::uint16_t port);

// Connects on a fresh strand of the runtime and waits here for the result.
[[nodiscard]] std::expected<ControllerConnection, core::WorkerError> connect_now(
    RunningRuntime& runtime, const ConnectTarget& target, const node::WorkerIdentity& identity,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

// One read on the connection's strand.
[[nodiscard]] InboundFrame read_now(ControllerConnection& connection, std::chrono::steady_clock::duration silence_limit);

// A session running in the background of a test.
class SessionRun {
public:
    SessionRun(RunningRuntime& runtime, SessionSettings settings, SessionServices services);
    ~SessionRun();

    // The session's result; fails the test when it does not end within the safety limit.
    [[nodiscard]] std::expected<SessionOutcome, core::WorkerError> result();
    [[nodiscard]] bool finished() const;

private:
    SessionSettings settings_;
    SessionServices services_;
    std::future<std::expected<SessionOutcome, core::WorkerError>> future_;
};

// Settings for a session against `controller` with a short keepalive.
[[nodiscard]] SessionSettings settings_for(const TestController& controller,
                                           std::chrono::milliseconds keepalive = std::chrono::milliseconds(300));

// Services on the test runtime with the given modules; the start-up step
// queues a stand-in "worker:register" {"nodeId"}.
[[nodiscard]] SessionServices services_with(RunningRuntime& runtime,
                                            std::function<std::shared_ptr<const router::ModuleRegistry>()> build_registry);

// The recorded text frames of a session, parsed.
[[nodiscard]] std::vector<json::Value> parsed_texts(const WsSession& session);

}  // namespace tamber_worker::connection::session_fixture
