// The data gateway's count of inference streams it is relaying, and whether it
// still admits new ones. A handover replacement whose handover was aborted
// stops admitting streams and waits for the count to reach 0 before it exits.
#pragma once

#include <cstdint>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "util/wake_all.hpp"

namespace tamber_worker::gateway {

class GatewayStreamTracker {
public:
    // Counts a new stream; false (and nothing counted) once draining has begun.
    [[nodiscard]] bool try_begin_stream();
    // The end of a stream counted by `try_begin_stream`.
    void end_stream();
    // Stops admitting new streams and wakes the drain waiters.
    void begin_drain();
    // Admits new streams again (a handover that did not go through).
    void end_drain();

    [[nodiscard]] std::uint64_t active_streams() const;
    [[nodiscard]] bool admitting() const;

    // Completes once no stream is active, checked at once and after every
    // wake-up. Observes cancellation.
    [[nodiscard]] boost::asio::awaitable<void> wait_drained();

private:
    mutable std::mutex mutex_;
    std::uint64_t active_ = 0;
    bool admitting_ = true;
    util::WakeAll drained_;
};

// The process's tracker.
[[nodiscard]] GatewayStreamTracker& gateway_stream_tracker();

// `begin_drain` on the process's tracker.
void begin_gateway_drain();
// `end_drain` on the process's tracker.
void end_gateway_drain();

}  // namespace tamber_worker::gateway
