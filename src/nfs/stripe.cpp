#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/log.hpp"
#include "nfs/partial_writer.hpp"
#include "nfs/transfers.hpp"
#include "util/blocking.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::nfs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

const log::Target stripe_logger{"tamber_worker::nfs::stripe"};

using Clock = std::chrono::steady_clock;

// A chunk read, the failure that ends the whole read, or the writer's report
// that a chunk was written (0, or the error that stopped its write).
struct StripeMessage {
    std::uint64_t index = 0;
    std::size_t reader = 0;
    ChunkBuffer bytes;
    std::optional<std::string> error;
    std::optional<int> written;
};

using MessageChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, StripeMessage)>;
using PermitPool = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What every reader of one read shares.
struct StripeShared {
    StripeShared(const asio::any_io_executor& executor, const StripeSettings& settings)
        : messages(executor, settings.channel_capacity),
          permits(executor, settings.permits),
          grants(executor, 0),
          pacing_stop(executor, 0),
          pacing_ended(executor, 1) {}

    NfsOrigin origin;
    NfsFileHandle file;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t chunk_size = 0;
    std::uint64_t chunk_count = 0;
    std::atomic<std::uint64_t> cursor{0};
    std::atomic<std::size_t> target{1};
    std::atomic<bool> stopped{false};
    MessageChannel messages;
    PermitPool permits;
    // With a pacer, every READ also waits for a grant, which the pacing task
    // hands out one chunk at a time at the pacer's pace: the origin is read no
    // faster than the limit, instead of up to every permit's chunk ahead of it.
    bool paced = false;
    Signal grants;
    Signal pacing_stop;   // closed when the read ends: the pacing task stops
    Signal pacing_ended;  // the pacing task's last word, after its last use of the pacer
    std::atomic<bool> pacer_waits{false};
    std::atomic<Clock::rep> last_grant{0};
    // Every READ of every lane must show the version of the file the first showed.
    NfsFileWatch watch;

    // Chunk buffers are reused rather than allocated afresh for every chunk:
    // fresh memory costs a page fault on first touch, at the rate of the
    // read. The read starts with one buffer per permit, cut from one mapping;
    // at most one buffer per permit exists, so the in-flight cap also bounds
    // them.
    ChunkBuffer take_buffer(std::size_t length) {
        ChunkBuffer buffer;
        {
            const std::lock_guard lock(spare_mutex);
            if (!spare.empty()) {
                buffer = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (buffer.capacity() < length) buffer = ChunkBuffer(chunk_size);
        buffer.resize(length);
        return buffer;
    }

    void give_back(ChunkBuffer&& buffer) {
        if (buffer.capacity() < chunk_size) return;
        const std::lock_guard lock(spare_mutex);
        if (spare.size() < spare_limit) spare.push_back(std::move(buffer));
    }

    std::mutex spare_mutex;
    std::vector<ChunkBuffer> spare;
    std::size_t spare_limit = 0;
};

// (Messages are named locals: GCC 12 mishandles a temporary that lives
// across the suspension of a co_await expression.)
asio::awaitable<void> send_failure(StripeShared& shared, std::string text) {
    StripeMessage message{.index = 0, .reader = 0, .bytes = {}, .error = std::move(text)};
    (void)co_await shared.messages.async_send(boost::system::error_code{}, std::move(message),
                                              asio::as_tuple(asio::use_awaitable));
}

// One of a reader's lanes: takes a permit and the next chunk, reads it on the
// reader's session and hands it to the writer, until the chunks run out, the
// reader is retired or the read ends. A reader's lanes share its connection,
// so it keeps several READs in flight.
asio::awaitable<void> stripe_lane(StripeShared& shared, LibnfsSession& session, std::size_t index) {
    for (;;) {
        if (shared.stopped.load() || index >= shared.target.load()) co_return;
        auto [no_permit] = co_await shared.permits.async_receive(asio::as_tuple(asio::use_awaitable));
        if (no_permit || shared.stopped.load()) co_return;
        if (shared.paced) {
            auto [no_grant] = co_await shared.grants.async_receive(asio::as_tuple(asio::use_awaitable));
            if (no_grant || shared.stopped.load()) co_return;
        }
        const std::uint64_t chunk = shared.cursor.fetch_add(1);
        if (chunk >= shared.chunk_count) {
            (void)shared.permits.try_send(boost::system::error_code{});
            co_return;
        }
        const std::uint64_t from = shared.start + chunk * shared.chunk_size;
        const std::uint64_t to = std::min(from + shared.chunk_size, shared.end);
        ChunkBuffer bytes = shared.take_buffer(to - from);
        auto read = co_await session.read_into(shared.file, from, bytes.bytes(), &shared.watch);
        if (!read) {
            co_await send_failure(shared, std::move(read.error()));
            co_return;
        }
        StripeMessage message{.index = chunk, .reader = index, .bytes = std::move(bytes), .error = {}};
        auto [gone] = co_await shared.messages.async_send(boost::system::error_code{}, std::move(message),
                                                          asio::as_tuple(asio::use_awaitable));
        if (gone) co_return;
    }
}

asio::awaitable<void> stripe_reader_task(std::shared_ptr<StripeShared> shared, std::size_t index,
                                         std::size_t lanes) {
    auto opened = co_await LibnfsSession::open(shared->origin);
    if (!opened) {
        co_await send_failure(*shared, std::move(opened.error()));
        co_return;
    }
    std::unique_ptr<LibnfsSession> session = std::move(*opened);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::vector<decltype(asio::co_spawn(executor, stripe_lane(*shared, *session, index), asio::deferred))> running;
    for (std::size_t lane = 0; lane < std::max<std::size_t>(lanes, 1); ++lane) {
        running.push_back(asio::co_spawn(executor, stripe_lane(*shared, *session, index), asio::deferred));
    }
    (void)co_await asio::experimental::make_parallel_group(std::move(running))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // A reader the writer stopped is dropped without unmounting.
    if (!shared->stopped.load()) co_await session->close();
}

// Books every chunk's bytes with the pacer in turn and hands out a grant for
// each once its time has come.
asio::awaitable<void> pace_reads(StripeShared& shared, NfsPacer& pacer) {
    for (std::uint64_t chunk = 0; chunk < shared.chunk_count; ++chunk) {
        const std::uint64_t from = shared.start + chunk * shared.chunk_size;
        shared.pacer_waits.store(true);
        co_await pacer.acquire(std::min(shared.chunk_size, shared.end - from));
        shared.pacer_waits.store(false);
        shared.last_grant.store(Clock::now().time_since_epoch().count());
        auto [closed] = co_await shared.grants.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
        if (closed) co_return;
    }
}

// Runs `pace_reads` until it is done or the read ends, whichever comes first
// (a wait on the pacer is cancelled then), and says so: the pacer belongs to
// the caller of the read and must not be touched once the read has answered.
// A pacer that throws hands out no more grants; the read then ends at the
// stall limit.
asio::awaitable<void> pacing_task(std::shared_ptr<StripeShared> shared, NfsPacer& pacer) {
    try {
        (void)co_await (pace_reads(*shared, pacer) ||
                        shared->pacing_stop.async_receive(asio::as_tuple(asio::use_awaitable)));
    } catch (const std::exception& error) {
        stripe_logger.warn("nfs origin stripe: the pacer failed", {{"error", error.what()}});
    }
    shared->pacer_waits.store(false);
    (void)shared->pacing_ended.try_send(boost::system::error_code{});
}

double megabytes(double rate) { return std::round(rate / 1'000'000.0 * 100.0) / 100.0; }

}  // namespace

asio::awaitable<NfsResult<void>> nfs_read_striped(asio::thread_pool& pool, const NfsOrigin& origin,
                                                  const NfsFileHandle& file, const util::FileAt& partial,
                                                  std::uint64_t start, std::uint64_t end, NfsReadProgress progress,
                                                  NfsPacer* pacer, const StripeSettings& settings) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (end < start) end = start;
    auto shared = std::make_shared<StripeShared>(executor, settings);
    shared->origin = origin;
    shared->file = file;
    shared->start = start;
    shared->end = end;
    shared->chunk_size = settings.chunk_size;
    shared->chunk_count = (end - start + settings.chunk_size - 1) / settings.chunk_size;
    shared->spare_limit = settings.permits;
    // One buffer per permit (the permits bound the buffers), or one per
    // chunk when the read has fewer.
    shared->spare = ChunkBuffer::from_one_mapping(std::min<std::uint64_t>(settings.permits, shared->chunk_count),
                                                  settings.chunk_size);
    for (std::size_t permit = 0; permit < settings.permits; ++permit) {
        (void)shared->permits.try_send(boost::system::error_code{});
    }
    const std::string file_label = partial.display;

    // The readers may linger on calls in flight; the pacing task is waited for.
    bool pacing = false;
    auto stop_readers = [shared, &pacing]() -> asio::awaitable<void> {
        shared->stopped.store(true);
        shared->messages.close();
        shared->permits.close();
        shared->grants.close();
        shared->pacing_stop.close();
        if (pacing) (void)co_await shared->pacing_ended.async_receive(asio::as_tuple(asio::use_awaitable));
    };

    const std::size_t lanes = settings.reads_per_reader;
    shared->paced = pacer != nullptr && shared->chunk_count > 0;
    if (shared->chunk_count > 0) asio::co_spawn(executor, stripe_reader_task(shared, 0, lanes), asio::detached);

    auto open_job = [&partial, start] { return open_partial(partial, start); };
    auto opened = co_await util::run_blocking(pool, open_job);
    if (!opened) {
        co_await stop_readers();
        co_return std::unexpected(std::move(opened.error()));
    }
    // Reports of written chunks go back through the readers' channel: one
    // channel, so that no report can be lost to a wait on two. Every chunk
    // with the writer holds a permit until its report is taken, so the
    // channel has room for the reports.
    auto report = [shared](ChunkBuffer&& chunk, int error) {
        StripeMessage message{.index = 0, .reader = 0, .bytes = std::move(chunk), .error = {}, .written = error};
        (void)shared->messages.try_send(boost::system::error_code{}, std::move(message));
    };
    const auto writer = std::make_shared<OrderedWriter>(pool, executor, std::move(*opened), std::move(report));

    std::map<std::uint64_t, ChunkBuffer> reorder;
    std::uint64_t next = 0;     // chunks handed to the writer, in file order
    std::uint64_t written = 0;  // chunks the writer reported written
    std::size_t readers = 1;
    Clock::time_point window_start = Clock::now();
    std::uint64_t window_bytes = 0;
    double best = 0;
    bool judging = false;
    // A newcomer is judged from its first chunk on: its connect, mount and
    // FSINFO are no part of the window that decides whether it stays.
    std::optional<std::size_t> awaited_newcomer;
    bool frozen = false;
    std::optional<std::string> failure;

    if (shared->paced) {
        pacing = true;
        asio::co_spawn(executor, pacing_task(shared, *pacer), asio::detached);
    }
    // A read that is cancelled or throws still stops its readers and its
    // pacing task before it answers: the pacer belongs to the caller.
    std::exception_ptr thrown;
    try {
        while (written < shared->chunk_count) {
            asio::steady_timer stall(executor, settings.stall_limit);
            auto which = co_await (shared->messages.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                   stall.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (which.index() == 1) {
                // Time the reads spent waiting for the pacer (a low limit, or
                // transfers paused for inference) is no stall of the origin.
                const Clock::time_point granted{Clock::duration{shared->last_grant.load()}};
                if (shared->pacer_waits.load() || Clock::now() - granted < settings.stall_limit) continue;
                failure = "nfs origin: striped readers stalled";
                break;
            }
            auto [channel_error, message] = std::get<0>(std::move(which));
            if (channel_error) {
                failure = "nfs origin: striped readers stalled";
                break;
            }
            // Every message already waiting is taken too: chunks read go into
            // file order, written ones give back their buffer and permit.
            auto take = [&](StripeMessage&& taken) {
                if (taken.error) {
                    if (!failure) failure = std::move(*taken.error);
                    return;
                }
                if (taken.written) {
                    if (*taken.written != 0) {
                        if (!failure) failure = fmt::format("write partial file {}: {}", partial.display, util::system_text(*taken.written));
                        return;
                    }
                    if (progress) progress(taken.bytes.size());
                    window_bytes += taken.bytes.size();
                    ++written;
                    shared->give_back(std::move(taken.bytes));
                    (void)shared->permits.try_send(boost::system::error_code{});
                    return;
                }
                if (auto held = reorder.find(taken.index); held != reorder.end()) {
                    shared->give_back(std::move(held->second));
                    (void)shared->permits.try_send(boost::system::error_code{});
                }
                reorder[taken.index] = std::move(taken.bytes);
                if (awaited_newcomer && taken.reader == *awaited_newcomer) {
                    awaited_newcomer.reset();
                    judging = true;
                    window_start = Clock::now();
                    window_bytes = 0;
                }
            };
            take(std::move(message));
            while (!failure && shared->messages.try_receive([&](boost::system::error_code error, StripeMessage waiting) {
                if (!error) take(std::move(waiting));
            })) {
            }
            if (failure) break;

            // The chunks that are next in file order go to the writer (they were
            // paced before they were read).
            for (auto found = reorder.find(next); found != reorder.end(); found = reorder.find(next)) {
                ChunkBuffer bytes = std::move(found->second);
                reorder.erase(found);
                writer->queue(start + next * settings.chunk_size, std::move(bytes));
                ++next;
            }

            const Clock::time_point now = Clock::now();
            if (awaited_newcomer || now - window_start < settings.shortest_window || written >= shared->chunk_count) {
                continue;
            }
            const double elapsed = std::chrono::duration<double>(now - window_start).count();
            const double rate = static_cast<double>(window_bytes) / elapsed;
            const std::uint64_t own_rate = pacer != nullptr ? pacer->own_rate() : 0;
            const bool capped = own_rate != 0 && rate >= settings.capped_share * static_cast<double>(own_rate);
            const bool can_grow =
                readers < settings.most_readers && shared->chunk_count - written >= settings.least_remaining_chunks;
            stripe_logger.debug("nfs origin stripe: window measured", {{"file", file_label},
                                                                        {"readers", readers},
                                                                        {"rate_mbps", megabytes(rate)},
                                                                        {"capped_by_limiter", capped},
                                                                        {"can_grow", can_grow}});
            if (judging) {
                judging = false;
                if (rate > settings.keeping_gain * best) {
                    best = rate;
                } else {
                    frozen = true;
                    shared->target.fetch_sub(1);
                    stripe_logger.info("nfs origin stripe: newcomer bought no gain — retired, ramp frozen",
                                       {{"file", file_label},
                                        {"readers_before", readers},
                                        {"readers_after", readers - 1},
                                        {"rate_with_newcomer_mbps", megabytes(rate)},
                                        {"best_rate_before_mbps", megabytes(best)}});
                    --readers;
                }
            } else {
                best = std::max(best, rate);
                if (!capped && !frozen && can_grow) {
                    awaited_newcomer = readers;
                    stripe_logger.info("nfs origin stripe: growing the fan-out — judging the newcomer on the next window",
                                       {{"file", file_label},
                                        {"readers_before", readers},
                                        {"readers_after", readers + 1},
                                        {"rate_mbps", megabytes(rate)}});
                    shared->target.fetch_add(1);
                    asio::co_spawn(executor, stripe_reader_task(shared, readers, lanes), asio::detached);
                    ++readers;
                }
            }
            window_start = Clock::now();
            window_bytes = 0;
        }
    } catch (...) {
        thrown = std::current_exception();
    }

    // A cancelled read waits for its pacing task and its writer first (its
    // state is reset for that), then answers as cancelled.
    const asio::cancellation_type cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_await asio::this_coro::reset_cancellation_state();
    co_await stop_readers();
    // Every chunk is written, or the read failed: either way no write or
    // flush behind them may still be under way when the read answers.
    co_await writer->stop();
    if (thrown) std::rethrow_exception(thrown);
    if (cancelled != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    if (failure) co_return std::unexpected(std::move(*failure));
    const int fd = writer->fd();
    auto flush_job = [fd] { return ::fsync(fd) == 0 ? 0 : errno; };
    int failed = co_await util::run_blocking(pool, flush_job);
    if (failed == 0) failed = writer->flush_error();
    if (failed != 0) co_return std::unexpected(fmt::format("flush partial file {}: {}", partial.display, util::system_text(failed)));
    co_return NfsResult<void>{};
}

}  // namespace tamber_worker::nfs
