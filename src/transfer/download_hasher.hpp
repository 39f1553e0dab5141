// Hashes a file that is downloaded in parallel parts while the parts land:
// a background task follows the download and hashes the file from its first
// byte as far as the parts have completed it without a gap, reading the
// bytes back in 8 MiB blocks on the pool for blocking jobs. When the last part
// lands only the missing tail is left, so a verified ranged download needs no
// second full read. A hasher that cannot finish only costs the digest.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/task.hpp"
#include "transfer/context.hpp"
#include "transfer/errors.hpp"
#include "transfer/sidecar.hpp"
#include "util/file_at.hpp"
#include "util/hashing.hpp"

namespace tamber_worker::transfer {

// What a ranged download shares with its parts and its hasher: the part
// ranges and their done counters (each part adds to its own counter only
// after the bytes are written).
struct PartCounters {
    explicit PartCounters(std::vector<PartRange> ranges)
        : parts(std::move(ranges)), done(parts.size()) {}

    const std::vector<PartRange> parts;
    std::vector<std::atomic<std::uint64_t>> done;

    // The end of the stretch from byte 0 that every part has written.
    [[nodiscard]] std::uint64_t contiguous_prefix() const;
    [[nodiscard]] std::uint64_t total_done() const;
};

// A digest (64 lower-case hex digits), no digest, or Cancelled.
using HashResult = std::expected<std::optional<std::string>, DownloadError>;

// Hashes `length` bytes of `path` from `offset` into `state`, in 8 MiB blocks
// read into `buffer`. False when it stopped: `stop_reading` set, the operation
// cancelled, the file shorter than expected or a read failed.
[[nodiscard]] bool hash_file_range(const util::FileAt& path, std::uint64_t offset, std::uint64_t length,
                                   util::Sha256& state, std::vector<unsigned char>& buffer,
                                   const std::atomic<bool>& stop_reading, const DownloadProgress& progress);

class DownloadHasher {
public:
    // Starts the task on `executor`; its reads run on `pool`.
    DownloadHasher(const boost::asio::any_io_executor& executor, boost::asio::thread_pool& pool,
                   std::shared_ptr<const PartCounters> counters, util::FileAt path, DownloadProgress progress,
                   std::uint64_t size);
    // Stops the task unless `finish` took its result.
    ~DownloadHasher();
    DownloadHasher(const DownloadHasher&) = delete;
    DownloadHasher& operator=(const DownloadHasher&) = delete;

    // How far from the start the file is hashed.
    [[nodiscard]] std::uint64_t hashed() const;
    // Abandons the hash: stops reading and aborts the task.
    void stop();
    // Tells the task the parts are over and waits for its answer. A task that
    // failed answers no digest.
    [[nodiscard]] boost::asio::awaitable<HashResult> finish();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    core::TaskHandle task_;
};

}  // namespace tamber_worker::transfer
