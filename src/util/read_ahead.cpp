/*
 * Two slots pass between a reading thread and the caller of `next()`, both sides taking them in
 * the same alternating order. A slot's `filled` flag says whose it is: the thread fills the slot
 * while the flag is false and then sets it, and the `next()` after the one that handed the block
 * out clears it. The flag changes under `mutex_`, and one condition variable serves both
 * directions.
 */
#include "util/read_ahead.hpp"

#include <cerrno>

#include <unistd.h>

namespace tamber_worker::util {

ReadAhead::ReadAhead(int fd, std::size_t block_size) : fd_(fd) {
    for (Slot& slot : slots_) slot.bytes.resize(block_size);
    // Started last: the thread uses the sized buffers at once.
    reader_ = std::thread([this] { read_blocks(); });
}

ReadAhead::~ReadAhead() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // `stopping_` is looked at between blocks, so the join waits out a block being read.
    reader_.join();
}

void ReadAhead::read_blocks() {
    for (std::size_t index = 0;; index ^= 1) {
        Slot& slot = slots_[index];
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !slot.filled; });
            if (stopping_) return;
        }
        // The slot is the reader's alone until it is marked filled.
        std::size_t size = 0;
        int error = 0;
        // Short reads are joined: 10 bytes in blocks of 4 give sizes 4, 4, 2 and then 0.
        while (size < slot.bytes.size()) {
            const ssize_t got = ::read(fd_, slot.bytes.data() + size, slot.bytes.size() - size);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) error = errno;
            if (got <= 0) break;
            size += static_cast<std::size_t>(got);
        }
        // A short block is followed by one more read, which finds the end.
        const bool last = error != 0 || size == 0;
        {
            const std::lock_guard lock(mutex_);
            slot.size = size;
            slot.error = error;
            slot.filled = true;
        }
        changed_.notify_all();
        if (last) return;
    }
}

std::expected<std::span<const unsigned char>, int> ReadAhead::next() {
    std::unique_lock lock(mutex_);
    if (holding_) {
        // `next_slot_` has already moved on, so the block handed out last is in the other slot.
        slots_[next_slot_ ^ 1].filled = false;
        holding_ = false;
        changed_.notify_all();
    }
    if (!ended_) {
        Slot& slot = slots_[next_slot_];
        changed_.wait(lock, [&] { return slot.filled; });
        // A block cut short by an error is not handed out; the error is returned in its place.
        if (slot.error == 0 && slot.size > 0) {
            holding_ = true;
            next_slot_ ^= 1;
            return std::span<const unsigned char>(slot.bytes.data(), slot.size);
        }
        // The reader has stopped: every later call gives the same end.
        ended_ = slot.error;
    }
    if (*ended_ != 0) return std::unexpected(*ended_);
    return std::span<const unsigned char>();
}

}  // namespace tamber_worker::util
