/*
 * Lets a plain test thread drive the connection's coroutines: work is spawned on the runtime with
 * use_future and the caller blocks on the future, so the waiting helpers must not be called from a
 * thread the runtime needs. Identities, targets and settings are derived from a running
 * TestController, and services_with supplies a small start-up step. SessionRun owns one session's
 * inputs and its future, whose result can be taken once. A wait for a result that passes
 * kSafetyLimit records a failure and aborts the process.
 */
#include "connection/fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "enrollment/controller_url.hpp"
#include "router/events.hpp"
#include "tls/pinned.hpp"

namespace tamber_worker::connection::session_fixture {

namespace asio = boost::asio;

// Only there so that a broken build fails instead of hanging.
constexpr auto kSafetyLimit = std::chrono::seconds(120);

node::WorkerIdentity identity_for(const TestController& controller, const std::string& worker_id) {
    const auto issued = controller.issue_worker_cert(worker_id);
    return node::WorkerIdentity{
        .meta = {.worker_id = worker_id,
                 .org_id = "org-test",
                 .role = "worker",
                 .not_after = "2099-01-01T00:00:00Z",
                 .spki_pin = controller.spki_pin(),
                 .controller_url = controller.ws_url()},
        .key_pem = issued.key_pem,
        .cert_pem = issued.cert_pem,
        .ca_pem = controller.ca_pem(),
    };
}

ConnectTarget target_for(const TestController& controller) { return target_for(controller.host(), controller.port()); }

ConnectTarget target_for(std::string host, std::uint16_t port) {
    // Braced initialisers run left to right, so the URL is built from host before host is moved
    // into the target.
    return ConnectTarget{enrollment::controller_ws_url(host, port), std::move(host), port};
}

std::expected<ControllerConnection, core::WorkerError> connect_now(RunningRuntime& runtime, const ConnectTarget& target,
                                                            const node::WorkerIdentity& identity,
                                                            std::chrono::steady_clock::duration limit) {
    // An unusable identity is returned here, before anything is spawned, so no connection is
    // attempted.
    auto config = tls::identity_client_config(identity);
    if (!config) return std::unexpected(config.error());
    auto future = asio::co_spawn(asio::make_strand(runtime.executor()),
                                 connect_controller(target, *config, runtime.blocking(), limit), asio::use_future);
    if (future.wait_for(kSafetyLimit) != std::future_status::ready) {
        ADD_FAILURE() << "connect_controller did not finish";
        std::abort();
    }
    return future.get();
}

InboundFrame read_now(ControllerConnection& connection, std::chrono::steady_clock::duration silence_limit) {
    // The read runs on the connection's own executor and not on the calling thread.
    auto future = asio::co_spawn(connection.executor, connection.reader->read_frame(silence_limit), asio::use_future);
    if (future.wait_for(kSafetyLimit) != std::future_status::ready) {
        ADD_FAILURE() << "read_frame did not finish";
        std::abort();
    }
    return future.get();
}

SessionRun::SessionRun(RunningRuntime& runtime, SessionSettings settings, SessionServices services)
    : settings_(std::move(settings)), services_(std::move(services)) {
    // Started in the body, after both members are in place, because the coroutine is given the
    // members and not the moved-from parameters.
    future_ = asio::co_spawn(runtime.executor(), run_controller_session(settings_, services_), asio::use_future);
}

SessionRun::~SessionRun() {
    // Once result() has taken the value the future is invalid and must not be waited on; otherwise
    // the session has to end before its settings and services are destroyed.
    if (future_.valid()) future_.wait();
}

// Polls with a zero wait; call it before result(), which leaves the future invalid.
bool SessionRun::finished() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

std::expected<SessionOutcome, core::WorkerError> SessionRun::result() {
    if (future_.wait_for(kSafetyLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the session did not end";
        // Returning instead would run the destructor, which waits for the same session without a
        // limit.
        std::abort();
    }
    return future_.get();
}

SessionSettings settings_for(const TestController& controller, std::chrono::milliseconds keepalive) {
    return SessionSettings{
        .controller_url = controller.ws_url(),
        .identity = identity_for(controller),
        .config = core::WorkerConfig{},
        .gpu = nullptr,
        .keepalive = keepalive,
        .connect_timeout = std::chrono::seconds(10),
    };
}

SessionServices services_with(RunningRuntime& runtime,
                              std::function<std::shared_ptr<const router::ModuleRegistry>()> build_registry) {
    return SessionServices{
        .executor = runtime.executor(),
        .blocking = runtime.blocking(),
        .inventory = nullptr,
        .build_registry = std::move(build_registry),
        .startup = [](const SessionStartupInputs& inputs) -> asio::awaitable<std::expected<void, core::WorkerError>> {
            router::send_event(inputs.context.outbound, "worker:register", json::Value{{"nodeId", inputs.context.node_id}});
            co_return std::expected<void, core::WorkerError>{};
        },
    };
}

std::vector<json::Value> parsed_texts(const WsSession& session) {
    std::vector<json::Value> parsed;
    for (const std::string& text : session.texts()) {
        auto value = json::parse(text);
        // Text that does not parse becomes a null value, so positions still match texts().
        parsed.push_back(value ? std::move(*value) : json::Value());
    }
    return parsed;
}

}  // namespace tamber_worker::connection::session_fixture
