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
// in (an eviction: that one is closed). The place is taken from the /8 (IPv6
// /32) holding the most connections on their way in, within it from the /16
// (/48) holding the most, within that from the network (/24, /64: what one
// client has as easily as one address) holding the most: a flood from some
// networks, however many addresses it comes from, or spread thin over many
// networks of a few larger ones, displaces its own connections before a
// newcomer from elsewhere. There a connection that has sent nothing goes
// first (its oldest) before one that made progress (a finished TLS
// handshake, part of a head). A new connection keeps a short grace time to
// show progress: a newcomer of a group about as crowded as the one giving
// way cannot take it, and is closed itself when nothing else may go.
//
// An address let in within the hour (see let_in_memory.hpp) has its first
// eight connections on their way in protected: what a real client opens at
// once. Beyond those, its connections compete like anyone's. Protection has
// a budget: a share of the pool per /24 network, one for the addresses the
// data token let in and a smaller one for the other credentials'. Over a
// budget, the network holding the most protected connections of it gives
// way first, so that addresses let in once cannot make their own flood
// unevictable. An address the data token let in is never refused at once.
//
// Of the let-in limit, one holder of a credential (a grant's destination
// node, the scrape token, a registry grant's holder) takes at most half of
// the others' places (32 at least), so that one holder cannot take a listener.
//
// Evictions and refusals are counted, with a warning at every power-of-two
// total of each.
#pragma once

#include <array>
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
    // Its /24 (/64), /16 (/48) and /8 (/32).
    std::array<boost::asio::ip::address, 3> groups;
    // The connection's socket, shut down from the accept loop to evict it.
    // The connection leaves the pool before it closes its socket, so the
    // number is never another connection's meanwhile.
    int socket = -1;
    std::uint64_t order = 0;
    std::chrono::steady_clock::time_point arrived;
    State state = State::on_its_way_in;
    // A request of its passed the credential check since its last answer.
    bool request_let_in = false;
    // Let in by the data token (else by another credential).
    bool by_data_token = false;
    // Of another credential: the holder whose share it takes (empty: none).
    std::string holder;
    // It finished its TLS handshake or sent part of a head.
    bool progressed = false;
    // On its way in, protected by its address being let in before (within
    // the address's first eight); which budget it draws on.
    enum class Claim { none, data_token, other };
    Claim claim = Claim::none;
};

class AdmissionPool {
public:
    using WallClock = LetInMemory::WallClock;
    // Connections on their way in that being let in before protects, per address.
    static constexpr std::size_t kProtectedPerAddress = 8;
    // The listeners' grace time: more than a client's pause between its
    // connection (or handshake) and its first bytes.
    static constexpr auto kGrace = std::chrono::milliseconds(100);

    struct Settings {
        std::size_t let_in_limit = 0;
        std::size_t on_the_way_limit = 0;
        // Of the let-in limit, kept for connections let in by the data token.
        std::size_t reserved_for_data_token = 0;
        // Plain connections: one that has received any byte has made
        // progress (asked of the kernel when it is about to be evicted).
        bool received_bytes_are_progress = false;
        // How long a new connection has to show progress before a silent
        // newcomer of as crowded a group may take its place (none: no time).
        std::chrono::steady_clock::duration grace{};
        // The time let-in addresses are remembered by; none: the system clock.
        std::function<WallClock::time_point()> clock;
    };

    // What protection may hold of the pool on its way in, and one holder
    // of the let-in limit.
    struct Budgets {
        std::size_t per_network = 0;
        std::size_t data_token = 0;
        std::size_t other = 0;
        std::size_t per_holder = 0;
    };

    explicit AdmissionPool(Settings settings);
    AdmissionPool(const AdmissionPool&) = delete;
    AdmissionPool& operator=(const AdmissionPool&) = delete;

    [[nodiscard]] std::size_t let_in_limit() const { return settings_.let_in_limit; }
    [[nodiscard]] std::size_t on_the_way_limit() const { return settings_.on_the_way_limit; }
    [[nodiscard]] std::size_t reserved_for_data_token() const { return settings_.reserved_for_data_token; }
    [[nodiscard]] const Budgets& budgets() const { return budgets_; }
    [[nodiscard]] std::size_t let_in_count() const;
    [[nodiscard]] std::size_t on_the_way_count() const;
    // Connections on their way in that being let in before protects now.
    [[nodiscard]] std::size_t protected_count() const;
    // `address` was let in within the hour.
    [[nodiscard]] bool knows(const boost::asio::ip::address& address) const;

    // A place for a new connection from `source` on `socket`, counted as
    // active; none when refused. May evict a connection on its way in.
    [[nodiscard]] std::shared_ptr<AdmittedConnection> admit(const boost::asio::ip::address& source, int socket,
                                                            ListenerCounters& counters, std::string_view listener);
    // The connection finished its TLS handshake.
    void progressed(AdmittedConnection& connection);
    // The connection's request passed the credential check with
    // `credential`, held by `holder` (empty: no holder's share applies; the
    // data token's never does). Its address is remembered as let in now.
    // False when no connection more of that credential or holder may be let
    // in (counted as a refusal): the connection stays open and on its way
    // in, for its caller to answer and close.
    [[nodiscard]] bool let_in(AdmittedConnection& connection, LetInCredential credential, std::string_view holder,
                              ListenerCounters& counters, std::string_view listener);
    // The connection's request was answered: without `let_in` since the last
    // answer, it is on its way in again.
    void answered(AdmittedConnection& connection);
    // The connection ends (before its socket is closed).
    void release(AdmittedConnection& connection, ListenerCounters& counters);

    // Takes the memory kept at `path` in place of the pool's, before the
    // listener starts; a file that cannot be read, or that is not a regular
    // file of root's or the worker's that no one else may write, is a
    // warning and leaves the memory empty. What an interrupted save left
    // beside it is removed. Blocks on the file.
    void restore_memory(const std::filesystem::path& path, std::string_view listener);
    // Writes the memory whole to `path` when it changed since the last
    // write. Blocks on the file.
    [[nodiscard]] std::expected<void, std::string> save_memory(const std::filesystem::path& path);
    // save_memory as the worker saves now and then: a failure warns once
    // (until a save succeeds again), and the next try waits a minute, then
    // twice as long each time up to an hour.
    void save_memory_or_back_off(const std::filesystem::path& path, std::string_view listener);

private:
    // An address's connections on their way in.
    struct Source {
        std::set<std::uint64_t> orders;
        // What let it in within the hour, if anything.
        AdmittedConnection::Claim known = AdmittedConnection::Claim::none;
    };
    // Protected connections of one /24 network.
    struct NetworkClaims {
        std::size_t data_token = 0;
        std::size_t other = 0;
        [[nodiscard]] std::size_t total() const { return data_token + other; }
    };

    [[nodiscard]] WallClock::time_point now() const;
    [[nodiscard]] AdmittedConnection::Claim known_as(const boost::asio::ip::address& address) const;
    void leave_let_in(AdmittedConnection& connection);
    void drop_holder(AdmittedConnection& connection);
    void wait(AdmittedConnection& connection);
    void stop_waiting(AdmittedConnection& connection);
    // Sets the protection of `source`'s first connections anew (after its
    // connections or its being known changed).
    void judge(Source& source);
    void set_claim(AdmittedConnection& connection, AdmittedConnection::Claim claim);
    void count_candidate(const AdmittedConnection& connection, bool add);
    void remember_let_in(const AdmittedConnection& connection, LetInCredential credential);
    [[nodiscard]] bool silent(AdmittedConnection& connection);
    // Evicts one connection for a newcomer from `newcomer`; false when none may go.
    [[nodiscard]] bool make_room(const boost::asio::ip::address& newcomer, ListenerCounters& counters,
                                 std::string_view listener);
    // A protected connection over its budget (`over_budget` set when one
    // is), or with `any` one from the network holding the most: none when
    // all are within budget, or when the newcomer from `newcomer` (unless
    // `privileged`) is of that network and nothing of it is past its grace time.
    [[nodiscard]] AdmittedConnection* protected_victim(const boost::asio::ip::address& newcomer, bool privileged,
                                                       bool any, bool& over_budget);
    // An unprotected connection for a newcomer from `newcomer`, none when
    // none may go.
    [[nodiscard]] AdmittedConnection* candidate_victim(const boost::asio::ip::address& newcomer, bool privileged);

    const Settings settings_;
    const Budgets budgets_;
    mutable std::mutex mutex_;
    std::size_t let_in_ = 0;
    // Of `let_in_`, those let in by another credential than the data token.
    std::size_t let_in_by_other_ = 0;
    std::map<std::string, std::size_t, std::less<>> holders_;
    std::size_t on_the_way_ = 0;
    std::uint64_t next_order_ = 0;
    std::map<std::uint64_t, AdmittedConnection*> waiting_;
    // Of `waiting_`, the protected ones: what a budget's check looks
    // through, not the whole pool at every arrival.
    std::map<std::uint64_t, AdmittedConnection*> protected_;
    std::map<boost::asio::ip::address, Source> sources_;
    // Unprotected connections on their way in per group, by level (/24, /16, /8).
    std::array<std::map<boost::asio::ip::address, std::size_t>, 3> candidates_;
    std::size_t candidate_count_ = 0;
    std::map<boost::asio::ip::address, NetworkClaims> claims_;
    NetworkClaims claimed_;
    LetInMemory memory_;
    // The memory's changes as of its last save.
    std::uint64_t saved_changes_ = 0;
    // Saves failing since the last that succeeded: when to try next.
    std::mutex saving_;
    bool save_failing_ = false;
    WallClock::duration save_back_off_{};
    WallClock::time_point next_save_{};
};

}  // namespace tamber_worker::gateway
