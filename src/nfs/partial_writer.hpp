// The local half of a striped read: page-aligned chunk buffers, the partial
// file opened for writes at explicit offsets, and the writer that puts the
// chunks into it in the order given, on the pool for blocking jobs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/file_at.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::nfs {

// Offsets, lengths and buffers of writes that bypass the page cache are
// multiples of this.
inline constexpr std::size_t kDirectWriteAlignment = 4096;

// A chunk's bytes in a page-aligned buffer of fixed capacity (left
// uninitialised), so that it can be written past the page cache.
class ChunkBuffer {
public:
    ChunkBuffer() = default;
    explicit ChunkBuffer(std::size_t capacity);
    ChunkBuffer(ChunkBuffer&&) noexcept = default;
    ChunkBuffer& operator=(ChunkBuffer&&) noexcept = default;
    // Two owners of one buffer would write into each other's bytes.
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;

    // `count` buffers of `capacity` bytes each, cut from one mapping that
    // lives as long as any of them. The mapping asks for huge pages: a
    // read's buffers are fresh memory, and faulting it in 4 KiB at a time
    // held up the first tens of MiB of every read.
    [[nodiscard]] static std::vector<ChunkBuffer> from_one_mapping(std::size_t count, std::size_t capacity);

    [[nodiscard]] std::span<char> bytes() { return {data_.get(), size_}; }
    [[nodiscard]] std::span<const char> bytes() const { return {data_.get(), size_}; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    // At most the capacity; the bytes kept are not touched.
    void resize(std::size_t size);

private:
    ChunkBuffer(std::shared_ptr<char> data, std::size_t capacity) : data_(std::move(data)), capacity_(capacity) {}

    std::shared_ptr<char> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The partial file, once through the page cache and, where the file system
// allows it, once past it (-1 otherwise).
struct PartialFile {
    util::UniqueFd buffered;
    util::UniqueFd direct;
};

// Opens the partial file for writing at explicit offsets, from the folder
// it is held in (made when absent; a link, a FIFO or anything but a regular
// file under its name is refused, never followed or waited on): truncated
// when the range starts at 0, else cut back to `start` when it is longer; a
// shorter one is refused. Errors begin "open partial file {display}: ".
[[nodiscard]] std::expected<PartialFile, std::string> open_partial(const util::FileAt& partial, std::uint64_t start);

// Writes chunks into the partial file in the order they are queued, with at
// most one pool job at a time; the job keeps taking the chunks queued while
// it writes, so the disk is not left idle for a round trip through the I/O
// thread between writes. Consecutive chunks go out in one call, and aligned
// ones past the page cache: the bytes are bound for the disk anyway (the
// read ends with a flush), and filling the page cache at this rate costs
// more than the write. Each chunk is reported, with its buffer, to `report`
// on the pool thread: 0 or the error of its write (ECANCELED once stopped).
// The writer owns the file, so a job still running never writes into a
// descriptor closed or reused under it.
//
// Every `kFlushBehindBytes` written, a flush of what is written so far runs
// on a pool job of its own while the writes go on (never two at once): the
// device's cache then holds little by the end, and the read's final flush
// is short instead of paying for the whole file at once.
class OrderedWriter : public std::enable_shared_from_this<OrderedWriter> {
public:
    using Report = std::function<void(ChunkBuffer&& chunk, int error)>;

    OrderedWriter(boost::asio::thread_pool& pool, const boost::asio::any_io_executor& executor, PartialFile file,
                  Report report);

    void queue(std::uint64_t offset, ChunkBuffer chunk);

    static constexpr std::uint64_t kFlushBehindBytes = 32 * 1024 * 1024;

    // Stops writing (chunks not yet written are reported cancelled) and
    // waits until no write and no flush is under way, so that none lands in
    // the partial after the read has answered.
    [[nodiscard]] boost::asio::awaitable<void> stop();

    // The descriptor to flush: through the page cache, which also flushes
    // what went past it.
    [[nodiscard]] int fd() const { return file_.buffered.get(); }

    // 0, or the error of the first flush behind the writes that failed: the
    // system reports a failed flush only once, so a later flush of the same
    // file may well succeed. Read it after `stop()`.
    [[nodiscard]] int flush_error();

private:
    struct Pending {
        std::uint64_t offset = 0;
        ChunkBuffer chunk;
    };

    void drain();
    int write_run(std::span<Pending> run);
    void flush_behind();
    // Under `mutex_`: once stopped, says so when no pool job is left (every
    // one ended and handed its reference back).
    void signal_idle();
    // The end of a pool job: its reference goes back to `executor_`, where
    // the idle signal is sent and the reference dropped. The writer holds a
    // channel of the executor's context, so its last reference must never
    // be dropped on a pool thread after that context may be gone (the read
    // answers, and its caller may end the context, as soon as it sees idle).
    static void end_job(std::shared_ptr<OrderedWriter> self);

    boost::asio::thread_pool& pool_;
    boost::asio::any_io_executor executor_;
    PartialFile file_;
    Report report_;
    std::mutex mutex_;
    std::deque<Pending> pending_;
    bool running_ = false;
    bool stopped_ = false;
    bool flushing_ = false;
    // Pool jobs posted and not yet handed back to `executor_` (end_job).
    std::size_t jobs_ = 0;
    int flush_error_ = 0;
    std::uint64_t unflushed_ = 0;  // touched by the write job only
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> idle_;
};

}  // namespace tamber_worker::nfs
