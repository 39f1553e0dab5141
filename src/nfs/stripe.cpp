#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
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
#include "nfs/transfers.hpp"
#include "util/blocking.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::nfs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

const log::Target stripe_logger{"tamber_worker::nfs::stripe"};

using Clock = std::chrono::steady_clock;

// At most this many chunks in file order go to the pool in one write job.
constexpr std::size_t kChunksPerWrite = 8;

// A chunk read, or the failure that ends the whole read.
struct StripeMessage {
    std::uint64_t index = 0;
    std::size_t reader = 0;
    std::string bytes;
    std::optional<std::string> error;
};

using MessageChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, StripeMessage)>;
using PermitPool = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What every reader of one read shares.
struct StripeShared {
    StripeShared(const asio::any_io_executor& executor, const StripeSettings& settings)
        : messages(executor, settings.channel_capacity), permits(executor, settings.permits) {}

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
};

std::string system_text(int error) { return std::strerror(error); }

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
        const std::uint64_t chunk = shared.cursor.fetch_add(1);
        if (chunk >= shared.chunk_count) {
            (void)shared.permits.try_send(boost::system::error_code{});
            co_return;
        }
        const std::uint64_t from = shared.start + chunk * shared.chunk_size;
        const std::uint64_t to = std::min(from + shared.chunk_size, shared.end);
        auto bytes = co_await session.read_exact(shared.file, from, to - from);
        if (!bytes) {
            co_await send_failure(shared, std::move(bytes.error()));
            co_return;
        }
        StripeMessage message{.index = chunk, .reader = index, .bytes = std::move(*bytes), .error = {}};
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

double megabytes(double rate) { return std::round(rate / 1'000'000.0 * 100.0) / 100.0; }

// Opens the partial file for writing at explicit offsets: truncated when the
// range starts at 0, else cut back to `start` when it is longer.
std::expected<util::UniqueFd, std::string> open_partial(const std::filesystem::path& partial, std::uint64_t start) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (start == 0 ? O_TRUNC : 0);
    util::UniqueFd fd(::open(partial.c_str(), flags, 0644));
    if (!fd.valid()) return std::unexpected(fmt::format("open partial file: {}", system_text(errno)));
    if (start == 0) return fd;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(fmt::format("open partial file: {}", system_text(errno)));
    const auto have = static_cast<std::uint64_t>(status.st_size);
    if (have < start) {
        return std::unexpected(fmt::format("open partial file: it holds {} bytes, fewer than the resume offset {}",
                                           have, start));
    }
    if (have > start && ::ftruncate(fd.get(), static_cast<off_t>(start)) != 0) {
        return std::unexpected(fmt::format("open partial file: {}", system_text(errno)));
    }
    return fd;
}

int write_all_at(int fd, const std::string& bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

// Writes consecutive chunks from `offset` on; 0 or the first error.
int write_chunks_at(int fd, const std::vector<std::string>& chunks, std::uint64_t offset) {
    for (const std::string& bytes : chunks) {
        if (const int failed = write_all_at(fd, bytes, offset); failed != 0) return failed;
        offset += bytes.size();
    }
    return 0;
}

}  // namespace

asio::awaitable<NfsResult<void>> nfs_read_striped(asio::thread_pool& pool, const NfsOrigin& origin,
                                                  const NfsFileHandle& file, const std::filesystem::path& partial,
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
    for (std::size_t permit = 0; permit < settings.permits; ++permit) {
        (void)shared->permits.try_send(boost::system::error_code{});
    }
    const std::string file_label = partial.string();

    auto stop_readers = [&shared] {
        shared->stopped.store(true);
        shared->messages.close();
        shared->permits.close();
    };

    const std::size_t lanes = settings.reads_per_reader;
    if (shared->chunk_count > 0) asio::co_spawn(executor, stripe_reader_task(shared, 0, lanes), asio::detached);

    auto open_job = [&partial, start] { return open_partial(partial, start); };
    auto opened = co_await util::run_blocking(pool, open_job);
    if (!opened) {
        stop_readers();
        co_return std::unexpected(std::move(opened.error()));
    }
    util::UniqueFd out = std::move(*opened);

    std::map<std::uint64_t, std::string> reorder;
    std::uint64_t next = 0;
    std::size_t readers = 1;
    Clock::time_point window_start = Clock::now();
    std::uint64_t window_bytes = 0;
    double best = 0;
    bool judging = false;
    // A newcomer is judged from its first chunk on: its connect, mount and
    // FSINFO are no part of the window that decides whether it stays.
    std::optional<std::size_t> awaited_newcomer;
    bool frozen = false;

    while (next < shared->chunk_count) {
        asio::steady_timer stall(executor, settings.stall_limit);
        auto which = co_await (shared->messages.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               stall.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (which.index() == 1) {
            stop_readers();
            co_return std::unexpected("nfs origin: striped readers stalled");
        }
        auto [channel_error, message] = std::get<0>(std::move(which));
        if (channel_error) {
            stop_readers();
            co_return std::unexpected("nfs origin: striped readers stalled");
        }
        // Every message already waiting is taken too, so that the chunks
        // that arrived while the last batch was written go out together.
        std::optional<std::string> failure;
        auto take = [&](StripeMessage&& taken) {
            if (taken.error) {
                if (!failure) failure = std::move(*taken.error);
                return;
            }
            if (reorder.contains(taken.index)) (void)shared->permits.try_send(boost::system::error_code{});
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
        if (failure) {
            stop_readers();
            co_return std::unexpected(std::move(*failure));
        }

        // The chunks that are next in file order go out in one job, each
        // paced before it is written: one hand-over to the pool per batch
        // rather than per chunk.
        while (reorder.contains(next)) {
            std::vector<std::string> batch;
            for (auto found = reorder.find(next + batch.size());
                 found != reorder.end() && batch.size() < kChunksPerWrite;
                 found = reorder.find(next + batch.size())) {
                batch.push_back(std::move(found->second));
                reorder.erase(found);
                if (pacer != nullptr) co_await pacer->acquire(batch.back().size());
            }
            const std::uint64_t offset = start + next * settings.chunk_size;
            const int fd = out.get();
            auto write_job = [fd, &batch, offset] { return write_chunks_at(fd, batch, offset); };
            if (const int failed = co_await util::run_blocking(pool, write_job); failed != 0) {
                stop_readers();
                co_return std::unexpected(fmt::format("write partial file: {}", system_text(failed)));
            }
            for (const std::string& bytes : batch) {
                if (progress) progress(bytes.size());
                window_bytes += bytes.size();
                ++next;
                (void)shared->permits.try_send(boost::system::error_code{});
            }
        }

        const Clock::time_point now = Clock::now();
        if (awaited_newcomer || now - window_start < settings.shortest_window || next >= shared->chunk_count) continue;
        const double elapsed = std::chrono::duration<double>(now - window_start).count();
        const double rate = static_cast<double>(window_bytes) / elapsed;
        const std::uint64_t own_rate = pacer != nullptr ? pacer->own_rate() : 0;
        const bool capped = own_rate != 0 && rate >= settings.capped_share * static_cast<double>(own_rate);
        const bool can_grow =
            readers < settings.most_readers && shared->chunk_count - next >= settings.least_remaining_chunks;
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

    stop_readers();
    const int fd = out.get();
    auto flush_job = [fd] { return ::fsync(fd) == 0 ? 0 : errno; };
    if (const int failed = co_await util::run_blocking(pool, flush_job); failed != 0) {
        co_return std::unexpected(fmt::format("flush partial file: {}", system_text(failed)));
    }
    co_return NfsResult<void>{};
}

}  // namespace tamber_worker::nfs
