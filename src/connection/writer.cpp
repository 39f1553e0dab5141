#include "connection/writer.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::connection {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

static const log::Target logger{"tamber_worker::connection"};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class Writer {
public:
    Writer(std::unique_ptr<FrameSender> sender, router::OutboundReceiver outbound, Clock::duration keepalive,
           const asio::any_io_executor& executor)
        : sender_(std::move(sender)),
          outbound_(std::move(outbound)),
          keepalive_(keepalive),
          next_ping_(Clock::now() + keepalive),
          timer_(executor) {}

    asio::awaitable<void> run() {
        for (;;) {
            std::optional<protocol::WsMessage> message = outbound_.try_receive();
            if (!message && Clock::now() < next_ping_) {
                if (!co_await wait_for_message_or_ping(message)) co_return;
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
    // Waits for the next message or the ping's time. False once the queue is
    // closed. A message taken at the moment the ping fell due is kept, not lost.
    asio::awaitable<bool> wait_for_message_or_ping(std::optional<protocol::WsMessage>& message) {
        using namespace asio::experimental::awaitable_operators;
        bool closed = false;
        auto receive = [&]() -> asio::awaitable<void> {
            message = co_await outbound_.receive();
            closed = !message;
        };
        timer_.expires_at(next_ping_);
        co_await (receive() || timer_.async_wait(kTuple));
        co_return !closed || message.has_value();
    }

    template <class Send>
    asio::awaitable<bool> send_bounded(Send send) {
        using namespace asio::experimental::awaitable_operators;
        timer_.expires_after(3 * keepalive_);
        auto outcome = co_await (send() || timer_.async_wait(kTuple));
        if (outcome.index() == 0 && !std::get<0>(outcome)) co_return true;
        logger.warn(kWriteFailedWarning);
        co_return false;
    }

    std::unique_ptr<FrameSender> sender_;
    router::OutboundReceiver outbound_;
    Clock::duration keepalive_;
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
                                    Clock::duration keepalive) {
    Writer writer(std::move(sender), std::move(outbound), keepalive, co_await asio::this_coro::executor);
    co_await writer.run();
}

}  // namespace tamber_worker::connection
