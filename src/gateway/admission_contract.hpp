// The admission pool's promises of service, checked against what happened
// to the connections as their clients know it: who each connection is, what
// it sent and when, and what the pool answered (admitted or refused, closed
// to make room, let in or not). The pool's own judgement of a connection
// (its claim, what it counts as shown, its network counts) is never read
// here; where the pool's state is compared, it is compared against this.
//
// The promises, after every event:
//  A. The data token's connections: those on their way in whose request
//     carried the data token, or that proved its standing as they came (a
//     ClientHello offering a ticket of standing), as long as there are no
//     more of them than the data token's budget (a quarter of the places on
//     the way, never fewer than 16 or the whole pool below that), are never
//     closed to make room; one that proved it as it came is admitted while
//     any stranger is on its way in, whatever its networks and address
//     hold; a request with the data token is refused only when every
//     let-in place is taken.
//  B. A stranger (a connection that showed no credential) whose /8, /16 and
//     /24 each hold fewer strangers than the most crowded group of that
//     level is admitted when it comes, and is not closed to make room
//     while that holds, in its grace time or past it: a client of a quiet
//     network whose handshake outlasts its grace time keeps its place while
//     a flood's fresh connections fill the pool.
//  C. A returning client (an address that showed a credential before) is
//     never worse off than a never-seen one: B holds for it as for anyone,
//     and its stranger connection is never closed to make room while a
//     never-seen client's stranger stays that is at least as crowded at
//     every level, and older or as old in the same grace (J's order of
//     grace: past it, in it, in it after the TLS handshake).
//  D. Every holder of another credential that wants places gets at least
//     its even share: a request of it is refused only when every place of
//     the other credentials is taken, or it holds O / (n + 1) already (O
//     those places, n the holders that hold places or were refused within
//     the last half minute, itself included; one at least); a scraper is
//     refused below the scrape token's share only when its /8, /16 or /24
//     holds scrape-token places already. A place is taken back for it only
//     from an idle let-in connection of a holder holding more (or of its
//     own holder, the scrape token, at another address). A request that
//     waits for a place busy with another's request in flight is held to
//     this as it begins to wait and again as its wait ends; the place it
//     is handed meanwhile (as that request is answered, or as a place
//     frees) is let in as any, within E. A request is not refused at once,
//     while none waits, when the busy place it asks for first (of the
//     holder holding the most more than its own, or of the scrape token at
//     the address holding the most more, then the oldest) would, given
//     back, be its: it waits for that place.
//  E. No holder takes a new place holding O / (n + 1) already (one at
//     least): with O = 3 and n = 1 it may hold 2.
//  F. An address whose request passed the credential check is remembered
//     as let in, while the addresses let in within the hour fit in the
//     let-in memory (its networks of the credential's part, its addresses
//     of one network).
//  G. The pool's state agrees with what happened: the connections on their
//     way in and let in are those the clients have there, the requests
//     waiting for a place are those that wait, and only a connection whose
//     request carried a credential (or that proved the data token's
//     standing as it came) is protected, by the credential it carried (or
//     proved), and only one whose TLS handshake finished since it came on
//     its way in waits as one that finished it. A connection closed to make
//     room has its socket shut down.
//  H. A freed place reaches a waiting request: once an answer or a close
//     has freed or idled a place, none of the AdmissionPool::kAsksTriedAtOnce
//     requests waiting longest could take a place and goes without: neither
//     a free place its holder's share (E, D's networks for a scraper)
//     leaves it, nor the idle place it would ask for first (of the holder
//     holding the most more than its own, or of the scrape token at the
//     address holding the most more, then the oldest), given back.
//  I. Waiters are bounded: a request begins to wait only while fewer wait
//     than there are places busy with a request in flight of holders (or
//     scraper addresses) holding more than its own: one waits for each.
//  J. A stranger's grace time runs from when it came on its way in, or
//     from the end of its TLS handshake, the later: in it, it is never
//     closed to make room for a newcomer of the crowd (one whose /8, /16,
//     /24 and address each hold as many strangers as the most crowded of
//     that level as it comes), nor while a stranger past its grace time
//     stays that is at least as crowded at every level, address included;
//     in the grace time its finished handshake began, not while a stranger
//     in a grace time that began otherwise stays, as crowded: a client that
//     pauses between its handshake and its request keeps its place.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "gateway/admission_pool.hpp"

namespace tamber_worker::gateway {

class AdmissionWitness {
public:
    using Clock = std::chrono::steady_clock;
    using Broken = std::optional<std::string>;

    // The pool's settings the promises are stated in.
    struct Settings {
        std::size_t let_in_limit = 0;
        std::size_t on_the_way_limit = 0;
        std::size_t reserved_for_data_token = 0;
        Clock::duration grace{};
    };

    explicit AdmissionWitness(const Settings& settings);

    // The data token's places promised: a quarter of the pool, never fewer
    // than 16, or the whole pool below that.
    [[nodiscard]] std::size_t data_token_budget() const;

    // Connection `id` from `source` came at `now`, having proved the data
    // token's standing as it came (`proven`) or not; the pool admitted it
    // (its order in the pool `order`) or not, and closed `evicted` to make room.
    [[nodiscard]] Broken arrived(std::uint64_t id, const boost::asio::ip::address& source, Clock::time_point now,
                                 bool admitted, std::uint64_t order, const std::vector<std::uint64_t>& evicted,
                                 bool proven = false);
    // The TLS handshake of `id` finished at `now`, before any request of it;
    // on its way in, it waits on as `order`.
    void handshake_finished(std::uint64_t id, Clock::time_point now, std::uint64_t order);
    // A request of `id` passed the credential check; the pool let it in or
    // not, and remembers its address (`known`) or not. Not let in, it may
    // wait for a place (`waits`); its wait ends with the next let_in of
    // `id` (the place handed to it, or its refusal as the wait ends).
    [[nodiscard]] Broken let_in(std::uint64_t id, LetInCredential credential, std::string_view holder,
                                Clock::time_point now, bool granted, bool known, bool waits = false);
    // A request of `id` was answered; if it goes back on its way in, the
    // pool gave it `order`.
    [[nodiscard]] Broken answered(std::uint64_t id, Clock::time_point now, std::uint64_t order);
    // To let `asker` in, the pool took back the place of the let-in
    // connection `id`, which waits on its way in again as `order`.
    [[nodiscard]] Broken taken_back(std::uint64_t id, std::string_view asker, Clock::time_point now,
                                    std::uint64_t order);
    // The client closed `id`.
    void closed(std::uint64_t id);
    // After an answer or a close: no request waiting longest goes without
    // a place it could take (H).
    [[nodiscard]] Broken waiting_served(Clock::time_point now) const;
    // The pool's state, compared with what happened (G).
    [[nodiscard]] Broken agrees(const AdmissionSnapshot& state) const;

private:
    struct Connection {
        AddressKey source = 0;
        std::array<AddressKey, 3> groups{};
        std::uint64_t order = 0;
        bool on_the_way = true;
        Clock::time_point since;
        // When it came on its way in, among the others (the later, the higher).
        std::uint64_t sequence = 0;
        // Its grace time began at the end of its TLS handshake.
        bool handshaken = false;
        bool showed_credential = false;
        bool showed_data_token = false;
        // Let in: by the data token, else for `holder` (empty: none).
        bool let_in = false;
        bool by_data_token = false;
        std::string holder;
        // A request passed since its last answer.
        bool request_let_in = false;
        // Its request waits for a place of `asked_for`'s share, since the
        // `asked_at`-th wait began.
        bool asking = false;
        std::string asked_for;
        std::uint64_t asked_at = 0;
    };

    [[nodiscard]] bool stranger(const Connection& connection) const;
    [[nodiscard]] bool in_grace(const Connection& connection, Clock::time_point now) const;
    // J's order of grace, the first to go the highest: past its grace time
    // (2), in it (1), in the grace time its finished handshake began (0).
    [[nodiscard]] int grace_order(const Connection& connection, Clock::time_point now) const;
    // Whether a newcomer of `groups` at `source` is of the crowd (J).
    [[nodiscard]] bool of_the_crowd(const std::array<AddressKey, 3>& groups, AddressKey source) const;
    // Whether `one`'s groups and address each hold at least as many strangers as `other`'s.
    [[nodiscard]] bool as_crowded(const Connection& one, const Connection& other) const;
    [[nodiscard]] std::size_t strangers_at(AddressKey address) const;
    // Whether `connection`'s groups each hold fewer strangers than the most crowded.
    [[nodiscard]] bool less_crowded(const std::array<AddressKey, 3>& groups) const;
    [[nodiscard]] std::size_t strangers_in(std::size_t level, AddressKey group) const;
    void count_stranger(const Connection& connection, bool add);
    void leave_let_in(Connection& connection);
    // A let-in connection waits for its next request on its way in again, as `order`.
    void back_on_its_way_in(Connection& connection, Clock::time_point now, std::uint64_t order);
    // `crowd`: the newcomer is of the crowd (J).
    [[nodiscard]] Broken evicted(std::uint64_t victim_id, Clock::time_point now, const std::string& newcomer,
                                 bool crowd);
    // The scrape token's places at `address`.
    [[nodiscard]] std::size_t scraping_at(AddressKey address) const;
    // The asker of `holder` (its share `share`) was refused at once: broken
    // when the busy place it would ask for first would, given back, have
    // been its (D).
    [[nodiscard]] Broken refused_before_a_busy_place(const Connection& asker, std::string_view holder,
                                                     std::size_t share) const;
    // The let-in places of holders (or, of the scrape token, scraper
    // addresses) holding more than `asker` does for `holder`, busy with a
    // request in flight or idle: how many, and the one asked for first.
    struct Richer {
        std::size_t count = 0;
        std::optional<std::uint64_t> first;
    };
    [[nodiscard]] Richer richer_places(const Connection& asker, std::string_view holder, bool busy) const;
    [[nodiscard]] std::size_t held_by(std::string_view holder) const;
    // Whether `holder`'s share (`share`), and for a scraper its networks,
    // leave `connection` a place; with the place of `given_back` given back.
    [[nodiscard]] bool share_left(const Connection& connection, std::string_view holder, std::size_t share,
                                  const Connection* given_back = nullptr) const;
    void stop_asking(Connection& connection);
    // Holders that hold places or were refused within the last half minute, with `holder`.
    [[nodiscard]] std::size_t sharing(std::string_view holder, Clock::time_point now) const;

    Settings settings_;
    std::map<std::uint64_t, Connection> connections_;
    // Those on their way in, by the pool's order.
    std::map<std::uint64_t, const Connection*> on_the_way_;
    // Strangers on their way in per group, by level (/24, /16, /8), and how
    // many groups hold each count.
    std::array<std::map<AddressKey, std::size_t>, 3> strangers_;
    std::array<std::map<std::size_t, std::size_t>, 3> crowding_;
    // Strangers on their way in per address, and how many addresses hold each count.
    std::map<AddressKey, std::size_t> address_strangers_;
    std::map<std::size_t, std::size_t> address_crowding_;
    // Addresses that showed a credential.
    std::set<AddressKey> returning_;
    // The addresses let in, by the data token and by others: per network,
    // when each was last.
    using LetInPart = std::map<AddressKey, std::map<AddressKey, Clock::time_point>>;
    std::array<LetInPart, 2> let_in_parts_;
    // Whether the addresses let in within the hour fit in the memory's part.
    [[nodiscard]] bool memory_has_room(const LetInPart& part, std::size_t networks, Clock::time_point now) const;
    std::size_t on_the_way_count_ = 0;
    std::uint64_t next_sequence_ = 0;
    std::size_t let_in_count_ = 0;
    std::size_t let_in_by_other_ = 0;
    std::size_t data_token_on_the_way_ = 0;
    std::map<std::string, std::size_t, std::less<>> holders_;
    // The scrape token's places per group, by level (/24, /16, /8).
    std::array<std::map<AddressKey, std::size_t>, 3> scraping_groups_;
    std::map<std::string, Clock::time_point, std::less<>> refused_;
    // Requests waiting for a place, and their connections by when each began.
    std::size_t asking_ = 0;
    std::map<std::uint64_t, std::uint64_t> asking_order_;
    std::uint64_t next_ask_ = 0;
};

}  // namespace tamber_worker::gateway
