/*
 * Turns each registered engine's "/metrics" text into a load sample and publishes the samples of a
 * pass together. A pass waits for the process-wide flag, copies the target list, then lets a few
 * worker coroutines on one strand pull targets from a shared index. Each probe races an HTTP fetch
 * against a timer and hands the text to the parser, which yields a sample or nothing. Failures
 * travel as strings up to the pass, which logs them with the workload id and goes on. At the end
 * the samples are checked against the targets registered by then, and the stored records are
 * replaced in one call.
 */
#include "hardware/engine_metrics.hpp"

#include <atomic>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "util/log.hpp"
#include "engine/engine_http.hpp"
#include "engine/metrics_text.hpp"
#include "util/utf8.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::hardware {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

const log::Target engine_metrics_logger{"tamber_worker::hardware::engine_metrics"};

// Serialises the passes of two sessions' timeline tasks.
std::atomic<bool> pass_running{false};

// Builds the text that ends up in the probe's log entry: 404 gives "HTTP 404 Not Found", while a
// code Beast does not know, such as 799, keeps its number and gets a placeholder reason.
std::string status_text(unsigned code) {
    const auto status = http::int_to_status(code);
    if (status == http::status::unknown) return fmt::format("HTTP {} <unknown status code>", code);
    const auto reason = http::obsolete_reason(status);
    return fmt::format("HTTP {} {}", code, std::string_view(reason.data(), reason.size()));
}

// Unbounded itself: the probe races it against its own time limit.
asio::awaitable<std::expected<std::string, std::string>> fetch_metrics(const engine::EngineMetricsTarget& target) {
    // `target` is a reference held across a suspension, so the caller must keep the object alive
    // until this coroutine ends; `probe_engine_metrics` does so with its by-value parameter.
    auto asking = engine::engine_http_get(target.host, target.port, "/metrics",
                                          std::chrono::steady_clock::time_point::max(), kMaxMetricsBodyBytes);
    auto reply = co_await std::move(asking);
    if (!reply) {
        // The message spells out the value of kMaxMetricsBodyBytes (1 << 20 bytes), so the two
        // have to change together.
        if (reply.error().error == http::error::body_limit) co_return std::unexpected(std::string("response exceeded 1 MiB"));
        co_return std::unexpected(reply.error().error.message());
    }
    // Only 2xx counts as an answer. A redirect is not followed here but reported as an error,
    // since its body would not be metrics text.
    if (reply->status < 200 || reply->status > 299) co_return std::unexpected(status_text(reply->status));
    co_return std::move(reply->body);
}

}  // namespace

std::optional<protocol::EngineSample> engine_sample_from_text(const engine::EngineMetricsTarget& target,
                                                            std::string_view text, std::int64_t tick_ms) {
    const auto names = engine::engine_metric_names(target.profile);
    const auto kv = engine::metric_value(text, names.kv_cache_usage, false);
    const auto running = engine::metric_value(text, names.running_requests, false);
    const auto waiting = engine::metric_value(text, names.waiting_requests, false);

    // The sample carries the tick's time rather than the time of the reply, so the samples of one
    // pass share a timestamp however long the single probes took.
    protocol::EngineSample sample{.ts = tick_ms, .workload_id = target.workload_id, .gpu_ids = target.gpu_ids};
    // A fraction of 0.25 becomes 25 percent. A value of 1.5 or NaN fails the range test and leaves
    // the figure unset instead of being clamped, while the two counts can still make the sample
    // usable.
    if (kv.kind == engine::MetricLookup::Kind::Value && kv.value >= 0.0 && kv.value <= 1.0) {
        sample.kv_cache_pct = kv.value * 100.0;
    }
    sample.num_running = engine::exact_count(running);
    sample.num_waiting = engine::exact_count(waiting);
    if (!sample.kv_cache_pct && !sample.num_running && !sample.num_waiting) return std::nullopt;
    return sample;
}

asio::awaitable<MetricsProbeOutcome> probe_engine_metrics(engine::EngineMetricsTarget target, std::int64_t tick_ms,
                                                          std::chrono::steady_clock::duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    // A fetch that ends with an error value still completes normally, so it wins the race at once
    // and its own message is kept. Index 1 means the timer finished first; the operator then
    // cancels the fetch and waits for it to end, so nothing still uses `target` afterwards.
    auto raced = co_await (fetch_metrics(target) || deadline.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return std::unexpected(std::string("operation timed out"));
    auto text = std::get<0>(std::move(raced));
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (!util::is_valid_utf8(*text)) co_return std::unexpected(std::string("response is not UTF-8"));
    // Text without a usable figure is a success holding an empty optional, which the pass skips
    // without a warning.
    co_return engine_sample_from_text(target, *text, tick_ms);
}

asio::awaitable<std::vector<protocol::EngineSample>> run_engine_metrics_pass(std::int64_t tick_ms) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wait(executor);
    bool expected = false;
    while (!pass_running.compare_exchange_weak(expected, true)) {
        // A failed exchange writes the value it saw into `expected`. Without this reset the next
        // round would compare against true and succeed while the other pass still holds the flag.
        expected = false;
        wait.expires_after(std::chrono::milliseconds(10));
        co_await wait.async_wait(asio::use_awaitable);
    }
    // Clears the flag however the coroutine ends, also by exception or when its frame is
    // destroyed. It is declared after the loop so that a pass ended while still waiting does not
    // clear the flag of the one running.
    struct Release {
        ~Release() { pass_running.store(false); }
    } release;

    std::vector<engine::EngineMetricsTarget> targets;
    // The targets are copied because the registry can change while probes are suspended. The
    // vector is not resized after this, so the workers' references into it stay valid.
    for (auto& [workload_id, target] : engine::process_engine_metrics_targets().targets()) targets.push_back(target);

    // At most eight probes in flight: eight workers take the next target in
    // list order as each finishes; results are kept in completion order.
    std::vector<protocol::EngineSample> samples;
    std::size_t next = 0;
    auto worker = [&]() -> asio::awaitable<void> {
        // No suspension lies between the test and `next++`, so on the shared strand each index is
        // handed out once.
        while (next < targets.size()) {
            const auto& target = targets[next++];
            auto outcome = co_await probe_engine_metrics(target, tick_ms);
            if (!outcome) {
                engine_metrics_logger.warn("engine metrics probe omitted", {{"workload_id", target.workload_id}, {"error", outcome.error()}});
            } else if (*outcome) {
                samples.push_back(std::move(**outcome));
            }
        }
    };
    // The workers share `next` and `samples`: one strand runs them all.
    const auto strand = asio::make_strand(executor);
    // Deferred operations start nothing until the group launches them. The coroutines reach their
    // captures through the `worker` object, so that named lambda must live until all of them have
    // finished.
    std::vector<decltype(asio::co_spawn(strand, worker(), asio::deferred))> workers;
    for (std::size_t i = 0; i < std::min(targets.size(), kMaxConcurrentMetricsProbes); ++i) {
        workers.push_back(asio::co_spawn(strand, worker(), asio::deferred));
    }
    // With no targets the group is skipped, but the pass still goes on to replace the records,
    // which leaves none from earlier passes.
    if (!workers.empty()) {
        co_await asio::experimental::make_parallel_group(std::move(workers))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    }

    // A target dropped while the pass ran (its engine stopped) keeps no record.
    const engine::EngineMetricsTargetMap current = engine::process_engine_metrics_targets().targets();
    std::map<std::string, engine::EngineMetricsRecord> latest;
    for (const auto& sample : samples) {
        if (current.contains(sample.workload_id)) latest.insert_or_assign(sample.workload_id, sample);
    }
    engine::process_engine_metrics_records().replace_all(std::move(latest));
    // The returned list is not filtered: an engine dropped during the pass is missing from the
    // records, yet its sample still reaches the caller.
    co_return samples;
}

}  // namespace tamber_worker::hardware
