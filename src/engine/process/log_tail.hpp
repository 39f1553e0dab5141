// The last output of an engine process: its standard output and standard
// error together, in the order the two readers append their chunks, at most
// 256 KiB; when full, every new byte drops the oldest one.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamber_worker::engine::process {

inline constexpr std::size_t kLogTailCapacity = 262144;

class LogTail {
public:
    explicit LogTail(std::size_t capacity = kLogTailCapacity);

    void append(std::string_view chunk);
    // The bytes held, oldest first.
    [[nodiscard]] std::string bytes() const;
    // The bytes held as UTF-8 text, invalid sequences replaced by U+FFFD.
    [[nodiscard]] std::string text() const;

    // The output streams still being read into the tail: an engine's last
    // words may still be in a pipe for a moment after it has exited.
    void stream_opened() { open_streams_.fetch_add(1); }
    void stream_closed() { open_streams_.fetch_sub(1); }
    [[nodiscard]] bool streams_closed() const { return open_streams_.load() <= 0; }

private:
    mutable std::mutex mutex_;
    std::vector<char> ring_;
    std::size_t capacity_;
    // Index of the oldest byte once the ring is full.
    std::size_t start_ = 0;
    std::atomic<int> open_streams_{0};
};

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace tamber_worker::engine::process
