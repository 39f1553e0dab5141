/*
 * Replaces a refused peer grant by asking the controller for a new one and suspending the calling
 * coroutine until the answer or the time-out comes. A request id links the two directions: it is
 * registered for the reply, then sent in the message. The shared PeerGrantState holds the refresh
 * lock and the current grant, so the lock has to be held from the comparison with the refused
 * grant until the new one is stored.
 */
#include "transfer/grant_refresh.hpp"

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/process_state.hpp"
#include "util/log.hpp"
#include "router/events.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::transfer {

namespace asio = boost::asio;

namespace {

// The full-queue warning belongs to the module framework's sending rule.
const log::Target module_logger{"tamber_worker::module"};

std::atomic<std::uint64_t> grant_refresh_sequence{0};

FetchError grant_error(std::string text) { return {FetchError::Kind::Grant, std::move(text), {}, {}}; }

}  // namespace

std::string next_grant_refresh_request_id(std::string_view node_id) {
    // The counter keeps two ids apart even when they are made in the same millisecond.
    const std::uint64_t sequence = grant_refresh_sequence.fetch_add(1) + 1;
    return fmt::format("{}-grant-{}-{}", node_id, protocol::unix_now_ms(), sequence);
}

protocol::WsMessage grant_refresh_request_message(const std::string& request_id, const PeerGrantState& state) {
    json::Value payload = json::Value::object();
    payload["requestId"] = request_id;
    payload["sourceNodeId"] = state.source_node_id;
    payload["kind"] = state.kind;
    if (state.hf_repo) payload["hfRepo"] = *state.hf_repo;
    if (state.revision) payload["revision"] = *state.revision;
    protocol::WsMessage message = protocol::outbound_message(std::string(kGrantRefreshRequestType), std::move(payload));
    message.request_id = request_id;
    return message;
}

asio::awaitable<std::expected<std::string, FetchError>> request_grant_refresh(
    PeerGrantState& state, std::string rejected, const router::ModuleContext& context,
    std::chrono::steady_clock::duration timeout) {
    // One refresh of a grant at a time; those who waited take its result.
    const PeerGrantState::RefreshGuard guard = co_await state.lock_refresh();
    // Read only under the lock. If two fetches are refused with g1 and the first renews it to g2,
    // the second finds g2 here, which differs from its g1, and returns it without a request.
    std::string current = state.current_grant();
    if (current != rejected) co_return current;

    const std::string request_id = next_grant_refresh_request_id(context.node_id);
    auto& registry = core::grant_refresh_registry();
    // Registered before the message is sent, so that even an immediate answer finds its id.
    auto slot = registry.insert(request_id, co_await asio::this_coro::executor);

    const router::SendOutcome sent = context.outbound.try_send(grant_refresh_request_message(request_id, state));
    if (sent == router::SendOutcome::Closed) {
        // No session will carry an answer back: waiting would only cost the time-out.
        (void)co_await core::GrantRefreshRegistry::Slot::wait(std::move(slot), std::chrono::seconds(0));
        co_return std::unexpected(grant_error("controller session closed before the grant refresh was sent"));
    }
    // A full queue does not end the refresh: the wait below still runs and is bounded by the
    // time-out.
    if (sent == router::SendOutcome::Full) {
        module_logger.warn(router::kQueueFullWarning, {{"event", std::string(kGrantRefreshRequestType)}});
    }

    std::optional<core::GrantRefreshResult> reply =
        co_await core::GrantRefreshRegistry::Slot::wait(std::move(slot), timeout);
    if (!reply) co_return std::unexpected(grant_error("controller timed out refreshing the peer grant"));
    // The outer optional is empty on a time-out; the inner expected carries the refusal text that
    // came as the reply.
    if (!*reply) co_return std::unexpected(grant_error(std::move(reply->error())));
    // Stored while the guard is still held, so the next waiter sees the new grant. The move into
    // the result must come after this, or the state would be given an emptied string.
    state.set_current_grant(**reply);
    co_return std::move(**reply);
}

GrantRefresher controller_grant_refresher() {
    return [](std::shared_ptr<PeerGrantState> state, std::string rejected,
              const router::ModuleContext& context) -> asio::awaitable<std::expected<std::string, std::string>> {
        // The shared_ptr parameter keeps the state alive while this coroutine is suspended; the
        // context is a reference and must outlive it.
        auto renewed = co_await request_grant_refresh(*state, std::move(rejected), context);
        if (!renewed) co_return std::unexpected(renewed.error().display());
        co_return std::move(*renewed);
    };
}

}  // namespace tamber_worker::transfer
