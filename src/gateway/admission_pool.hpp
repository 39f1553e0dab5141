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
// The listener's limit L bounds the connections let in; on the gateway a
// share of it is kept for the controller's data token, which the other
// credentials together never take (the others' places, O). Connections on
// their way in draw on a pool of their own, P places (twice the limit). While
// it has room every connection is taken. When it is full, a new connection
// takes the place of one on its way in (an eviction: that one is closed), or
// is refused.
//
// Terms. A connection has shown a credential once a request on it passed
// the credential check; nothing else counts for it (a finished TLS
// handshake, bytes, a head without a credential earn nothing). Its grace
// time runs from its arrival (or from its return on its way in, or from the
// end of its TLS handshake: a client's pause before its request). Its rank
// within its address: first one that showed the data token, then one that
// showed another credential; one that showed none has no rank. Some
// connections that showed a credential are protected; every other
// connection on its way in is a candidate. One that showed none is a
// stranger of its networks whatever its address's history. A group is an
// address's /8, /16 or /24 (IPv6 /32, /48, /64); a group's count is its
// strangers (a connection that showed a credential, over its budget or
// not, crowds no network). A candidate's network rank is the counts of its
// /8, /16 and /24, compared in that order: the highest is of the most
// crowded group's path. A newcomer is of the crowd when, as it arrives, at
// every level its group holds as many strangers as the most crowded group of
// that level.
//
// The contract: each rule holds of the pool's state after every event
// (check_admission_contract says which is broken, given the states before
// and after one event).
//  1. Standing comes only from a credential shown on the connection itself.
//     Only candidates are evicted, and whom is decided by the tier (one
//     that showed no credential, then one that showed a credential), then
//     the network rank, then, of those that showed none, one past its grace
//     time before one in it, and one in it before one that finished its TLS
//     handshake in it, then age alone; neither the address's history
//     nor the connection's bytes play a part. Only connections that showed a credential are protected,
//     each by the budget of the credential it showed, within every budget;
//     what is over a budget is a candidate.
//  2. A connection that showed a credential is never evicted while one that
//     showed none may be, and one in its grace time never while one past it
//     of groups as crowded may be: a neighbour behind an address gives up
//     its own older connections before another's newer one, and a client of
//     a quiet network keeps its place past its grace time while a flood's
//     fresh connections fill the pool.
//  3. A newcomer from a group holding fewer strangers than the most crowded
//     group of its level is never of the crowd: when the pool is full it
//     takes the place of a candidate of the highest tier and, within it, of
//     the highest network rank. One of the crowd takes only a candidate past
//     its grace time of groups as crowded as its own at every level, else
//     it is refused.
//  4. Every budget scales with P at every limit from 1 up. The data token's
//     is a quarter of P and never less than 16 (the whole of P below that),
//     for one address and one network too. Every other budget, and the
//     protected connections of other credentials, are at most half of P;
//     all protected together at most half of P or the data token's budget,
//     the larger: from 32 places up a full pool always holds candidates a
//     never-seen client can take. Budgets of other credentials: per /24
//     network P/16, per address that (at most 8), P/8 in all (each at
//     least 1 from P = 2 on).
//  5. Let-in places are shared fairly among holders of credentials other
//     than the data token (max-min): a holder takes a new place only below
//     O / (n + 1), n the holders that hold places or were refused in the
//     last half minute, itself included, so none rises above an even share
//     while others wait and there is always room for one more; within the
//     scrape token's share its /8s, the /16s of each /8 and the /24s of each
//     /16 (IPv6 /32, /48, /64) scraping or refused lately take alike, and
//     each scraper address the same part of it. A let-in connection waiting
//     idle for its next request gives its place to a holder (or scraper
//     address) holding fewer places that asks for one and may take it: it
//     waits on its way in instead, open. When no such place is idle but one
//     is busy with a request in flight, the one asking may wait for it, a
//     short while (kHandOverWaits) at most: the first such place that is
//     answered, or any place that frees, is handed to it then, before the
//     connection that held it may ask again; no request in flight is cut.
//     The data token is refused only when all L places are taken, the
//     others when their O are and no such idle place is theirs, at once or
//     as their wait ends. The let-in memory keeps at most 16 addresses of
//     one holder per network.
//  6. Protection of an address's connections goes by their rank: none is
//     protected while one of better rank is not, so the connections that
//     showed the data token take the address's protected places first.
//
// The let-in memory (let_in_memory.hpp) remembers the addresses let in
// within the hour, kept across restarts; admission gives them nothing.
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
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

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

// An address as a number, cheap to compare and count by: IPv6 as it is, IPv4
// (and IPv4 mapped into IPv6) as its IPv4-mapped form.
using AddressKey = unsigned __int128;
[[nodiscard]] AddressKey address_key(const boost::asio::ip::address& address);
[[nodiscard]] boost::asio::ip::address address_of_key(AddressKey key);
// The group of an address at `level`: IPv4 /24, /16, /8; IPv6 /64, /48, /32.
[[nodiscard]] AddressKey group_key(AddressKey address, std::size_t level);
// For hash maps keyed by address or group. Clients choose their addresses
// (an IPv6 client, every bit below its prefix), so the hash is keyed with a
// secret drawn at the process's start: without it, a client could pick many
// addresses of one hash value and make every lookup of the pool a walk.
struct AddressKeyHash {
    [[nodiscard]] std::size_t operator()(AddressKey key) const;
};

// What admission knows of one admitted connection; guarded by the pool's lock.
struct AdmittedConnection {
    enum class State { on_its_way_in, let_in, evicted, ended };
    boost::asio::ip::address source;
    AddressKey source_key = 0;
    // Its /24 (/64), /16 (/48) and /8 (/32).
    std::array<AddressKey, 3> groups{};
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
    // A request of it passed the credential check before (any credential).
    bool credential_before = false;
    // A request of it passed the check with the data token before.
    bool data_token_before = false;
    // On its way in, its request waits for a place of `asked_for`'s share
    // (see AdmissionPool::let_in_or_wait); when the wait ends, `ask_ended`
    // is called once, under the pool's lock.
    bool asking = false;
    std::string asked_for;
    std::uint64_t ask_order = 0;
    std::function<void()> ask_ended;
    // On its way in, protected by what it showed; which budget it draws on.
    enum class Claim { none, data_token, other };
    Claim claim = Claim::none;
    // On its way in: its grace time is over (as the pool last looked), and
    // the candidates it is ranked among (-1: none, it is no candidate).
    bool past_grace = false;
    int ranked_among = -1;
    // On its way in: it finished its TLS handshake within its present grace
    // time (it waits for its client's request).
    bool handshaken = false;
};

// What a new connection proved as it came, before any request of it: nothing,
// or that it carries the data token's standing (a TLS session ticket the
// gateway issued on a connection whose request showed the data token).
enum class ProofBeforeRequest { none, data_token };

// The holder the scrape token's connections are let in as: its share is
// split among the scrapers' addresses.
inline constexpr std::string_view kScrapeTokenHolder = "scrape token";

// The pool's state as the contract speaks of it, and what the last event decided.
struct AdmissionSnapshot {
    struct Waiting {
        AddressKey source = 0;
        std::array<AddressKey, 3> groups{};
        std::uint64_t order = 0;
        std::chrono::steady_clock::time_point arrived;
        bool credential_before = false;
        bool data_token_before = false;
        AdmittedConnection::Claim claim = AdmittedConnection::Claim::none;
        // It finished its TLS handshake in its present grace time.
        bool handshaken = false;
    };
    struct Budgets {
        std::size_t per_network = 0;
        std::size_t per_address = 0;
        std::size_t per_address_data_token = 0;
        std::size_t data_token = 0;
        std::size_t other = 0;
        std::size_t all = 0;
        std::size_t per_holder = 0;
    };
    // An admission: who came, whom it evicted (in order), whether it got in.
    struct Admission {
        boost::asio::ip::address newcomer;
        // It proved the data token's standing before its request.
        bool proven = false;
        bool admitted = false;
        std::vector<std::uint64_t> evicted;
    };
    // A request that passed the check: whether it got (or kept) a place.
    struct LetIn {
        boost::asio::ip::address source;
        LetInCredential credential = LetInCredential::other;
        std::string holder;
        bool granted = false;
        // It took a place of a holder's share it did not hold before.
        bool new_share = false;
    };

    std::size_t let_in_limit = 0;
    std::size_t on_the_way_limit = 0;
    std::size_t reserved_for_data_token = 0;
    Budgets budgets;
    std::chrono::steady_clock::time_point now;
    std::chrono::steady_clock::duration grace{};
    // Connections on their way in, oldest first.
    std::vector<Waiting> waiting;
    std::size_t let_in = 0;
    std::size_t let_in_by_other = 0;
    // Requests waiting for a place.
    std::size_t asking = 0;
    std::map<std::string, std::size_t, std::less<>> holders;
    // The scrape token's places per address.
    std::map<boost::asio::ip::address, std::size_t> scrapers;
    // Holders (and scraper addresses) refused lately.
    std::set<std::string, std::less<>> waiting_holders;
    std::set<boost::asio::ip::address> waiting_scrapers;
    // The most addresses the let-in memory keeps of one holder in one network.
    std::size_t memory_most_of_one_holder = 0;
    // Events so far, and the one each record is of.
    std::uint64_t events = 0;
    std::uint64_t admission_event = 0;
    std::uint64_t let_in_event = 0;
    Admission last_admission;
    LetIn last_let_in;
};

// The first rule of the contract (see above) broken by the event between
// `before` and `after`, or by `after` itself; none when all hold.
[[nodiscard]] std::optional<std::string> check_admission_contract(const AdmissionSnapshot& before,
                                                                  const AdmissionSnapshot& after);

class AdmissionPool {
public:
    using WallClock = LetInMemory::WallClock;
    using SteadyClock = std::chrono::steady_clock;
    // Connections on their way in of other credentials than the data token
    // protected at most per address (what a real client opens at once).
    static constexpr std::size_t kProtectedPerAddress = 8;
    // The data token's protected connections at least, at any limit (the
    // whole pool below it): the controller's bursts.
    static constexpr std::size_t kLeastProtectedForDataToken = 16;
    // The listeners' grace time: more than a client's pause between its
    // connection (or handshake) and its first bytes.
    static constexpr auto kGrace = std::chrono::milliseconds(100);
    // The gateway's: most TLS handshakes, on a loaded host.
    static constexpr auto kHandshakeGrace = std::chrono::milliseconds(250);
    // How long a refused holder counts as waiting for a place.
    static constexpr auto kHolderWaits = std::chrono::seconds(30);
    // How long a request may wait for a place busy with another's request
    // in flight: more than a scrape of the gateway's own figures or of an
    // engine's takes.
    static constexpr auto kHandOverWaits = std::chrono::seconds(2);
    // Waiting requests, the longest waiting first, that one pass offering
    // the places an event freed passes over (as they may take none) before
    // it ends.
    static constexpr std::size_t kAsksTriedAtOnce = 8;

    struct Settings {
        std::size_t let_in_limit = 0;
        std::size_t on_the_way_limit = 0;
        // Of the let-in limit, kept for connections let in by the data token.
        std::size_t reserved_for_data_token = 0;
        // How long a new connection has to show a credential before one that
        // showed none may be closed for a newcomer while it may not (none: no time).
        std::chrono::steady_clock::duration grace{};
        // The time let-in addresses are remembered by; none: the system clock.
        std::function<WallClock::time_point()> clock;
        // The time of arrivals and grace times; none: the steady clock.
        std::function<SteadyClock::time_point()> steady_clock;
    };

    using Budgets = AdmissionSnapshot::Budgets;

    explicit AdmissionPool(Settings settings);
    AdmissionPool(const AdmissionPool&) = delete;
    AdmissionPool& operator=(const AdmissionPool&) = delete;

    [[nodiscard]] std::size_t let_in_limit() const { return settings_.let_in_limit; }
    [[nodiscard]] std::size_t on_the_way_limit() const { return settings_.on_the_way_limit; }
    [[nodiscard]] std::size_t reserved_for_data_token() const { return settings_.reserved_for_data_token; }
    [[nodiscard]] const Budgets& budgets() const { return budgets_; }
    [[nodiscard]] std::size_t let_in_count() const;
    [[nodiscard]] std::size_t on_the_way_count() const;
    // Connections on their way in protected now.
    [[nodiscard]] std::size_t protected_count() const;
    // `address` was let in within the hour.
    [[nodiscard]] bool knows(const boost::asio::ip::address& address) const;
    [[nodiscard]] AdmissionSnapshot snapshot() const;
    // The same into `taken`, reusing its storage.
    void snapshot(AdmissionSnapshot& taken) const;
    // The counts and rankings the pool keeps as connections come, go and
    // show credentials, against a count afresh of its connections: what
    // differs, or none.
    [[nodiscard]] std::optional<std::string> recount() const;

    // A place for a new connection from `source` on `socket`, counted as
    // active; none when refused. May evict a connection on its way in.
    [[nodiscard]] std::shared_ptr<AdmittedConnection> admit(const boost::asio::ip::address& source, int socket,
                                                            ListenerCounters& counters, std::string_view listener);
    // The same for a connection that proved `proof` as it came. One that
    // proved the data token's standing is no stranger: it comes as one that
    // showed the data token, never of the crowd, protected within the data
    // token's budgets.
    [[nodiscard]] std::shared_ptr<AdmittedConnection> admit(const boost::asio::ip::address& source, int socket,
                                                            ListenerCounters& counters, std::string_view listener,
                                                            ProofBeforeRequest proof);
    // The connection's request passed the credential check with
    // `credential`, held by `holder` (empty: no holder's share applies; the
    // data token's never does). Its address is remembered as let in now.
    // False when no connection more of that credential or holder may be let
    // in (counted as a refusal): the connection stays open and on its way
    // in, for its caller to answer and close.
    [[nodiscard]] bool let_in(AdmittedConnection& connection, LetInCredential credential, std::string_view holder,
                              ListenerCounters& counters, std::string_view listener);
    // The same, but a holder's request that finds no place, and no idle one
    // to take back, while a place it may take is busy with a richer one's
    // request in flight, waits for a place instead of being refused (one
    // waits for each such place): `waits`. It stays on its way in meanwhile;
    // its caller then asks for the outcome (ask_outcome), and ends the wait
    // (end_ask) when it was told or kHandOverWaits passed.
    [[nodiscard]] LetInAnswer let_in_or_wait(AdmittedConnection& connection, LetInCredential credential,
                                             std::string_view holder, ListenerCounters& counters,
                                             std::string_view listener);
    // Whether the waiting request got its place (true) or was closed to make
    // room (false); none while it waits, and `ended` is called (once, under
    // the pool's lock, from any thread) when the wait ends.
    [[nodiscard]] std::optional<bool> ask_outcome(AdmittedConnection& connection, std::function<void()> ended);
    // The wait is over: true when the request got its place; else it asks
    // once more, and is refused (counted) when no place is left for it.
    [[nodiscard]] bool end_ask(AdmittedConnection& connection, ListenerCounters& counters, std::string_view listener);
    // The connection, on its way in, finished its TLS handshake: its grace
    // time runs again from now, for the client's pause before its request
    // (it earns nothing else: it waits as a newcomer that came now).
    void handshake_finished(AdmittedConnection& connection);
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
    using Claim = AdmittedConnection::Claim;
    // An address's connections on their way in.
    struct Source {
        // By rank (see the contract), then order.
        std::set<std::pair<int, std::uint64_t>> ranked;
    };
    // Protected connections of one /24 network, or of the whole pool.
    struct Claims {
        std::size_t data_token = 0;
        std::size_t other = 0;
        [[nodiscard]] std::size_t total() const { return data_token + other; }
    };

    [[nodiscard]] WallClock::time_point now() const;
    [[nodiscard]] SteadyClock::time_point steady_now() const;
    [[nodiscard]] std::size_t per_address(Claim claim) const;
    // A protected place of `claim` for one more connection of `network` is within every budget.
    [[nodiscard]] bool budget_allows(Claim claim, AddressKey network) const;
    void leave_let_in(AdmittedConnection& connection);
    [[nodiscard]] LetInAnswer let_in_locked(AdmittedConnection& connection, LetInCredential credential,
                                            std::string_view holder, ListenerCounters& counters,
                                            std::string_view listener, bool may_wait);
    // Whether one more connection of `holder` from `connection`'s address (or
    // of the data token) may be let in now.
    [[nodiscard]] bool place_allowed(bool by_data_token, std::string_view holder, const AdmittedConnection& connection);
    // Lets the connection, on its way in, in for `holder` (empty: the data token's).
    void enter(AdmittedConnection& connection, bool by_data_token, std::string_view holder);
    // Gives the waiting requests, oldest first, the places now free or idle.
    void serve_asks();
    // The connection's request waits no more (`ended` is told).
    void stop_asking(AdmittedConnection& connection);
    void drop_holder(AdmittedConnection& connection);
    void wait(AdmittedConnection& connection);
    void stop_waiting(AdmittedConnection& connection);
    // Changes what the connection's rank rests on, and judges its address anew.
    void rerank(AdmittedConnection& connection, auto change);
    // Sets the protection of `source`'s connections anew, by rank.
    void judge(Source& source);
    void set_claim(AdmittedConnection& connection, Claim claim);
    // One stranger more (or less) in each of the connection's groups, when it showed no credential.
    void count_stranger(const AdmittedConnection& connection, bool add);
    // Ranks the connection among the candidates of its tier, or among none.
    void rank(AdmittedConnection& connection, bool candidate);
    // Ranks the connections whose grace time ended since the last look as past it.
    void pass_grace_times();
    void remember_let_in(const AdmittedConnection& connection, LetInCredential credential, std::string_view holder);
    // Whether a newcomer from `newcomer` is of the crowd: each of its groups
    // holds as many strangers as the most crowded group of its level.
    [[nodiscard]] bool of_the_crowd(AddressKey newcomer) const;
    // Evicts one connection for a newcomer (`crowd`: of the crowd as it
    // arrived); false when none may go.
    [[nodiscard]] bool make_room(bool crowd, ListenerCounters& counters, std::string_view listener);
    [[nodiscard]] AdmittedConnection* victim_for(bool crowd);
    // Whether `holder` (from `source`) may take one more let-in place.
    [[nodiscard]] bool share_allows(std::string_view holder, const boost::asio::ip::address& source);
    void note_waiting(std::string_view holder, const boost::asio::ip::address& source);
    void forget_old_waiting();
    // One scraper address more (or less) holding places or waiting.
    void count_scraper(const boost::asio::ip::address& scraper, bool add);
    void take_share(AdmittedConnection& connection, std::string_view holder);
    // One place more (or less) of `holder` and, of the scrape token, of the scraper at `source`.
    void count_share(std::string_view holder, const boost::asio::ip::address& source, bool add);
    // The let-in connections of `among` of holders holding more places than
    // `holder` (of the scrape token: of scraper addresses holding more than
    // `source`), the richest first, then the oldest.
    [[nodiscard]] std::vector<AdmittedConnection*> richer(const std::map<std::uint64_t, AdmittedConnection*>& among,
                                                          std::string_view holder,
                                                          const boost::asio::ip::address& source) const;
    // Of those, the first whose place, given back, would be `allowed` for the
    // one asking: the richest, else the richest of its own /24, /16, /8.
    [[nodiscard]] AdmittedConnection* place_for(const std::vector<AdmittedConnection*>& richer,
                                                const boost::asio::ip::address& source,
                                                const std::function<bool()>& allowed);
    // Sends the first idle one whose place would then be `allowed` for the
    // one asking back on its way in; whether one went.
    [[nodiscard]] bool take_back_for(std::string_view holder, const boost::asio::ip::address& source,
                                     const std::function<bool()>& allowed);
    // Whether a place busy with a request in flight would be `allowed` for
    // the one asking once answered, and none of those is waited for already.
    [[nodiscard]] bool busy_place_for(std::string_view holder, const boost::asio::ip::address& source,
                                      const std::function<bool()>& allowed);

    const Settings settings_;
    const Budgets budgets_;
    mutable std::mutex mutex_;
    std::size_t let_in_ = 0;
    // Of `let_in_`, those let in by another credential than the data token.
    std::size_t let_in_by_other_ = 0;
    std::map<std::string, std::size_t, std::less<>> holders_;
    std::map<boost::asio::ip::address, std::size_t> scrapers_;
    // Connections let in by another credential than the data token, with a
    // holder, answered and waiting for their next request: by order.
    std::map<std::uint64_t, AdmittedConnection*> idle_let_in_;
    // All connections let in by another credential with a holder, idle or
    // busy with a request in flight: by order.
    std::map<std::uint64_t, AdmittedConnection*> shared_let_in_;
    // Requests waiting for a place, by when they began to (see let_in_or_wait).
    std::map<std::uint64_t, AdmittedConnection*> asking_;
    std::uint64_t next_ask_ = 0;
    std::map<std::string, SteadyClock::time_point, std::less<>> waiting_holders_;
    std::map<boost::asio::ip::address, SteadyClock::time_point> waiting_scrapers_;
    // The same by the time of their last refusal, the oldest first.
    std::set<std::pair<SteadyClock::time_point, std::string>, std::less<>> holders_by_refusal_;
    std::set<std::pair<SteadyClock::time_point, boost::asio::ip::address>> scrapers_by_refusal_;
    // Holders (scraper addresses) holding places or waiting, counted as
    // they come and go, so that a let-in walks none of them: how many, and
    // of the scrapers, by level (/24, /16, /8), those in each group, the
    // groups of each parent group (of the /8s, all under 0) with one, and
    // the places each group holds.
    std::size_t sharing_holders_ = 0;
    std::size_t sharing_scrapers_ = 0;
    std::array<boost::unordered_flat_map<AddressKey, std::size_t, AddressKeyHash>, 3> scraping_in_;
    std::array<boost::unordered_flat_map<AddressKey, std::size_t, AddressKeyHash>, 3> scraping_children_;
    std::array<boost::unordered_flat_map<AddressKey, std::size_t, AddressKeyHash>, 3> scraped_in_;
    std::size_t on_the_way_ = 0;
    std::uint64_t next_order_ = 0;
    std::map<std::uint64_t, AdmittedConnection*> waiting_;
    boost::unordered_flat_map<AddressKey, Source, AddressKeyHash> sources_;
    // A connection's groups from the finest up: its address, its /24 (/64),
    // /16 (/48) and /8 (/32); the levels of Strangers and Ranked.
    static constexpr std::size_t kLevels = 4;
    using Path = std::array<AddressKey, kLevels>;
    [[nodiscard]] static Path path_of(const AdmittedConnection& connection);
    [[nodiscard]] static Path path_of(AddressKey address);
    // Strangers (connections on their way in that showed no credential) per
    // group, by level (address, /24, /16, /8), and how many groups hold each count.
    class Strangers {
    public:
        void count(const Path& path, bool add);
        [[nodiscard]] std::size_t of(std::size_t level, AddressKey group) const;
        // The most one group of `level` holds.
        [[nodiscard]] std::size_t most(std::size_t level) const { return most_.at(level); }
        [[nodiscard]] bool operator==(const Strangers& other) const;
        // None counted, keeping the storage.
        void clear();

    private:
        std::array<boost::unordered_flat_map<AddressKey, std::size_t, AddressKeyHash>, kLevels> counts_;
        // By count (1 up): the groups holding it; and the most any holds.
        std::array<std::vector<std::size_t>, kLevels> crowding_;
        std::array<std::size_t, kLevels> most_{};
    };
    // Candidates of one tier, in or past their grace time, ordered so that
    // the one that goes first is found without a walk: a tree of their /8s,
    // the /16s of each, the /24s of each, the addresses of each and the
    // connections of each, where every node is ranked by its group's
    // strangers, then by the best it holds (a connection by its age). A
    // change of one group's count ranks its path anew.
    class Ranked {
    public:
        // Strangers of the /8, /16, /24, address, then the oldest's age; or a part of that.
        using Rank = std::array<std::uint64_t, kLevels + 1>;
        void add(const AdmittedConnection& connection, const Strangers& strangers);
        void remove(const AdmittedConnection& connection, const Strangers& strangers);
        // The counts of `groups` changed.
        void update(const Path& path, const Strangers& strangers);
        [[nodiscard]] std::size_t size() const { return size_; }
        // The order of the one that goes first: of the highest network rank, then the oldest.
        [[nodiscard]] std::optional<std::uint64_t> first() const;
        // Its rank, to weigh it against another tier's first.
        [[nodiscard]] std::optional<Rank> first_rank() const;

    private:
        struct Node {
            std::set<std::pair<Rank, AddressKey>> children;
            // Its entry in its parent.
            std::optional<Rank> rank;
        };
        // By level: addresses (their children the connections' orders), /24s, /16s, /8s.
        std::array<boost::unordered_flat_map<AddressKey, Node, AddressKeyHash>, kLevels> nodes_;
        std::set<std::pair<Rank, AddressKey>> root_;
        std::size_t size_ = 0;
    };
    Strangers strangers_;
    // recount's count afresh (its storage kept from one to the next).
    mutable Strangers recounted_;
    // By tier, two each: in their grace time, then past it.
    std::array<Ranked, 8> ranked_;
    // The first order whose grace time may not be over.
    std::uint64_t graced_from_ = 0;
    boost::unordered_flat_map<AddressKey, Claims, AddressKeyHash> claims_;
    Claims claimed_;
    LetInMemory memory_;
    // For the contract's check: events so far and the last decisions.
    std::uint64_t events_ = 0;
    std::uint64_t admission_event_ = 0;
    std::uint64_t let_in_event_ = 0;
    AdmissionSnapshot::Admission last_admission_;
    AdmissionSnapshot::LetIn last_let_in_;
    // The memory's changes as of its last save.
    std::uint64_t saved_changes_ = 0;
    // Saves failing since the last that succeeded: when to try next.
    std::mutex saving_;
    bool save_failing_ = false;
    WallClock::duration save_back_off_{};
    WallClock::time_point next_save_{};
};

}  // namespace tamber_worker::gateway
