/*
 * Paces transfers by giving each caller a start time on one shared timeline. Both acquire variants
 * first wait out a pause of the pressure source, then hand the cap they read to book, which moves
 * next_free_ on by the time the bytes need and returns the wait. The coroutine then waits on a
 * timer, the blocking variant sleeps in slices. After construction next_free_ is touched only
 * under mutex_, while limit_ is atomic and read without it; no caller holds the lock while it
 * waits.
 */
#include "util/bandwidth_limiter.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamber_worker::util {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// How often a transfer on its own thread looks at its stop flag while it waits.
constexpr auto kBlockingSlice = std::chrono::milliseconds(100);

bool pauses_transfers(const std::optional<std::uint64_t>& cap) { return cap && *cap == 0; }

// Sleeps `duration` in slices; false when `stop` was set first.
bool sleep_unless_stopped(std::chrono::nanoseconds duration, const std::atomic<bool>& stop) {
    const auto until = steady_clock::now() + duration;
    // The flag is tested before the clock, so a stop wins even when the time is already up. A wait
    // of 250 ms sleeps about 100, 100 and 50 ms.
    while (!stop.load()) {
        const auto now = steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - now, kBlockingSlice));
    }
    return false;
}

}  // namespace

asio::awaitable<std::optional<std::uint64_t>> transfer_rate_cap(RateCapSource& source) {
    co_await source.changes().wait_until([&source] { return !pauses_transfers(source.current_cap()); });
    // The state may change again between the wake-up and this read; a pause
    // seen here counts as the end of the wait, as in a fresh query.
    const auto cap = source.current_cap();
    // Callers thus get no cap at all or one above 0, which the division in book relies on.
    co_return pauses_transfers(cap) ? std::nullopt : cap;
}

std::optional<std::uint64_t> SettableRateCap::current_cap() const {
    const std::lock_guard lock(mutex_);
    return cap_;
}

void SettableRateCap::set(std::optional<std::uint64_t> cap) {
    {
        const std::lock_guard lock(mutex_);
        cap_ = cap;
    }
    // Rung after the lock is released, so a woken waiter calling current_cap does not run into a
    // mutex still held here.
    changes_.notify_all();
}

// Members are initialised in declaration order: clock_ must stay declared before next_free_, which
// calls it.
BandwidthLimiter::BandwidthLimiter(std::optional<std::uint64_t> limit, RateCapSource* pressure, Clock clock)
    : limit_(limit.value_or(0)), pressure_(pressure), clock_(std::move(clock)), next_free_(clock_()) {}

void BandwidthLimiter::set_limit(std::optional<std::uint64_t> limit) {
    limit_.store(limit.value_or(0));
    const std::lock_guard lock(mutex_);
    next_free_ = clock_();
}

// Own limit 1000 and cap 400 give 400; no own limit and cap 400 give 400; own limit 1000 without a
// cap gives 1000.
std::optional<double> BandwidthLimiter::rate(std::optional<std::uint64_t> cap) const {
    const std::uint64_t own = limit_.load();
    if (own > 0 && cap) return static_cast<double>(std::min(own, *cap));
    if (own > 0) return static_cast<double>(own);
    if (cap && *cap > 0) return static_cast<double>(*cap);
    return std::nullopt;
}

std::chrono::nanoseconds BandwidthLimiter::book(std::uint64_t bytes, std::optional<std::uint64_t> cap) {
    if (!rate(cap)) return std::chrono::nanoseconds::zero();
    const auto now = clock_();
    steady_clock::time_point start;
    {
        const std::lock_guard lock(mutex_);
        // The limit may have changed while this caller waited for the lock.
        const auto current = rate(cap);
        if (!current) {
            next_free_ = now;
            return std::chrono::nanoseconds::zero();
        }
        // At 1000 bytes per second, two callers booking 500 bytes each at time 0 start at 0 s and
        // 0.5 s, leaving next_free_ at 1 s. A caller at 3 s starts at 3 s, since max drops the
        // idle stretch.
        start = std::max(next_free_, now);
        const double seconds = static_cast<double>(bytes) / *current;
        next_free_ = start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::duration<double>(seconds));
    }
    return start > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(start - now)
                       : std::chrono::nanoseconds::zero();
}

asio::awaitable<void> BandwidthLimiter::acquire(std::uint64_t bytes) {
    std::optional<std::uint64_t> cap;
    if (pressure_ != nullptr) cap = co_await transfer_rate_cap(*pressure_);
    const auto delay = book(bytes, cap);
    if (delay > std::chrono::nanoseconds::zero()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

bool BandwidthLimiter::acquire_blocking(std::uint64_t bytes, const std::atomic<bool>& stop) {
    std::optional<std::uint64_t> cap;
    if (pressure_ != nullptr) {
        // A pause holds every transfer until the pressure changes.
        for (cap = pressure_->current_cap(); pauses_transfers(cap); cap = pressure_->current_cap()) {
            if (!sleep_unless_stopped(kBlockingSlice, stop)) return false;
        }
    }
    // Without a pause or a delay nothing else looks at the flag, and a stopped transfer must not
    // take up time on the shared timeline.
    if (stop.load()) return false;
    const auto delay = book(bytes, cap);
    return delay == std::chrono::nanoseconds::zero() || sleep_unless_stopped(delay, stop);
}

}  // namespace tamber_worker::util
