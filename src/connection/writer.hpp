// The only code that writes to the controller's WebSocket during a session:
// every queued message becomes one text frame, an empty ping keeps the
// connection alive, and the first write that fails or stalls ends it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connection/connect.hpp"
#include "connection/supervisor_stop.hpp"
#include "router/outbound_queue.hpp"

namespace tamber_worker::connection {

// The WARN line of a failed or timed-out write.
inline constexpr std::string_view kWriteFailedWarning = "controller WebSocket write failed or timed out; reconnecting";
// The close code of a worker that is stopping.
inline constexpr std::uint16_t kCloseGoingAway = 1001;
// How long a stopping worker waits for its closing handshake with the controller.
inline constexpr std::chrono::seconds kCloseHandshakeLimit{2};

// Runs until the queue is closed and empty (silently), a send fails or does
// not finish within three keepalive intervals (one WARN), or the task is
// aborted. A waiting message goes before a due ping, unless the ping has been
// due for a whole interval; pings follow the keepalive interval from the
// start, and a late ping moves the next one a full interval past the moment it
// was sent. On its end the queue's receiving side
// is released (producers' later sends fail) together with the sending half;
// no close frame is sent. Once `stop` is requested (after the send in
// progress) it sends a close frame with "going away" instead, waits at most
// `kCloseHandshakeLimit` for the controller's side of the handshake, and ends,
// so that the controller sees a worker leave rather than a connection drop.
// Must run on the connection's executor.
[[nodiscard]] boost::asio::awaitable<void> run_ws_writer(std::unique_ptr<FrameSender> sender,
                                                         router::OutboundReceiver outbound,
                                                         std::chrono::steady_clock::duration keepalive,
                                                         SupervisorStop* stop = nullptr);

// The text frame of a message: compact JSON with "type", "requestId" (only
// when present), "payload" (member order kept) and "timestamp" as stamped by
// its producer. Nothing when it cannot be serialised.
[[nodiscard]] std::optional<std::string> frame_text(const protocol::WsMessage& message);

}  // namespace tamber_worker::connection
