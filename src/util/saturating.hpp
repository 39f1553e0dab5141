// Byte counters that stop at their limits instead of wrapping.
#pragma once

#include <cstdint>

namespace tamber_worker::util {

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// A rate or size computed in floating point; negative or not a number is 0.
[[nodiscard]] constexpr std::uint64_t saturating_from_double(double value) {
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(value);
}

[[nodiscard]] constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace tamber_worker::util
