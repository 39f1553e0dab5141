// The benchmark requests in flight: the per-request control that cancellation
// goes through, the done signal a session cancel waits for, the registry of a
// controller session, and the process-wide set of GPUs that benchmarks hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/task.hpp"
#include "util/wake_all.hpp"

namespace tamber_worker::bench {

// What the module's commands tell a running request.
class BenchRunControl {
public:
    explicit BenchRunControl(const boost::asio::any_io_executor& executor) : waiter(executor) {}

    // Wakes the pipeline (one waiter; a ring while nobody waits is kept).
    core::Doorbell waiter;
    // The whole request is cancelled.
    std::atomic<bool> cancelled{false};

    void cancel_result(std::int64_t result_id);
    [[nodiscard]] bool result_cancelled(std::int64_t result_id) const;
    // Why the whole request was cancelled (the first reason given).
    void set_cancel_reason(std::string_view reason);
    [[nodiscard]] std::string cancel_reason() const;

private:
    mutable std::mutex mutex_;
    std::set<std::int64_t> cancelled_results_;
    std::optional<std::string> cancel_reason_;
};

// Whether the request, or this one result of it, was cancelled.
[[nodiscard]] bool is_bench_cancelled(const BenchRunControl& control, std::int64_t result_id);
inline constexpr std::string_view kSessionEndedReason = "the controller connection was lost";
inline constexpr std::string_view kSessionCancelledReason = "the benchmark session was cancelled by the controller";

// Cancels the whole request and wakes its pipeline; `reason` becomes the end
// reason of its engine session.
void cancel_bench_run(BenchRunControl& control, std::string_view reason = kSessionEndedReason);

// Raised once when a request's run task has finished.
class BenchRunDone {
public:
    void finish();
    [[nodiscard]] bool done() const { return done_.load(); }
    [[nodiscard]] boost::asio::awaitable<void> wait();

private:
    std::atomic<bool> done_{false};
    util::WakeAll wake_;
};

// GPU ids a request holds in the process-wide busy set; dropping the
// reservation frees them.
class GpuReservation {
public:
    GpuReservation() = default;
    explicit GpuReservation(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {}
    GpuReservation(GpuReservation&& other) noexcept : ids_(std::exchange(other.ids_, {})) {}
    GpuReservation& operator=(GpuReservation&& other) noexcept;
    GpuReservation(const GpuReservation&) = delete;
    GpuReservation& operator=(const GpuReservation&) = delete;
    ~GpuReservation() { release(); }

    void release();
    [[nodiscard]] const std::vector<std::int64_t>& ids() const { return ids_; }

private:
    std::vector<std::int64_t> ids_;
};

// Puts every id into the busy set; none when one of them is busy already.
[[nodiscard]] std::optional<GpuReservation> reserve_bench_gpus(const std::vector<std::int64_t>& ids);
// Whether a benchmark holds the GPU.
[[nodiscard]] bool bench_gpu_busy(std::int64_t id);

struct BenchRunEntry {
    // (benchmarkId, resultId) of every run, in payload order.
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    std::shared_ptr<BenchRunControl> control;
    std::shared_ptr<BenchRunDone> done;
    core::TaskHandle task;
};

// The requests of one controller session, by the resultId of their first run.
class BenchRegistry {
public:
    std::mutex mutex;
    std::map<std::int64_t, BenchRunEntry> entries;
};

}  // namespace tamber_worker::bench
