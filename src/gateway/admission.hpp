// The connection limits of the two listeners and their admission. Limits,
// counters and pools are process-wide, so a restarted listener keeps counting
// where the last one stopped.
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
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include <boost/asio/ip/address.hpp>

#include "gateway/http_message.hpp"

namespace tamber_worker::gateway {

struct ListenerCounters {
    // Connections admitted and not ended: on their way in or let in.
    std::atomic<std::uint64_t> active_connections{0};
    std::atomic<std::uint64_t> rejected_connections{0};
    // Connections on their way in closed to make room for a new one.
    std::atomic<std::uint64_t> evicted_connections{0};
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

// Admission, the same for both listeners.
//
// A connection is on its way in, or let in. On its way in: its TLS
// handshake, the wait for a request head, and any request that did not pass
// the listener's credential check (a 401, the gateway's 404 for "/files/",
// the probe's 204) together with the wait for the next head. Let in: a
// request on it passed the check (the data token, the scrape token or a
// registry grant on the gateway; a transfer grant on the transfer listener).
// It stays let in while it waits for its next request, and goes back on its
// way in when a later request fails the check.
//
// The listener's limit bounds the connections let in. A credentialed request
// beyond it closes its connection without an answer (a refusal). Connections
// on their way in cost a socket and a small buffer and draw on a pool of
// their own, twice the limit. While that pool has room every connection is
// taken, whatever its address: a client's burst (the controller opens a
// connection per inference stream) goes in whole.
//
// When the pool is full, a new connection takes the place of one on its way
// in (an eviction: that one is closed). The place is taken from the address
// holding the most connections on their way in, its oldest one, among the
// addresses that have had no connection let in for an hour; only when every
// connection on its way in comes from an address let in within the hour is
// the place taken from those, and then only for a newcomer from such an
// address itself: a newcomer from anywhere else is closed at once (a
// refusal). So slow, silent or churning clients only ever displace each
// other, and the fewer connections an address holds the longer they last: a
// client that takes its time over its head, or was let in before, is not
// cut off by a flood from elsewhere.
//
// Evictions and refusals are counted, with a warning at every power-of-two
// total of each.
class AdmissionPool;

// What admission knows of one admitted connection; guarded by the pool's lock.
struct AdmittedConnection {
    enum class State { on_its_way_in, let_in, evicted, ended };
    boost::asio::ip::address source;
    // The connection's socket, shut down from the accept loop to evict it.
    // The connection leaves the pool before it closes its socket, so the
    // number is never another connection's meanwhile.
    int socket = -1;
    std::uint64_t order = 0;
    State state = State::on_its_way_in;
    // A request of its passed the credential check since its last answer.
    bool request_let_in = false;
    // Let in by the data token (else by another credential).
    bool by_data_token = false;
};

class AdmissionPool {
public:
    // How long an address counts as let in after its last connection was.
    static constexpr auto kRememberLetIn = std::chrono::hours(1);
    // Addresses remembered at most (the oldest go first).
    static constexpr std::size_t kRememberedAddresses = 4096;

    // `reserved_for_data_token` of the let-in limit are kept for connections
    // let in by the data token: the others together hold the rest at most.
    AdmissionPool(std::size_t let_in_limit, std::size_t on_the_way_limit, std::size_t reserved_for_data_token = 0);
    AdmissionPool(const AdmissionPool&) = delete;
    AdmissionPool& operator=(const AdmissionPool&) = delete;

    [[nodiscard]] std::size_t let_in_limit() const { return let_in_limit_; }
    [[nodiscard]] std::size_t on_the_way_limit() const { return on_the_way_limit_; }
    [[nodiscard]] std::size_t reserved_for_data_token() const { return reserved_for_data_token_; }
    [[nodiscard]] std::size_t let_in_count() const;
    [[nodiscard]] std::size_t on_the_way_count() const;

    // A place for a new connection from `source` on `socket`, counted as
    // active; none when refused. May evict a connection on its way in.
    [[nodiscard]] std::shared_ptr<AdmittedConnection> admit(const boost::asio::ip::address& source, int socket,
                                                            ListenerCounters& counters, std::string_view listener);
    // The connection's request passed the credential check with
    // `credential`. False when no connection more of that credential may be
    // let in (counted as a refusal): the connection stays open and on its way
    // in, for its caller to answer and close.
    [[nodiscard]] bool let_in(AdmittedConnection& connection, LetInCredential credential, ListenerCounters& counters,
                              std::string_view listener);
    // The connection's request was answered: without `let_in` since the last
    // answer, it is on its way in again.
    void answered(AdmittedConnection& connection);
    // The connection ends (before its socket is closed).
    void release(AdmittedConnection& connection, ListenerCounters& counters);

private:
    struct Source {
        // Its connections on their way in, by age (the oldest first).
        std::map<std::uint64_t, AdmittedConnection*> waiting;
        // Let in within the hour, when its count last changed.
        bool known = false;
    };
    using Clock = std::chrono::steady_clock;
    // Where a source stands among those to take a place from, the last
    // first: not let in, then holding the most, then holding the oldest.
    using Rank = std::tuple<bool /*unknown*/, std::size_t /*waiting*/, std::uint64_t /*youth of its oldest*/,
                            boost::asio::ip::address>;

    void leave_let_in(const AdmittedConnection& connection);
    void wait(AdmittedConnection& connection);
    void stop_waiting(AdmittedConnection& connection);
    [[nodiscard]] bool known(const boost::asio::ip::address& source, Clock::time_point now);
    void remember_let_in(const boost::asio::ip::address& source, Clock::time_point now);
    // Evicts one connection for a newcomer; false when none may go.
    [[nodiscard]] bool make_room(bool newcomer_known, ListenerCounters& counters, std::string_view listener);
    [[nodiscard]] static Rank rank_of(const boost::asio::ip::address& source, const Source& entry);
    void unrank(const boost::asio::ip::address& source, const Source& entry);
    void rank(const boost::asio::ip::address& source, const Source& entry);

    const std::size_t let_in_limit_;
    const std::size_t on_the_way_limit_;
    const std::size_t reserved_for_data_token_;
    mutable std::mutex mutex_;
    std::size_t let_in_ = 0;
    // Of `let_in_`, those let in by another credential than the data token.
    std::size_t let_in_by_other_ = 0;
    std::size_t on_the_way_ = 0;
    std::uint64_t next_order_ = 0;
    std::map<boost::asio::ip::address, Source> sources_;
    std::set<Rank> ranks_;
    std::map<boost::asio::ip::address, Clock::time_point> let_in_at_;
};

struct ListenerLimits {
    // Connections let in at once.
    std::size_t max_connections = 0;
    std::shared_ptr<ListenerCounters> counters;
    std::shared_ptr<PermitPool> permits;
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(15);
    // None: connections are admitted by the permits alone, and count as let in.
    std::shared_ptr<AdmissionPool> pool;
};

// Limits with counters, permits and an admission pool of their own; the pool
// takes twice `max_connections` on their way in and keeps
// `reserved_for_data_token` of the let-in places for the data token.
[[nodiscard]] ListenerLimits make_listener_limits(std::size_t max_connections,
                                                  std::size_t reserved_for_data_token = 0);
// The data gateway's: a quarter of its let-in limit (one at least) is kept
// for the controller's data token, so that peers pulling from the registry
// and scrapers never take the last places.
[[nodiscard]] ListenerLimits make_data_gateway_limits(std::size_t max_connections);

// One admitted connection; it counts as active until the permit is dropped
// (or until it is evicted).
class ConnectionPermit final : public ConnectionAdmission {
public:
    // A permit of the pool alone.
    ConnectionPermit(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits);
    // A place in `pool`, counted already.
    ConnectionPermit(const ListenerLimits& limits, std::string_view listener,
                     std::shared_ptr<AdmittedConnection> connection);
    ~ConnectionPermit() override;
    ConnectionPermit(const ConnectionPermit&) = delete;
    ConnectionPermit& operator=(const ConnectionPermit&) = delete;

    [[nodiscard]] bool let_in(LetInCredential credential) override;
    void answered() override;
    void leave() override;

private:
    std::shared_ptr<ListenerCounters> counters_;
    std::shared_ptr<PermitPool> permits_;
    std::shared_ptr<AdmissionPool> pool_;
    std::shared_ptr<AdmittedConnection> connection_;
    std::string_view listener_;
    bool left_ = false;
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
// The same for a connection from `source` on `socket`, through the limits'
// admission pool when they have one. `listener` names a string that lives
// for the whole process.
[[nodiscard]] std::unique_ptr<ConnectionPermit> admit_connection(const ListenerLimits& limits,
                                                                 std::string_view listener,
                                                                 const boost::asio::ip::address& source, int socket);

// SO_PRIORITY and IP_TOS: 1 and 0x20 for a worker peer, 6 and 0x88 for any
// other client. An error only when both options failed (the second's).
[[nodiscard]] std::expected<void, std::error_code> set_peer_socket_priority(int socket, bool worker_peer);

}  // namespace tamber_worker::gateway
