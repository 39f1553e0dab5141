// The last output of an engine process: its standard output and standard
// error together, in the order the two readers append their chunks, at most
// 256 KiB; when full, every new byte drops the oldest one.
#pragma once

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

private:
    mutable std::mutex mutex_;
    std::vector<char> ring_;
    std::size_t capacity_;
    // Index of the oldest byte once the ring is full.
    std::size_t start_ = 0;
};

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace tamber_worker::engine::process
