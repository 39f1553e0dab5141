/*
 * Carries messages from many senders to one receiver through a shared, mutex-guarded deque.
 * Senders and receiver hold the same state, and either side may outlive the other; closing it from
 * the receiving end turns later sends away. A push rings the consumer's bell, and taking a message
 * rings the bells of the replies waiting for room, which then compete for it again. Bells are rung
 * after the mutex is released, so a woken task does not run straight into a held lock.
 */
#include "router/outbound_queue.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/task.hpp"

namespace tamber_worker::router {

namespace asio = boost::asio;

namespace detail {

struct OutboundState {
    OutboundState(const asio::any_io_executor& executor, OutboundLimits queue_limits)
        : limits(queue_limits), consumer_bell(executor) {}

    const OutboundLimits limits;
    std::mutex mutex;
    std::deque<protocol::WsMessage> messages;
    bool closed = false;
    // Rung when a message arrives or the queue closes.
    core::Doorbell consumer_bell;
    // Replies waiting for room; each is rung when the writer takes a message.
    std::vector<std::shared_ptr<core::Doorbell>> room_waiters;

    // With the default limits this is 2048 + 512 = 2560.
    std::size_t reply_capacity() const { return limits.event_capacity + limits.reply_reserve; }

    // Queues the message when the queue holds fewer than `bound`.
    SendOutcome push(protocol::WsMessage& message, std::size_t bound) {
        {
            std::lock_guard lock(mutex);
            if (closed) return SendOutcome::Closed;
            // The bound applies to all waiting messages, whatever their sort: with 2100 queued, an
            // event (bound 2048) is refused while a reply (bound 2560) still fits.
            if (messages.size() >= bound) return SendOutcome::Full;
            messages.push_back(std::move(message));
        }
        consumer_bell.ring();
        return SendOutcome::Queued;
    }

    // The caller must hold `mutex`. Swapping the list out removes each bell as it is handed over
    // for ringing, so a waiter that finds no room has to register again.
    std::vector<std::shared_ptr<core::Doorbell>> take_room_waiters() {
        std::vector<std::shared_ptr<core::Doorbell>> waiters;
        waiters.swap(room_waiters);
        return waiters;
    }

    // Takes `mutex` itself, so it must not be called with the lock held. Does nothing when the
    // bell has already been taken out for ringing.
    void forget_room_waiter(const std::shared_ptr<core::Doorbell>& bell) {
        std::lock_guard lock(mutex);
        std::erase(room_waiters, bell);
    }

    void close() {
        std::vector<std::shared_ptr<core::Doorbell>> waiters;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            // Messages not yet received are discarded, so the receiver gets none after a close
            // instead of draining the rest.
            messages.clear();
            waiters = take_room_waiters();
        }
        consumer_bell.ring();
        for (const auto& waiter : waiters) waiter->ring();
    }
};

}  // namespace detail

SendOutcome OutboundSender::try_send(protocol::WsMessage message) const {
    if (!state_) return SendOutcome::Closed;
    return state_->push(message, state_->limits.event_capacity);
}

asio::awaitable<SendOutcome> OutboundSender::send_reply(protocol::WsMessage message) const {
    using namespace asio::experimental::awaitable_operators;
    if (!state_) co_return SendOutcome::Closed;
    // One deadline for the whole call: being woken and losing the room to another sender does not
    // start the patience afresh.
    const auto deadline = std::chrono::steady_clock::now() + state_->limits.reply_patience;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // A fresh bell for each pass, since a wake-up took the former one off the list.
        auto bell = std::make_shared<core::Doorbell>(executor);
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) co_return SendOutcome::Closed;
            if (state_->messages.size() < state_->reply_capacity()) {
                state_->messages.push_back(std::move(message));
                // The bell is rung outside the lock below.
                bell.reset();
            } else {
                // Registered under the same lock that found the queue full, so whoever takes the
                // next message will find this bell.
                state_->room_waiters.push_back(bell);
            }
        }
        if (!bell) {
            state_->consumer_bell.ring();
            co_return SendOutcome::Queued;
        }
        // Reached with no patience left, for instance when the patience is zero: the reply has had
        // its try and gives up without waiting.
        if (std::chrono::steady_clock::now() >= deadline) {
            state_->forget_room_waiter(bell);
            co_return SendOutcome::Full;
        }
        asio::steady_timer timer(executor, deadline);
        // Whichever ends first cancels the other; index 0 is the bell and index 1 the timer.
        const auto woken = co_await (bell->wait() || timer.async_wait(asio::use_awaitable));
        if (woken.index() == 1) {
            state_->forget_room_waiter(bell);
            // One last try: room may have appeared just as the patience ran out.
            const SendOutcome outcome = state_->push(message, state_->reply_capacity());
            co_return outcome;
        }
    }
}

bool OutboundSender::is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

// A moved-from receiver has no state, so destroying it leaves the queue open for its new owner.
OutboundReceiver::~OutboundReceiver() { close(); }

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
    if (this != &other) {
        // The queue held so far loses its only reader here, so it is closed before being let go.
        // The self-assignment test keeps a receiver from closing its own queue.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

asio::awaitable<std::optional<protocol::WsMessage>> OutboundReceiver::receive() {
    if (!state_) co_return std::nullopt;
    for (;;) {
        if (auto message = try_receive()) co_return message;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) co_return std::nullopt;
        }
        // A ring only says that something changed, so the loop looks for a message and for closure
        // again.
        co_await state_->consumer_bell.wait();
    }
}

std::optional<protocol::WsMessage> OutboundReceiver::try_receive() {
    if (!state_) return std::nullopt;
    std::optional<protocol::WsMessage> message;
    std::vector<std::shared_ptr<core::Doorbell>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->messages.empty()) return std::nullopt;
        message = std::move(state_->messages.front());
        state_->messages.pop_front();
        // Every waiting reply is woken although one place came free; those that lose the race
        // register again.
        waiters = state_->take_room_waiters();
    }
    for (const auto& waiter : waiters) waiter->ring();
    return message;
}

std::size_t OutboundReceiver::size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->messages.size();
}

void OutboundReceiver::close() {
    if (state_) state_->close();
}

// Both ends get the same state, which lives until the last sender copy and the receiver have let
// go of it.
OutboundChannel make_outbound_queue(const asio::any_io_executor& executor, OutboundLimits limits) {
    auto state = std::make_shared<detail::OutboundState>(executor, limits);
    OutboundChannel channel;
    channel.sender.state_ = state;
    channel.receiver.state_ = state;
    return channel;
}

}  // namespace tamber_worker::router
