// The failure allowance of one download stream or part: progress resets it;
// without progress at most 5 failures in a row are retried, and none once
// 300 s have passed since the last progress. Backoff doubles from 200 ms to
// 800 ms, each delay jittered to 0.75-1.25 times.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tamber_worker::transfer {

class RetryBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit RetryBudget(Clock clock = &std::chrono::steady_clock::now);

    // Whether one more try is allowed after a try that did or did not make progress.
    [[nodiscard]] bool allow(bool progress);

    // How long to wait before the next try after a failure `allow` has counted.
    [[nodiscard]] std::chrono::milliseconds backoff() const;

    [[nodiscard]] std::uint32_t failures() const { return failures_; }

private:
    Clock clock_;
    std::chrono::steady_clock::time_point since_;
    std::uint32_t failures_ = 0;
};

// The base delay from 0.75 to about 1.25 times, drawn from a process-wide sequence.
[[nodiscard]] std::chrono::milliseconds backoff_jitter(std::chrono::milliseconds base);

// The same with the draw given: base - base/4 + (draw mod (base/2 | 1)) milliseconds.
[[nodiscard]] std::chrono::milliseconds jitter_with(std::chrono::milliseconds base, std::uint64_t draw);

}  // namespace tamber_worker::transfer
