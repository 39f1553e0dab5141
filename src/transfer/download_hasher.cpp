/*
 * Computes a file's SHA-256 while its parts are still being written. A background task asks the
 * part counters how far the file is complete from byte 0, hashes the new stretch on the blocking
 * pool and sleeps when it has caught up. The digest state runs on from stretch to stretch, so
 * bytes must go in once and in file order. The owner and the task share one state object holding
 * the stop flags, the position reached and the result. After the parts are over the owner calls
 * finish for the answer, or stop to give it up.
 */
#include "transfer/download_hasher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/blocking.hpp"

namespace tamber_worker::transfer {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kHashBlock = 8 * 1024 * 1024;
// How long the task sleeps when no new stretch is ready.
constexpr auto kPollInterval = std::chrono::milliseconds(150);

// Reads exactly `bytes.size()` bytes at `offset`; false at the end of the file or on an error.
bool read_exactly(int fd, std::span<unsigned char> bytes, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        // A read interrupted by a signal is simply repeated; a short read goes round the loop for
        // the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Walks the parts in order and ends at the first unfinished one. With three parts of 100 bytes and
// 100, 40 and 100 done, the answer is 140: the third part lies behind a gap and does not count
// yet.
std::uint64_t PartCounters::contiguous_prefix() const {
    std::uint64_t prefix = 0;
    const std::size_t count = std::min(parts.size(), done.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t length = parts[i].length();
        // Capped so that a counter beyond its part's length cannot push the prefix into the next
        // part.
        const std::uint64_t written = std::min(done[i].load(), length);
        prefix = parts[i].start + written;
        if (written < length) break;
    }
    return prefix;
}

// Counts bytes behind gaps too, so it can exceed the contiguous prefix. The counters are read one
// after another, not as one snapshot.
std::uint64_t PartCounters::total_done() const {
    std::uint64_t total = 0;
    for (const auto& counter : done) total += counter.load();
    return total;
}

// On false the state may already contain some of the blocks, so the caller must drop it rather
// than hash the range again into it.
bool hash_file_range(const util::FileAt& path, std::uint64_t offset, std::uint64_t length,
                     util::Sha256& state, std::vector<unsigned char>& buffer, const std::atomic<bool>& stop_reading,
                     const DownloadProgress& progress) {
    auto opened = path.open(O_RDONLY);
    if (!opened) return false;
    const int fd = opened->release();
    // The buffer belongs to the caller and is allocated once, then reused for later stretches.
    if (buffer.size() != kHashBlock) buffer.assign(kHashBlock, 0);
    bool complete = true;
    while (length > 0) {
        // Checked before each block, so a stop waits for at most one block of reading and hashing.
        if (stop_reading.load() || progress.is_cancelled()) {
            complete = false;
            break;
        }
        // A stretch of 20 MiB is read as 8, 8 and 4 MiB.
        const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(length, kHashBlock));
        const std::span<unsigned char> bytes(buffer.data(), block);
        if (!read_exactly(fd, bytes, offset)) {
            complete = false;
            break;
        }
        state.update(bytes);
        progress.hashing();
        offset += block;
        length -= block;
    }
    ::close(fd);
    return complete;
}

struct DownloadHasher::Shared {
    Shared(asio::thread_pool& pool, std::shared_ptr<const PartCounters> counters, util::FileAt path,
           DownloadProgress progress, std::uint64_t size)
        : pool(pool), counters(std::move(counters)), path(std::move(path)), progress(std::move(progress)), size(size) {}

    // Held by reference: the pool must outlive the task.
    asio::thread_pool& pool;
    const std::shared_ptr<const PartCounters> counters;
    const util::FileAt path;
    const DownloadProgress progress;
    const std::uint64_t size;
    // This flag breaks off a running read, while downloads_ended only says that no more bytes will
    // come, so the remaining tail is still hashed.
    std::atomic<bool> stop_reading{false};
    std::atomic<bool> downloads_ended{false};
    std::atomic<std::uint64_t> hashed{0};
    // Written by the task once, read after it ended.
    std::optional<HashResult> result;
};

namespace {

asio::awaitable<HashResult> hash_behind_download(std::shared_ptr<DownloadHasher::Shared> shared) {
    util::Sha256 state;
    std::vector<unsigned char> buffer;
    std::uint64_t hashed = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const std::uint64_t prefix = shared->counters->contiguous_prefix();
        // The counters fell behind what is already hashed. A digest cannot be rewound, so there is
        // none.
        if (prefix < hashed) co_return std::nullopt;
        if (prefix == hashed) {
            // Tested before downloads_ended, so a completely hashed file gives its digest even
            // after the parts are over. A size of 0 ends here at once with the digest of no bytes.
            if (hashed == shared->size) co_return util::to_hex(state.finish());
            if (shared->downloads_ended.load()) co_return std::nullopt;
            timer.expires_after(kPollInterval);
            co_await timer.async_wait(asio::use_awaitable);
            continue;
        }
        // Asked anew for every stretch. Only a refusal ends the task; with no operation behind the
        // activity the hashing goes on.
        const Admission admission = shared->progress.admit();
        if (admission.kind == Admission::Kind::Refused) co_return std::unexpected(DownloadError::cancelled());
        // The lease is held by the job and let go when it ends.
        auto job = [&shared, &state, &buffer, hashed, length = prefix - hashed, lease = admission.lease] {
            return hash_file_range(shared->path, hashed, length, state, buffer, shared->stop_reading, shared->progress);
        };
        bool complete = false;
        try {
            complete = co_await util::run_blocking(shared->pool, std::move(job));
        } catch (const boost::system::system_error& error) {
            // An abort of the task has to pass through. Other exceptions leave complete false and
            // cost only the digest.
            if (error.code() == asio::error::operation_aborted) throw;
        } catch (const std::exception&) {
        }
        if (!complete) {
            // Tells a cancelled operation, which is an error, from a stop or failed read, which
            // just gives no digest.
            if (shared->progress.is_cancelled()) co_return std::unexpected(DownloadError::cancelled());
            co_return std::nullopt;
        }
        // Moves on only after the whole stretch is in the digest: after 140 bytes, a prefix of 300
        // makes the next job hash 160 bytes from offset 140.
        hashed = prefix;
        shared->hashed.store(prefix);
    }
}

// If the hashing throws, the result stays unset, which finish reports as no digest.
asio::awaitable<void> run_hasher(std::shared_ptr<DownloadHasher::Shared> shared) {
    HashResult result = co_await hash_behind_download(shared);
    shared->result = std::move(result);
}

}  // namespace

// The task is started from shared_, so that member must stay declared before task_. The task holds
// its own reference to the shared state.
DownloadHasher::DownloadHasher(const asio::any_io_executor& executor, asio::thread_pool& pool,
                               std::shared_ptr<const PartCounters> counters, util::FileAt path,
                               DownloadProgress progress, std::uint64_t size)
    : shared_(std::make_shared<Shared>(pool, std::move(counters), std::move(path), std::move(progress), size)),
      task_(core::spawn_task(executor, "hash behind download", run_hasher(shared_))) {}

DownloadHasher::~DownloadHasher() { stop(); }

std::uint64_t DownloadHasher::hashed() const { return shared_->hashed.load(); }

void DownloadHasher::stop() {
    // Reaches a job already running on the pool, which looks at the flag between blocks.
    shared_->stop_reading.store(true);
    shared_->downloads_ended.store(true);
    task_.abort();
}

// Call it once the parts have added their last bytes to the counters. The result is read only
// after the wait, so it needs no lock, and it is moved out, so take it once.
asio::awaitable<HashResult> DownloadHasher::finish() {
    shared_->downloads_ended.store(true);
    co_await task_.wait();
    if (!shared_->result) co_return std::nullopt;
    co_return std::move(*shared_->result);
}

}  // namespace tamber_worker::transfer
