// A loopback HTTP/1.1 file server that honours byte ranges, the stand-in for
// the model hub and for peers in download tests. It serves one file at any
// path, records every request, and can be told to misbehave: ignore ranges,
// refuse them with 416, answer a status (with Retry-After), cut a response
// after some bytes or fall silent, trickle, corrupt a byte, run past the asked range, give a
// wrong Content-Range, or redirect elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamber_worker::testing {

struct RangeServerFaults {
    // How many requests the faults below apply to; negative: all of them.
    int times = -1;
    // Only requests whose range starts here (0 without a Range header).
    std::optional<std::uint64_t> only_range_start;

    bool ignore_range = false;  // 200 with the whole file
    bool refuse_range = false;  // 416
    std::optional<int> status;  // this status with an empty body
    std::optional<std::string> retry_after;
    std::optional<std::uint64_t> cut_after;  // close the connection after this many body bytes
    bool stall = false;                      // ...or fall silent there instead, keeping it open
    std::uint64_t extra_bytes = 0;           // serve this many bytes past the asked end
    std::int64_t content_range_shift = 0;    // announce a range start off by this much
    std::optional<std::uint64_t> content_range_total;  // announce this total instead of the file's
    std::optional<std::string> redirect_to;  // 302 to this URL

    // Apply to every request, whatever `times` says.
    std::uint64_t trickle_bytes_per_second = 0;
    std::optional<std::uint64_t> corrupt_offset;  // the byte at this file offset is sent flipped
    // A request whose Authorization differs is answered 401 (a peer refusing a grant).
    std::optional<std::string> required_authorization;
};

struct RecordedRequest {
    std::string target;
    std::optional<std::string> range;
    std::optional<std::string> authorization;
    std::optional<std::string> user_agent;
    std::string version;  // "1.1" or "1.0"
};

class RangeServer {
public:
    explicit RangeServer(std::filesystem::path content);
    ~RangeServer();
    RangeServer(const RangeServer&) = delete;
    RangeServer& operator=(const RangeServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string url(const std::string& path = "/file.bin") const;

    void set_faults(const RangeServerFaults& faults);
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    void clear_requests();
    // The most connections that were open at once, and connections accepted in all.
    [[nodiscard]] std::size_t peak_connections() const;
    [[nodiscard]] std::size_t accepted_connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Writes `size` bytes of reproducible pseudo-random content to `path`.
void write_test_content(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed = 1);

// The SHA-256 of a file, as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace tamber_worker::testing
