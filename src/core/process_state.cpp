/*
 * Hands values and wake-ups between tasks that may run on different threads. Shared state changes
 * under a mutex, and a Doorbell is rung only after that mutex is released. For a request, `insert`
 * registers a slot, `deliver` takes it out of the map and fills it, and the slot's `wait` collects
 * the reply or gives up and calls `forget`. The registry's mutex and a slot's mutex are taken one
 * after the other, never nested, so they cannot deadlock.
 */
#include "core/process_state.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamber_worker::core {

namespace asio = boost::asio;

std::optional<std::string> ReleaseBase::get() const {
    std::shared_lock lock(mutex_);
    return value_;
}

void ReleaseBase::set(std::optional<std::string> value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
}

// A function-local static is built on the first call, even when several threads make it at once;
// the accessors below rely on the same rule.
ReleaseBase& release_base() {
    static ReleaseBase value;
    return value;
}

void WakeSignal::raise() {
    std::shared_ptr<core::Doorbell> waiter;
    {
        std::lock_guard lock(mutex_);
        // A waiter whose task was destroyed without being cancelled (the
        // runtime's end) has no bell any more: the permit goes to the next.
        while (!waiter && !waiters_.empty()) {
            // The oldest waiter goes first. Locking the weak pointer also keeps its bell alive
            // until it is rung below, after the mutex is released.
            waiter = waiters_.front().lock();
            waiters_.erase(waiters_.begin());
        }
        if (!waiter) {
            permit_ = true;
            return;
        }
    }
    waiter->ring();
}

asio::awaitable<void> WakeSignal::wait() {
    auto bell = std::make_shared<core::Doorbell>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        if (permit_) {
            permit_ = false;
            co_return;
        }
        // Checked and queued under one lock, so a raise finds either the waiter or no waiter and
        // sets the permit; it cannot fall between the two.
        waiters_.push_back(bell);
    }
    try {
        co_await bell->wait();
    } catch (...) {
        // An entry already gone from the list means a raise picked this waiter just as it was
        // cancelled. Raising again gives that wake-up to another waiter or keeps it as the permit.
        bool was_woken = false;
        {
            std::lock_guard lock(mutex_);
            was_woken = std::erase_if(waiters_, [&bell](const std::weak_ptr<core::Doorbell>& waiter) {
                            return waiter.lock() == bell;
                        }) == 0;
        }
        if (was_woken) raise();
        throw;
    }
}

WakeSignal& gateway_credentials_changed() {
    static WakeSignal signal;
    return signal;
}

WakeSignal& model_transfer_credentials_changed() {
    static WakeSignal signal;
    return signal;
}

template <class Reply>
PendingReplies<Reply>::Slot::Slot(PendingReplies& registry, std::string request_id,
                                  const asio::any_io_executor& executor)
    : registry_(registry), request_id_(std::move(request_id)), bell_(executor) {}

template <class Reply>
asio::awaitable<std::optional<Reply>> PendingReplies<Reply>::Slot::wait(std::shared_ptr<Slot> slot,
                                                                        std::chrono::steady_clock::duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    std::exception_ptr cancelled;
    try {
        // Whichever side finishes first cancels the other. The outcome is not looked at: whether a
        // reply came is decided below under the slot's lock.
        co_await (slot->bell_.wait() || timer.async_wait(asio::use_awaitable));
    } catch (...) {
        // Held back rather than thrown on, so that the slot is still marked as given up and its
        // entry removed.
        cancelled = std::current_exception();
    }
    std::optional<Reply> reply;
    {
        std::lock_guard lock(slot->mutex_);
        // A reply that raced in with the time-out still counts.
        reply = std::move(slot->reply_);
        // Moving out of an optional leaves it engaged, hence the reset.
        slot->reply_.reset();
        // Set under the lock in which `deliver` checks it: a reply is either stored in time to be
        // taken here, or `deliver` returns false.
        slot->gone_ = true;
    }
    slot->registry_.forget(slot->request_id_, slot);
    // A reply that arrived together with the cancellation wins over it.
    if (cancelled && !reply) std::rethrow_exception(cancelled);
    co_return reply;
}

template <class Reply>
std::shared_ptr<typename PendingReplies<Reply>::Slot> PendingReplies<Reply>::insert(
    const std::string& request_id, const asio::any_io_executor& executor) {
    auto slot = std::make_shared<Slot>(*this, request_id, executor);
    std::lock_guard lock(mutex_);
    entries_[request_id] = slot;
    return slot;
}

template <class Reply>
bool PendingReplies<Reply>::deliver(std::string_view request_id, Reply reply) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(mutex_);
        const auto entry = entries_.find(request_id);
        if (entry == entries_.end()) return false;
        // Taking the entry out makes a second reply to the same id return false.
        slot = std::move(entry->second);
        entries_.erase(entry);
    }
    {
        std::lock_guard lock(slot->mutex_);
        if (slot->gone_) return false;
        slot->reply_ = std::move(reply);
    }
    // The bell keeps a ring, so a requester that has registered but not yet begun to wait still
    // gets its reply at once.
    slot->bell_.ring();
    return true;
}

template <class Reply>
std::size_t PendingReplies<Reply>::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

template <class Reply>
void PendingReplies<Reply>::forget(const std::string& request_id, const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(request_id);
    // The id may have been taken over by a newer request meanwhile.
    if (entry != entries_.end() && entry->second == slot) entries_.erase(entry);
}

// The member templates are defined in this source file, so each reply type used elsewhere needs
// its instantiation here.
template class PendingReplies<EvictionAdvice>;
template class PendingReplies<GrantRefreshResult>;

EvictionAdviceRegistry& eviction_advice_registry() {
    static EvictionAdviceRegistry registry;
    return registry;
}

GrantRefreshRegistry& grant_refresh_registry() {
    static GrantRefreshRegistry registry;
    return registry;
}

InferencePressureState& inference_pressure_state() {
    static InferencePressureState state;
    return state;
}

}  // namespace tamber_worker::core
