/*
 * Takes a replacement process from an aborted handover to its exit. finish_handover_abort runs
 * wait_for_abort_finalized in one window after another and races each against the stop request. A
 * timeout is logged, passed to systemd as a status and followed by a new window, while another
 * error ends the coroutine. Only a finalised record leads on to the drain of the stream tracker
 * and then to the exit hook. The record reads and the systemd call are handed to the blocking
 * pool, which keeps them off the coroutine's executor.
 */
#include "connection/abort_finalization.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "node/systemd_notify.hpp"
#include "node/handover_record.hpp"
#include "util/log.hpp"
#include "util/blocking.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::connection {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

static const log::Target abort_finalization_logger{"tamber_worker::connection::supervisor"};

}  // namespace

asio::awaitable<std::expected<void, node::HandoverError>> wait_for_abort_finalized(Clock::duration window,
                                                                            Clock::duration poll_step,
                                                                            asio::thread_pool& blocking) {
    // The environment supplies the generation that the record is compared with. Without it there
    // is nothing to wait for, so the call fails before its first read.
    const std::optional<node::HandoverEnv> environment = node::HandoverEnv::from_env();
    if (!environment) co_return std::unexpected(node::HandoverError::state("this worker is not a handover replacement"));
    const std::filesystem::path path = node::runtime_dir() / node::kHandoverRecordFile;
    // Fixed once before the loop, so the time spent reading the record counts against the window
    // as well as the sleeps do.
    const Clock::time_point deadline = node::deadline_after(window);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto reading = node::read_handover_record_async(blocking, path);
        std::expected<node::HandoverRecord, node::HandoverError> record = co_await std::move(reading);
        if (!record) co_return std::unexpected(std::move(record.error()));
        // Compared before the state is looked at: a state written for another handover, even
        // AbortFinalized, must not end this wait with success.
        if (record->generation != environment->generation) {
            co_return std::unexpected(node::HandoverError::state("handover record was replaced by another generation"));
        }
        switch (record->state) {
            case node::HandoverState::AbortFinalized: co_return std::expected<void, node::HandoverError>{};
            case node::HandoverState::AbortRequested:
            // Only these two states keep the loop polling. A state handled by the default branch
            // fails at once instead of using up the window.
            case node::HandoverState::OldResumed: break;
            default:
                co_return std::unexpected(node::HandoverError::state(
                    fmt::format("handover state {} cannot wait for abort finalization", as_str(record->state))));
        }
        // Tested after the read, so even a window of zero reads the record once, and a record
        // found finalised at the deadline still counts as success.
        if (Clock::now() >= deadline) {
            co_return std::unexpected(node::HandoverError::timed_out(
                "the old generation to finalize the abort", std::chrono::duration_cast<std::chrono::nanoseconds>(window),
                environment->generation, record->state,
                "keep the replacement gateway active and retry finalization from the controller"));
        }
        timer.expires_at(node::poll_deadline(poll_step, deadline));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// The options are taken by value, so the durations and the exit hook live in the coroutine frame.
// The pool, the stop object and a given tracker are only referred to and must outlive the
// coroutine.
asio::awaitable<std::expected<void, core::WorkerError>> finish_handover_abort(AbortFinalizationOptions options) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto window = wait_for_abort_finalized(options.window, options.poll_step, options.blocking);
        // Index 0 means the window ended by itself, with a value or an error, since errors are
        // returned and not thrown. Index 1 means the stop request came first, and the unfinished
        // wait is cancelled.
        auto first = co_await (std::move(window) || options.stop.wait());
        if (first.index() != 0) co_return std::expected<void, core::WorkerError>{};
        std::expected<void, node::HandoverError> finalized = std::get<0>(std::move(first));
        if (finalized) break;
        const node::HandoverError& error = finalized.error();
        if (error.kind != node::HandoverError::Kind::Timeout) {
            co_return std::unexpected(
                core::WorkerError::config(fmt::format("replacement cannot finish the handover abort: {}", error.display())));
        }
        const std::string text = error.display();
        abort_finalization_logger.error("replacement abort is not finalized; keeping its gateway active", {{"error", text}});
        std::string status = fmt::format("Worker handover abort still awaits controller finalization: {}", text);
        // Borrowed: the job runs to its end before this frame resumes.
        auto notify = [&status] { return node::notify_systemd_status(status); };
        (void)co_await util::run_blocking(options.blocking, std::move(notify));
    }

    gateway::GatewayStreamTracker& tracker =
        options.tracker != nullptr ? *options.tracker : gateway::gateway_stream_tracker();
    // Must come before the wait below: while new streams are still admitted, the count of running
    // ones need not reach zero.
    tracker.begin_drain();
    auto drained = co_await (tracker.wait_drained() || options.stop.wait());
    // A stop during the drain returns without calling the exit hook.
    if (drained.index() != 0) co_return std::expected<void, core::WorkerError>{};
    options.exit(0);
    co_return std::expected<void, core::WorkerError>{};
}

}  // namespace tamber_worker::connection
