// The admission contract's checker catches each rule broken, on states made
// by hand (the pool itself never makes them; the fuzz target drives the pool
// with it), and lets a sound eviction pass. Its promises, checked against
// what happened to the connections, catch each broken on a story of events
// told by hand, and let the sound one beside it pass.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/admission_contract.hpp"
#include "gateway/admission_pool.hpp"

namespace tamber_worker::gateway_test {
namespace {

using namespace std::chrono_literals;
using gateway::AdmissionPool;
using gateway::AdmissionSnapshot;
using Claim = gateway::AdmittedConnection::Claim;

// One connection on its way in, past its grace time unless `in_grace`;
// `shown`: the credential a request of it carried before (none: none).
AdmissionSnapshot::Waiting waiting(std::uint64_t order, const std::string& source, Claim shown = Claim::none,
                                   Claim claim = Claim::none, bool in_grace = false) {
    // The gateway's own key functions make the source and its three groups, so a state made by
    // hand groups addresses as the gateway does.
    const auto key = gateway::address_key(boost::asio::ip::make_address(source));
    return {.source = key,
            .groups = {gateway::group_key(key, 0), gateway::group_key(key, 1), gateway::group_key(key, 2)},
            .order = order,
            .arrived = in_grace ? std::chrono::steady_clock::time_point(2h) : std::chrono::steady_clock::time_point(1h),
            .credential_before = shown != Claim::none,
            .data_token_before = shown == Claim::data_token,
            .claim = claim};
}

// A pool of 8 on the way (4 let in), its clock past every arrival, and a
// grace time that ends between the two arrival times `waiting` sets.
AdmissionSnapshot empty_state() {
    // The snapshot comes from a real pool that admitted nothing, so its limits and budgets are
    // those the pool derives from these settings. The cases then change just what they are about.
    AdmissionPool pool({.let_in_limit = 4, .on_the_way_limit = 8, .grace = 30min});
    AdmissionSnapshot state = pool.snapshot();
    // A fixed clock keeps the cases independent of the machine's. An arrival at 1h is then 60
    // minutes old, past the grace time of 30, and one at 2h has just come.
    state.now = std::chrono::steady_clock::time_point(2h);
    return state;
}

// `before` full of the given connections, `after` its next event: an
// admission of `newcomer` that evicted `evicted` (none: refused).
std::pair<AdmissionSnapshot, AdmissionSnapshot> admission(std::vector<AdmissionSnapshot::Waiting> full,
                                                          const std::string& newcomer,
                                                          std::optional<std::uint64_t> evicted) {
    AdmissionSnapshot before = empty_state();
    before.waiting = std::move(full);
    AdmissionSnapshot after = before;
    after.events = before.events + 1;
    // An admission event numbered like the state's newest event marks the admission as what
    // happened between the two states.
    after.admission_event = after.events;
    after.last_admission = {.newcomer = boost::asio::ip::make_address(newcomer), .admitted = evicted.has_value()};
    if (evicted) {
        after.last_admission.evicted = {*evicted};
        // One goes and one comes, so a full pool of 8 stays at 8. On a refusal the list is left as
        // it was.
        std::erase_if(after.waiting, [&](const auto& w) { return w.order == *evicted; });
        // The cases number their connections from 1 to 8, so 100 is free and makes the newcomer
        // the newest.
        after.waiting.push_back(waiting(100, newcomer));
    }
    return {before, after};
}

// An empty pool whose next event lets grant a in as a new share, leaving it
// `a` places beside grant b's `b`.
std::pair<AdmissionSnapshot, AdmissionSnapshot> grant_a_let_in_beside(std::size_t a, std::size_t b) {
    // With four places, O = 4. Grant a at 3 beside b at 1 makes n = 2 holders and is above O / n =
    // 2. At 2 beside 1 it held one place before this one, below O / (n + 1) = 4 / 3, so the new
    // place was due to it.
    AdmissionSnapshot before = empty_state();
    AdmissionSnapshot after = before;
    after.events = after.let_in_event = before.events + 1;
    after.holders = {{"grant a", a}, {"grant b", b}};
    // Places let in by a credential other than the data token are counted on their own as well.
    // Here that is all of them.
    after.let_in = after.let_in_by_other = a + b;
    after.last_let_in = {.source = boost::asio::ip::make_address("10.0.0.1"),
                         .holder = "grant a",
                         .granted = true,
                         .new_share = true};
    return {before, after};
}

std::vector<AdmissionSnapshot::Waiting> flood_of(const std::string& prefix, std::uint64_t first, int count) {
    std::vector<AdmissionSnapshot::Waiting> connections;
    for (int n = 0; n < count; ++n) {
        connections.push_back(waiting(first + static_cast<std::uint64_t>(n), prefix + std::to_string(n + 1)));
    }
    return connections;
}

TEST(AdmissionContract, EachBrokenRuleIsNamed) {
    struct Case {
        const char* name;
        // A function, so that each case builds its states when its turn comes and shares nothing
        // with the others.
        std::function<std::pair<AdmissionSnapshot, AdmissionSnapshot>()> states;
        // The rule's number the text starts with; none: all hold.
        std::optional<char> rule;
    };
    const std::vector<Case> cases = {
        {"the flood's oldest goes for a newcomer from elsewhere",
         [] {
             // Seven from one network and one from another fill the 8 places. Order 1 is the
             // oldest of the crowded network, so it is the one to go.
             auto full = flood_of("10.1.0.", 1, 7);
             full.push_back(waiting(8, "10.2.0.1"));
             return admission(full, "10.3.0.1", 1);
         },
         std::nullopt},
        {"a protected connection evicted",
         [] {
             // The protected connection is the oldest, but its claim must keep it while seven
             // unprotected ones could go instead.
             auto full = flood_of("10.1.0.", 2, 7);
             full.insert(full.begin(), waiting(1, "10.2.0.1", Claim::data_token, Claim::data_token));
             return admission(full, "10.3.0.1", 1);
         },
         '1'},
        {"a connection protected by a credential it did not show",
         [] {
             // The claim says data token while the credential shown was another. Both states are
             // the same, so no event is involved: the state alone breaks the rule.
             auto full = flood_of("10.1.0.", 2, 7);
             full.insert(full.begin(), waiting(1, "10.2.0.1", Claim::other, Claim::data_token));
             AdmissionSnapshot before = empty_state();
             before.waiting = full;
             return std::pair{before, before};
         },
         '1'},
        {"a stranger's evicted before a higher-ranked one",
         [] {
             auto full = flood_of("10.1.0.", 1, 7);
             // Order 8 is alone in its network and the newest, so neither crowding nor age puts it
             // before the flood's seven.
             full.push_back(waiting(8, "10.2.0.1"));
             return admission(full, "10.3.0.1", 8);
         },
         '1'},
        {"one that showed a credential evicted while one that showed none is there",
         [] {
             auto full = flood_of("10.1.0.", 2, 7);
             // Inside the flood's own network and older than the rest, it would go first but for
             // the credential it showed.
             full.insert(full.begin(), waiting(1, "10.1.0.100", Claim::other));
             return admission(full, "10.3.0.1", 1);
         },
         '2'},
        {"one in its grace time evicted while one past it is there",
         [] {
             auto full = flood_of("10.1.0.", 2, 6);
             // The oldest, but just arrived by the state's clock: arrival time, not order, decides
             // the grace time. The other seven are past theirs.
             full.insert(full.begin(), waiting(1, "10.1.0.100", Claim::none, Claim::none, true));
             full.push_back(waiting(8, "10.4.0.1"));
             return admission(full, "10.3.0.1", 1);
         },
         '2'},
        {"a neighbour's older connection goes before the controller's newer one in its grace time",
         [] {
             auto full = flood_of("10.1.0.", 1, 6);
             full.push_back(waiting(7, "10.1.0.1"));
             full.push_back(waiting(8, "10.1.0.1", Claim::none, Claim::none, true));
             return admission(full, "10.3.0.1", 1);
         },
         std::nullopt},
        {"a connection that showed a credential, over its budget, crowds no network: the older stranger goes",
         [] {
             std::vector<AdmissionSnapshot::Waiting> full{waiting(1, "10.3.0.1"), waiting(2, "10.2.0.1", Claim::other),
                                                          waiting(3, "10.2.0.1")};
             for (std::uint64_t n = 4; n <= 8; ++n) full.push_back(waiting(n, std::to_string(7 + n) + ".0.0.1"));
             return admission(full, "20.0.0.1", 1);
         },
         std::nullopt},
        {"a newcomer from a quieter /16 refused",
         [] { return admission(flood_of("10.1.0.", 1, 8), "10.1.1.1", std::nullopt); }, '3'},
        {"a newcomer of the crowd refused, all in their grace time",
         [] {
             // With all eight in their grace time and the newcomer at an address that already
             // holds one, nobody ranks below it and the refusal is right.
             std::vector<AdmissionSnapshot::Waiting> full;
             for (std::uint64_t n = 1; n <= 8; ++n) {
                 full.push_back(waiting(n, "10.1.0." + std::to_string(n), Claim::none, Claim::none, true));
             }
             return admission(full, "10.1.0.1", std::nullopt);
         },
         std::nullopt},
        {"a newcomer at a quieter address of the flooding /24 refused",
         [] {
             auto full = flood_of("10.1.0.", 1, 7);
             full.push_back(waiting(8, "10.1.0.1"));
             return admission(full, "10.1.0.200", std::nullopt);
         },
         '3'},
        {"of networks as crowded, the connection of the busier address goes first",
         [] {
             auto full = flood_of("10.1.0.", 2, 6);
             full.insert(full.begin(), waiting(1, "10.1.0.9"));
             full.push_back(waiting(8, "10.1.0.1"));
             return admission(full, "10.3.0.1", 1);
         },
         '1'},
        {"a newcomer that proved the data token's standing takes a place in its grace time",
         [] {
             std::vector<AdmissionSnapshot::Waiting> full;
             for (std::uint64_t n = 1; n <= 8; ++n) {
                 full.push_back(waiting(n, "10.1.0.1", Claim::none, Claim::none, true));
             }
             // The helper makes a newcomer without a credential, so the proof is added to its
             // result: the flag on the admission, and the last entry, where the helper put the
             // newcomer.
             auto states = admission(full, "10.1.0.1", 1);
             states.second.last_admission.proven = true;
             states.second.waiting.back() = waiting(100, "10.1.0.1", Claim::data_token, Claim::data_token);
             return states;
         },
         std::nullopt},
        {"a budget above half the pool",
         [] {
             auto [before, after] = admission(flood_of("10.1.0.", 1, 8), "10.1.0.1", std::nullopt);
             // Half of the 8 places on the way is 4, so 5 is the smallest budget that breaks the
             // rule.
             after.budgets.per_network = 5;
             return std::pair{before, after};
         },
         '4'},
        {"a holder above an even share",
         [] { return grant_a_let_in_beside(3, 1); },
         '5'},
        {"a holder alone at three of four: above O / (n + 1), within O / n",
         [] {
             auto [before, after] = grant_a_let_in_beside(3, 0);
             // The helper leaves grant b listed with 0 places. Without the entry, grant a is the
             // only holder, so n = 1: its 3 places are within O / n = 4 but above O / (n + 1) = 2.
             after.holders.erase("grant b");
             return std::pair{before, after};
         },
         '5'},
        {"a holder at O / (n + 1) rounded up: its new place taken below O / (n + 1)",
         [] { return grant_a_let_in_beside(2, 1); },
         std::nullopt},
        {"a holder refused below its share with places free",
         [] {
             AdmissionSnapshot before = empty_state();
             // Grant a holds one of four places and grant b none. Three are free, so turning b
             // away cannot be explained by a lack of room.
             before.holders = {{"grant a", 1}};
             before.let_in = before.let_in_by_other = 1;
             AdmissionSnapshot after = before;
             after.events = after.let_in_event = before.events + 1;
             after.last_let_in = {.source = boost::asio::ip::make_address("10.0.0.1"), .holder = "grant b"};
             return std::pair{before, after};
         },
         '5'},
        {"a holder refused at its share",
         [] {
             AdmissionSnapshot before = empty_state();
             // For a lone holder O / (n + 1) is 4 / 2 = 2, and grant a has that already. The
             // refusal holds although two places are free.
             before.holders = {{"grant a", 2}};
             before.let_in = before.let_in_by_other = 2;
             AdmissionSnapshot after = before;
             after.events = after.let_in_event = before.events + 1;
             after.last_let_in = {.source = boost::asio::ip::make_address("10.0.0.1"), .holder = "grant a"};
             return std::pair{before, after};
         },
         std::nullopt},
        {"a newcomer of the crowd refused while one past its grace time as crowded is there",
         [] {
             auto full = flood_of("10.1.0.", 1, 7);
             // As crowded as the others but in its grace time. The seven past theirs are what
             // makes the refusal wrong: one of them should have gone, unlike in the case where all
             // eight are in grace.
             full.push_back(waiting(8, "10.1.0.8", Claim::none, Claim::none, true));
             auto [before, after] = admission(full, "10.1.0.200", std::nullopt);
             return std::pair{before, after};
         },
         '3'},
        {"the data token refused with places free",
         [] {
             // No place is taken, so the data token is refused with all four free.
             AdmissionSnapshot before = empty_state();
             AdmissionSnapshot after = before;
             after.events = after.let_in_event = before.events + 1;
             after.last_let_in = {.source = boost::asio::ip::make_address("10.0.0.5"),
                                  .credential = gateway::LetInCredential::data_token};
             return std::pair{before, after};
         },
         '5'},
        {"another credential's connection protected before one that showed the data token",
         [] {
             auto full = flood_of("10.1.0.", 3, 6);
             // Both connections come from the same address, so just the credentials tell them
             // apart: order 2 is protected for another one, while order 1 showed the data token
             // and is left without a claim.
             full.insert(full.begin(), waiting(2, "10.2.0.1", Claim::other, Claim::other));
             full.insert(full.begin(), waiting(1, "10.2.0.1", Claim::data_token));
             AdmissionSnapshot before = empty_state();
             before.waiting = full;
             return std::pair{before, before};
         },
         '6'},
        {"a data token budget below sixteen",
         [] {
             AdmissionSnapshot before = empty_state();
             // A pool of 8 could not give the data token sixteen places, so the limit is raised
             // first; then 8 is too few.
             before.on_the_way_limit = 64;
             before.budgets.data_token = before.budgets.per_address_data_token = 8;
             return std::pair{before, before};
         },
         '4'},
    };
    for (const Case& c : cases) {
        const auto [before, after] = c.states();
        const auto broken = gateway::check_admission_contract(before, after);
        if (!c.rule) {
            // The checker's text goes into the message, since it names the rule that a sound case
            // was wrongly said to break.
            EXPECT_FALSE(broken) << c.name << ": " << broken.value_or("");
            continue;
        }
        if (!broken) {
            // Recorded without ending the test, so the remaining cases still run. The check also
            // has to come before `broken` is dereferenced below.
            ADD_FAILURE() << c.name << ": nothing found broken";
            continue;
        }
        // Just the first character, the rule's number, is compared, so the wording after it can
        // change freely.
        EXPECT_EQ(broken->front(), *c.rule) << c.name << ": " << *broken;
    }
}

// A story told to the witness: each step returns what it found broken.
using Story = std::function<std::optional<std::string>(gateway::AdmissionWitness&)>;

// 4 let-in places, 32 on the way, a grace time of 100 ms from time zero.
gateway::AdmissionWitness witness() {
    // With nothing reserved for the data token, all four let-in places are open to other
    // credentials, which is the O = 4 behind the shares in the stories.
    return gateway::AdmissionWitness(
        {.let_in_limit = 4, .on_the_way_limit = 32, .reserved_for_data_token = 0, .grace = 100ms});
}

std::chrono::steady_clock::time_point at(std::chrono::milliseconds time) {
    return std::chrono::steady_clock::time_point(time);
}

// `count` admitted connections from `prefix`1, `prefix`2, ..., numbered from `first`, at `time`.
std::optional<std::string> admit_all(gateway::AdmissionWitness& w, const std::string& prefix, std::uint64_t first,
                                     int count, std::chrono::milliseconds time) {
    for (int n = 0; n < count; ++n) {
        const std::uint64_t id = first + static_cast<std::uint64_t>(n);
        // The same number serves as the connection's id and as its order, so a story can name an
        // evicted connection by the id it gave it.
        if (auto broken = w.arrived(id, boost::asio::ip::make_address(prefix + std::to_string(n + 1)), at(time), true,
                                    id, {})) {
            return broken;
        }
    }
    return std::nullopt;
}

std::optional<std::string> arrive(gateway::AdmissionWitness& w, std::uint64_t id, const std::string& source,
                                  std::chrono::milliseconds time, bool admitted,
                                  std::vector<std::uint64_t> evicted = {}) {
    return w.arrived(id, boost::asio::ip::make_address(source), at(time), admitted, id, evicted);
}

// The data token on connections 1..count, each answered and back on its way
// in (its next answer came without a request let in).
std::optional<std::string> controller_holds(gateway::AdmissionWitness& w, int count) {
    // Each connection is let in, answered and back on its way before the next one arrives, so even
    // 17 of them never need more than the four let-in places.
    for (int n = 1; n <= count; ++n) {
        const auto id = static_cast<std::uint64_t>(n);
        if (auto broken = arrive(w, id, "10.0.0.5", 0ms, true)) return broken;
        if (auto broken = w.let_in(id, gateway::LetInCredential::data_token, {}, at(0ms), true, true)) return broken;
        if (auto broken = w.answered(id, at(0ms), id)) return broken;
        if (auto broken = w.answered(id, at(0ms), id)) return broken;
    }
    return std::nullopt;
}

// A grant of `holder` on a new connection `id` from 10.9.0.`id`; not
// granted, it may wait for a place.
std::optional<std::string> grant(gateway::AdmissionWitness& w, std::uint64_t id, const std::string& holder,
                                 bool granted, bool waits = false) {
    // Each id has its own address, so the connections differ in source even when they share a
    // holder.
    if (auto broken = arrive(w, id, "10.9.0." + std::to_string(id), 0ms, true)) return broken;
    // The `true` after `granted` says that the address was remembered. The story for promise F
    // passes false there.
    return w.let_in(id, gateway::LetInCredential::other, holder, at(0ms), granted, true, waits);
}

// Grants a and b take two places each of the four, their requests in flight.
std::optional<std::string> two_holders_fill_the_places(gateway::AdmissionWitness& w) {
    // Connections 1 and 2 go to grant a, 3 and 4 to grant b. None is answered, so all four
    // requests are still in flight when the helper returns.
    for (std::uint64_t id = 1; id <= 4; ++id) {
        if (auto broken = grant(w, id, id <= 2 ? "grant a" : "grant b", true)) return broken;
    }
    return std::nullopt;
}

TEST(AdmissionPromises, EachBrokenPromiseIsNamed) {
    struct Case {
        const char* name;
        Story story;
        // The promise's letter the text starts with; none: all hold.
        std::optional<char> promise;
    };
    const std::vector<Case> cases = {
        {"a data token connection closed with no more of them than its places",
         [](auto& w) {
             // 16 data token connections and 16 strangers fill the 32 places. At 16 the data token
             // is just within its places, so closing one of its connections breaks the promise.
             if (auto broken = controller_holds(w, 16)) return broken;
             if (auto broken = admit_all(w, "10.1.0.", 100, 16, 0ms)) return broken;
             return arrive(w, 200, "10.2.0.1", 500ms, true, {1});
         },
         'A'},
        {"a data token connection closed with more of them than its places",
         [](auto& w) {
             // One more than in the case before, with 15 strangers to keep the total at 32. The
             // seventeenth is beyond the data token's places, so one of them may go.
             if (auto broken = controller_holds(w, 17)) return broken;
             if (auto broken = admit_all(w, "10.1.0.", 100, 15, 0ms)) return broken;
             return arrive(w, 200, "10.2.0.1", 500ms, true, {1});
         },
         std::nullopt},
        {"the data token refused with let-in places free",
         [](auto& w) {
             if (auto broken = arrive(w, 1, "10.0.0.5", 0ms, true)) return broken;
             return w.let_in(1, gateway::LetInCredential::data_token, {}, at(0ms), false, true);
         },
         'A'},
        {"a stranger from a quieter /8 refused",
         [](auto& w) {
             if (auto broken = admit_all(w, "10.1.0.", 1, 32, 0ms)) return broken;
             return arrive(w, 100, "11.0.0.1", 500ms, false);
         },
         'B'},
        {"a stranger of the crowd refused",
         [](auto& w) {
             if (auto broken = admit_all(w, "10.1.0.", 1, 32, 0ms)) return broken;
             return arrive(w, 100, "10.1.0.200", 500ms, false);
         },
         std::nullopt},
        {"a stranger of a quieter /8 closed in its grace time",
         [](auto& w) {
             if (auto broken = admit_all(w, "10.1.0.", 1, 31, 0ms)) return broken;
             // Arrived at 450 ms and closed at 500, it is 50 ms old, within the grace time of 100.
             if (auto broken = arrive(w, 50, "11.0.0.1", 450ms, true)) return broken;
             return arrive(w, 100, "10.1.0.100", 500ms, true, {50});
         },
         'B'},
        {"a stranger of a quieter /8 closed past its grace time",
         [](auto& w) {
             if (auto broken = admit_all(w, "10.1.0.", 1, 31, 0ms)) return broken;
             // At 500 ms it is 200 ms old and past its grace time, yet 31 connections crowd the
             // other /8, so it should still not be the one to go.
             if (auto broken = arrive(w, 50, "11.0.0.1", 300ms, true)) return broken;
             return arrive(w, 100, "10.1.0.100", 500ms, true, {50});
         },
         'B'},
        {"a returning client's stranger closed before a never-seen one as crowded and older",
         [](auto& w) {
             if (auto broken = arrive(w, 1, "10.2.0.1", 0ms, true)) return broken;
             if (auto broken = w.let_in(1, gateway::LetInCredential::other, "grant a", at(0ms), true, true)) {
                 return broken;
             }
             w.closed(1);
             if (auto broken = arrive(w, 2, "10.3.0.1", 0ms, true)) return broken;
             // As alone in its network as connection 2 and newer, but from an address let in
             // before. Closing it while never-seen 2 stays breaks the promise.
             if (auto broken = arrive(w, 3, "10.2.0.1", 0ms, true)) return broken;
             if (auto broken = admit_all(w, "10.1.0.", 10, 30, 0ms)) return broken;
             return arrive(w, 100, "10.1.0.100", 500ms, true, {3});
         },
         'C'},
        {"a returning client's stranger beside its network's kept-alive credentials closed before a never-seen one",
         [](auto& w) {
             // Let in, kept alive, and back on its way in: it showed a credential.
             if (auto broken = arrive(w, 1, "10.2.0.1", 0ms, true)) return broken;
             if (auto broken = w.let_in(1, gateway::LetInCredential::other, "grant a", at(0ms), true, true)) {
                 return broken;
             }
             // The first answer ends the request let in and the second puts the connection back on
             // its way, so it still takes a place: 1, 2, 3 and 29 of the flood make 32.
             if (auto broken = w.answered(1, at(0ms), 1)) return broken;
             if (auto broken = w.answered(1, at(0ms), 1)) return broken;
             if (auto broken = arrive(w, 2, "10.3.0.1", 0ms, true)) return broken;
             if (auto broken = arrive(w, 3, "10.2.0.1", 0ms, true)) return broken;
             if (auto broken = admit_all(w, "10.1.0.", 10, 29, 0ms)) return broken;
             return arrive(w, 100, "10.1.0.100", 500ms, true, {3});
         },
         'C'},
        {"a holder refused below its share with places free",
         [](auto& w) {
             // Grant a holds one of four places, so three are free when grant b, which holds none,
             // is refused.
             if (auto broken = grant(w, 1, "grant a", true)) return broken;
             return grant(w, 2, "grant b", false);
         },
         'D'},
        {"a holder refused at its share",
         [](auto& w) {
             if (auto broken = grant(w, 1, "grant a", true)) return broken;
             if (auto broken = grant(w, 2, "grant a", true)) return broken;
             // Two places are grant a's share, 4 / (1 + 1), so a third may be refused although two
             // are still free.
             return grant(w, 3, "grant a", false);
         },
         std::nullopt},
        {"a holder let in above O / (n + 1)",
         [](auto& w) {
             if (auto broken = grant(w, 1, "grant a", true)) return broken;
             if (auto broken = grant(w, 2, "grant a", true)) return broken;
             // The same third request as in the case before, now granted: grant a already had 2,
             // which is not below its share.
             return grant(w, 3, "grant a", true);
         },
         'E'},
        {"a holder refused at once while a richer holder's request is in flight",
         [](auto& w) {
             if (auto broken = two_holders_fill_the_places(w)) return broken;
             // Grant c holds nothing and does not wait, although grants a and b hold two places
             // each that their answers would free.
             return grant(w, 5, "grant c", false);
         },
         'D'},
        {"a holder waiting for a place a richer holder's request in flight holds, then handed it",
         [](auto& w) {
             if (auto broken = two_holders_fill_the_places(w)) return broken;
             if (auto broken = grant(w, 5, "grant c", false, true)) return broken;
             // The order matters: connection 1 is answered, its place is taken back for grant c,
             // and only then is 5 let in. That leaves a with 1, b with 2 and c with 1, four in
             // all.
             if (auto broken = w.answered(1, at(10ms), 1)) return broken;
             if (auto broken = w.taken_back(1, "grant c", at(10ms), 100)) return broken;
             return w.let_in(5, gateway::LetInCredential::other, "grant c", at(10ms), true, true);
         },
         std::nullopt},
        {"a holder refused as its wait for a place ends",
         [](auto& w) {
             if (auto broken = two_holders_fill_the_places(w)) return broken;
             if (auto broken = grant(w, 5, "grant c", false, true)) return broken;
             // The second let_in on connection 5 is the outcome of its wait. No request was
             // answered in between, so no place came free and the refusal stands.
             return w.let_in(5, gateway::LetInCredential::other, "grant c", at(2s), false, true);
         },
         std::nullopt},
        {"a holder refused at once while another waits for a place",
         [](auto& w) {
             if (auto broken = two_holders_fill_the_places(w)) return broken;
             if (auto broken = grant(w, 5, "grant c", false, true)) return broken;
             // Grant c is already waiting, so grant d may be turned away at once instead of
             // waiting too.
             return grant(w, 6, "grant d", false);
         },
         std::nullopt},
        {"an address let in and not remembered",
         [](auto& w) {
             if (auto broken = arrive(w, 1, "10.2.0.1", 0ms, true)) return broken;
             return w.let_in(1, gateway::LetInCredential::other, "grant a", at(0ms), true, false);
         },
         'F'},
    };
    for (const Case& c : cases) {
        // A witness gathers the events it is told, so each story needs a new one or it would be
        // judged on the story before.
        auto w = witness();
        const auto broken = c.story(w);
        if (!c.promise) {
            EXPECT_FALSE(broken) << c.name << ": " << broken.value_or("");
            continue;
        }
        if (!broken) {
            ADD_FAILURE() << c.name << ": nothing found broken";
            continue;
        }
        EXPECT_EQ(broken->front(), *c.promise) << c.name << ": " << *broken;
    }
}

TEST(AdmissionPromises, ThePoolsStateIsComparedWithWhatHappened) {
    // The same limits and grace time as the witness has, so that a difference found below comes
    // from the connections and not from the settings.
    AdmissionPool pool({.let_in_limit = 4, .on_the_way_limit = 32, .grace = 100ms});
    gateway::ListenerCounters counters;
    auto w = witness();
    const auto stranger = pool.admit(boost::asio::ip::make_address("10.1.0.1"), -1, counters, "test");
    ASSERT_TRUE(stranger);
    // Tells the witness of the same admission that the pool just made, from the same address.
    ASSERT_FALSE(arrive(w, 7, "10.1.0.1", 0ms, true));
    AdmissionSnapshot state = pool.snapshot();
    // The lines below change the first entry, so the list must not be empty.
    ASSERT_EQ(state.waiting.size(), 1U);
    // (The witness was told the pool's number for it as 7.)
    state.waiting.front().order = 7;
    EXPECT_FALSE(w.agrees(state)) << w.agrees(state).value_or("");
    // Protected without a credential shown, as the pool's own flags may say.
    state.waiting.front().claim = Claim::other;
    // Set together with the claim, so the entry agrees with itself: only the history of events
    // shows that no credential was ever let in on it.
    state.waiting.front().credential_before = true;
    // Asserted rather than expected, as the next line dereferences the result.
    ASSERT_TRUE(w.agrees(state));
    EXPECT_EQ(w.agrees(state)->front(), 'G');
    // One more on its way in than there is.
    state.waiting.front().claim = Claim::none;
    // A copy of the first entry, then numbered 8, which the witness was never told of.
    state.waiting.push_back(state.waiting.front());
    state.waiting.back().order = 8;
    ASSERT_TRUE(w.agrees(state));
    EXPECT_EQ(w.agrees(state)->front(), 'G');
}

}  // namespace
}  // namespace tamber_worker::gateway_test
