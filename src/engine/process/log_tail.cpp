#include "engine/process/log_tail.hpp"

#include <algorithm>
#include <cstdint>

namespace tamber_worker::engine::process {

LogTail::LogTail(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void LogTail::append(std::string_view chunk) {
    if (chunk.size() > capacity_) chunk.remove_prefix(chunk.size() - capacity_);
    const std::lock_guard lock(mutex_);
    for (const char byte : chunk) {
        if (ring_.size() < capacity_) {
            ring_.push_back(byte);
        } else {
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

std::string LogTail::text() const { return lossy_utf8(bytes()); }

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `at`, or 0 when none starts there
// (the maximal invalid prefix then counts as one replaced unit, as the
// Unicode recommendation for substitution asks).
std::size_t valid_sequence(std::string_view bytes, std::size_t at, std::size_t& invalid_length) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(at);
    invalid_length = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size()) {
            invalid_length = i;
            return 0;
        }
        const std::uint8_t next = byte(at + i);
        const std::uint8_t min = i == 1 ? low : 0x80;
        const std::uint8_t max = i == 1 ? high : 0xBF;
        if (next < min || next > max) {
            invalid_length = i;
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t invalid_length = 1;
        const std::size_t length = valid_sequence(bytes, at, invalid_length);
        if (length == 0) {
            out += kReplacement;
            at += invalid_length;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

}  // namespace tamber_worker::engine::process
