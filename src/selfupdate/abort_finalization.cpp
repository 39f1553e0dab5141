/*
 * Ends an aborted handover on the old worker's side as a chain of three steps: poll until the
 * replacement is gone, delete the handover record, emit the completion event.
 * finalize_handover_abort runs the chain, and the first error stops it with a log line. The
 * process checks and the clean-up, which takes the state lock, run on the blocking pool, while the
 * pause between checks only suspends the coroutine. The generation string travels through all
 * steps, so that a record from a different handover is left alone.
 */
#include "selfupdate/abort_finalization.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "router/events.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::selfupdate {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using HandoverResult = std::expected<void, node::HandoverError>;

namespace {

const log::Target abort_finalization_logger{"tamber_worker::selfupdate::abort_finalization"};

}  // namespace

bool replacement_still_running(const node::ProcessIdentity& identity) {
    std::ifstream file(fmt::format("/proc/{}/stat", identity.pid));
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    // A pid alone can be reused. If the record holds pid 4242 with start ticks 900 and the entry
    // now shows 1500, a different process has that pid and the replacement counts as gone.
    if (node::parse_process_start_ticks(stat) != identity.start_ticks) return false;
    // The aborted replacement is this process's child: until it is reaped its
    // entry stays, with the same start ticks, as a zombie.
    const std::size_t separator = stat.rfind(") ");
    // The command name stands in parentheses and may itself contain ") ", hence the search from
    // the end. In "42 (a) b) S 1" the last match is at index 8, so the state is the 'S' at index
    // 10. Text that stops before the state gives '?', which counts as running.
    const char state = separator + 2 < stat.size() ? stat[separator + 2] : '?';
    return state != 'Z' && state != 'X';
}

asio::awaitable<HandoverResult> wait_for_replacement_exit(std::optional<node::ProcessIdentity> replacement,
                                                          std::string generation, fs::path record_path,
                                                          AbortFinalizationTiming timing, asio::thread_pool& blocking) {
    if (!replacement) co_return HandoverResult{};
    const Clock::time_point deadline = node::deadline_after(timing.window);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const node::ProcessIdentity& identity = *replacement;
        // The reference points into this coroutine's own parameter. It stays valid on the pool
        // thread because the frame is suspended, not destroyed, until the check has returned.
        auto checking = [&identity] { return replacement_still_running(identity); };
        bool running = false;
        try {
            running = co_await util::run_blocking(blocking, std::move(checking));
        } catch (const std::exception&) {
            // A check that could not run counts as gone, as an unreadable entry does.
            running = false;
        }
        if (!running) co_return HandoverResult{};
        // Tested after the check, so even a window of zero gets one look, and a replacement that
        // ended right at the deadline still counts as gone.
        if (Clock::now() >= deadline) {
            // The record is read only to put its current state into the timeout error; it does not
            // affect the waiting itself.
            auto reading = node::read_handover_record_async(blocking, record_path);
            auto record = co_await std::move(reading);
            if (!record) co_return std::unexpected(std::move(record.error()));
            co_return std::unexpected(node::HandoverError::timed_out(
                "the aborted replacement process to exit", timing.window, generation, record->state,
                "inspect the replacement process and retry abort finalization after it exits"));
        }
        timer.expires_at(node::poll_deadline(timing.step, deadline));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

HandoverResult clean_finalized_abort(const fs::path& record_path, const std::string& generation) {
    return node::with_handover_state_lock(record_path, [&]() -> HandoverResult {
        std::error_code error;
        // Does not follow links, so a dangling symlink is not taken for a missing record. The
        // not_found test comes before the error test because a lookup that finds nothing may set
        // the error code too.
        const fs::file_status status = fs::symlink_status(record_path, error);
        if (status.type() == fs::file_type::not_found) return {};
        if (error) return std::unexpected(node::HandoverError::record_io("inspect aborted handover record", error));
        auto record = node::read_handover_record(record_path);
        if (!record) return std::unexpected(std::move(record.error()));
        if (record->generation != generation) {
            return std::unexpected(node::HandoverError::state("refusing to clean a handover record from another generation"));
        }
        // The aborted state reaches the disk before the removal. If the removal then fails, the
        // remaining record already says so, without token or expiry, and a retry skips straight to
        // removing it.
        if (record->state != node::HandoverState::Aborted) {
            if (auto moved = record->transition(node::HandoverState::Aborted); !moved) return moved;
            record->token.clear();
            record->expires_at_ms = 0;
            if (auto written = node::write_handover_record(record_path, *record); !written) return written;
        }
        // remove returns false both for a failure and for a file that was not there; only the
        // error code tells them apart, and an absent file is fine.
        if (!fs::remove(record_path, error) && error) {
            return std::unexpected(node::HandoverError::record_io("remove aborted handover record", error));
        }
        return {};
    });
}

asio::awaitable<void> finalize_handover_abort(AbortFinalizationInput input,
                                              std::shared_ptr<const router::ModuleContext> context,
                                              AbortFinalizationTiming timing) {
    const fs::path record_path = context->runtime_dir / node::kHandoverRecordFile;
    // The replacement and generation are copied, not moved, because input is needed again for the
    // clean-up, the log lines and the event.
    auto waiting = wait_for_replacement_exit(input.replacement, input.generation, record_path, timing,
                                             context->blocking.get());
    HandoverResult finished = co_await std::move(waiting);
    // While the replacement may still run, its record must stay, so a failed wait skips the
    // clean-up and falls through to the error log.
    if (finished) {
        auto cleaning = [&record_path, &input] { return clean_finalized_abort(record_path, input.generation); };
        finished = co_await util::run_blocking(context->blocking.get(), std::move(cleaning));
    }
    if (!finished) {
        abort_finalization_logger.error("could not clean the finalized worker handover abort",
                     {{"error", finished.error().display()}, {"generation", input.generation}});
        co_return;
    }
    abort_finalization_logger.info("worker handover abort finalized", {{"generation", input.generation}});
    // Sent last: by now the record has been removed or was already absent.
    router::emit_handover_complete(context->outbound, {.node_id = input.node_id,
                                                       .generation = input.generation,
                                                       .aborted = true,
                                                       .systemd_barrier_failures = input.systemd_barrier_failures});
}

}  // namespace tamber_worker::selfupdate
