// The bounded queue of messages from the worker to the controller: one per
// controller session, many producers (handlers, background tasks, the command
// router), one consumer (the session's writer task).
//
// Events never wait: they fit at once or are refused (`Full`). Command
// replies must not vanish, since the controller waits for each one; they may
// also use a reserve beyond the event bound, and when even that is taken they
// wait a bounded time for the writer to make room.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "protocol/envelope.hpp"

namespace tamber_worker::router {

enum class SendOutcome {
    Queued,
    Full,    // no room: the message was not queued
    Closed,  // the session's writer has gone: the message was not queued
};

struct OutboundLimits {
    // Messages waiting before events are refused.
    std::size_t event_capacity = 2048;
    // Extra room that only command replies may take.
    std::size_t reply_reserve = 512;
    // How long a reply waits for room once the reserve is taken too.
    std::chrono::milliseconds reply_patience = std::chrono::seconds(30);
};

namespace detail {
struct OutboundState;
}

// The sending side; cheap to copy, shared by every producer of a session. A
// default-constructed sender belongs to no queue and counts as closed.
class OutboundSender {
public:
    OutboundSender() = default;

    // Puts the message into the queue without waiting (the rule for events).
    [[nodiscard]] SendOutcome try_send(protocol::WsMessage message) const;
    // Puts a command reply into the queue: into the event room or the reserve
    // at once, else waits up to the reply patience for the writer to make room.
    [[nodiscard]] boost::asio::awaitable<SendOutcome> send_reply(protocol::WsMessage message) const;
    [[nodiscard]] bool is_closed() const;

private:
    friend struct OutboundChannel make_outbound_queue(const boost::asio::any_io_executor&, OutboundLimits);
    std::shared_ptr<detail::OutboundState> state_;
};

// The receiving side, owned by the writer task. Closing it (or destroying it)
// closes the queue: later sends fail at once and waiting replies give up.
class OutboundReceiver {
public:
    OutboundReceiver() = default;
    ~OutboundReceiver();
    OutboundReceiver(OutboundReceiver&&) noexcept = default;
    OutboundReceiver& operator=(OutboundReceiver&& other) noexcept;
    OutboundReceiver(const OutboundReceiver&) = delete;
    OutboundReceiver& operator=(const OutboundReceiver&) = delete;

    // The oldest message; waits while the queue is empty; none once closed.
    [[nodiscard]] boost::asio::awaitable<std::optional<protocol::WsMessage>> receive();
    [[nodiscard]] std::optional<protocol::WsMessage> try_receive();
    [[nodiscard]] std::size_t size() const;
    void close();

private:
    friend struct OutboundChannel make_outbound_queue(const boost::asio::any_io_executor&, OutboundLimits);
    std::shared_ptr<detail::OutboundState> state_;
};

struct OutboundChannel {
    OutboundSender sender;
    OutboundReceiver receiver;
};

// A new queue; the consumer's wake-ups run on `executor`.
[[nodiscard]] OutboundChannel make_outbound_queue(const boost::asio::any_io_executor& executor,
                                                  OutboundLimits limits = {});

}  // namespace tamber_worker::router
