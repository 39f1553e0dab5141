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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/ip/address.hpp>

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

// Who holds a listener's slots. Slow clients must not keep everyone else out:
// one source address holds at most a quarter of the slots (never fewer than
// four), and when every slot is taken, the oldest connection still on its way
// in (TLS handshake or first request head not done) is closed and its slot
// goes to the new peer.
class SourceShares {
public:
    // One admitted connection's place; guarded by the shares' lock.
    struct Holding {
        boost::asio::ip::address source;
        std::uint64_t order = 0;
        // A duplicate of the connection's socket while it is on its way in:
        // shutting it down from the accept loop wakes the connection's own
        // task, and the number cannot be reused under it meanwhile.
        int arriving_socket = -1;
        // Closed to make room: its slot is another connection's now.
        bool handed_on = false;
    };

    explicit SourceShares(std::size_t max_connections);
    SourceShares(const SourceShares&) = delete;
    SourceShares& operator=(const SourceShares&) = delete;
    ~SourceShares();

    [[nodiscard]] std::size_t per_source() const { return per_source_; }
    // A place for a connection from `source` on `socket`, taking a permit
    // or the slot of the oldest arriving connection, and counted as active;
    // none when refused.
    [[nodiscard]] std::shared_ptr<Holding> take(const boost::asio::ip::address& source, int socket,
                                                PermitPool& permits, ListenerCounters& counters);
    // The connection read its first request head: it is not closed to make room.
    void arrived(Holding& holding);
    // The connection ended: its share and (unless handed on) its permit go back.
    void release(Holding& holding, PermitPool& permits, ListenerCounters& counters);

private:
    [[nodiscard]] bool make_room(ListenerCounters& counters);
    void stop_arriving(Holding& holding);
    void give_up_share(const boost::asio::ip::address& source);

    std::size_t per_source_;
    std::mutex mutex_;
    std::map<boost::asio::ip::address, std::size_t> held_;
    // By admission order: the oldest first.
    std::map<std::uint64_t, std::shared_ptr<Holding>> arriving_;
    std::uint64_t next_order_ = 0;
};

struct ListenerLimits {
    std::size_t max_connections = 0;
    std::shared_ptr<ListenerCounters> counters;
    std::shared_ptr<PermitPool> permits;
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(15);
    // None: connections are admitted by the permits alone.
    std::shared_ptr<SourceShares> sources;
};

// Limits with counters, permits and source shares of their own.
[[nodiscard]] ListenerLimits make_listener_limits(std::size_t max_connections);

// One admitted connection; it counts as active until the permit is dropped
// (or until it is closed to make room).
class ConnectionPermit {
public:
    ConnectionPermit(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits);
    // For a place the shares counted already.
    ConnectionPermit(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits,
                     std::shared_ptr<SourceShares> sources, std::shared_ptr<SourceShares::Holding> holding);
    ~ConnectionPermit();
    ConnectionPermit(const ConnectionPermit&) = delete;
    ConnectionPermit& operator=(const ConnectionPermit&) = delete;

    // The connection's first request head was read. Called on its own task.
    void arrived();

private:
    std::shared_ptr<ListenerCounters> counters_;
    std::shared_ptr<PermitPool> permits_;
    std::shared_ptr<SourceShares> sources_;
    std::shared_ptr<SourceShares::Holding> holding_;
    bool arrived_ = false;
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
// The same for a connection from `source` on `socket`, within the source's
// share; with the listener full, the oldest arriving connection makes room.
[[nodiscard]] std::unique_ptr<ConnectionPermit> admit_connection(const ListenerLimits& limits,
                                                                 std::string_view listener,
                                                                 const boost::asio::ip::address& source, int socket);

// SO_PRIORITY and IP_TOS: 1 and 0x20 for a worker peer, 6 and 0x88 for any
// other client. An error only when both options failed (the second's).
[[nodiscard]] std::expected<void, std::error_code> set_peer_socket_priority(int socket, bool worker_peer);

}  // namespace tamber_worker::gateway
