// Serving cached model files to peer workers over the model transfer
// listener: the reachability probe, the grant and peer-serving checks, the
// file of the grant's snapshot opened beneath its repository, single byte
// ranges, the per-(destination, repository, revision) session limit, and
// bodies streamed in paced 1 MiB chunks that keep the node's aggregate cap and
// yield to inference.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "gateway/credential_cell.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/http_message.hpp"

namespace tamber_worker::gateway {

inline constexpr std::string_view kModelTransferProbePath = "/__tmbr_model_transfer_probe__";
inline constexpr std::uint64_t kPeerChunkSize = 1'048'576;

// The earliest instant the next paced chunk of a listener run may leave.
struct PacingCell {
    std::mutex mutex;
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
};

// Completes when a chunk of `bytes` may be sent: at the smaller of the
// aggregate cap (MiB/s, 0 = none) and the inference-pressure floor, behind
// every chunk already booked in `cell`; waits while inference pauses transfers.
[[nodiscard]] boost::asio::awaitable<void> stream_peer_file_body(PacingCell& cell, std::uint64_t bytes,
                                                                 std::uint32_t aggregate_mib_per_s);

struct PeerSessionKey {
    std::string dest_node_id;
    std::string kind;
    std::optional<std::string> hf_repo;
    std::optional<std::string> revision;

    bool operator==(const PeerSessionKey&) const = default;
};

class PeerSessionRegistry;

// One request's share of a peer session; released when destroyed.
class PeerSessionGuard {
public:
    PeerSessionGuard(std::shared_ptr<PeerSessionRegistry> registry, PeerSessionKey key)
        : registry_(std::move(registry)), key_(std::move(key)) {}
    ~PeerSessionGuard();
    PeerSessionGuard(const PeerSessionGuard&) = delete;
    PeerSessionGuard& operator=(const PeerSessionGuard&) = delete;

private:
    std::shared_ptr<PeerSessionRegistry> registry_;
    PeerSessionKey key_;
};

class PeerSessionRegistry : public std::enable_shared_from_this<PeerSessionRegistry> {
public:
    // Joins the session of `key`, or opens one while fewer than `max_sessions`
    // (0 counts as 1) run; nothing when that many distinct sessions run.
    [[nodiscard]] std::unique_ptr<PeerSessionGuard> admit(const PeerSessionKey& key, std::uint32_t max_sessions);
    void release(const PeerSessionKey& key);
    [[nodiscard]] std::size_t session_count() const;

private:
    struct Entry {
        PeerSessionKey key;
        std::uint64_t count = 0;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

struct ModelTransferContext {
    std::filesystem::path manifest_path;
    std::shared_ptr<CredentialCell<std::string>> transfer_token;
    std::shared_ptr<CredentialCell<std::string>> source_node_id;
    std::shared_ptr<PeerSessionRegistry> sessions = std::make_shared<PeerSessionRegistry>();
    std::shared_ptr<PacingCell> pacing = std::make_shared<PacingCell>();
    boost::asio::thread_pool* blocking = nullptr;
};

// A byte range of a file: the first and last byte (inclusive) and whether the
// answer is partial (206).
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool partial = false;

    bool operator==(const ByteRange&) const = default;
};

// The range of the Range header `value` (none: the whole file) in a file of
// `size` bytes; nothing when malformed or unsatisfiable.
[[nodiscard]] std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> value, std::uint64_t size);

// The model transfer listener's request handler. Never fails: a refusal is
// its GatewayError response.
[[nodiscard]] boost::asio::awaitable<HttpResponse> serve_peer_file(HttpRequest request,
                                                                   std::shared_ptr<const ModelTransferContext> context);

}  // namespace tamber_worker::gateway
