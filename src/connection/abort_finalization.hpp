// The end of a handover replacement whose handover the controller aborted:
// wait for the old generation to finalise the abort in the handover record,
// then stop admitting gateway inference streams, wait for the running ones to
// end, and exit with status 0. The old generation keeps serving meanwhile.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "connection/supervisor_stop.hpp"
#include "gateway/stream_tracker.hpp"
#include "node/handover.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::connection {

struct AbortFinalizationOptions {
    // One wait for the old generation, after which the wait is reported and starts again.
    std::chrono::steady_clock::duration window = std::chrono::seconds(120);
    std::chrono::steady_clock::duration poll_step = std::chrono::milliseconds(250);
    boost::asio::thread_pool& blocking;
    SupervisorStop& stop;
    // Ends the process once drained.
    std::function<void(int)> exit;
    // Null: the process's tracker.
    gateway::GatewayStreamTracker* tracker = nullptr;
};

// One window: polls the record in the runtime directory until it reads
// "abort_finalized" (a value) or an error: `State` when this process is no
// replacement, the record belongs to another generation or is in a state that
// cannot lead there; `RecordIo`/`RecordEncoding` when it cannot be read;
// `Timeout` when the window ends first.
[[nodiscard]] boost::asio::awaitable<std::expected<void, node::HandoverError>> wait_for_abort_finalized(
    std::chrono::steady_clock::duration window, std::chrono::steady_clock::duration poll_step,
    boost::asio::thread_pool& blocking);

// Windows one after another (each timeout logged at ERROR and reported to the
// service manager), then the drain and `exit(0)`. Returns a `Config` error for
// any failure but a timeout, and a value only after the stop request (or when
// the exit hook returns).
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::WorkerError>> finish_handover_abort(
    AbortFinalizationOptions options);

}  // namespace tamber_worker::connection
