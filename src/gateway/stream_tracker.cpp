/*
 * Keeps the stream count and the admitting switch under one mutex, so a stream is either counted
 * before a drain begins or refused. Once begin_drain has run the count can only fall, until
 * end_drain. The end that brings it to 0 wakes wait_drained, which reads the count again.
 */
#include "gateway/stream_tracker.hpp"

namespace tamber_worker::gateway {

bool GatewayStreamTracker::try_begin_stream() {
    const std::lock_guard lock(mutex_);
    if (!admitting_) return false;
    ++active_;
    return true;
}

void GatewayStreamTracker::end_stream() {
    bool drained = false;
    {
        const std::lock_guard lock(mutex_);
        // An unmatched end must not wrap the count round to a huge number.
        if (active_ > 0) --active_;
        drained = active_ == 0;
    }
    // Notified after the lock is released, because the waiters' check takes the same mutex.
    if (drained) drained_.notify_all();
}

void GatewayStreamTracker::begin_drain() {
    {
        const std::lock_guard lock(mutex_);
        admitting_ = false;
    }
    // Streams may still be active; a waiter that finds some goes on waiting.
    drained_.notify_all();
}

void GatewayStreamTracker::end_drain() {
    const std::lock_guard lock(mutex_);
    admitting_ = true;
}

std::uint64_t GatewayStreamTracker::active_streams() const {
    const std::lock_guard lock(mutex_);
    return active_;
}

bool GatewayStreamTracker::admitting() const {
    const std::lock_guard lock(mutex_);
    return admitting_;
}

boost::asio::awaitable<void> GatewayStreamTracker::wait_drained() {
    return drained_.wait_until([this] { return active_streams() == 0; });
}

GatewayStreamTracker& gateway_stream_tracker() {
    static GatewayStreamTracker tracker;
    return tracker;
}

void begin_gateway_drain() { gateway_stream_tracker().begin_drain(); }

void end_gateway_drain() { gateway_stream_tracker().end_drain(); }

}  // namespace tamber_worker::gateway
