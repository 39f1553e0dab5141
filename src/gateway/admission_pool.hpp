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
// The listener's limit bounds the connections let in; on the gateway a share
// of it is kept for the controller's data token, which the other credentials
// together never take. A credentialed request beyond it is refused: the pool
// says so and its caller answers. Connections on their way in cost a socket
// and a small buffer and draw on a pool of their own, twice the limit. While
// that pool has room every connection is taken, whatever its address: a
// client's burst (the controller opens a connection per inference stream)
// goes in whole.
//
// When the pool is full, a new connection takes the place of one on its way
// in (an eviction: that one is closed). The place is taken from the network
// (IPv4 /24, IPv6 /64: what one client has as easily as one address) holding
// the most connections on their way in, and within it from a connection that
// has sent nothing (its oldest) before one that made progress (a finished TLS
// handshake, part of a head). So a flood from some networks, however many
// addresses it comes from, displaces its own connections, and a newcomer from
// anywhere else, or one that has begun to speak, is not cut off by it.
//
// An address let in within the hour (see let_in_memory.hpp) has its first
// few connections on their way in protected: what a real client opens at
// once. Beyond those, its connections compete like anyone's, so that someone
// sharing the controller's address cannot keep newcomers out. When every
// connection on its way in is protected, a newcomer from such an address
// takes the place of its own oldest, and any other newcomer is refused.
//
// Evictions and refusals are counted, with a warning at every power-of-two
// total of each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/ip/address.hpp>

#include "gateway/http_message.hpp"
#include "gateway/let_in_memory.hpp"

namespace tamber_worker::gateway {

struct ListenerCounters {
    // Connections admitted and not ended: on their way in or let in.
    std::atomic<std::uint64_t> active_connections{0};
    std::atomic<std::uint64_t> rejected_connections{0};
    // Connections on their way in closed to make room for a new one.
    std::atomic<std::uint64_t> evicted_connections{0};
};

// Counts a refused connection, with a WARN at every power-of-two total.
void count_rejection(ListenerCounters& counters, std::string_view listener, std::size_t max_connections);

// What admission knows of one admitted connection; guarded by the pool's lock.
struct AdmittedConnection {
    enum class State { on_its_way_in, let_in, evicted, ended };
    boost::asio::ip::address source;
    boost::asio::ip::address network;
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
    // It finished its TLS handshake or sent part of a head.
    bool progressed = false;
};

class AdmissionPool {
public:
    using WallClock = LetInMemory::WallClock;
    // Connections on their way in that being let in before protects, per address.
    static constexpr std::size_t kProtectedPerAddress = 8;

    struct Settings {
        std::size_t let_in_limit = 0;
        std::size_t on_the_way_limit = 0;
        // Of the let-in limit, kept for connections let in by the data token.
        std::size_t reserved_for_data_token = 0;
        // Plain connections: one that has received any byte has made
        // progress (asked of the kernel when it is about to be evicted).
        bool received_bytes_are_progress = false;
        // The time let-in addresses are remembered by; none: the system clock.
        std::function<WallClock::time_point()> clock;
    };

    explicit AdmissionPool(Settings settings);
    AdmissionPool(const AdmissionPool&) = delete;
    AdmissionPool& operator=(const AdmissionPool&) = delete;

    [[nodiscard]] std::size_t let_in_limit() const { return settings_.let_in_limit; }
    [[nodiscard]] std::size_t on_the_way_limit() const { return settings_.on_the_way_limit; }
    [[nodiscard]] std::size_t reserved_for_data_token() const { return settings_.reserved_for_data_token; }
    [[nodiscard]] std::size_t let_in_count() const;
    [[nodiscard]] std::size_t on_the_way_count() const;
    // `address` was let in within the hour.
    [[nodiscard]] bool knows(const boost::asio::ip::address& address) const;

    // A place for a new connection from `source` on `socket`, counted as
    // active; none when refused. May evict a connection on its way in.
    [[nodiscard]] std::shared_ptr<AdmittedConnection> admit(const boost::asio::ip::address& source, int socket,
                                                            ListenerCounters& counters, std::string_view listener);
    // The connection finished its TLS handshake.
    void progressed(AdmittedConnection& connection);
    // The connection's request passed the credential check with
    // `credential` (its address is remembered as let in now). False when no
    // connection more of that credential may be let in (counted as a
    // refusal): the connection stays open and on its way in, for its caller
    // to answer and close.
    [[nodiscard]] bool let_in(AdmittedConnection& connection, LetInCredential credential, ListenerCounters& counters,
                              std::string_view listener);
    // The connection's request was answered: without `let_in` since the last
    // answer, it is on its way in again.
    void answered(AdmittedConnection& connection);
    // The connection ends (before its socket is closed).
    void release(AdmittedConnection& connection, ListenerCounters& counters);

    // Takes the memory kept at `path` in place of the pool's, before the
    // listener starts; a file that cannot be read is a warning and leaves
    // the memory empty. Blocks on the file.
    void restore_memory(const std::filesystem::path& path, std::string_view listener);
    // Writes the memory whole to `path` when it changed since the last
    // write. Blocks on the file.
    [[nodiscard]] std::expected<void, std::string> save_memory(const std::filesystem::path& path);

private:
    // An address's connections on their way in.
    struct Source {
        std::set<std::uint64_t> orders;
        bool known = false;
        // Its connections may make room (it is not protected).
        bool candidate = false;
    };
    // Where a network stands among those to take a place from, the last
    // first: holding the most that may make room, then the oldest of them.
    using Rank = std::tuple<std::size_t, std::uint64_t /*youth of its oldest*/, boost::asio::ip::address>;
    // A network's connections on their way in that may make room.
    struct Network {
        std::set<std::uint64_t> silent;
        std::set<std::uint64_t> progressed;
        std::optional<Rank> rank;
    };

    [[nodiscard]] WallClock::time_point now() const;
    void leave_let_in(const AdmittedConnection& connection);
    void wait(AdmittedConnection& connection);
    void stop_waiting(AdmittedConnection& connection);
    // Sets `source`'s protection anew (after its connections or its being
    // known changed), moving its connections in or out of its network's
    // candidates.
    void judge(Source& source, const boost::asio::ip::address& address, Network& network);
    void add_candidate(Network& network, std::uint64_t order);
    // Ranks `network` anew, forgetting it once nothing of it may make room.
    void rerank(const boost::asio::ip::address& network);
    void remember_let_in(const AdmittedConnection& connection, LetInCredential credential);
    // Evicts one connection for a newcomer from `newcomer`; false when none may go.
    [[nodiscard]] bool make_room(const boost::asio::ip::address& newcomer, ListenerCounters& counters,
                                 std::string_view listener);
    // The connection to evict from `network`, which has one.
    [[nodiscard]] AdmittedConnection& victim_in(const boost::asio::ip::address& key, Network& network);

    const Settings settings_;
    mutable std::mutex mutex_;
    std::size_t let_in_ = 0;
    // Of `let_in_`, those let in by another credential than the data token.
    std::size_t let_in_by_other_ = 0;
    std::size_t on_the_way_ = 0;
    std::uint64_t next_order_ = 0;
    std::map<std::uint64_t, AdmittedConnection*> waiting_;
    std::map<boost::asio::ip::address, Source> sources_;
    std::map<boost::asio::ip::address, Network> networks_;
    std::set<Rank> ranks_;
    LetInMemory memory_;
    // The memory's changes as of its last save.
    std::uint64_t saved_changes_ = 0;
};

}  // namespace tamber_worker::gateway
