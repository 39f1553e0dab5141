/*
 * Stores output bytes in a mutex-guarded ring and unrolls them oldest first on reading.
 */
#include "engine/process/log_tail.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace tamber_worker::engine::process {

// At least 1, because the wrap-around divides by the capacity.
LogTail::LogTail(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void LogTail::append(std::string_view chunk) {
    if (chunk.size() > capacity_) chunk.remove_prefix(chunk.size() - capacity_);
    const std::lock_guard lock(mutex_);
    for (const char byte : chunk) {
        if (ring_.size() < capacity_) {
            ring_.push_back(byte);
        } else {
            // With capacity 4, "abcd" then "ef" leaves "efcd" and start 2, which reads back as
            // "cdef".
            ring_[start_] = byte;
            start_ = (start_ + 1) % capacity_;
        }
    }
}

std::string LogTail::bytes() const {
    const std::lock_guard lock(mutex_);
    std::string out;
    out.reserve(ring_.size());
    out.append(ring_.begin() + static_cast<std::ptrdiff_t>(start_), ring_.end());
    out.append(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(start_));
    return out;
}

// Dropping old bytes can cut a character in half, which then shows as U+FFFD.
std::string LogTail::text() const { return lossy_utf8(bytes()); }

std::string lossy_utf8(std::string_view bytes) { return util::utf8_lossy(bytes); }

}  // namespace tamber_worker::engine::process
