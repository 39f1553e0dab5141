// The connection limits of the two listeners: each accepts at most its limit
// of connections at once and refuses the rest at once, before any handshake or
// response. Limits, counters and permits are process-wide, so a restarted
// listener keeps counting where the last one stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tamber_worker::gateway {

struct ListenerCounters {
    std::atomic<std::uint64_t> active_connections{0};
    std::atomic<std::uint64_t> rejected_connections{0};
};

// A counting semaphore that is only ever tried, never waited on.
class PermitPool {
public:
    explicit PermitPool(std::size_t permits) : available_(permits) {}
    [[nodiscard]] bool try_take();
    void give_back() { available_.fetch_add(1); }

private:
    std::atomic<std::size_t> available_;
};

struct ListenerLimits {
    std::size_t max_connections = 0;
    std::shared_ptr<ListenerCounters> counters;
    std::shared_ptr<PermitPool> permits;
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(15);
};

// One admitted connection; it counts as active until the permit is dropped.
class ConnectionPermit {
public:
    ConnectionPermit(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits);
    ~ConnectionPermit();
    ConnectionPermit(const ConnectionPermit&) = delete;
    ConnectionPermit& operator=(const ConnectionPermit&) = delete;

private:
    std::shared_ptr<ListenerCounters> counters_;
    std::shared_ptr<PermitPool> permits_;
};

// `value` as an unsigned decimal (optional "+") within 1..ceiling; otherwise
// the default, with a WARN line unless the variable is unset.
[[nodiscard]] std::size_t parse_connection_limit(std::string_view variable, std::optional<std::string_view> value,
                                                 std::size_t fallback, std::size_t ceiling);

// TMBR_DATA_GATEWAY_MAX_CONNS (256, at most 4096) and
// TMBR_MODEL_TRANSFER_MAX_CONNS (64, at most 1024), read once per process.
[[nodiscard]] std::size_t data_gateway_connection_limit();
[[nodiscard]] std::size_t model_transfer_connection_limit();

// The process-wide counters and limits of each listener.
[[nodiscard]] const std::shared_ptr<ListenerCounters>& data_gateway_counters();
[[nodiscard]] const std::shared_ptr<ListenerCounters>& model_transfer_counters();
[[nodiscard]] ListenerLimits data_gateway_limits();
[[nodiscard]] ListenerLimits model_transfer_limits();

// A permit, or nothing (counted as rejected; WARN at every power-of-two total).
[[nodiscard]] std::unique_ptr<ConnectionPermit> admit_connection(const ListenerLimits& limits,
                                                                 std::string_view listener);

// SO_PRIORITY and IP_TOS: 1 and 0x20 for a worker peer, 6 and 0x88 for any
// other client. An error only when both options failed (the second's).
[[nodiscard]] std::expected<void, std::error_code> set_peer_socket_priority(int socket, bool worker_peer);

}  // namespace tamber_worker::gateway
