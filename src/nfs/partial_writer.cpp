/*
 * Feeds queued chunks to positioned, vectored writes on a thread pool, choosing between two
 * descriptors of the same file. queue() starts a drain job when none is running; that job gathers
 * consecutive chunks into runs, writes and reports them, and starts a background fdatasync once
 * enough bytes have piled up. The mutex guards the queue and the job flags, while the count of
 * unflushed bytes belongs to the write job alone. Pool jobs end through end_job(), which passes
 * their reference to the executor, so that stop() can wait for the job count to reach zero.
 */
#include "nfs/partial_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/system_text.hpp"

namespace tamber_worker::nfs {

namespace asio = boost::asio;

namespace {

// Most consecutive chunks written in one call.
constexpr std::size_t kMostChunksPerWrite = 8;

// Rounds up to a multiple of the alignment: 1 gives 4096 and 4097 gives 8192. Zero stays 0, which
// is why the callers pass at least 1.
std::size_t aligned_up(std::size_t size) {
    return (size + kDirectWriteAlignment - 1) / kDirectWriteAlignment * kDirectWriteAlignment;
}

// Writes the whole of `pieces` at `offset` + `done` on, adding what it wrote
// to `done` (so that another descriptor can carry on from there); 0 or the
// error. The pieces are trimmed as they go out.
int write_pieces(int fd, std::span<iovec> pieces, std::uint64_t offset, std::uint64_t& done) {
    std::size_t first = 0;
    while (first < pieces.size()) {
        const auto count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
        const ssize_t written = ::pwritev(fd, pieces.data() + first, count, static_cast<off_t>(offset + done));
        if (written < 0) {
            // An interrupted call wrote nothing, so the same pieces go out again at the same
            // offset.
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this a call that makes no progress would repeat forever.
        if (written == 0) return EIO;
        done += static_cast<std::uint64_t>(written);
        auto left = static_cast<std::size_t>(written);
        // Drops the pieces written whole, then trims the one cut short. With two pieces of 4096
        // bytes and 5000 written, the first is dropped and the second starts 904 bytes further on
        // with 3192 left.
        while (first < pieces.size() && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            ++first;
        }
        if (left > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return 0;
}

// A chunk of 5000 bytes fails this even at offset 0, so an odd-sized tail goes through the page
// cache.
bool direct_eligible(std::uint64_t offset, const ChunkBuffer& chunk) {
    return offset % kDirectWriteAlignment == 0 && chunk.size() % kDirectWriteAlignment == 0;
}

}  // namespace

ChunkBuffer::ChunkBuffer(std::size_t capacity) : capacity_(capacity) {
    char* data = static_cast<char*>(std::aligned_alloc(kDirectWriteAlignment, aligned_up(std::max<std::size_t>(capacity, 1))));
    if (data == nullptr) throw std::bad_alloc();
    data_ = std::shared_ptr<char>(data, [](char* bytes) { std::free(bytes); });
}

std::vector<ChunkBuffer> ChunkBuffer::from_one_mapping(std::size_t count, std::size_t capacity) {
    const std::size_t stride = aligned_up(std::max<std::size_t>(capacity, 1));
    const std::size_t length = stride * count;
    std::vector<ChunkBuffer> buffers;
    // mmap refuses a length of zero, so an empty request must return before it.
    if (count == 0) return buffers;
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    // Advice only: without huge pages the buffers work all the same.
    (void)::madvise(mapped, length, MADV_HUGEPAGE);
    const std::shared_ptr<char> mapping(static_cast<char*>(mapped),
                                        [length](char* bytes) { (void)::munmap(bytes, length); });
    buffers.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        // Each buffer points at its own slice but shares the mapping's reference count, so the
        // munmap runs when the last of them goes. The rounded stride keeps every slice aligned,
        // while the capacity stays the one asked for.
        buffers.push_back(ChunkBuffer(std::shared_ptr<char>(mapping, mapping.get() + index * stride), capacity));
    }
    return buffers;
}

void ChunkBuffer::resize(std::size_t size) { size_ = std::min(size, capacity_); }

std::expected<PartialFile, std::string> open_partial(const util::FileAt& partial, std::uint64_t start) {
    const auto failure = [&partial](std::string_view cause) {
        return std::unexpected(fmt::format("open partial file {}: {}", partial.display, cause));
    };
    auto opened = partial.open(O_WRONLY | O_CREAT | (start == 0 ? O_TRUNC : 0), 0644);
    if (!opened) return failure(opened.error().message());
    util::UniqueFd fd = std::move(*opened);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return failure(util::system_text(errno));
    if (start != 0) {
        const auto have = static_cast<std::uint64_t>(status.st_size);
        // Writing from `start` on in a shorter file would leave a hole that reads as zeros. With a
        // start of 8192, a file of 5000 bytes is refused and one of 10000 is cut to 8192.
        if (have < start) {
            return failure(fmt::format("it holds {} bytes, fewer than the resume offset {}", have, start));
        }
        if (have > start && ::ftruncate(fd.get(), static_cast<off_t>(start)) != 0) {
            return failure(util::system_text(errno));
        }
    }
    // The same file once more, past the page cache, when the name still
    // leads to it; a file system that refuses it is written through the page
    // cache only.
    util::UniqueFd direct;
    if (auto again = partial.open(O_WRONLY | O_DIRECT)) {
        struct stat same {};
        // The second open goes by name again, so device and inode must match, or the two
        // descriptors could write to different files.
        if (::fstat(again->get(), &same) == 0 && same.st_dev == status.st_dev && same.st_ino == status.st_ino) {
            direct = std::move(*again);
        }
    }
    return PartialFile{std::move(fd), std::move(direct)};
}

OrderedWriter::OrderedWriter(asio::thread_pool& pool, const asio::any_io_executor& executor, PartialFile file,
                             Report report)
    : pool_(pool), executor_(executor), file_(std::move(file)), report_(std::move(report)), idle_(executor, 1) {}

void OrderedWriter::queue(std::uint64_t offset, ChunkBuffer chunk) {
    {
        const std::lock_guard lock(mutex_);
        pending_.push_back(Pending{offset, std::move(chunk)});
        // The running job will take this chunk: drain() clears the flag under the same lock in
        // which it finds the queue empty, so no chunk is left behind.
        if (running_) return;
        running_ = true;
        ++jobs_;
    }
    asio::post(pool_, [self = shared_from_this()]() mutable {
        self->drain();
        end_job(std::move(self));
    });
}

void OrderedWriter::end_job(std::shared_ptr<OrderedWriter> self) {
    // Copied first, because the handler below moves `self` away and leaves it null.
    const asio::any_io_executor executor = self->executor_;
    asio::post(executor, [self = std::move(self)] {
        const std::lock_guard lock(self->mutex_);
        --self->jobs_;
        self->signal_idle();
    });
}

asio::awaitable<void> OrderedWriter::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        // With no job left nobody would send the signal, so waiting would never end.
        if (jobs_ == 0) co_return;
    }
    // The write job sees the stop when it runs out of chunks, the flush job
    // when its flush returns; the last of them to end says so.
    (void)co_await idle_.async_receive(asio::as_tuple(asio::use_awaitable));
}

int OrderedWriter::flush_error() {
    const std::lock_guard lock(mutex_);
    return flush_error_;
}

void OrderedWriter::signal_idle() {
    // The channel holds one message, so a signal sent before stop() starts to receive is kept for
    // it.
    if (stopped_ && jobs_ == 0) (void)idle_.try_send(boost::system::error_code{});
}

void OrderedWriter::flush_behind() {
    {
        const std::lock_guard lock(mutex_);
        // When a flush is still running the byte count is not reset, so the next run written tries
        // again.
        if (flushing_ || stopped_) return;
        flushing_ = true;
        ++jobs_;
    }
    unflushed_ = 0;
    asio::post(pool_, [self = shared_from_this()]() mutable {
        const int error = ::fdatasync(self->file_.buffered.get()) == 0 ? 0 : errno;
        {
            // The lock must be released before end_job() takes `self`, since the mutex lives in
            // the writer.
            const std::lock_guard lock(self->mutex_);
            self->flushing_ = false;
            if (error != 0 && self->flush_error_ == 0) self->flush_error_ = error;
        }
        end_job(std::move(self));
    });
}

void OrderedWriter::drain() {
    std::vector<Pending> run;
    for (;;) {
        bool skip = false;
        {
            const std::lock_guard lock(mutex_);
            if (pending_.empty()) {
                running_ = false;
                return;
            }
            // Read once per run: a stop that arrives during a write lets that run finish and
            // report its real result.
            skip = stopped_;
            // A run of consecutive chunks that all can, or all cannot, go
            // past the page cache.
            const bool direct = direct_eligible(pending_.front().offset, pending_.front().chunk);
            do {
                run.push_back(std::move(pending_.front()));
                pending_.pop_front();
            } while (!pending_.empty() && run.size() < kMostChunksPerWrite &&
                     pending_.front().offset == run.back().offset + run.back().chunk.size() &&
                     direct_eligible(pending_.front().offset, pending_.front().chunk) == direct);
        }
        const int error = skip ? ECANCELED : write_run(run);
        if (error != 0) {
            const std::lock_guard lock(mutex_);
            // A failed write stops the writer, so its own run reports the error and later chunks
            // report ECANCELED.
            stopped_ = true;
        } else {
            for (const Pending& written : run) unflushed_ += written.chunk.size();
            if (unflushed_ >= kFlushBehindBytes) flush_behind();
        }
        // Reported without the mutex held, so the callback may call queue(). The sizes were added
        // up before this, as the chunks are moved out here.
        for (Pending& written : run) report_(std::move(written.chunk), error);
        run.clear();
    }
}

int OrderedWriter::write_run(std::span<Pending> run) {
    std::vector<iovec> pieces;
    pieces.reserve(run.size());
    for (Pending& each : run) pieces.push_back(iovec{each.chunk.bytes().data(), each.chunk.size()});
    const std::uint64_t offset = run.front().offset;
    std::uint64_t done = 0;
    // Checking the first chunk is enough, because drain() never mixes eligible and ineligible
    // chunks in a run.
    if (file_.direct.valid() && direct_eligible(offset, run.front().chunk)) {
        const int failed = write_pieces(file_.direct.get(), pieces, offset, done);
        if (failed != EINVAL) return failed;
        // The file system opened the file past the page cache but refuses
        // the write: this one and the rest go through the page cache.
        file_.direct.reset();
    }
    // After a refused direct write, `done` and the trimmed pieces still agree, so this carries on
    // at the first byte not yet written.
    return write_pieces(file_.buffered.get(), pieces, offset, done);
}

}  // namespace tamber_worker::nfs
