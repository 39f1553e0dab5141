// Appending a received stream to its file, and hashing it, beside the thread
// that receives it: the receiver copies each chunk into a buffer and queues
// it; a writer thread appends the buffers to the file in order and reports
// each one once it is written; when the stream is hashed, a third thread
// digests each buffer after it was written. Receiving, writing and hashing
// so overlap instead of taking turns on one thread. At most `kStreamBacklog`
// bytes wait; a receiver that gets that far ahead waits too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "util/hashing.hpp"

namespace tamber_worker::transfer {

inline constexpr std::size_t kStreamBacklog = 32 * 1024 * 1024;

// Writes all of `bytes` at the file's current end; 0 or the errno of the failure.
[[nodiscard]] int write_appending(int fd, std::span<const char> bytes);

class StreamPipeline {
public:
    // `fd` stays the caller's; `written` is called on the writer thread with
    // the length of each buffer once it is in the file.
    StreamPipeline(int fd, bool hashing, std::function<void(std::size_t)> written);
    ~StreamPipeline();
    StreamPipeline(const StreamPipeline&) = delete;
    StreamPipeline& operator=(const StreamPipeline&) = delete;

    // Queues a copy of `chunk`. False once a write has failed: the chunk is
    // dropped, and so is everything queued after the failed write.
    [[nodiscard]] bool feed(std::span<const char> chunk);
    // Waits until every queued buffer is written (and hashed); the errno of
    // the first failed write, or 0. Later calls return the same.
    int finish();
    // Bytes appended to the file so far.
    [[nodiscard]] std::uint64_t written() const;
    // After `finish` returned 0, when hashing: the SHA-256 of everything
    // written, as 64 lower-case hex digits.
    [[nodiscard]] std::string digest();

private:
    void write_buffers();
    void hash_buffers();
    // Under the mutex: the buffer's bytes no longer wait.
    void release(std::vector<char> buffer);

    const int fd_;
    const bool hashing_;
    const std::function<void(std::size_t)> written_callback_;
    util::Sha256 hash_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> to_write_;
    std::deque<std::vector<char>> to_hash_;
    std::vector<std::vector<char>> spare_;
    std::size_t backlog_ = 0;
    std::uint64_t written_ = 0;
    int error_ = 0;
    bool closed_ = false;
    bool writer_done_ = false;
    bool finished_ = false;
    std::thread writer_;
    std::thread hasher_;
};

}  // namespace tamber_worker::transfer
