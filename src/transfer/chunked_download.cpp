/*
 * Downloads one file of a planned size, over a single stream or in byte ranges fetched side by
 * side. download_ranged takes connection slots, looks at what an earlier attempt left, picks
 * stream or parts, and starts threads that do the blocking requests and writes while the coroutine
 * waits for wake-ups. The per-part counters link the threads, the hasher and the sidecar, which
 * lets a later call resume; the stream resumes from the file's length instead. When the source
 * ignores ranges, the partial file is reset and the stream takes over.
 */
#include "transfer/chunked_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/log.hpp"
#include "transfer/download_hasher.hpp"
#include "transfer/retry.hpp"
#include "transfer/stream_pipeline.hpp"
#include "util/blocking.hpp"
#include "util/system_text.hpp"
#include "util/wake_all.hpp"

namespace tamber_worker::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Target chunked_download_logger{"tamber_worker::transfer::chunked"};

// Time between sidecar saves while parts are running. Counts saved in between lag the file, so a
// resume after a crash fetches some bytes twice.
constexpr auto kSidecarPeriod = std::chrono::seconds(2);
// How often a waiting transfer thread looks at its stop flag.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

DownloadError failed(std::string_view what, int error) {
    return DownloadError::text(fmt::format("{}: {}", what, util::system_text(error)));
}
DownloadError failed(std::string_view what, std::error_code error) {
    return DownloadError::text(fmt::format("{}: {}", what, error.message()));
}

// Sleeps unless the transfer is stopped first; false when it was.
bool pause_unless_stopped(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stop.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        // Sleeps in slices, so a stop is noticed within about 50 ms: a pause of 120 ms is slept as
        // 50, 50 and 20.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kStopCheck));
    }
    return false;
}

// What follows a failed request (an ignored range aside, which each caller
// meets its own way): nothing when the request is to be retried, after the
// pause it calls for, or else the download's error.
std::optional<DownloadError> after_failure(const RequestFailure& failure, RetryBudget& budget,
                                           const std::atomic<bool>& stop) {
    switch (failure.kind) {
        case RequestFailure::Kind::Unauthorized:
            return DownloadError::grant_rejected();
        case RequestFailure::Kind::Throttled:
            // The pause is the one the failure carries, while a transport error takes the budget's
            // backoff. The pause's result can be ignored because both callers test the stop flag
            // at the top of their loops.
            if (!budget.allow(false)) return DownloadError::text("source remained throttled after retries");
            (void)pause_unless_stopped(failure.retry_delay, stop);
            return std::nullopt;
        case RequestFailure::Kind::Status:
            return DownloadError::text(fmt::format("source returned HTTP {}", failure.status));
        case RequestFailure::Kind::Transport:
            if (!budget.allow(false)) return DownloadError::text("request failed: " + failure.error);
            (void)pause_unless_stopped(budget.backoff(), stop);
            return std::nullopt;
        case RequestFailure::Kind::RangeNotHonoured:
            break;
    }
    // A part passes this error on as its outcome, and its kind is what makes download_ranged fall
    // back to the stream.
    return DownloadError::range_ignored();
}

// Writes all of `bytes` at `offset`; 0 or the errno of the failure.
int write_at(int fd, std::span<const char> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that takes nothing sets no errno and would repeat forever, so it is reported as
        // an I/O error.
        if (n == 0) return EIO;
        // A short write is normal: the loop goes on with the rest, at the offset moved by the same
        // amount.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// Closes a file the download wrote; 0 or the errno of the failure. Writes
// went straight to the kernel, so closing is the flush.
int close_written(int fd) { return ::close(fd) == 0 ? 0 : errno; }

// The outcome of a thread that saw its stop flag. After a refused range the other parts end with
// it too, which does no harm because download_ranged tests range_ignored before first_error.
const auto cancelled_by_drop = [] { return DownloadError::text("download abandoned"); };

// ---------------------------------------------------------------------------
// Work that runs on a thread of its own, awaited by the download's coroutine.

// Starts `body` on a thread of its own. `live` counts the threads still
// running; it drops only after the body's last wake-up call, so a coroutine
// that waits for it to reach 0 knows no thread touches its objects any more.
template <class Body>
void start_thread(std::atomic<std::size_t>& live, Body body) {
    // Counted before the thread exists, so wait_for_threads cannot see 0 while a thread is about
    // to start. The body must own the run that holds this counter: the thread's closure lives
    // until after the decrement, even when the coroutine is already gone.
    ++live;
    std::thread([&live, body = std::move(body)]() mutable {
        body();
        --live;
    }).detach();
}

// Polls once a millisecond on a timer, which leaves the executor free for other work between
// looks.
asio::awaitable<void> wait_for_threads(const std::atomic<std::size_t>& live) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (live.load() > 0) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Sets the stop flag of running threads when the awaiting coroutine ends,
// however it ends (finished, failed or dropped).
struct StopOnExit {
    // Refers into the shared run, so the guard must be declared after the pointer to that run and
    // is then destroyed before it.
    std::atomic<bool>& stop;
    ~StopOnExit() { stop.store(true); }
};

// ---------------------------------------------------------------------------
// The single stream

struct StreamRun {
    StreamRun(std::shared_ptr<HttpClient> client, DownloadSource source, util::FileAt destination, std::uint64_t size,
              std::shared_ptr<util::BandwidthLimiter> limiter, DownloadProgress progress)
        : client(std::move(client)),
          source(std::move(source)),
          destination(std::move(destination)),
          size(size),
          limiter(std::move(limiter)),
          progress(std::move(progress)) {}

    std::shared_ptr<HttpClient> client;
    DownloadSource source;
    util::FileAt destination;
    std::uint64_t size = 0;
    std::shared_ptr<util::BandwidthLimiter> limiter;
    DownloadProgress progress;

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> live_threads{0};
    // Guards result only; the fields above are set before the thread starts.
    std::mutex mutex;
    // Empty while the thread works. Once set, it may itself hold an empty optional, which means
    // success without a digest.
    std::optional<DownloadResult> result;
    util::WakeAll finished;
};

// Resumes by file length alone: each pass asks for the bytes from the current length onwards,
// appends them and measures again. With 100 bytes planned and a connection cut at 60, the next
// pass asks from 60 and appends 40. A digest comes back only when one request wrote the file from
// its first byte to its last; otherwise success carries an empty optional.
DownloadResult stream_on_thread(StreamRun& run) {
    const DownloadProgress& progress = run.progress;
    // A ranged attempt was here, or the file is longer than planned: start over.
    if (load_sidecar(run.destination, run.size) || file_len_or_zero(run.destination) > run.size) {
        if (auto reset = reset_partial_file(run.destination); !reset) return std::unexpected(reset.error());
        progress.baseline(0);
    }
    RangeRequester requester(*run.client, run.stop, false);
    RetryBudget budget;
    for (;;) {
        if (run.stop.load()) return std::unexpected(cancelled_by_drop());
        const std::uint64_t offset = file_len_or_zero(run.destination);
        // A file that is already whole ends here without a request, and without a digest because
        // its bytes did not pass through the pipeline.
        if (offset == run.size) return std::optional<std::string>();
        const bool hashing = offset == 0;

        int fd = -1;
        std::error_code open_error;
        bool oversized = false;
        std::uint64_t total = offset;
        // Writes (and hashes) the chunks on threads of its own; each chunk is
        // reported received once it is in the file.
        std::optional<StreamPipeline> pipeline;
        const RangeRequester::Consumer consume = [&](std::span<const char> chunk) {
            // Opened at the first chunk, so a request that brings no body leaves the file as it
            // was.
            if (fd < 0) {
                const int flags = O_WRONLY | O_CREAT | (offset > 0 ? O_APPEND : O_TRUNC);
                auto opened = run.destination.open(flags, 0644);
                if (!opened) {
                    open_error = opened.error();
                    return false;
                }
                fd = opened->release();
                pipeline.emplace(fd, hashing, [&progress](std::size_t length) { progress.received(length); });
            }
            // total starts at the offset and never passes run.size, so the subtraction cannot
            // wrap. A chunk that is too long is refused whole, with nothing of it written.
            if (chunk.size() > run.size - total) {
                oversized = true;
                return false;
            }
            if (run.limiter && !run.limiter->acquire_blocking(chunk.size(), run.stop)) return false;
            if (!pipeline->feed(chunk)) return false;
            total += chunk.size();
            return true;
        };
        auto outcome = requester.get(run.source, offset, std::nullopt, run.size, consume);
        // The pipeline has to be finished before its byte count is read, the descriptor is closed
        // or the file is measured, because the writes happen on other threads.
        const int write_error = pipeline ? pipeline->finish() : 0;
        const bool progressed = pipeline && pipeline->written() > 0;

        if (outcome.failure) {
            // The body would begin at byte 0 instead of the offset, and appending it would corrupt
            // the file. The file is emptied, so the next pass asks from 0; each such restart is
            // charged to the budget as an attempt without progress.
            if (outcome.failure->kind == RequestFailure::Kind::RangeNotHonoured) {
                if (auto reset = reset_partial_file(run.destination); !reset) return std::unexpected(reset.error());
                progress.baseline(0);
                if (!budget.allow(false)) {
                    return std::unexpected(DownloadError::text("source keeps restarting the file"));
                }
                continue;
            }
            if (auto error = after_failure(*outcome.failure, budget, run.stop)) return std::unexpected(std::move(*error));
            continue;
        }
        if (open_error) return std::unexpected(failed(fmt::format("open partial file {}", run.destination.display), open_error));
        const int close_error = fd >= 0 ? close_written(fd) : 0;
        // The bytes already written belong to a file of another size, so they are thrown away
        // instead of being kept as a start for a later attempt.
        if (oversized) {
            if (auto reset = reset_partial_file(run.destination); !reset) return std::unexpected(reset.error());
            progress.baseline(0);
            return std::unexpected(DownloadError::text("source sent more bytes than planned"));
        }
        if (write_error != 0) return std::unexpected(failed(fmt::format("write partial file {}", run.destination.display), write_error));
        if (close_error != 0) return std::unexpected(failed(fmt::format("flush partial file {}", run.destination.display), close_error));
        // Must come before the length tests: a stopped request can look like a body that ended
        // early without an error, and the branch for short files below would then delete progress
        // worth keeping.
        if (run.stop.load()) return std::unexpected(cancelled_by_drop());
        if (file_len_or_zero(run.destination) == run.size) {
            // The digest covers the whole file only if this request began at 0 and reached the
            // planned size.
            if (hashing && pipeline && total == run.size) return pipeline->digest();
            return std::optional<std::string>();
        }
        if (offset == 0 && !outcome.body_error) {
            // The whole file came complete and short: it is another file.
            // Asking for the rest would be refused and the file started over,
            // forever; and its bytes are no start for the next source.
            if (auto reset = reset_partial_file(run.destination); !reset) return std::unexpected(reset.error());
            progress.baseline(0);
            return std::unexpected(DownloadError::text("source ended before the planned file size"));
        }
        if (!budget.allow(progressed)) {
            return std::unexpected(DownloadError::text(
                outcome.body_error ? "response stream failed: " + *outcome.body_error
                                   : std::string("source ended before the planned file size")));
        }
        // After progress the next request goes out at once; only an attempt that wrote nothing
        // waits.
        if (!progressed) (void)pause_unless_stopped(budget.backoff(), run.stop);
    }
}

// ---------------------------------------------------------------------------
// Ranged parts

struct RangedRun {
    RangedRun(std::shared_ptr<HttpClient> client, DownloadSource source, util::FileAt destination, std::uint64_t size,
              std::shared_ptr<util::BandwidthLimiter> limiter, DownloadProgress progress,
              std::shared_ptr<PartCounters> counters)
        : client(std::move(client)),
          source(std::move(source)),
          destination(std::move(destination)),
          size(size),
          limiter(std::move(limiter)),
          progress(std::move(progress)),
          counters(std::move(counters)) {}

    std::shared_ptr<HttpClient> client;
    DownloadSource source;
    util::FileAt destination;
    std::uint64_t size = 0;
    std::shared_ptr<util::BandwidthLimiter> limiter;
    DownloadProgress progress;
    // Shared with the hasher and the sidecar saves. Each part index is handed out once, so a
    // part's counter has a single writing thread.
    std::shared_ptr<PartCounters> counters;

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> live_threads{0};
    // Guards next_part, running and completed.
    std::mutex mutex;
    std::size_t next_part = 0;  // the next part a connection takes
    std::size_t running = 0;    // connections still working
    std::vector<std::pair<std::size_t, std::expected<void, DownloadError>>> completed;  // not yet seen
    util::WakeAll changed;
};

// Fetches one part until its counter reaches its length. The counter is the resume point, since
// the preallocated file's length says nothing about what has been written, and a retry goes on
// from the last counted byte.
std::expected<void, DownloadError> part_on_thread(RangedRun& run, RangeRequester& requester, std::size_t index) {
    const PartRange range = run.counters->parts[index];
    std::atomic<std::uint64_t>& done = run.counters->done[index];
    const std::uint64_t length = range.length();
    RetryBudget budget;
    for (;;) {
        if (run.stop.load()) return std::unexpected(cancelled_by_drop());
        if (done.load() >= length) return {};

        int fd = -1;
        std::error_code open_error;
        int write_error = 0;
        bool progressed = false;
        const RangeRequester::Consumer consume = [&](std::span<const char> chunk) {
            if (fd < 0) {
                // Opened without O_CREAT or O_TRUNC: the file exists already, and truncating it
                // would wipe the other parts. Each attempt has its own descriptor, and write_at
                // gives explicit offsets, so parts do not disturb one another.
                auto opened = run.destination.open(O_WRONLY);
                if (!opened) {
                    open_error = opened.error();
                    return false;
                }
                fd = opened->release();
            }
            // Only this thread raises the counter, so the value read here still holds when the
            // chunk is added to it below.
            const std::uint64_t written = done.load();
            const std::uint64_t remaining = length - written;
            // Bytes past the end of the part are dropped.
            if (remaining == 0) return false;
            if (chunk.size() > remaining) chunk = chunk.first(static_cast<std::size_t>(remaining));
            if (run.limiter && !run.limiter->acquire_blocking(chunk.size(), run.stop)) return false;
            if ((write_error = write_at(fd, chunk, range.start + written)) != 0) return false;
            // Only bytes that are written count: the hasher and the sidecar rely on it.
            done.fetch_add(chunk.size());
            run.progress.received(chunk.size());
            progressed = true;
            return true;
        };
        // The part's end is exclusive and the request's is inclusive: a part from 100 to 200 with
        // 30 bytes done asks for bytes 130 to 199.
        auto outcome = requester.get(run.source, range.start + done.load(), range.end - 1, run.size, consume);

        if (outcome.failure) {
            if (auto error = after_failure(*outcome.failure, budget, run.stop)) return std::unexpected(std::move(*error));
            continue;
        }
        if (open_error) return std::unexpected(failed(fmt::format("open destination part {}", run.destination.display), open_error));
        const int close_error = fd >= 0 ? close_written(fd) : 0;
        if (write_error != 0) return std::unexpected(failed(fmt::format("write destination part {}", run.destination.display), write_error));
        if (close_error != 0) return std::unexpected(failed(fmt::format("flush destination part {}", run.destination.display), close_error));
        // Tested before the stop flag and the body error, so a part whose bytes are all written
        // counts as done however its request ended.
        if (done.load() >= length) return {};
        if (run.stop.load()) return std::unexpected(cancelled_by_drop());
        if (!budget.allow(progressed)) {
            return std::unexpected(DownloadError::text(
                outcome.body_error ? "response stream failed: " + *outcome.body_error
                                   : std::string("source ended before the end of its byte range")));
        }
        if (!progressed) (void)pause_unless_stopped(budget.backoff(), run.stop);
    }
}

// One connection: takes the parts in index order until none is left.
void connection_on_thread(const std::shared_ptr<RangedRun>& run) {
    // One requester serves all the parts this connection takes.
    RangeRequester requester(*run->client, run->stop, true);
    for (;;) {
        std::size_t index = 0;
        {
            const std::lock_guard lock(run->mutex);
            // A thread drops running only after it has stored its last outcome, and both happen
            // under this mutex. Whoever sees running at 0 therefore finds every outcome in
            // completed.
            if (run->stop.load() || run->next_part >= run->counters->parts.size()) {
                --run->running;
                break;
            }
            index = run->next_part++;
        }
        auto outcome = part_on_thread(*run, requester, index);
        {
            const std::lock_guard lock(run->mutex);
            run->completed.emplace_back(index, std::move(outcome));
        }
        run->changed.notify_all();
    }
    // running reaching 0 also ends the coroutine's wait, so it needs a wake-up of its own after
    // the last part's.
    run->changed.notify_all();
}

// What the destination looks like before a ranged start.
struct Preparation {
    bool preallocated = false;   // exists with the planned length
    bool sidecar_present = false;
    std::optional<SidecarState> sidecar;  // valid, with a layout this planner makes
};

Preparation inspect_destination(const util::FileAt& destination, std::uint64_t size) {
    Preparation found;
    const auto status = destination.status();
    // The length alone cannot tell a finished file from a preallocated one; the sidecar's presence
    // decides that.
    found.preallocated = status && S_ISREG(status->st_mode) && static_cast<std::uint64_t>(status->st_size) == size;
    // Recorded apart from whether the sidecar can be used: even an unusable one marks the file as
    // unfinished.
    found.sidecar_present = sidecar_of(destination).status().has_value();
    auto state = load_sidecar(destination, size);
    // Only a sidecar whose every range is the one this planner gives for its
    // part count says truly which bytes are written.
    if (state && state->parts.size() <= kMaxParts) {
        const auto ranges = part_ranges(size, state->parts.size());
        // This form of std::equal compares the lengths too, so a sidecar without parts is refused:
        // part_ranges gives at least one range.
        const bool same_layout = std::equal(ranges.begin(), ranges.end(), state->parts.begin(), state->parts.end(),
                                            [](const PartRange& planned, const PartState& saved) {
                                                return planned.start == saved.start && planned.end == saved.end;
                                            });
        if (same_layout) found.sidecar = std::move(state);
    }
    return found;
}

// A fresh destination of the planned length. The sidecar (every part at 0)
// is written before the file, so a whole-length file without a sidecar is
// only ever one whose download finished.
std::expected<void, DownloadError> create_preallocated(const util::FileAt& destination, const PartCounters& counters,
                                                       std::uint64_t size) {
    if (auto reset = reset_partial_file(destination); !reset) return reset;
    save_sidecar(destination, counters.parts, counters.done, size);
    auto opened = destination.open(O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opened) return std::unexpected(failed(fmt::format("create destination file {}", destination.display), opened.error()));
    const int fd = opened->release();
    // The length is set without writing any data.
    const int result = ::ftruncate(fd, static_cast<off_t>(size));
    // Kept before the close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (result != 0) return std::unexpected(failed(fmt::format("preallocate destination file {}", destination.display), error));
    return {};
}

// Runs a blocking job on the pool and resumes with its result. The job is taken by value because
// an awaitable starts only when awaited: save in download_ranged returns one after its own lambda
// temporary is gone. What a job captures by reference must outlive the await.
template <class Job>
auto on_pool(asio::thread_pool& pool, Job job) -> asio::awaitable<std::invoke_result_t<Job&>> {
    co_return co_await util::run_blocking(pool, std::move(job));
}

}  // namespace

// Aims at parts of config.part_size, but at least one for each connection, and not so many that
// they fall below config.min_part_size. With size 1000, 4 connections and a minimum of 50, a part
// size of 100 gives 10 parts, while 500 gives 2, raised to 4; a minimum of 400 then holds that to
// 2. kMaxParts caps the result.
std::uint64_t plan_part_count(std::uint64_t size, std::uint64_t connections, const PartPlanConfig& config) {
    if (connections < 2 || size < config.ranged_min_size) return 1;
    const std::uint64_t by_min = std::max<std::uint64_t>(size / std::max<std::uint64_t>(config.min_part_size, 1), 1);
    const std::uint64_t part = std::max<std::uint64_t>(config.part_size, 1);
    // Rounds up without adding to size first, which could overflow.
    std::uint64_t nominal = size / part + (size % part != 0 ? 1 : 0);
    if (nominal < std::min(connections, by_min)) nominal = connections;
    return std::clamp<std::uint64_t>(std::min(nominal, by_min), 1, kMaxParts);
}

// Splits the size into adjoining ranges whose lengths differ by at most one, the longer ones
// first: 10 bytes in 4 parts give 0-3, 3-6, 6-8 and 8-10, ends exclusive. inspect_destination
// compares saved layouts with this split, so changing it makes existing sidecars unusable and
// their downloads start over.
std::vector<PartRange> part_ranges(std::uint64_t size, std::uint64_t parts) {
    parts = std::max<std::uint64_t>(parts, 1);
    const std::uint64_t q = size / parts;
    const std::uint64_t r = size % parts;
    std::vector<PartRange> ranges;
    ranges.reserve(static_cast<std::size_t>(parts));
    std::uint64_t start = 0;
    for (std::uint64_t i = 0; i < parts; ++i) {
        const std::uint64_t length = q + (i < r ? 1 : 0);
        ranges.push_back({start, start + length});
        start += length;
    }
    return ranges;
}

asio::awaitable<DownloadResult> download_stream(std::shared_ptr<HttpClient> client, DownloadSource source,
                                                util::FileAt destination, std::uint64_t planned_size,
                                                std::shared_ptr<util::BandwidthLimiter> limiter, DownloadProgress progress) {
    if (!client) co_return std::unexpected(DownloadError::text("transfer context has no HTTP client or blocking pool"));
    // Shared with the thread, which may outlive this coroutine when the coroutine is dropped.
    auto run = std::make_shared<StreamRun>(std::move(client), std::move(source), std::move(destination), planned_size,
                                           std::move(limiter), std::move(progress));
    const StopOnExit stop_on_exit{run->stop};
    start_thread(run->live_threads, [run] {
        auto result = stream_on_thread(*run);
        {
            const std::lock_guard lock(run->mutex);
            run->result = std::move(result);
        }
        run->finished.notify_all();
    });
    // The predicate takes the lock because the thread stores the result under it.
    co_await run->finished.wait_until([&run] {
        const std::lock_guard lock(run->mutex);
        return run->result.has_value();
    });
    // The result is visible before the thread has made its last wake-up call on the run.
    co_await wait_for_threads(run->live_threads);
    const std::lock_guard lock(run->mutex);
    co_return std::move(*run->result);
}

// The context is held by reference across every suspension, so the caller must keep it alive until
// the download ends.
asio::awaitable<DownloadResult> download_ranged(DownloadSource source, const FetchContext& context,
                                                util::FileAt destination, std::uint64_t planned_size,
                                                DownloadProgress progress, PartPlanConfig config) {
    if (context.blocking == nullptr || !context.http_client) {
        co_return std::unexpected(DownloadError::text("transfer context has no HTTP client or blocking pool"));
    }
    asio::thread_pool& pool = *context.blocking;
    // Passes copies, because the source, destination and progress are still needed when the stream
    // follows a ranged attempt.
    const auto stream = [&]() {
        return download_stream(context.http_client, source, destination, planned_size, context.limiter, progress);
    };

    // Connection slots: one, waiting as long as needed; more only all at once.
    ConnectionBudget::Reservation slots;
    // Slots beyond the one already held; it stays 0 without a budget. It is only a snapshot, so
    // another download may take them before try_add runs.
    std::uint64_t free_slots = 0;
    if (context.connection_budget) {
        slots = co_await ConnectionBudget::take_slot(context.connection_budget);
        free_slots = context.connection_budget->free_slots();
    }

    Preparation found = co_await on_pool(pool, [&destination, planned_size] {
        return inspect_destination(destination, planned_size);
    });
    // Both are needed: the sidecar says which bytes count and the file holds them. A sidecar
    // without a file of full length, as left by a stop between the two steps of
    // create_preallocated, leads to a fresh start.
    const bool resuming = found.sidecar && found.preallocated;
    if (!resuming && !found.sidecar_present && found.preallocated && planned_size > 0) {
        // A whole file without a sidecar is what a finished download leaves:
        // the caller's verification decides about it, not a fresh download.
        co_return std::optional<std::string>();
    }

    std::vector<PartRange> ranges;
    std::uint64_t connections = 1;
    if (resuming) {
        // Keep the saved layout even when the slots changed since: a different
        // plan would throw the progress away.
        const std::uint64_t want = std::min<std::uint64_t>(found.sidecar->parts.size(), free_slots + 1);
        // With 8 saved parts and 3 free slots, 4 connections share the 8 parts. If the extra slots
        // are refused, one connection works through all of them.
        if (want >= 2 && slots.try_add(want - 1)) connections = want;
        for (const PartState& part : found.sidecar->parts) ranges.push_back({part.start, part.end});
    } else {
        std::uint64_t parts = context.connection_budget ? plan_part_count(planned_size, free_slots + 1, config) : 1;
        if (parts >= 2 && slots.try_add(parts - 1)) connections = parts;
        // Planned again for the connections really held: if the extra slots were refused, the plan
        // is one part and the stream takes over.
        parts = plan_part_count(planned_size, connections, config);
        if (parts == 1) co_return co_await stream();
        ranges = part_ranges(planned_size, parts);
    }

    auto counters = std::make_shared<PartCounters>(ranges);
    std::uint64_t resumed = 0;
    if (resuming) {
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const std::uint64_t saved = found.sidecar->parts[i].done;
            // An unfinished part goes back by resume_rewind and fetches those bytes again. With a
            // rewind of 100 and a length of 1000, 600 saved becomes 500, 40 becomes 0, and a
            // finished 1000 stays.
            const std::uint64_t done = saved >= ranges[i].length()
                                           ? saved
                                           : saved - std::min(saved, config.resume_rewind);
            counters->done[i].store(done);
            resumed += done;
        }
    } else {
        auto created = co_await on_pool(pool, [&destination, &counters, planned_size] {
            return create_preallocated(destination, *counters, planned_size);
        });
        if (!created) co_return std::unexpected(created.error());
    }
    // Set before any connection starts, since received then adds to it.
    progress.baseline(resumed);
    // May run while parts are being written: a counter rises only after its write, so the saved
    // counts can lag the file but not run ahead of it.
    const auto save = [&pool, &destination, &counters, planned_size]() {
        return on_pool(pool, [&destination, &counters, planned_size] {
            save_sidecar(destination, counters->parts, counters->done, planned_size);
        });
    };
    // On a resume this replaces the old counts with the rewound ones before any connection writes.
    co_await save();

    // From here on, every return calls stop() or finish() on the hasher first.
    DownloadHasher hasher(co_await asio::this_coro::executor, pool, counters, destination, progress, planned_size);

    auto run = std::make_shared<RangedRun>(context.http_client, source, destination, planned_size, context.limiter,
                                           progress, counters);
    const StopOnExit stop_on_exit{run->stop};
    const std::size_t parallel = std::min<std::size_t>(std::max<std::uint64_t>(connections, 1), ranges.size());
    // Set in full before the first thread starts; a quick thread would otherwise take it below
    // zero. No lock is needed yet.
    run->running = parallel;
    for (std::size_t i = 0; i < parallel; ++i) start_thread(run->live_threads, [run] { connection_on_thread(run); });

    std::optional<DownloadError> first_error;
    bool range_ignored = false;
    std::size_t ended = 0;
    auto next_save = std::chrono::steady_clock::now() + kSidecarPeriod;
    while (ended < ranges.size() && !range_ignored) {
        const bool changed = co_await run->changed.wait_until(
            [&run] {
                const std::lock_guard lock(run->mutex);
                return !run->completed.empty() || run->running == 0;
            },
            next_save);
        // The wait timed out with nothing new, so the progress is saved. Finished parts do not
        // move the deadline.
        if (!changed) {
            co_await save();
            next_save = std::chrono::steady_clock::now() + kSidecarPeriod;
            continue;
        }
        std::vector<std::pair<std::size_t, std::expected<void, DownloadError>>> completed;
        bool none_running = false;
        {
            const std::lock_guard lock(run->mutex);
            // Taken over as a batch, so the connections are not held up while the outcomes are
            // looked at.
            completed.swap(run->completed);
            none_running = run->running == 0;
        }
        for (auto& [index, outcome] : completed) {
            ++ended;
            // A failed part does not stop the others: they run on, and what they write is in the
            // sidecar for the next attempt. Only the first error is reported.
            if (outcome) continue;
            if (outcome.error().kind == DownloadError::Kind::RangeIgnored) {
                range_ignored = true;
            } else if (!first_error) {
                first_error = std::move(outcome.error());
            }
        }
        // With running at 0 the wait above returns at once, so the loop would spin here if some
        // part had no outcome.
        if (none_running && completed.empty()) break;
    }

    // Every connection lets go of the file (and of this task's objects) first.
    if (range_ignored) {
        run->stop.store(true);
        hasher.stop();
    }
    // No thread may still be writing when the file is reset or the final counts are saved.
    co_await wait_for_threads(run->live_threads);

    if (range_ignored) {
        co_await save();
        chunked_download_logger.warn("source does not honour byte ranges — falling back to one stream", {{"url", source.url}});
        auto reset = co_await on_pool(pool, [&destination] { return reset_partial_file(destination); });
        if (!reset) co_return std::unexpected(reset.error());
        progress.baseline(0);
        co_return co_await stream();
    }

    // The counts are final now, so a download that fails below can resume from all that was
    // written.
    co_await save();
    if (first_error) {
        hasher.stop();
        co_return std::unexpected(std::move(*first_error));
    }
    // Also catches parts that ended without any outcome, which leave first_error empty.
    if (counters->total_done() != planned_size) {
        hasher.stop();
        co_return std::unexpected(DownloadError::text("parts ended before the planned file size"));
    }
    // Removing the sidecar marks the file as finished for the next call, so it must wait until
    // every byte is counted.
    co_await on_pool(pool, [&destination] { remove_sidecar_files(destination); });
    // All bytes are in the file, but the hash may still be behind; finish() then waits for it and
    // gives the result.
    if (hasher.hashed() < planned_size) progress.finished();
    co_return co_await hasher.finish();
}

}  // namespace tamber_worker::transfer
