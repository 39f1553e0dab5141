/*
 * Decides whether a failed transfer may be tried again and how long to wait first. The caller
 * reports each try to allow, which keeps the failure count and the time of the last progress;
 * backoff then turns that count into a base delay. The delay is spread by a draw that mixes a
 * process-wide counter with the wall clock, so the counter is the one piece of state budgets
 * share.
 */
#include "transfer/retry.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

namespace tamber_worker::transfer {

namespace {

constexpr std::uint32_t kMaxFailuresWithoutProgress = 5;
constexpr auto kMaxTimeWithoutProgress = std::chrono::seconds(300);
constexpr auto kBackoffUnit = std::chrono::milliseconds(100);
constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

std::atomic<std::uint64_t> jitter_sequence{kGoldenGamma};

std::uint64_t splitmix64_finalize(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t wall_clock_bits() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return std::rotl(static_cast<std::uint64_t>(seconds.count()), 32) ^ static_cast<std::uint64_t>(nanos.count());
}

}  // namespace

// since_ calls clock_, which works because the header declares clock_ first; members are
// initialised in declaration order, whatever this list says.
RetryBudget::RetryBudget(Clock clock) : clock_(std::move(clock)), since_(clock_()) {}

bool RetryBudget::allow(bool progress) {
    if (progress) {
        failures_ = 0;
        since_ = clock_();
        return true;
    }
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    // The count already includes this failure: the fifth still passes here, the sixth is refused.
    if (failures_ > kMaxFailuresWithoutProgress) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(clock_() - since_) < kMaxTimeWithoutProgress;
}

std::chrono::milliseconds RetryBudget::backoff() const {
    // Failures 1, 2 and 3 give 200, 400 and 800 ms; the cap on the shift holds later ones at 800.
    return backoff_jitter(kBackoffUnit * (1U << std::min<std::uint32_t>(failures_, 3)));
}

std::chrono::milliseconds jitter_with(std::chrono::milliseconds base, std::uint64_t draw) {
    const std::uint64_t m = base.count() < 0 ? 0 : static_cast<std::uint64_t>(base.count());
    const std::uint64_t low = m - m / 4;
    // For a base of 200, low is 150 and the draw is taken modulo 101, giving 150 to 250 ms. The |
    // 1 keeps the divisor above zero for bases 0 and 1.
    const std::uint64_t spread = draw % ((m / 2) | 1);
    const std::uint64_t total = low > std::numeric_limits<std::uint64_t>::max() - spread
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : low + spread;
    // A base near the type's maximum can pass it once spread is added; without the cap the cast
    // back to a signed count would turn negative.
    const auto capped = std::min<std::uint64_t>(total, std::numeric_limits<std::chrono::milliseconds::rep>::max());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(capped));
}

std::chrono::milliseconds backoff_jitter(std::chrono::milliseconds base) {
    const std::uint64_t before = jitter_sequence.fetch_add(kGoldenGamma);
    return jitter_with(base, splitmix64_finalize(before ^ wall_clock_bits()));
}

}  // namespace tamber_worker::transfer
