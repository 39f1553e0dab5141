// The byte-rate pacer of one stage operation, shared by all its transfers.
// Its rate is the smaller of the operation's own limit and the node-wide cap
// that inference pressure imposes; callers book the time their bytes need on
// a virtual clock and wait until the start of their stretch, so bursts are
// smoothed and idle time is never saved up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "util/wake_all.hpp"

namespace tamber_worker::util {

// Where the node-wide cap of inference pressure comes from (the data gateway
// keeps that state).
class RateCapSource {
public:
    virtual ~RateCapSource() = default;
    // Nothing while no inference pressure is active; otherwise the pressure's
    // floor in bytes per second, 0 when the pressure pauses every transfer.
    [[nodiscard]] virtual std::optional<std::uint64_t> current_cap() const = 0;
    // Rung on every change of the pressure state.
    [[nodiscard]] virtual util::WakeAll& changes() = 0;
};

// The cap to apply now: nothing, or a rate above 0. While pressure is active
// with a floor of 0 this waits until the pressure ends or the floor rises.
[[nodiscard]] boost::asio::awaitable<std::optional<std::uint64_t>> transfer_rate_cap(RateCapSource& source);

// A pressure state set from outside; the gateway's pressure tracking drives one.
class SettableRateCap final : public RateCapSource {
public:
    [[nodiscard]] std::optional<std::uint64_t> current_cap() const override;
    [[nodiscard]] util::WakeAll& changes() override { return changes_; }
    void set(std::optional<std::uint64_t> cap);

private:
    mutable std::mutex mutex_;
    std::optional<std::uint64_t> cap_;
    util::WakeAll changes_;
};

class BandwidthLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `limit`: the operation's own bytes per second, nothing or 0 for none.
    // `pressure`: the node-wide cap, none when the node has no such source.
    explicit BandwidthLimiter(std::optional<std::uint64_t> limit, RateCapSource* pressure = nullptr,
                              Clock clock = &std::chrono::steady_clock::now);

    BandwidthLimiter(const BandwidthLimiter&) = delete;
    BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

    // Changes the own limit while transfers run; booking restarts from now, so
    // a raised limit takes effect at once and a lowered one does not charge
    // earlier bookings at the new rate.
    void set_limit(std::optional<std::uint64_t> limit);
    [[nodiscard]] std::uint64_t limit() const { return limit_.load(); }

    // Returns when the caller may move `bytes`. Never fails; observes cancellation.
    [[nodiscard]] boost::asio::awaitable<void> acquire(std::uint64_t bytes);

    // The same for a transfer that runs on a thread of its own: blocks, and
    // gives up (false) as soon as `stop` is set.
    [[nodiscard]] bool acquire_blocking(std::uint64_t bytes, const std::atomic<bool>& stop);

    // Books `bytes` under the cap `cap` and returns how long the caller must
    // wait before moving them (zero when there is no rate).
    [[nodiscard]] std::chrono::nanoseconds book(std::uint64_t bytes, std::optional<std::uint64_t> cap);

private:
    [[nodiscard]] std::optional<double> rate(std::optional<std::uint64_t> cap) const;

    std::atomic<std::uint64_t> limit_;
    RateCapSource* pressure_;
    Clock clock_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point next_free_;
};

}  // namespace tamber_worker::util
