// Reads a file front to back in blocks on a thread of its own, one block
// ahead of its caller: while the caller works on a block (hashing it), the
// next one is being read, so the copy out of the page cache and the work on
// the bytes overlap. Two buffers of the block size; a block handed out stays
// valid until the caller asks for the next one.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace tamber_worker::util {

class ReadAhead {
public:
    // Reads `fd` (not owned) from its current offset.
    ReadAhead(int fd, std::size_t block_size);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next block: full-sized except the last; empty at the end of the
    // file; the errno value of a read that failed.
    [[nodiscard]] std::expected<std::span<const unsigned char>, int> next();

private:
    struct Slot {
        std::vector<unsigned char> bytes;
        std::size_t size = 0;
        int error = 0;
        bool filled = false;
    };

    void read_blocks();

    int fd_;
    std::array<Slot, 2> slots_;
    std::size_t next_slot_ = 0;  // the slot the caller takes next
    bool holding_ = false;       // the caller still holds the other slot
    std::optional<int> ended_;   // the reader stopped: 0 at the end of the file, else the errno value
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread reader_;
};

}  // namespace tamber_worker::util
