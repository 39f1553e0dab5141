// The only code that writes to the controller's WebSocket during a session:
// every queued message becomes one text frame, an empty ping keeps the
// connection alive, and the first write that fails or stalls ends it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connection/connect.hpp"
#include "router/outbound_queue.hpp"

namespace tamber_worker::connection {

// The WARN line of a failed or timed-out write.
inline constexpr std::string_view kWriteFailedWarning = "controller WebSocket write failed or timed out; reconnecting";

// Runs until the queue is closed and empty (silently), a send fails or does
// not finish within three keepalive intervals (one WARN), or the task is
// aborted. A waiting message always goes before a due ping; pings follow the
// keepalive interval from the start, and a late ping moves the next one a full
// interval past the moment it was sent. On its end the queue's receiving side
// is released (producers' later sends fail) together with the sending half;
// no close frame is sent. Must run on the connection's executor.
[[nodiscard]] boost::asio::awaitable<void> run_ws_writer(std::unique_ptr<FrameSender> sender,
                                                         router::OutboundReceiver outbound,
                                                         std::chrono::steady_clock::duration keepalive);

// The text frame of a message: compact JSON with "type", "requestId" (only
// when present), "payload" (member order kept) and "timestamp" as stamped by
// its producer. Nothing when it cannot be serialised.
[[nodiscard]] std::optional<std::string> frame_text(const protocol::WsMessage& message);

}  // namespace tamber_worker::connection
