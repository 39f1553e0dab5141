/*
 * Keeps the state of one benchmark request under a mutex and turns it into progress events. The
 * pipeline changes the phase, profile and engine, while the heartbeat coroutine reads the same
 * object and sends its state again at each tick. Changing the phase or the engine sends an event
 * at once; moving to another profile does not, so its ids travel with the next event.
 */
#include "bench/progress.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamber_worker::bench {

namespace asio = boost::asio;

BenchProgress::BenchProgress(std::int64_t benchmark_id, std::int64_t result_id, std::string phase)
    : benchmark_id_(benchmark_id), result_id_(result_id), phase_(std::move(phase)) {}

// Takes the mutex itself, which is not recursive. The setters below already hold it, so they build
// their event in place instead of calling this.
router::BenchmarkProgress BenchProgress::snapshot(const std::string& node_id) const {
    std::lock_guard lock(mutex_);
    return router::BenchmarkProgress{
        .node_id = node_id,
        .benchmark_id = benchmark_id_,
        .result_id = result_id_,
        .phase = phase_,
        .concurrency = concurrency_,
        .engine = engine_,
    };
}

// The concurrency is replaced along with the phase, so passing none clears the earlier value.
void BenchProgress::set_phase(const router::ModuleContext& context, std::string phase,
                              std::optional<std::uint64_t> concurrency) {
    std::lock_guard lock(mutex_);
    phase_ = std::move(phase);
    concurrency_ = concurrency;
    router::emit_benchmark_progress(context.outbound, router::BenchmarkProgress{
                                                          .node_id = context.node_id,
                                                          .benchmark_id = benchmark_id_,
                                                          .result_id = result_id_,
                                                          .phase = phase_,
                                                          .concurrency = concurrency_,
                                                          .engine = engine_,
                                                      });
}

// The engine is kept, since the profiles of a request share it; only the ids, phase and
// concurrency start afresh.
void BenchProgress::start_profile(std::int64_t benchmark_id, std::int64_t result_id) {
    std::lock_guard lock(mutex_);
    benchmark_id_ = benchmark_id;
    result_id_ = result_id;
    phase_ = "launching";
    concurrency_.reset();
}

void BenchProgress::set_engine(const router::ModuleContext& context, router::BenchmarkEngine engine) {
    std::lock_guard lock(mutex_);
    engine_ = std::move(engine);
    router::emit_benchmark_progress(context.outbound, router::BenchmarkProgress{
                                                          .node_id = context.node_id,
                                                          .benchmark_id = benchmark_id_,
                                                          .result_id = result_id_,
                                                          .phase = phase_,
                                                          .concurrency = concurrency_,
                                                          .engine = engine_,
                                                      });
}

void BenchProgress::repeat(const router::ModuleContext& context) const {
    router::emit_benchmark_progress(context.outbound, snapshot(context.node_id));
}

void set_bench_phase(const router::ModuleContext& context, BenchProgress& progress, std::string phase,
                     std::optional<std::uint64_t> concurrency) {
    progress.set_phase(context, std::move(phase), concurrency);
}

// Has no end of its own and runs until its task is aborted. The shared pointers keep the context
// and the progress alive for as long as it runs.
asio::awaitable<void> bench_progress_heartbeat(std::shared_ptr<const router::ModuleContext> context,
                                               std::shared_ptr<const BenchProgress> progress,
                                               std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Ticks on a fixed schedule from the start; a late tick is not made up twice.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += period;
        const auto now = std::chrono::steady_clock::now();
        // With a 30 s period, a wait due at 60 s that resumes only at 95 s would next be due at 90
        // s. That is moved to 95 s and fires at once, and the one after is due at 125 s, so missed
        // ticks do not pile up.
        if (next < now) next = now;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        progress->repeat(*context);
    }
}

}  // namespace tamber_worker::bench
