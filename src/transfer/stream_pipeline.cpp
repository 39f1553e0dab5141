/*
 * Carries a stream through one or two worker threads: feed() queues a copy, write_buffers()
 * appends it to the file and, when hashing, hands the same buffer to hash_buffers(). One mutex
 * guards the queues, counters and error, and one condition variable serves all the waits, hence
 * notify_all. Shutdown follows the data: closed_ ends the writer once its queue is empty, then
 * writer_done_ ends the hasher. digest() must come after finish(), which joins the hasher.
 */
#include "transfer/stream_pipeline.hpp"

#include <cerrno>

#include <unistd.h>

namespace tamber_worker::transfer {

namespace {

// Buffers kept for reuse: enough to cover the backlog in chunks of the usual
// receive size, so that a steady stream allocates nothing.
constexpr std::size_t kSpareBuffers = 64;

}  // namespace

int write_appending(int fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that makes no progress would otherwise repeat forever. A partial one just
        // continues: if 6 of 10 bytes go out, the span shrinks to the last 4.
        if (n == 0) return EIO;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

StreamPipeline::StreamPipeline(int fd, bool hashing, std::function<void(std::size_t)> written)
    : fd_(fd), hashing_(hashing), written_callback_(std::move(written)) {
    writer_ = std::thread([this] { write_buffers(); });
    if (!hashing_) return;
    // The writer is already running here, and no destructor runs for an object whose constructor
    // throws. Without finish() the joinable writer_ would be destroyed, which terminates the
    // process.
    try {
        hasher_ = std::thread([this] { hash_buffers(); });
    } catch (...) {
        (void)finish();
        throw;
    }
}

StreamPipeline::~StreamPipeline() { (void)finish(); }

bool StreamPipeline::feed(std::span<const char> chunk) {
    std::vector<char> copy;
    {
        std::unique_lock lock(mutex_);
        // Tests the backlog before adding the chunk, so it can pass the limit by one chunk. An
        // error also ends the wait.
        changed_.wait(lock, [this] { return backlog_ < kStreamBacklog || error_ != 0; });
        if (error_ != 0) return false;
        if (!spare_.empty()) {
            copy = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // Copies outside the lock so the workers are not held up; a reused buffer brings its old
    // capacity along.
    copy.assign(chunk.begin(), chunk.end());
    {
        const std::lock_guard lock(mutex_);
        backlog_ += copy.size();
        to_write_.push_back(std::move(copy));
    }
    changed_.notify_all();
    return true;
}

int StreamPipeline::finish() {
    {
        const std::lock_guard lock(mutex_);
        if (finished_) return error_;
        finished_ = true;
        closed_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (hasher_.joinable()) hasher_.join();
    const std::lock_guard lock(mutex_);
    return error_;
}

std::uint64_t StreamPipeline::written() const {
    const std::lock_guard lock(mutex_);
    return written_;
}

std::string StreamPipeline::digest() { return util::to_hex(hash_.finish()); }

// The size must be read before the buffer is moved away. When hashing, this runs only after the
// digest step, so a slow hasher holds back feed() too.
void StreamPipeline::release(std::vector<char> buffer) {
    backlog_ -= buffer.size();
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

void StreamPipeline::write_buffers() {
    for (;;) {
        std::vector<char> buffer;
        bool failed = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !to_write_.empty() || closed_; });
            if (to_write_.empty()) break;
            buffer = std::move(to_write_.front());
            to_write_.pop_front();
            failed = error_ != 0;
        }
        // After a failed write the remaining buffers are released unwritten. This keeps the first
        // errno, leaves no gap in the file and drains the backlog.
        const int error = failed ? 0 : write_appending(fd_, buffer);
        const std::size_t length = buffer.size();
        const bool appended = !failed && error == 0;
        {
            const std::lock_guard lock(mutex_);
            if (error != 0) error_ = error;
            if (appended) written_ += length;
            if (appended && hashing_) {
                to_hash_.push_back(std::move(buffer));
            } else {
                release(std::move(buffer));
            }
        }
        changed_.notify_all();
        // Called without the lock, so the callback may itself call written().
        if (appended && written_callback_) written_callback_(length);
    }
    {
        const std::lock_guard lock(mutex_);
        writer_done_ = true;
    }
    changed_.notify_all();
}

void StreamPipeline::hash_buffers() {
    for (;;) {
        std::vector<char> buffer;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !to_hash_.empty() || writer_done_; });
            if (to_hash_.empty()) return;
            buffer = std::move(to_hash_.front());
            to_hash_.pop_front();
        }
        // Needs no lock, because only this thread touches hash_ until finish() has joined it.
        hash_.update(std::span(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size()));
        {
            const std::lock_guard lock(mutex_);
            release(std::move(buffer));
        }
        changed_.notify_all();
    }
}

}  // namespace tamber_worker::transfer
