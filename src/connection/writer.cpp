#include "connection/writer.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/awaitable_tuple.hpp"
#include "util/log.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::connection {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

static const log::Target writer_logger{"tamber_worker::connection"};

using util::kTuple;

class Writer {
public:
    Writer(std::unique_ptr<FrameSender> sender, router::OutboundReceiver outbound, Clock::duration keepalive,
           SupervisorStop* stop, const asio::any_io_executor& executor)
        : sender_(std::move(sender)),
          outbound_(std::move(outbound)),
          keepalive_(keepalive),
          stop_(stop),
          next_ping_(Clock::now() + keepalive),
          timer_(executor) {}

    asio::awaitable<void> run() {
        for (;;) {
            if (stopping()) {
                co_await say_goodbye();
                co_return;
            }
            // A ping that has been due for a whole interval goes before the
            // waiting messages: under a stream that never lets the queue run
            // empty the pings would stop, the controller would have nothing
            // to answer, and the reader's silence limit would end a healthy
            // session (and every answer still queued in it).
            std::optional<protocol::WsMessage> message;
            if (Clock::now() < next_ping_ + keepalive_) message = outbound_.try_receive();
            if (!message && Clock::now() < next_ping_) {
                if (!co_await wait_for_message_or_ping(message)) co_return;
                if (!message && stopping()) continue;
            }
            if (message) {
                std::optional<std::string> text = frame_text(*message);
                if (!text) continue;
                if (!co_await send_bounded([&] { return sender_->send_text(std::move(*text)); })) co_return;
            } else {
                // Late ticks are not caught up: the next one is a full interval away.
                const Clock::time_point taken = Clock::now();
                next_ping_ = (taken > next_ping_ ? taken : next_ping_) + keepalive_;
                if (!co_await send_bounded([&] { return sender_->send_ping(); })) co_return;
            }
        }
    }

private:
    bool stopping() const { return stop_ != nullptr && stop_->requested(); }

    // Waits for the next message, the ping's time or the stop request. False
    // once the queue is closed. A message taken at the moment the ping fell
    // due is kept, not lost.
    asio::awaitable<bool> wait_for_message_or_ping(std::optional<protocol::WsMessage>& message) {
        using namespace asio::experimental::awaitable_operators;
        bool closed = false;
        auto receive = [&]() -> asio::awaitable<void> {
            message = co_await outbound_.receive();
            closed = !message;
        };
        timer_.expires_at(next_ping_);
        if (stop_ != nullptr) {
            co_await (receive() || timer_.async_wait(kTuple) || stop_->wait());
        } else {
            co_await (receive() || timer_.async_wait(kTuple));
        }
        co_return !closed || message.has_value();
    }

    // The close frame of a worker that goes away; a controller that does not
    // finish the handshake in time is cut off.
    asio::awaitable<void> say_goodbye() {
        using namespace asio::experimental::awaitable_operators;
        timer_.expires_after(kCloseHandshakeLimit);
        co_await (sender_->send_close(kCloseGoingAway) || timer_.async_wait(kTuple));
    }

    template <class Send>
    asio::awaitable<bool> send_bounded(Send send) {
        using namespace asio::experimental::awaitable_operators;
        timer_.expires_after(3 * keepalive_);
        auto outcome = co_await (send() || timer_.async_wait(kTuple));
        if (outcome.index() == 0 && !std::get<0>(outcome)) co_return true;
        writer_logger.warn(kWriteFailedWarning);
        co_return false;
    }

    std::unique_ptr<FrameSender> sender_;
    router::OutboundReceiver outbound_;
    Clock::duration keepalive_;
    SupervisorStop* stop_;
    Clock::time_point next_ping_;
    asio::steady_timer timer_;
};

}  // namespace

std::optional<std::string> frame_text(const protocol::WsMessage& message) {
    try {
        return protocol::to_frame(message);
    } catch (...) {
        return std::nullopt;
    }
}

asio::awaitable<void> run_ws_writer(std::unique_ptr<FrameSender> sender, router::OutboundReceiver outbound,
                                    Clock::duration keepalive, SupervisorStop* stop) {
    Writer writer(std::move(sender), std::move(outbound), keepalive, stop, co_await asio::this_coro::executor);
    co_await writer.run();
}

}  // namespace tamber_worker::connection
