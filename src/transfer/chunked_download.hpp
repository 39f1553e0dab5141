// Downloads one model file over HTTP into its final place on the cache disk.
// A large file is split into byte ranges ("parts") fetched in parallel, each
// on its own connection, into one file created at its full size; the progress
// of every part is kept in a resume sidecar so an interrupted download
// continues where it stopped, and the file is hashed as the parts land. Small
// files, sources that do not honour byte ranges and operations without spare
// connections use one plain stream, which resumes from the partial file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "transfer/context.hpp"
#include "transfer/errors.hpp"
#include "transfer/http_client.hpp"
#include "util/bandwidth_limiter.hpp"
#include "transfer/sidecar.hpp"
#include "util/file_at.hpp"

namespace tamber_worker::transfer {

// Fixed values of the part planner.
struct PartPlanConfig {
    std::uint64_t ranged_min_size = 64ULL << 20;  // smaller files are never split
    std::uint64_t min_part_size = 16ULL << 20;    // no part is planned smaller
    std::uint64_t part_size = 64ULL << 20;        // nominal part size
    std::uint64_t resume_rewind = 8ULL << 20;     // how far an unfinished part is set back on resume
};

inline constexpr std::uint64_t kMaxParts = 4096;

// The number of parts for a file: one per 64 MiB, or one per connection when
// that is more, never parts under 16 MiB; 1 to 4096.
[[nodiscard]] std::uint64_t plan_part_count(std::uint64_t size, std::uint64_t connections,
                                            const PartPlanConfig& config = {});

// The contiguous ranges of `parts` parts over `size` bytes; the first
// size mod parts parts are one byte longer.
[[nodiscard]] std::vector<PartRange> part_ranges(std::uint64_t size, std::uint64_t parts);

// Success carries the file's SHA-256 (64 lower-case hex digits) when it could
// be computed while the bytes arrived.
using DownloadResult = std::expected<std::optional<std::string>, DownloadError>;

// Ranged parts when the file is large enough and the operation has slots to
// spare, else one stream. Never returns RangeIgnored. Dropping it at any
// await point stops its parts, releases its slots and leaves the file and
// the sidecar as last saved.
[[nodiscard]] boost::asio::awaitable<DownloadResult> download_ranged(DownloadSource source, const FetchContext& context,
                                                                     util::FileAt destination,
                                                                     std::uint64_t planned_size,
                                                                     DownloadProgress progress,
                                                                     PartPlanConfig config = {});

// The single-stream download, resuming from the length of the partial file.
[[nodiscard]] boost::asio::awaitable<DownloadResult> download_stream(std::shared_ptr<HttpClient> client,
                                                                     DownloadSource source,
                                                                     util::FileAt destination,
                                                                     std::uint64_t planned_size,
                                                                     std::shared_ptr<util::BandwidthLimiter> limiter,
                                                                     DownloadProgress progress);

}  // namespace tamber_worker::transfer
