/*
 * Serves model files to peers over plain HTTP on the model-transfer port, letting a request in by
 * the grant it carries. The run loop needs a token on disk, then a loadable identity, then a bound
 * port; a failure at one of these pauses and starts again from the token. Once serving, the accept
 * loop, the credential watcher and the flood memory's watch run side by side. The watcher stores a
 * changed token or node id in shared cells and the grant check loads those cells per request, so a
 * rotation needs no new socket. Progress goes into one process-wide status record that other
 * threads may read.
 */
#include "gateway/model_transfer_listener.hpp"

#include <memory>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/log.hpp"
#include "core/task.hpp"
#include "node/identity.hpp"
#include "gateway/admission.hpp"
#include "gateway/credential_files.hpp"
#include "gateway/flood_memory.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/http_server.hpp"
#include "gateway/listener_support.hpp"
#include "gateway/peer_files.hpp"
#include "gateway/ports.hpp"
#include "gateway/transfer_grant.hpp"
#include "node/manifest.hpp"
#include "util/blocking.hpp"

namespace tamber_worker::gateway {

namespace asio = boost::asio;

namespace {

const log::Target model_transfer_listener_logger{"tamber_worker::gateway::serve"};

// Status and the lock that guards it. Readers share the mutex while they copy the status; a writer
// holds it alone.
struct ListenerStateRecord {
    explicit ListenerStateRecord(std::uint16_t configured_port) {
        status.max_connections = model_transfer_connection_limit();
        status.configured_port = configured_port;
    }
    std::shared_mutex mutex;
    ModelTransferListenerStatus status;
};

// The static is built once, on the first call from any thread, so `configured_port` matters only
// then. If the first call passes 9000, a later read with 9001 still reports 9000 until
// `set_listener_state` writes another port.
ListenerStateRecord& listener_state_record(std::uint16_t configured_port) {
    static ListenerStateRecord record(configured_port);
    return record;
}

// The timer lives in this coroutine's frame, so it lasts exactly as long as the wait. Cancelling
// the wait makes the `co_await` throw instead of returning early as if the time had passed.
asio::awaitable<void> wait_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Keeps the run's token and node id current: every pass period, or at once
// when the controller session stored a new token.
asio::awaitable<void> watch_model_transfer_credentials(std::filesystem::path identity_dir,
                                                       std::shared_ptr<CredentialCell<std::string>> token,
                                                       std::shared_ptr<CredentialCell<std::string>> node_id,
                                                       ModelTransferListenerOptions options) {
    using namespace asio::experimental::awaitable_operators;
    // Must name the same file `read_model_transfer_token` reads, since its fingerprint decides
    // whether that read happens at all.
    const std::filesystem::path token_file = identity_dir / "model_transfer_token";
    auto fingerprint = credential_fingerprint(token_file);
    for (;;) {
        // The first of the two to finish cancels the other, and a pass follows either way. The
        // signal therefore only shortens the delay: a change nobody announced is still looked for
        // after `credential_pass`.
        if (options.credentials_changed) {
            auto changed = options.credentials_changed();
            auto timeout = wait_for(options.credential_pass);
            auto race = std::move(changed) || std::move(timeout);
            co_await std::move(race);
        } else {
            auto pause = wait_for(options.credential_pass);
            co_await std::move(pause);
        }
        // Captures the frame's locals by reference although it runs on the blocking pool. That
        // holds because the loop awaits each pass before it goes on: the frame stays alive, and no
        // two passes touch `fingerprint` at once.
        auto pass = [&] {
            const auto current = credential_fingerprint(token_file);
            if (current != fingerprint) {
                fingerprint = current;
                auto read = read_model_transfer_token(identity_dir);
                // A failed read leaves the token in use as it was, and a file rewritten with the
                // same token is not reported as a rotation.
                if (read && *read != *token->load()) {
                    token->store(*read);
                    model_transfer_listener_logger.info("model transfer token rotated");
                }
            }
            // Loaded on every pass, with no fingerprint to skip it. A failed load keeps the node
            // id already in the cell.
            auto identity = node::load_identity(identity_dir);
            if (identity && identity->meta.worker_id != *node_id->load()) {
                node_id->store(identity->meta.worker_id);
                model_transfer_listener_logger.info("model transfer source identity reloaded");
            }
        };
        co_await util::run_blocking(*options.blocking, std::move(pass));
    }
}

// The grant of a request that passes the grant check `serve_peer_file` makes
// of a file request, judged first for admission.
std::optional<TransferGrant> transfer_grant_of(const HttpRequest& request, const ModelTransferContext& context) {
    // An empty result refuses nothing here: the handler passes such a request straight to
    // `serve_peer_file` without asking for a let-in place.
    if (request.method != "GET" || request.path() == kModelTransferProbePath) return std::nullopt;
    const auto token = bearer_token(request.headers);
    if (!token) return std::nullopt;
    // Loaded for each request, so a long-lived connection is judged by the credentials current
    // now, not by those of when it was accepted.
    const auto key = context.transfer_token->load();
    const auto own_node = context.source_node_id->load();
    return verify_transfer_grant(*token, *key, *own_node, grant_clock_now_ms());
}

// A grant over the let-in limit: no file is opened for it.
asio::awaitable<HttpResponse> listener_full() { co_return GatewayError::listener_full().into_response(); }

// A grant that waits for a place another holder's request in flight holds.
asio::awaitable<HttpResponse> serve_after_waiting(HttpRequest request,
                                                  std::shared_ptr<const ModelTransferContext> context) {
    // The wait is asked of `request` itself, so the request may be moved on to `serve_peer_file`
    // only after it has ended.
    auto waiting = request.let_in_waited();
    if (!co_await std::move(waiting)) co_return GatewayError::listener_full().into_response();
    auto serving = serve_peer_file(std::move(request), std::move(context));
    co_return co_await std::move(serving);
}

void start_transfer_connection(AcceptedConnection accepted, std::shared_ptr<const ModelTransferContext> context,
                               HttpServeOptions serve) {
    // Priority is only a preference: when it cannot be set, the connection is served all the same.
    if (auto marked = set_peer_socket_priority(accepted.socket.native_handle(), true); !marked) {
        model_transfer_listener_logger.debug("could not apply model-transfer socket priority", {{"error", marked.error().message()}});
    }
    // Taken out before `accepted` is moved: the arguments of `co_spawn` are evaluated in no fixed
    // order. The coroutine lambda below captures nothing and gets everything as parameters, which
    // are kept in its frame; captures would be lost with the lambda when this function returns,
    // while the connection runs on.
    auto executor = accepted.socket.get_executor();
    // (The slot is given back when the frame goes, after the socket closed.)
    auto connection = [](AcceptedConnection accepted, std::shared_ptr<const ModelTransferContext> context,
                         HttpServeOptions serve) -> asio::awaitable<void> {
        RequestHandler handler = [context](HttpRequest request) {
            // Held by the node the grant is for: one node's grants share its
            // places. One that finds every place it may take busy with
            // another's request in flight waits a little for one.
            if (const auto grant = transfer_grant_of(request, *context)) {
                // The holder's name is built from the destination node, not the token: two
                // different grants for node `n1` both count under `transfer grant n1`. Only
                // `granted` goes on to the file at once.
                switch (request.let_in_or_wait(LetInCredential::other, "transfer grant " + grant->dest_node_id)) {
                    case LetInAnswer::granted: break;
                    case LetInAnswer::refused: return listener_full();
                    case LetInAnswer::waits: return serve_after_waiting(std::move(request), context);
                }
            }
            return serve_peer_file(std::move(request), context);
        };
        // A borrowed pointer, so the permit stays in `accepted` while only the socket moves into
        // the server. `serve` is this connection's own copy, and setting it affects no other
        // connection.
        serve.admission = accepted.permit.get();
        auto serving = serve_http_plain(std::move(accepted.socket), serve, std::move(handler));
        co_await std::move(serving);
        // Leaves admission as soon as serving returns. If serving throws, this line is skipped and
        // the frame's end releases the permit, still before the slot, as members are destroyed in
        // reverse order.
        accepted.permit.reset();
    };
    asio::co_spawn(executor, connection(std::move(accepted), std::move(context), serve), asio::detached);
}

}  // namespace

// Returns a copy made under the lock, so the caller may keep it while the listener moves on.
ModelTransferListenerStatus read_listener_state(std::uint16_t configured_port) {
    auto& record = listener_state_record(configured_port);
    const std::shared_lock lock(record.mutex);
    return record.status;
}

// Replaces the whole status under one lock, so a reader never sees a new state beside an old
// detail. Passing no `bound_port` or `detail` clears the earlier one.
void set_listener_state(std::string_view state, std::uint16_t configured_port, std::optional<std::uint16_t> bound_port,
                        std::optional<std::string> detail) {
    auto& record = listener_state_record(configured_port);
    const std::unique_lock lock(record.mutex);
    record.status.state = std::string(state);
    record.status.configured_port = configured_port;
    record.status.bound_port = bound_port;
    record.status.detail = std::move(detail);
    record.status.max_connections = model_transfer_connection_limit();
}

std::optional<std::string> read_model_transfer_token(const std::filesystem::path& identity_dir) {
    return read_credential_token(identity_dir / "model_transfer_token");
}

// Returns only after a serving phase has ended; failures before it are retried without limit.
// `options.blocking` must be set, and its pool must outlive the connections started here, which
// hold a plain pointer to it.
asio::awaitable<void> run_model_transfer_listener(ModelTransferListenerOptions options) {
    const std::filesystem::path identity_dir =
        options.identity_dir ? options.identity_dir() : node::identity_dir();
    const std::uint16_t port = model_transfer_port();
    asio::thread_pool& blocking = *options.blocking;
    set_listener_state(kWaitingForCredentials, port, std::nullopt, std::nullopt);

    for (;;) {
        auto read_token = [&identity_dir] { return read_model_transfer_token(identity_dir); };
        std::optional<std::string> token = co_await util::run_blocking(blocking, read_token);
        if (!token) {
            set_listener_state(kWaitingForCredentials, port, std::nullopt, std::nullopt);
            auto pause = wait_for(options.token_poll);
            co_await std::move(pause);
            continue;
        }
        set_listener_state(kListenerStarting, port, std::nullopt, std::nullopt);

        auto load = [&identity_dir] { return node::load_identity(identity_dir); };
        auto identity = co_await util::run_blocking(blocking, load);
        if (!identity) {
            const std::string error = identity.error().display();
            set_listener_state(kListenerStarting, port, std::nullopt,
                               fmt::format("worker identity unavailable: {}", error));
            model_transfer_listener_logger.error("model transfer identity unavailable", {{"error", error}});
            auto pause = wait_for(options.identity_retry);
            co_await std::move(pause);
            continue;
        }

        // Belongs to one pass of the loop: after a failed bind it is destroyed on `continue`, and
        // the next attempt starts from a fresh object, with token and identity read again.
        ListeningPort listening(co_await asio::this_coro::executor);
        const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
        const boost::system::error_code error = listen_on(listening, endpoint, "model_transfer");
        if (error) {
            set_listener_state(kListenerBindFailed, port, std::nullopt,
                               fmt::format("bind 0.0.0.0:{}: {}", port, error.message()));
            model_transfer_listener_logger.error("model transfer listener bind failed \u2014 retrying in 5s",
                         {{"port", static_cast<unsigned>(port)}, {"error", error.message()}});
            auto pause = wait_for(options.bind_retry);
            co_await std::move(pause);
            continue;
        }

        // The same two cells go to the request context and to the watcher; this sharing is what
        // carries a rotation to the requests.
        auto token_cell = std::make_shared<CredentialCell<std::string>>(std::move(*token));
        auto node_cell = std::make_shared<CredentialCell<std::string>>(identity->meta.worker_id);
        // Reported before the accept loop starts, which is sound because the port already listens:
        // clients connecting now wait in the kernel's queue.
        set_listener_state(kListenerReady, port, port, std::nullopt);
        model_transfer_listener_logger.info("model transfer listener listening on http://0.0.0.0", {{"port", static_cast<unsigned>(port)}});

        const ListenerLimits limits = options.limits ? *options.limits : model_transfer_limits();
        auto context = std::make_shared<ModelTransferContext>();
        context->manifest_path = options.manifest_path ? options.manifest_path() : node::manifest_path();
        context->transfer_token = token_cell;
        context->source_node_id = node_cell;
        context->blocking = &blocking;
        const HttpServeOptions serve{.header_timeout = limits.header_timeout, .blocking = &blocking};
        // Filled in completely before it is shared as const. Each connection holds a reference, so
        // the context outlives this coroutine if connections are still running when it ends.
        std::shared_ptr<const ModelTransferContext> shared = context;
        auto flood = std::make_shared<FloodMemory>();
        auto accepting = accept_connections(
            listening, limits, "model_transfer",
            [shared, serve, flood](AcceptedConnection accepted) {
                flood->accepted();
                start_transfer_connection(std::move(accepted), shared, serve);
            });
        // The watchers run beside the accept loop and stop with it.
        using namespace asio::experimental::awaitable_operators;
        auto watching = watch_model_transfer_credentials(identity_dir, token_cell, node_cell, options);
        auto returning = flood->watch(blocking);
        // The first of the three to return normally cancels the other two.
        auto serving = std::move(accepting) || std::move(watching) || std::move(returning);
        co_await std::move(serving);
        // Reached only after serving, so the loop repeats for failed starts alone; leaving the
        // scope also destroys `listening`.
        co_return;
    }
}

}  // namespace tamber_worker::gateway
