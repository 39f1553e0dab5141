/*
 * Carries cancellation, completion and GPU ownership between threads for benchmark requests. A
 * cancel leaves its state in the control first and then rings the pipeline, which is expected to
 * look again with is_bench_cancelled. GPU holds live in one process-wide set behind its own mutex.
 * reserve_bench_gpus fills that set, and the returned move-only reservation empties it again
 * through release.
 */
#include "bench/registry.hpp"

#include <functional>

namespace tamber_worker::bench {

namespace {

struct BusyGpus {
    std::mutex mutex;
    std::multiset<std::int64_t> ids;
};

BusyGpus& busy_gpus() {
    static BusyGpus busy;
    return busy;
}

}  // namespace

void BenchRunControl::cancel_result(std::int64_t result_id) {
    std::lock_guard lock(mutex_);
    cancelled_results_.insert(result_id);
}

bool BenchRunControl::result_cancelled(std::int64_t result_id) const {
    std::lock_guard lock(mutex_);
    return cancelled_results_.contains(result_id);
}

void BenchRunControl::set_cancel_reason(std::string_view reason) {
    std::lock_guard lock(mutex_);
    // Later calls are ignored, so a lost connection after an explicit cancel does not overwrite
    // the first reason.
    if (!cancel_reason_) cancel_reason_ = std::string(reason);
}

std::string BenchRunControl::cancel_reason() const {
    std::lock_guard lock(mutex_);
    return cancel_reason_.value_or(std::string(kSessionEndedReason));
}

bool is_bench_cancelled(const BenchRunControl& control, std::int64_t result_id) {
    return control.cancelled.load() || control.result_cancelled(result_id);
}

void cancel_bench_run(BenchRunControl& control, std::string_view reason) {
    // The reason is stored before the flag, so whoever sees the flag set already finds it.
    control.set_cancel_reason(reason);
    control.cancelled.exchange(true);
    control.waiter.ring();
}

void BenchRunDone::finish() {
    // The flag goes up before the wake, because a woken waiter tests it again.
    done_.store(true);
    wake_.notify_all();
}

boost::asio::awaitable<void> BenchRunDone::wait() {
    std::function<bool()> finished = [this] { return done_.load(); };
    auto waiting = wake_.wait_until(std::move(finished));
    co_await std::move(waiting);
}

GpuReservation& GpuReservation::operator=(GpuReservation&& other) noexcept {
    if (this != &other) {
        // Frees the ids held so far; overwriting them would leave those GPUs busy for good.
        release();
        ids_ = std::exchange(other.ids_, {});
    }
    return *this;
}

void GpuReservation::release() {
    if (ids_.empty()) return;
    BusyGpus& busy = busy_gpus();
    std::lock_guard lock(busy.mutex);
    // One entry per id given, so a list that repeats an id frees it fully.
    for (const std::int64_t id : ids_) {
        if (auto found = busy.ids.find(id); found != busy.ids.end()) busy.ids.erase(found);
    }
    ids_.clear();
}

std::optional<GpuReservation> reserve_bench_gpus(const std::vector<std::int64_t>& ids) {
    BusyGpus& busy = busy_gpus();
    std::lock_guard lock(busy.mutex);
    // The whole list is checked before anything is inserted, under one lock, so a refusal leaves
    // the set unchanged. A list such as {3, 3} passes and adds two entries.
    for (const std::int64_t id : ids) {
        if (busy.ids.contains(id)) return std::nullopt;
    }
    for (const std::int64_t id : ids) busy.ids.insert(id);
    return GpuReservation(ids);
}

bool bench_gpu_busy(std::int64_t id) {
    BusyGpus& busy = busy_gpus();
    std::lock_guard lock(busy.mutex);
    return busy.ids.contains(id);
}

}  // namespace tamber_worker::bench
