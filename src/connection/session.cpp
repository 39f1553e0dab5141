#include "connection/session.hpp"

#include <cstdlib>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/build_info.hpp"
#include "connection/announce.hpp"
#include "connection/connect.hpp"
#include "core/process_state.hpp"
#include "connection/startup_probes.hpp"
#include "containers/docker_module.hpp"
#include "connection/writer.hpp"
#include "enrollment/controller_url.hpp"
#include "node/handover_record.hpp"
#include "docker/images_event.hpp"
#include "util/log.hpp"
#include "node/manifest.hpp"
#include "router/module_session.hpp"
#include "router/model_inventory.hpp"
#include "router/outbound_queue.hpp"
#include "core/task.hpp"
#include "tls/pinned.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::connection {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

static const log::Target session_logger{"tamber_worker::connection"};

// At most one read in flight. A read survives the session looking away (at
// the writer's end) and its frame waits here until taken.
class FrameFetch {
public:
    FrameFetch(FrameReader& reader, const asio::any_io_executor& executor, Clock::duration silence_limit)
        : reader_(reader), executor_(executor), silence_limit_(silence_limit), arrived_(executor) {}

    // Starts the next read unless one is running or its frame is not yet taken.
    void start() {
        if (reading_ || frame_) return;
        reading_ = true;
        task_ = core::spawn_task(executor_, "controller frame read", read_once());
    }

    asio::awaitable<void> ready() {
        while (!frame_) co_await arrived_.wait();
    }

    InboundFrame take() {
        InboundFrame frame = std::move(*frame_);
        frame_.reset();
        return frame;
    }

    asio::awaitable<void> stop() {
        task_.abort();
        co_await task_.wait();
    }

private:
    asio::awaitable<void> read_once() {
        InboundFrame frame = co_await reader_.read_frame(silence_limit_);
        frame_ = std::move(frame);
        reading_ = false;
        arrived_.ring();
    }

    FrameReader& reader_;
    asio::any_io_executor executor_;
    Clock::duration silence_limit_;
    core::Doorbell arrived_;
    core::TaskHandle task_;
    // Touched only on the connection's strand.
    bool reading_ = false;
    std::optional<InboundFrame> frame_;
};

SessionOutcome close_outcome(const InboundFrame& frame) {
    if (frame.close_code == kCloseProtocolMismatch) {
        return SessionOutcome::protocol_mismatch("unknown", core::build_constants::protocol_revision);
    }
    if (frame.close_code == kCloseRefused) {
        return SessionOutcome::refused(frame.data.empty() ? std::string(kDefaultRefusalReason) : frame.data);
    }
    if (!frame.close_code) return SessionOutcome::ended("the controller closed the session without a close code");
    if (frame.data.empty()) return SessionOutcome::ended(fmt::format("the controller closed the session (code {})", *frame.close_code));
    return SessionOutcome::ended(fmt::format("the controller closed the session (code {}: {})", *frame.close_code, frame.data));
}

class SessionReader {
public:
    SessionReader(FrameFetch& fetch, const core::TaskHandle& writer, router::ModuleSession& modules, Clock::duration silence_limit,
                  SupervisorStop* stop)
        : fetch_(fetch),
          writer_(writer),
          modules_(modules),
          silence_limit_(silence_limit),
          stop_(stop),
          coin_(std::random_device{}()) {}

    asio::awaitable<SessionOutcome> run() {
        for (;;) {
            fetch_.start();
            if (stop_requested()) co_return SessionOutcome::ended(std::string(kStoppingReason));
            if (!writer_ended_ && co_await writer_ends_first()) {
                writer_ended_ = true;
                // Once the writer has gone, one more frame decides, within one
                // more silence limit (control frames do not end the wait).
                if (!co_await frame_within(silence_limit_)) co_return SessionOutcome::ended(std::string(kWriteFailedReason));
            }
            if (stop_requested()) co_return SessionOutcome::ended(std::string(kStoppingReason));
            InboundFrame frame = fetch_.take();
            // Named, not a temporary: GCC 12 destroys a temporary handed to a coroutine twice.
            if (std::optional<SessionOutcome> outcome = co_await handle(std::move(frame))) co_return *outcome;
            if (writer_ended_) co_return SessionOutcome::ended(std::string(kWriteFailedReason));
        }
    }

    [[nodiscard]] bool stopped() const { return stop_requested(); }

private:
    bool stop_requested() const { return stop_ != nullptr && stop_->requested(); }

    // Waits for the next frame or the writer's end, looking at them in a
    // random order so that neither starves the other. A stop request also
    // ends the wait (the caller sees it on its next check).
    asio::awaitable<bool> writer_ends_first() {
        using namespace asio::experimental::awaitable_operators;
        if (stop_ != nullptr) {
            auto first = co_await (ready_or_writer_end() || stop_->wait());
            co_return first.index() == 0 && std::get<0>(first);
        }
        co_return co_await ready_or_writer_end();
    }

    asio::awaitable<bool> ready_or_writer_end() {
        using namespace asio::experimental::awaitable_operators;
        if (coin_() % 2 == 0) {
            auto first = co_await (fetch_.ready() || writer_.wait());
            co_return first.index() == 1;
        }
        auto first = co_await (writer_.wait() || fetch_.ready());
        co_return first.index() == 0;
    }

    asio::awaitable<bool> frame_within(Clock::duration limit) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto first = co_await (fetch_.ready() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return first.index() == 0;
    }

    asio::awaitable<std::optional<SessionOutcome>> handle(InboundFrame frame) {
        switch (frame.kind) {
            case InboundFrame::Kind::Text: co_return co_await handle_controller_frame(std::move(frame.data), modules_);
            case InboundFrame::Kind::Binary: co_return std::nullopt;
            case InboundFrame::Kind::Close: co_return close_outcome(frame);
            case InboundFrame::Kind::Silent:
                // After the writer's end the silence is expected: the failed write is the reason.
                co_return SessionOutcome::ended(std::string(writer_ended_ ? kWriteFailedReason : kSilenceReason));
            case InboundFrame::Kind::Ended:
                // A stream that breaks after a failed write broke because of it.
                if (writer_ended_) co_return SessionOutcome::ended(std::string(kWriteFailedReason));
                co_return SessionOutcome::ended(
                    fmt::format("the connection was lost: {}", frame.data.empty() ? "end of stream" : frame.data));
        }
        co_return SessionOutcome::ended();
    }

    FrameFetch& fetch_;
    const core::TaskHandle& writer_;
    router::ModuleSession& modules_;
    Clock::duration silence_limit_;
    SupervisorStop* stop_;
    std::minstd_rand coin_;
    bool writer_ended_ = false;
};

asio::awaitable<std::expected<SessionOutcome, core::WorkerError>> session_body(const SessionSettings& settings,
                                                                         const SessionServices& services) {
    auto host_port = enrollment::controller_host_port(settings.controller_url);
    if (!host_port) co_return std::unexpected(std::move(host_port.error()));
    auto tls_config = tls::identity_client_config(settings.identity);
    if (!tls_config) co_return std::unexpected(std::move(tls_config.error()));
    const ConnectTarget target{settings.controller_url, host_port->host, host_port->port};
    auto connection = co_await connect_controller(target, *tls_config, services.blocking, settings.connect_timeout);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    session_logger.info("connected (mTLS)", {{"worker_id", settings.identity.meta.worker_id}});
    // Asked to stop while connecting: nothing has been started yet, but the
    // controller is told that the worker goes away.
    if (settings.stop != nullptr && settings.stop->requested()) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(co_await asio::this_coro::executor, kCloseHandshakeLimit);
        co_await (connection->sender->send_close(kCloseGoingAway) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return SessionOutcome::ended(std::string(kStoppingReason));
    }

    router::OutboundChannel queue = router::make_outbound_queue(services.executor);
    auto context = std::make_shared<const router::ModuleContext>(router::ModuleContext{
        .node_id = settings.identity.meta.worker_id,
        .config = settings.config,
        .manifest_path = node::manifest_path(),
        .runtime_dir = node::runtime_dir(),
        .gpu = settings.gpu,
        .outbound = queue.sender,
        .executor = services.executor,
        .blocking = services.blocking,
        .inventory = services.inventory,
    });
    // The announcement waits in the queue until the writer starts.
    auto started = co_await services.startup(SessionStartupInputs{
        *context, settings.identity, settings.config, settings.gpu, settings.controller_url});
    if (!started) co_return std::unexpected(std::move(started.error()));

    router::ModuleSession modules(services.build_registry(), context);
    modules.start_module_tasks();
    const core::TaskHandle writer = core::spawn_task(
        connection->executor, "controller writer",
        run_ws_writer(std::move(connection->sender), std::move(queue.receiver), settings.keepalive, settings.stop));

    const Clock::duration silence_limit = 3 * settings.keepalive;
    FrameFetch fetch(*connection->reader, connection->executor, silence_limit);
    SessionReader reader(fetch, writer, modules, silence_limit, settings.stop);
    const SessionOutcome outcome = co_await reader.run();

    if (reader.stopped()) {
        // The writer closes the connection with "going away"; it is given the
        // time of the closing handshake and then stopped like any other.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(co_await asio::this_coro::executor, kCloseHandshakeLimit + std::chrono::seconds(1));
        co_await (writer.wait() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    writer.abort();
    co_await writer.wait();
    co_await fetch.stop();
    connection->reader.reset();
    co_await modules.finish();
    // Until the next controller restates it, pressure counts as never set.
    core::inference_pressure_state().set.store(false);
    co_return outcome;
}

}  // namespace

SessionStartup process_session_startup() {
    return [](const SessionStartupInputs& inputs) -> asio::awaitable<std::expected<void, core::WorkerError>> {
        // The docker module state goes to the session's docker module, which
        // is built right after the announcement.
        StartupProbeResults probes = co_await run_startup_probes(inputs.context);
        const AnnounceProbes facts{
            .docker_reachable = probes.docker.docker_reachable(),
            .lan_registry_ready = probes.lan_registry_ready,
        };
        containers::hand_over_docker_module_state(std::move(probes.docker));
        auto announced = co_await announce_worker(inputs, facts);
        if (!announced) co_return std::unexpected(std::move(announced.error()));
        if (facts.docker_reachable) co_await docker::send_images_event(inputs.context);
        co_return std::expected<void, core::WorkerError>{};
    };
}

SessionServices process_session_services(const asio::any_io_executor& executor, asio::thread_pool& blocking,
                                         RegistryFactory build_registry) {
    if (!build_registry) {
        build_registry = [] {
            return std::make_shared<const router::ModuleRegistry>(std::vector<std::unique_ptr<router::Module>>{});
        };
    }
    return SessionServices{
        .executor = executor,
        .blocking = blocking,
        .inventory = router::process_model_inventory(),
        .build_registry = std::move(build_registry),
        .startup = process_session_startup(),
    };
}

asio::awaitable<std::expected<SessionOutcome, core::WorkerError>> run_controller_session(const SessionSettings& settings,
                                                                                   const SessionServices& services) {
    // Both halves of the connection, the writer and the reader all run on one
    // strand: the WebSocket stream allows one read and one write at a time
    // but is not safe across threads.
    auto strand = asio::make_strand(services.executor);
    co_return co_await asio::co_spawn(strand, session_body(settings, services), asio::use_awaitable);
}

}  // namespace tamber_worker::connection
