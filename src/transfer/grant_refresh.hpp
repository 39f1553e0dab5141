// Renewing a peer transfer grant: when a peer refuses a grant, the worker
// asks the controller for a fresh one ("worker:transfer_grant_refresh_request")
// and waits up to 15 s for "cmd:transfer_grant_refresh_response", which the
// session's inbound frame handler delivers through the process-wide
// grant refresh registry. At most one refresh of a grant runs at a time;
// fetches that waited behind it take its result without asking again.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/envelope.hpp"
#include "router/module.hpp"
#include "transfer/context.hpp"
#include "transfer/errors.hpp"
#include "transfer/image_staging.hpp"

namespace tamber_worker::transfer {

inline constexpr std::string_view kGrantRefreshRequestType = "worker:transfer_grant_refresh_request";
inline constexpr std::chrono::seconds kGrantRefreshTimeout{15};

// "{node id}-grant-{unix ms}-{sequence}", the sequence counting from 1 per process.
[[nodiscard]] std::string next_grant_refresh_request_id(std::string_view node_id);

// The request message: payload {"requestId", "sourceNodeId", "kind",
// "hfRepo" (when set), "revision" (when set)}, stamped now.
[[nodiscard]] protocol::WsMessage grant_refresh_request_message(const std::string& request_id,
                                                                const PeerGrantState& state);

// The grant to use after `rejected` was refused: the grant another fetch
// renewed meanwhile, or a new one from the controller (stored in `state`).
// Errors are `FetchError::Grant`: the controller's own text, "controller timed
// out refreshing the peer grant", "controller closed the grant refresh
// response", or, when the session's queue is already closed,
// "controller session closed before the grant refresh was sent".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, FetchError>> request_grant_refresh(
    PeerGrantState& state, std::string rejected, const router::ModuleContext& context,
    std::chrono::steady_clock::duration timeout = kGrantRefreshTimeout);

// `request_grant_refresh` in the form engine image staging takes, its error as text.
[[nodiscard]] GrantRefresher controller_grant_refresher();

}  // namespace tamber_worker::transfer
