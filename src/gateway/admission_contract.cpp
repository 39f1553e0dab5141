// The admission contract's rules (admission_pool.hpp) checked on the pool's
// state, recomputed here from the snapshot alone: what the pool keeps
// counted as it goes is what is being checked.
#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gateway/admission_contract.hpp"
#include "gateway/admission_pool.hpp"

namespace tamber_worker::gateway {

namespace {

using Claim = AdmittedConnection::Claim;
using Waiting = AdmissionSnapshot::Waiting;
using Address = boost::asio::ip::address;

std::string text_of(const Address& address) { return address.to_string(); }
std::string text_of(AddressKey key) { return address_of_key(key).to_string(); }

// The levels a stranger crowds: /24, /16, /8 and its address.
constexpr std::size_t kCrowdLevels = 4;

// Levels 0 to 2 use the groups the snapshot carries; level 3 is the single address.
AddressKey group_at(const Waiting& connection, std::size_t level) {
    return level < 3 ? connection.groups.at(level) : connection.source;
}

// The strangers (connections that showed no credential) each group holds,
// per level (/24, /16, /8, address): each level's groups of strangers,
// sorted, counted by their runs.
struct GroupCounts {
    std::array<std::vector<AddressKey>, kCrowdLevels> groups;
    // The size of the largest group at each level, or zero when there are no strangers.
    std::array<std::size_t, kCrowdLevels> most{};

    // Sorting puts equal keys side by side, so a group's size is the length of its run: keys A, A,
    // B give a largest group of 2. Connections that showed a credential are left out and so never
    // add to the crowding of their network.
    explicit GroupCounts(const std::vector<Waiting>& waiting) {
        for (std::size_t level = 0; level < kCrowdLevels; ++level) {
            auto& sorted = groups.at(level);
            // (The last count's storage, taken back: one allocation less an event.)
            sorted = std::move(spare().at(level));
            sorted.clear();
            sorted.reserve(waiting.size());
            for (const Waiting& connection : waiting) {
                if (!connection.credential_before) sorted.push_back(group_at(connection, level));
            }
            std::ranges::sort(sorted);
            for (auto run = sorted.begin(); run != sorted.end();) {
                // Jumps straight to the end of the run, so each group is measured once.
                const auto end = std::ranges::upper_bound(run, sorted.end(), *run);
                most.at(level) = std::max(most.at(level), static_cast<std::size_t>(end - run));
                run = end;
            }
        }
    }
    GroupCounts(const GroupCounts&) = delete;
    GroupCounts& operator=(const GroupCounts&) = delete;
    ~GroupCounts() {
        for (std::size_t level = 0; level < kCrowdLevels; ++level) spare().at(level) = std::move(groups.at(level));
    }
    // One set of vectors per thread, so checks on different threads do not share storage. What the
    // constructor moves out of here may still hold old keys, which is why it clears each vector
    // before filling it.
    static std::array<std::vector<AddressKey>, kCrowdLevels>& spare() {
        thread_local std::array<std::vector<AddressKey>, kCrowdLevels> vectors;
        return vectors;
    }
    // Relies on the vectors being sorted. A group without strangers gives an empty range and so
    // zero.
    [[nodiscard]] std::size_t of(std::size_t level, AddressKey group) const {
        const auto [first, last] = std::ranges::equal_range(groups.at(level), group);
        return static_cast<std::size_t>(last - first);
    }
};

// The boundary counts as past: a connection exactly as old as the grace time has used it up.
// AdmissionWitness::in_grace draws the line at the same instant.
bool past_grace(const AdmissionSnapshot& state, const Waiting& connection) {
    return connection.arrived <= state.now - state.grace;
}

// What a connection's own credential earns it.
Claim proven_claim(const Waiting& connection) {
    // The data token is looked at first because a connection may have shown both kinds of
    // credential, and the data token's claim is the one that then counts.
    if (connection.data_token_before) return Claim::data_token;
    return connection.credential_before ? Claim::other : Claim::none;
}

// What decides who goes first (the higher), and nothing else of the
// connection but its age: its tier (one that showed no credential, then one
// that showed one), its network rank, then, of one that showed none,
// whether its grace time is over.
using EvictionKey = std::tuple<int, std::size_t, std::size_t, std::size_t, std::size_t, int>;
// Tuples compare from the left, so a wider network outweighs any narrower one: a stranger whose /8
// holds 5 strangers and /16 holds 2 goes before one with 4 in both. For a connection that showed a
// credential the counts are still those of the strangers around it, and its grace time plays no
// part.
EvictionKey eviction_key(const AdmissionSnapshot& state, const GroupCounts& counts, const Waiting& connection) {
    const bool stranger = !connection.credential_before;
    return {stranger ? 1 : 0,
            counts.of(2, connection.groups[2]),
            counts.of(1, connection.groups[1]),
            counts.of(0, connection.groups[0]),
            counts.of(3, connection.source),
            // Past its grace time, then in it, then in it after its handshake.
            !stranger ? 0 : (past_grace(state, connection) ? 2 : (connection.handshaken ? 0 : 1))};
}

// The same network rank: only the grace time (and age) tells the two apart.
bool same_networks(const EvictionKey& one, const EvictionKey& other) {
    return std::get<0>(one) == std::get<0>(other) && std::get<1>(one) == std::get<1>(other) &&
           std::get<2>(one) == std::get<2>(other) && std::get<3>(one) == std::get<3>(other) &&
           std::get<4>(one) == std::get<4>(other);
}

// Lower is better: the data token, then another credential, then none. Paired with the order of
// arrival it gives the ranking used for rule 6.
int rank_of(const Waiting& connection) {
    if (connection.data_token_before) return 0;
    return connection.credential_before ? 1 : 2;
}

// Checks what must hold of the pool at any moment, whatever event led there. It returns the first
// rule found broken, as a text that starts with the rule's number, so a later breach can hide
// behind an earlier one.
std::optional<std::string> check_state(const AdmissionSnapshot& state) {
    const std::size_t pool = state.on_the_way_limit;
    const auto& budgets = state.budgets;
    // Rule 4: budgets that scale; none but the data token's above half the
    // pool, the data token's never below its least.
    const std::size_t data_token_least = std::min(AdmissionPool::kLeastProtectedForDataToken, pool);
    const std::array<std::pair<const char*, std::size_t>, 3> named{{{"per-network", budgets.per_network},
                                                                    {"per-address", budgets.per_address},
                                                                    {"other credentials'", budgets.other}}};
    for (const auto& [name, budget] : named) {
        // The half is rounded down. In a pool of 1 it is 0, so zero is the only budget that
        // passes, which is why the test for a zero budget starts at a pool of 2.
        if (budget > pool / 2) return fmt::format("4: the {} budget {} is above half the pool of {}", name, budget, pool);
        if (pool >= 2 && budget == 0) return fmt::format("4: the {} budget is zero in a pool of {}", name, pool);
    }
    for (const std::size_t budget : {budgets.data_token, budgets.per_address_data_token}) {
        // In a small pool the required least may be more than half the places. The upper bound
        // then rises to that least, and the budget has to equal it exactly.
        if (budget < data_token_least || budget > std::max(pool / 2, data_token_least)) {
            return fmt::format("4: a data token budget of {} in a pool of {}", budget, pool);
        }
    }
    // The total may pass half the pool only as far as the data token's own budget does, which
    // happens in small pools.
    if (budgets.all > std::max(pool / 2, budgets.data_token)) {
        return fmt::format("4: the whole protection budget {} is above half the pool of {}", budgets.all, pool);
    }
    // Rule 1: protection within every budget, and only of a connection that
    // showed the credential it is protected by.
    std::size_t by_data_token = 0;
    std::size_t by_other = 0;
    std::map<AddressKey, std::size_t> per_network;
    std::map<AddressKey, std::size_t> per_address;
    for (const Waiting& connection : state.waiting) {
        if (connection.claim == Claim::none) continue;
        // The claim must match exactly, so a connection that showed the data token but is
        // protected as one of another credential is reported too.
        if (connection.claim != proven_claim(connection)) {
            return fmt::format("1: connection {} of {} is protected by a credential it did not show", connection.order,
                               text_of(connection.source));
        }
        (connection.claim == Claim::data_token ? by_data_token : by_other) += 1;
        const std::size_t address = ++per_address[connection.source];
        // Protected connections of both kinds add to the count at an address, while the budget it
        // is held to is that of the connection just counted.
        const std::size_t address_budget =
            connection.claim == Claim::data_token ? budgets.per_address_data_token : budgets.per_address;
        // The network's count is raised only when the claim is another credential's, because the
        // second operand is not evaluated otherwise. Connections protected by the data token
        // therefore use up nothing of the per-network budget.
        if (connection.claim == Claim::other && ++per_network[connection.groups[0]] > budgets.per_network) {
            return fmt::format("1: network {} holds {} protected by other credentials, over its budget of {}",
                               text_of(connection.groups[0]), per_network[connection.groups[0]], budgets.per_network);
        }
        if (address > address_budget) {
            return fmt::format("1: address {} holds {} protected, over its budget of {}", text_of(connection.source),
                               address, address_budget);
        }
    }
    // The two sums are tested apart and together: each kind can be within its own budget while
    // both exceed the common one.
    if (by_data_token > budgets.data_token || by_other > budgets.other || by_data_token + by_other > budgets.all) {
        return fmt::format("1: {} protected by the data token and {} by others, over the budgets {}, {} and {} together",
                           by_data_token, by_other, budgets.data_token, budgets.other, budgets.all);
    }
    // Asked only of pools at least twice the data token's least. In a smaller one that least is
    // more than half the places, so the promise of room for a newcomer is not made.
    if (pool >= 2 * AdmissionPool::kLeastProtectedForDataToken && state.waiting.size() >= pool &&
        by_data_token + by_other >= state.waiting.size()) {
        return std::string("4: a full pool holds no connection a never-seen client may take");
    }
    // Rule 6: within an address, protection goes by rank.
    std::map<AddressKey, std::pair<std::pair<int, std::uint64_t>, std::pair<int, std::uint64_t>>> bounds;
    for (const Waiting& connection : state.waiting) {
        // Only addresses with something protected matter, since the rule compares protected with
        // unprotected at one address. Connections that showed no credential could not be protected
        // and are passed over.
        if (!per_address.contains(connection.source) || proven_claim(connection) == Claim::none) continue;
        const std::pair rank{rank_of(connection), connection.order};
        // The starting ranks -1 and 4 lie outside the real ones, 0 to 2. An address with no
        // unprotected candidate keeps the 4 and so passes the comparison below.
        auto [entry, added] = bounds.try_emplace(connection.source, std::pair{std::pair{-1, std::uint64_t{0}},
                                                                              std::pair{4, std::uint64_t{0}}});
        // first: the worst protected; second: the best unprotected.
        if (connection.claim != Claim::none) {
            entry->second.first = std::max(entry->second.first, rank);
        } else {
            entry->second.second = std::min(entry->second.second, rank);
        }
    }
    for (const auto& [address, worst_and_best] : bounds) {
        // Pairs compare by rank and then by order, so among equals the older must be the protected
        // one: with order 7 protected and order 3 not, both of rank 1, (1, 3) is below (1, 7) and
        // the rule is broken.
        if (worst_and_best.second < worst_and_best.first) {
            return fmt::format("6: at {} connection {} is protected while {} of better rank is not", text_of(address),
                               worst_and_best.first.second, worst_and_best.second.second);
        }
    }
    // Rule 5: the let-in places and the memory.
    const std::size_t others = state.let_in_limit - state.reserved_for_data_token;
    // The second test is what keeps the data token's reserve free: the other credentials together
    // may hold no more than the limit less that reserve.
    if (state.let_in > state.let_in_limit || state.let_in_by_other > others) {
        return fmt::format("5: {} let in ({} by others) over the limits {} and {}", state.let_in,
                           state.let_in_by_other, state.let_in_limit, others);
    }
    if (state.memory_most_of_one_holder > LetInMemory::kAddressesPerHolder) {
        return fmt::format("5: the let-in memory keeps {} addresses of one holder in one network",
                           state.memory_most_of_one_holder);
    }
    return std::nullopt;
}

// Replays the last admission on the state before it: the evictions are judged one at a time in the
// order given, then the outcome is judged on what is left. Ages, grace time and the limit are read
// from `before`. The result is the first rule found broken, or nothing.
std::optional<std::string> check_admission(const AdmissionSnapshot& before, const AdmissionSnapshot& after) {
    const auto& admission = after.last_admission;
    // What was on its way in, less each connection evicted as it goes (a
    // copy only when there are evictions to take out).
    // (Its storage kept from one check to the next.)
    thread_local std::vector<Waiting> remaining;
    remaining.clear();
    if (!admission.evicted.empty()) remaining.assign(before.waiting.begin(), before.waiting.end());
    // With evictions this refers to the copy, so an erase further down shows through it in the
    // later counts. Without them it refers to the snapshot itself.
    const std::vector<Waiting>& waiting = admission.evicted.empty() ? before.waiting : remaining;
    const std::string newcomer = text_of(admission.newcomer);
    const AddressKey newcomer_key = address_key(admission.newcomer);
    const std::array own{group_key(newcomer_key, 0), group_key(newcomer_key, 1), group_key(newcomer_key, 2),
                         newcomer_key};
    // A newcomer showed no credential yet: whatever its address's history,
    // it is of the crowd when its groups and its address are as crowded as
    // the most crowded; one that proved the data token's standing is not.
    const auto of_the_crowd = [&](const GroupCounts& counts) {
        // Being as crowded as the most crowded at all four levels is needed; falling short at one
        // is enough to be out. With a largest /24 of 3, a newcomer whose /24 holds 2 is not of the
        // crowd. When no stranger is waiting, each maximum is zero and an unproven newcomer counts
        // as of the crowd.
        bool crowd = !admission.proven;
        for (std::size_t level = 0; crowd && level < kCrowdLevels; ++level) {
            crowd = counts.of(level, own.at(level)) >= counts.most.at(level);
        }
        return crowd;
    };
    // Judged once, as it arrives: the rooms made for it can leave its groups
    // as crowded as any, which makes it no more of the crowd.
    const bool crowd = of_the_crowd(GroupCounts(before.waiting));
    // Whether one of the crowd may take the place of `connection`.
    const auto open_to_the_crowd = [&](const GroupCounts& counts, const Waiting& connection) {
        const auto key = eviction_key(before, counts, connection);
        // Equality is enough here because no group can hold more strangers than the maximum at its
        // level. All four levels and the grace time must agree before one of the crowd may push
        // this connection out.
        return past_grace(before, connection) && std::get<1>(key) == counts.most[2] &&
               std::get<2>(key) == counts.most[1] && std::get<3>(key) == counts.most[0] &&
               std::get<4>(key) == counts.most[3];
    };
    for (const std::uint64_t evicted : admission.evicted) {
        const auto victim = std::ranges::find(remaining, evicted, &Waiting::order);
        if (victim == remaining.end()) return fmt::format("1: {} evicted {}, not on its way in", newcomer, evicted);
        // Protection is absolute for evictions: it holds even against a newcomer that proved the
        // data token's standing.
        if (victim->claim != Claim::none) {
            return fmt::format("1: {} evicted the protected connection {} of {}", newcomer, evicted,
                               text_of(victim->source));
        }
        // Counted anew for each eviction, because the one before may have changed which groups are
        // the most crowded. The victim is still among the counted, as it was when it was chosen.
        const GroupCounts counts(waiting);
        if (crowd && !open_to_the_crowd(counts, *victim)) {
            return fmt::format("3: {}, of the crowd, evicted {} in its grace time or of a quieter group", newcomer,
                               evicted);
        }
        // The victim is of the highest tier, then network rank, then the
        // oldest, among those that could go.
        const auto victim_key = eviction_key(before, counts, *victim);
        // Compares the victim with each other connection that could have gone. For a newcomer of
        // the crowd that leaves only those it may replace, so a connection it has no right to push
        // out is not held against the choice.
        for (const Waiting& connection : waiting) {
            if (connection.claim != Claim::none || (crowd && !open_to_the_crowd(counts, connection))) continue;
            const auto key = eviction_key(before, counts, connection);
            if (std::get<0>(key) > std::get<0>(victim_key)) {
                return fmt::format("2: {} evicted {} of {} while {} of {}, of a tier that goes first, was there",
                                   newcomer, evicted, text_of(victim->source), connection.order,
                                   text_of(connection.source));
            }
            // Tested ahead of the general comparison so that a choice wrong only in the grace time
            // is reported under rule 2, not as a breach of the overall ranking.
            if (same_networks(key, victim_key) && std::get<5>(key) > std::get<5>(victim_key)) {
                return fmt::format("2: {} evicted {} of {} in its grace time while {} of {}, of groups as crowded, was "
                                   "past its own",
                                   newcomer, evicted, text_of(victim->source), connection.order,
                                   text_of(connection.source));
            }
            // With equal keys the lower order, which is the older connection, should go first. The
            // victim compared with itself has the same key and the same order and passes.
            if (key > victim_key || (key == victim_key && connection.order < victim->order)) {
                return fmt::format("1: {} evicted {} of {} before {} of {}, which ranks higher", newcomer, evicted,
                                   text_of(victim->source), connection.order, text_of(connection.source));
            }
        }
        // Erased only after it was judged, since `victim` is an iterator into this vector and the
        // messages above read from it.
        remaining.erase(victim);
    }
    if (admission.admitted) {
        // The list holds what was left before the newcomer joined, so it must be below the limit:
        // 32 waiting with a limit of 32 and no eviction means it came in over the limit.
        if (waiting.size() >= before.on_the_way_limit) return fmt::format("3: {} got in over the limit", newcomer);
        return std::nullopt;
    }
    if (waiting.size() < before.on_the_way_limit) return fmt::format("3: {} was refused with places free", newcomer);
    // (Below 32 places the data token's protected may fill the pool.)
    if (std::ranges::none_of(waiting, [](const Waiting& connection) { return connection.claim == Claim::none; })) {
        return std::nullopt;
    }
    // With an unprotected connection on its way in, a newcomer that is not of the crowd had
    // somebody to replace, so the refusal breaks the rule.
    if (!crowd) return fmt::format("3: {}, not of the crowd, was refused", newcomer);
    // Counted on what the evictions left. A newcomer of the crowd may be refused only if none of
    // the remaining connections was open to it.
    const GroupCounts counts(waiting);
    for (const Waiting& connection : waiting) {
        if (connection.claim == Claim::none && open_to_the_crowd(counts, connection)) {
            return fmt::format("3: {}, of the crowd, was refused while connection {} of {}, past its grace time and "
                               "as crowded, was there",
                               newcomer, connection.order, text_of(connection.source));
        }
    }
    return std::nullopt;
}

// The even share of `places` among `sharing` and one more, one at least.
std::size_t even_share(std::size_t places, std::size_t sharing) {
    // Rounded down: 10 places among 3 sharing give 10 / 4 = 2.
    return std::max<std::size_t>(places / (sharing + 1), 1);
}

// The places a holder may hold of `places` among `sharing` and one more: a
// new one while it holds less than an even part, so up to that part rounded
// up; one at least.
std::size_t places_a_holder_may_hold(std::size_t places, std::size_t sharing) {
    // The addition before the division rounds up: 10 places among 3 sharing give 13 / 4 = 3.
    // Callers count the asking holder in `sharing`, so the extra one leaves room for a holder yet
    // to come: a holder alone with 192 places may hold 193 / 2 = 96.
    return std::max<std::size_t>((places + sharing) / (sharing + 1), 1);
}

// The holders sharing the other credentials' places in `state`, with `holder`.
std::size_t sharing_of(const AdmissionSnapshot& state, const std::string& holder) {
    // A set of names, so a holder that both holds places and waits for one is counted once.
    std::set<std::string, std::less<>> sharing = state.waiting_holders;
    for (const auto& [name, count] : state.holders) sharing.insert(name);
    sharing.insert(holder);
    return sharing.size();
}

// Judges a refusal on the state before it and a grant on the state after it, so the count used for
// a grant already includes the place just taken. Returns nothing when the last answer was within
// the rules.
std::optional<std::string> check_let_in(const AdmissionSnapshot& before, const AdmissionSnapshot& after) {
    const auto& let_in = after.last_let_in;
    const std::size_t others = after.let_in_limit - after.reserved_for_data_token;
    if (!let_in.granted) {
        // With all let-in places taken a refusal is in order for any credential, the data token
        // included.
        if (before.let_in >= before.let_in_limit) return std::nullopt;
        if (let_in.credential == LetInCredential::data_token) {
            return fmt::format("5: the data token from {} was refused with {} of {} places taken",
                               text_of(let_in.source), before.let_in, before.let_in_limit);
        }
        // Another credential: refused only for its share, or with the others' places taken.
        if (let_in.holder.empty() || before.let_in_by_other >= others) return std::nullopt;
        const auto held = before.holders.find(let_in.holder);
        const std::size_t count = held == before.holders.end() ? 0 : held->second;
        const std::size_t share = places_a_holder_may_hold(others, sharing_of(before, let_in.holder));
        // (A scraper's part is of its networks, from its /8 down.)
        const AddressKey eight = group_key(address_key(let_in.source), 2);
        // Comparing at /8 covers the narrower levels too, since addresses that share a /16 or a
        // /24 also share their /8. One scraper in that network is reason enough for the refusal.
        const bool scraper_holds =
            let_in.holder == kScrapeTokenHolder && std::ranges::any_of(before.scrapers, [&](const auto& scraper) {
                return group_key(address_key(scraper.first), 2) == eight;
            });
        // A holder below its share, with a place free and no scraper of its network in the way,
        // should have been let in.
        if (count < share && !scraper_holds) {
            return fmt::format("5: holder \"{}\" from {} was refused holding {} of its share of {} with {} of {} "
                               "places taken",
                               let_in.holder, text_of(let_in.source), count, share, before.let_in_by_other, others);
        }
        return std::nullopt;
    }
    // A further request on a place the holder has already takes nothing new, so the shares are not
    // looked at.
    if (!let_in.new_share || let_in.holder.empty()) return std::nullopt;
    const std::size_t sharing = sharing_of(after, let_in.holder);
    const std::size_t share = places_a_holder_may_hold(others, sharing);
    const auto held = after.holders.find(let_in.holder);
    const std::size_t count = held == after.holders.end() ? 0 : held->second;
    // The count includes the new place, so reaching the share exactly is allowed: with a share of
    // 96 the 96th place passes and the 97th is reported.
    if (count > share) {
        return fmt::format("5: holder \"{}\" took a place holding O / (n + 1) already: {} of {} shared by {}",
                           let_in.holder, count, others, sharing);
    }
    if (let_in.holder != kScrapeTokenHolder) return std::nullopt;
    // Scrapers that wait are counted with those that hold places, and the set keeps an address in
    // both groups from counting twice.
    std::set<Address> scrapers = after.waiting_scrapers;
    for (const auto& [address, places] : after.scrapers) scrapers.insert(address);
    scrapers.insert(let_in.source);
    const auto scraped = after.scrapers.find(let_in.source);
    const std::size_t scraper_count = scraped == after.scrapers.end() ? 0 : scraped->second;
    // The scrape token's share is divided once more among its addresses, rounded down: a share of
    // 96 with one scraper allows that scraper 48.
    if (scraper_count > even_share(share, scrapers.size())) {
        return fmt::format("5: scraper {} took a place above its part of the scrape token's share: {} of {} among {}",
                           text_of(let_in.source), scraper_count, share, scrapers.size());
    }
    return std::nullopt;
}

}  // namespace

// The state rules are checked on each call. An event is checked only when it is the latest one,
// and an admission and a let-in each have their own check.
std::optional<std::string> check_admission_contract(const AdmissionSnapshot& before, const AdmissionSnapshot& after) {
    if (auto broken = check_state(after)) return broken;
    // Exactly one event may lie between the two snapshots. With more, `before` would not be the
    // state the last event met, and judging the event against it would report breaches that never
    // happened.
    if (after.events != before.events + 1) return std::nullopt;
    if (after.admission_event == after.events) return check_admission(before, after);
    if (after.let_in_event == after.events) return check_let_in(before, after);
    return std::nullopt;
}

}  // namespace tamber_worker::gateway

namespace tamber_worker::gateway {

namespace {

using Address = boost::asio::ip::address;

constexpr auto kRefusedHolderWaits = std::chrono::duration_cast<AdmissionWitness::Clock::duration>(
    AdmissionPool::kHolderWaits);

std::string text_of_key(AddressKey key) { return address_of_key(key).to_string(); }

}  // namespace

// The witness keeps its own account of the pool from the events it is told, so they must come in
// the order they happened. The event methods that return Broken give the first promise found
// broken, its letter in front; they can return before the account is brought up to date. agrees()
// then compares the account with a snapshot.
AdmissionWitness::AdmissionWitness(const Settings& settings) : settings_(settings) {}

std::size_t AdmissionWitness::data_token_budget() const {
    const std::size_t pool = settings_.on_the_way_limit;
    // A quarter of the pool, raised to the data token's least, which is itself capped at the pool.
    // In a tiny pool the budget is therefore the whole of it and no more.
    return std::max(pool / 4, std::min(AdmissionPool::kLeastProtectedForDataToken, pool));
}

// Both conditions matter: a let-in connection, or one that ever showed a credential, adds nothing
// to the crowding of its networks.
bool AdmissionWitness::stranger(const Connection& connection) const {
    return connection.on_the_way && !connection.showed_credential;
}

bool AdmissionWitness::in_grace(const Connection& connection, Clock::time_point now) const {
    return now - connection.since < settings_.grace;
}

// The higher value goes first: 2 past the grace time, 1 in the grace time it came with, 0 in the
// one its handshake began.
int AdmissionWitness::grace_order(const Connection& connection, Clock::time_point now) const {
    if (!in_grace(connection, now)) return 2;
    return connection.handshaken ? 0 : 1;
}

std::size_t AdmissionWitness::strangers_at(AddressKey address) const {
    const auto found = address_strangers_.find(address);
    // No entry means no strangers, because count_stranger removes an address when its count falls
    // to zero.
    return found == address_strangers_.end() ? 0 : found->second;
}

bool AdmissionWitness::of_the_crowd(const std::array<AddressKey, 3>& groups, AddressKey source) const {
    for (std::size_t level = 0; level < groups.size(); ++level) {
        const auto& crowding = crowding_.at(level);
        // crowding_ maps a group size to how many groups have that size, so its last key is the
        // size of the largest. Groups of 3, 3 and 1 are kept as {1: 1, 3: 2}, which gives 3.
        const std::size_t most = crowding.empty() ? 0 : crowding.rbegin()->first;
        if (strangers_in(level, groups.at(level)) < most) return false;
    }
    const std::size_t most = address_crowding_.empty() ? 0 : address_crowding_.rbegin()->first;
    // Zero strangers everywhere makes this true as well: a newcomer to an empty pool counts as of
    // the crowd.
    return strangers_at(source) >= most;
}

// True when `one` is at least as crowded at each of the three network levels and at its address.
// Two connections can fail this both ways round, when each is the more crowded at a different
// level.
bool AdmissionWitness::as_crowded(const Connection& one, const Connection& other) const {
    for (std::size_t level = 0; level < one.groups.size(); ++level) {
        if (strangers_in(level, one.groups.at(level)) < strangers_in(level, other.groups.at(level))) return false;
    }
    return strangers_at(one.source) >= strangers_at(other.source);
}

std::size_t AdmissionWitness::strangers_in(std::size_t level, AddressKey group) const {
    const auto found = strangers_.at(level).find(group);
    return found == strangers_.at(level).end() ? 0 : found->second;
}

// Strictly below the largest at all three levels; the address itself is not looked at. This is not
// the opposite of of_the_crowd: with 1 of 3 at /24 but 3 of 3 at /8 a newcomer is neither. With no
// strangers nothing is below zero, so the answer is false.
bool AdmissionWitness::less_crowded(const std::array<AddressKey, 3>& groups) const {
    for (std::size_t level = 0; level < groups.size(); ++level) {
        const auto& crowding = crowding_.at(level);
        const std::size_t most = crowding.empty() ? 0 : crowding.rbegin()->first;
        if (strangers_in(level, groups.at(level)) >= most) return false;
    }
    return true;
}

// Call this once when a connection becomes a stranger and once when it stops being one, before the
// flags that stranger() reads are changed. Removing a connection that was never added would wrap
// the count below zero.
void AdmissionWitness::count_stranger(const Connection& connection, bool add) {
    std::size_t& at_address = address_strangers_[connection.source];
    // The old size leaves the tally and the new one enters it. When an address goes from 2
    // strangers to 3, the tally for 2 loses one address and the tally for 3 gains one; empty
    // tallies are erased so that the last key stays the true maximum.
    if (at_address > 0) {
        const auto addresses = address_crowding_.find(at_address);
        if (--addresses->second == 0) address_crowding_.erase(addresses);
    }
    at_address = add ? at_address + 1 : at_address - 1;
    if (at_address > 0) {
        ++address_crowding_[at_address];
    } else {
        // `at_address` refers into this entry and must not be used after the erase.
        address_strangers_.erase(connection.source);
    }
    for (std::size_t level = 0; level < connection.groups.size(); ++level) {
        auto& counts = strangers_.at(level);
        auto& crowding = crowding_.at(level);
        std::size_t& count = counts[connection.groups.at(level)];
        if (count > 0) {
            const auto groups = crowding.find(count);
            if (--groups->second == 0) crowding.erase(groups);
        }
        count = add ? count + 1 : count - 1;
        if (count > 0) {
            ++crowding[count];
        } else {
            counts.erase(connection.groups.at(level));
        }
    }
}

// Takes a connection out of the let-in counts only. Callers that keep the connection must set its
// place anew, or put it back on its way in. Repeated calls are harmless, as the flag is cleared
// first.
void AdmissionWitness::leave_let_in(Connection& connection) {
    if (!connection.let_in) return;
    connection.let_in = false;
    --let_in_count_;
    // The data token's places are counted in the total alone, with no holder and no part in the
    // others' number.
    if (connection.by_data_token) return;
    --let_in_by_other_;
    if (connection.holder.empty()) return;
    if (const auto held = holders_.find(connection.holder); held != holders_.end() && --held->second == 0) {
        holders_.erase(held);
    }
    if (connection.holder == kScrapeTokenHolder) {
        for (std::size_t level = 0; level < 3; ++level) {
            auto& scraping = scraping_groups_.at(level);
            if (const auto held = scraping.find(connection.groups.at(level));
                held != scraping.end() && --held->second == 0) {
                scraping.erase(held);
            }
        }
    }
    // Cleared last because the lookups above still need the name.
    connection.holder.clear();
}

// Judges one eviction against the account as it stood and only then removes the victim, so the
// counts in the checks still include it. The newcomer is not counted yet.
AdmissionWitness::Broken AdmissionWitness::evicted(std::uint64_t victim_id, Clock::time_point now,
                                                   const std::string& newcomer, bool crowd) {
    const auto found = connections_.find(victim_id);
    if (found == connections_.end() || !found->second.on_the_way) {
        return fmt::format("G: {} closed connection {} to make room, which was not on its way in", newcomer, victim_id);
    }
    Connection& victim = found->second;
    const std::string source = text_of_key(victim.source);
    // The count includes the victim. With a budget of 16, closing one of 16 such connections
    // breaks the promise, while closing one of 17 does not.
    if (victim.showed_data_token && data_token_on_the_way_ <= data_token_budget()) {
        return fmt::format("A: {} closed connection {} of {}, which carried the data token, with {} such on their way "
                           "in within the data token's {} places",
                           newcomer, victim_id, source, data_token_on_the_way_, data_token_budget());
    }
    if (stranger(victim)) {
        const bool returning = returning_.contains(victim.source);
        // Checked for strangers alone, in or past their grace time. The letter tells whether the
        // victim's address had passed a credential check before (C) or not (B).
        if (less_crowded(victim.groups)) {
            return fmt::format("{}: {} closed connection {} of {}, its networks each less crowded "
                               "than the most crowded ({} /8, {} /16, {} /24 strangers)",
                               returning ? 'C' : 'B', newcomer, victim_id, source,
                               strangers_in(2, victim.groups[2]), strangers_in(1, victim.groups[1]),
                               strangers_in(0, victim.groups[0]));
        }
        if (returning) {
            // A never-seen client's stranger that should have gone first.
            const int victim_grace = grace_order(victim, now);
            for (const auto& [id, other] : connections_) {
                // Only strangers from addresses never let in are compared: the promise is that an
                // address let in before does not fare worse than they do.
                if (id == victim_id || !stranger(other) || returning_.contains(other.source)) continue;
                const int other_grace = grace_order(other, now);
                // One that has more claim to its grace time than the victim was not due to go
                // first, so it proves nothing.
                if (other_grace < victim_grace) continue;
                bool as_crowded = true;
                bool more_crowded = false;
                for (std::size_t level = 0; as_crowded && level < 3; ++level) {
                    const std::size_t theirs = strangers_in(level, other.groups.at(level));
                    const std::size_t its = strangers_in(level, victim.groups.at(level));
                    // The other must match or exceed the victim at each level, and `more_crowded`
                    // notes whether it exceeds at one or more. Counts of 3, 2, 1 against 3, 1, 1
                    // are as crowded and more crowded.
                    as_crowded = theirs >= its;
                    more_crowded = more_crowded || theirs > its;
                }
                // Of networks as crowded, the more crowded address goes first;
                // of addresses as crowded too, the first in J's order of grace.
                if (as_crowded && !more_crowded) {
                    as_crowded = strangers_at(other.source) >= strangers_at(victim.source);
                    more_crowded =
                        strangers_at(other.source) > strangers_at(victim.source) || other_grace > victim_grace;
                }
                // With crowding and grace equal, the sequence decides: the other should have gone
                // first only if it came, or began its wait anew, before the victim.
                if (as_crowded && (more_crowded || other.sequence < victim.sequence)) {
                    return fmt::format("C: {} closed connection {} of {}, which was let in before, while connection {} "
                                       "of the never-seen {}, as crowded and as old, stayed",
                                       newcomer, victim_id, source, id, text_of_key(other.source));
                }
            }
        }
        if (in_grace(victim, now)) {
            const char* const grace = victim.handshaken ? "the grace time its handshake began" : "its grace time";
            // One of the crowd may not close a stranger in its grace time at all, so no comparison
            // with others is needed.
            if (crowd) {
                return fmt::format("J: {}, of the crowd, closed connection {} of {} in {}", newcomer, victim_id,
                                   source, grace);
            }
            // A stranger that should have gone first: past its grace time, or
            // in one that did not begin with its handshake.
            const int victim_grace = grace_order(victim, now);
            for (const auto& [id, other] : connections_) {
                // Looks for a stranger with less claim to its grace time. If one at least as
                // crowded stayed, the wrong connection was closed.
                if (id == victim_id || !stranger(other) || grace_order(other, now) <= victim_grace) continue;
                if (!as_crowded(other, victim)) continue;
                return fmt::format("J: {} closed connection {} of {} in {} while connection {} of {}, as crowded, "
                                   "stayed {}",
                                   newcomer, victim_id, source, grace, id, text_of_key(other.source),
                                   in_grace(other, now) ? "in a grace time that did not begin with its handshake"
                                                        : "past its grace time");
            }
        }
    }
    // The order matters: the stranger count and the waiting request are undone while the record
    // still holds the values they read, and the pointer in on_the_way_ goes before the record it
    // points to.
    if (stranger(victim)) count_stranger(victim, false);
    stop_asking(victim);
    if (victim.showed_data_token) --data_token_on_the_way_;
    --on_the_way_count_;
    on_the_way_.erase(victim.order);
    connections_.erase(found);
    return std::nullopt;
}

// Handles a newcomer in three steps: was a refusal allowed as things stood, was each eviction in
// order, and, if it was admitted, its entry in the account. Until that last step the newcomer is
// in none of the counts.
AdmissionWitness::Broken AdmissionWitness::arrived(std::uint64_t id, const Address& source, Clock::time_point now,
                                                   bool admitted, std::uint64_t order,
                                                   const std::vector<std::uint64_t>& evicted_ids, bool proven) {
    Connection connection;
    connection.source = address_key(source);
    for (std::size_t level = 0; level < 3; ++level) connection.groups.at(level) = group_key(connection.source, level);
    connection.order = order;
    connection.since = now;
    // A count of the witness's own, raised whenever a connection starts to wait. It settles who is
    // older without relying on the order the pool reports.
    connection.sequence = next_sequence_++;
    // One that proved the data token's standing as it came is no stranger.
    connection.showed_credential = proven;
    connection.showed_data_token = proven;
    const std::string newcomer = proven ? source.to_string() + " (proven)" : source.to_string();
    const bool returning = returning_.contains(connection.source);
    // With a place free there is no ground to refuse anyone, whatever its network or credential.
    if (!admitted && on_the_way_count_ < settings_.on_the_way_limit) {
        return fmt::format("G: {} was refused with {} of {} places on the way taken", newcomer, on_the_way_count_,
                           settings_.on_the_way_limit);
    }
    if (!admitted && !proven && less_crowded(connection.groups)) {
        return fmt::format("{}: {}, its networks each less crowded than the most crowded, was refused",
                           returning ? 'C' : 'B', newcomer);
    }
    // Judged as it comes, before any room is made for it.
    const bool crowd = !proven && !evicted_ids.empty() && of_the_crowd(connection.groups, connection.source);
    for (const std::uint64_t victim : evicted_ids) {
        if (auto broken = evicted(victim, now, newcomer, crowd)) return broken;
    }
    if (!admitted) {
        if (!proven) return std::nullopt;
        // A proven newcomer may be refused only when no stranger is left whose place it could
        // take.
        for (const auto& [other_id, other] : connections_) {
            if (!stranger(other)) continue;
            return fmt::format("A: {}, which proved the data token's standing as it came, was refused while "
                               "connection {} of {}, which showed nothing, was on its way in",
                               newcomer, other_id, text_of_key(other.source));
        }
        return std::nullopt;
    }
    const auto added = connections_.emplace(id, connection).first;
    // The index holds a pointer to the record, so connections_ must keep its elements in place
    // while others come and go.
    on_the_way_.insert_or_assign(order, &added->second);
    if (proven) {
        ++data_token_on_the_way_;
    } else {
        count_stranger(connection, true);
    }
    ++on_the_way_count_;
    return std::nullopt;
}

// Changes nothing for a connection that is unknown or already let in. The index is keyed by order,
// so the old key has to be erased before the record takes its new one.
void AdmissionWitness::handshake_finished(std::uint64_t id, Clock::time_point now, std::uint64_t order) {
    const auto found = connections_.find(id);
    if (found == connections_.end() || !found->second.on_the_way) return;
    Connection& connection = found->second;
    // It waits on as a newcomer that came now, its grace time begun anew.
    on_the_way_.erase(connection.order);
    connection.order = order;
    on_the_way_.insert_or_assign(order, &connection);
    connection.since = now;
    connection.sequence = next_sequence_++;
    connection.handshaken = true;
}

// Tells whether a faithful memory would still have space for all it was shown. False excuses the
// pool for having forgotten an address: either one network has more recent addresses than are kept
// for it, or more networks are recent than the part keeps.
bool AdmissionWitness::memory_has_room(const LetInPart& part, std::size_t networks, Clock::time_point now) const {
    const auto hour = std::chrono::duration_cast<Clock::duration>(LetInMemory::kRememberFor);
    std::size_t recent_networks = 0;
    for (const auto& [network, addresses] : part) {
        const auto recent = std::ranges::count_if(addresses, [&](const auto& entry) { return now - entry.second < hour; });
        if (static_cast<std::size_t>(recent) > LetInMemory::kAddressesPerNetwork) return false;
        // A network whose addresses have all aged out takes up no place.
        recent_networks += recent > 0 ? 1 : 0;
    }
    return recent_networks <= networks;
}

// Counts the holders that divide the places: the one asking, those holding a place and those
// refused a short while ago. The set joins them by name, so one that is in two of these groups
// counts once. Its views point into the maps' keys and live only for this call.
std::size_t AdmissionWitness::sharing(std::string_view holder, Clock::time_point now) const {
    std::set<std::string_view> sharing{holder};
    for (const auto& [name, count] : holders_) sharing.insert(name);
    for (const auto& [name, at] : refused_) {
        if (now - at < kRefusedHolderWaits) sharing.insert(name);
    }
    return sharing.size();
}

std::size_t AdmissionWitness::scraping_at(AddressKey address) const {
    return static_cast<std::size_t>(std::ranges::count_if(connections_, [&](const auto& entry) {
        return entry.second.let_in && entry.second.holder == kScrapeTokenHolder && entry.second.source == address;
    }));
}

std::size_t AdmissionWitness::held_by(std::string_view holder) const {
    const auto held = holders_.find(holder);
    return held == holders_.end() ? std::size_t{0} : held->second;
}

// Tells whether `holder` could take one more place on this connection, as if `given_back` were
// returned first. With a share of 3 and 3 held the answer is no, but giving back one of its own
// leaves 2 and the answer is yes. Another holder's place changes nothing in this count.
bool AdmissionWitness::share_left(const Connection& connection, std::string_view holder, std::size_t share,
                                  const Connection* given_back) const {
    if (holder.empty()) return true;
    const bool own = given_back != nullptr && given_back->holder == holder;
    if (held_by(holder) - (own ? 1 : 0) >= share) return false;
    if (holder != kScrapeTokenHolder) return true;
    for (std::size_t level = 0; level < 3; ++level) {
        const auto& scraping = scraping_groups_.at(level);
        const auto held = scraping.find(connection.groups.at(level));
        std::size_t count = held == scraping.end() ? 0 : held->second;
        // The place given back is also taken out of the scrape counts, but only at the levels
        // where it shares the asker's network.
        if (own && given_back->groups.at(level) == connection.groups.at(level)) --count;
        if (count > 0) return false;
    }
    return true;
}

// Counts the let-in places whose holder has more than the asker and names the one to take first.
// `busy` selects places with a request in flight or idle ones. Places of the data token and those
// without a holder are never candidates.
AdmissionWitness::Richer AdmissionWitness::richer_places(const Connection& asker, std::string_view holder,
                                                         bool busy) const {
    // Of the holder holding the most, then (of the scrape token) of the
    // scraper address holding the most, then the oldest; only of those
    // holding more than the asker.
    const bool scraper = holder == kScrapeTokenHolder;
    const std::size_t mine = held_by(holder);
    const std::size_t mine_here = scraper ? scraping_at(asker.source) : 0;
    Richer richer;
    std::optional<std::tuple<std::size_t, std::size_t, std::uint64_t>> best;
    for (const auto& [id, other] : connections_) {
        if (!other.let_in || other.by_data_token || other.holder.empty() || other.request_let_in != busy) continue;
        const std::size_t theirs = held_by(other.holder);
        std::size_t there = 0;
        if (other.holder == holder) {
            // Within one holder only the scrape token's places can move, and only from an address
            // holding more of them than the asker's address does.
            if (!scraper) continue;
            there = scraping_at(other.source);
            if (there <= mine_here) continue;
        } else if (theirs <= mine) {
            continue;
        }
        ++richer.count;
        // The complement of the order turns oldest into largest, so one comparison picks the most
        // held, then the most at the address, then the oldest.
        const std::tuple key{theirs, there, ~other.order};
        if (!best || key > *best) {
            best = key;
            richer.first = id;
        }
    }
    return richer;
}

// Checks a request refused outright when it could have waited instead. It is a breach if the place
// that ranks first among the busy ones would, once given back, have let the asker in. Nothing is
// changed here.
AdmissionWitness::Broken AdmissionWitness::refused_before_a_busy_place(const Connection& asker,
                                                                       std::string_view holder,
                                                                       std::size_t share) const {
    const auto first = richer_places(asker, holder, true).first;
    if (!first) return std::nullopt;
    const Connection& richest = connections_.at(*first);
    // Given back, its place would leave the asker below its share, and none
    // of the asker's networks holding the scrape token's places.
    if (!share_left(asker, holder, share, &richest)) return std::nullopt;
    return fmt::format("D: holder \"{}\" from {} was refused at once while connection {} of \"{}\" from {}, holding "
                       "more, had a request in flight",
                       holder, text_of_key(asker.source), *first, richest.holder, text_of_key(richest.source));
}

void AdmissionWitness::stop_asking(Connection& connection) {
    // The exchange makes a second call harmless, so callers need not ask first whether the
    // connection is waiting.
    if (!std::exchange(connection.asking, false)) return;
    --asking_;
    asking_order_.erase(connection.asked_at);
    connection.asked_for.clear();
}

// Reports a waiting request that could have been served already, from a free place or from an idle
// place of a richer holder. It changes nothing in the account.
AdmissionWitness::Broken AdmissionWitness::waiting_served(Clock::time_point now) const {
    const std::size_t others = settings_.let_in_limit - settings_.reserved_for_data_token;
    std::size_t looked = 0;
    for (const auto& [at, id] : asking_order_) {
        // Requests are looked at oldest first and only up to this number; nothing is claimed about
        // those further back.
        if (looked++ == AdmissionPool::kAsksTriedAtOnce) break;
        const Connection& asker = connections_.at(id);
        const std::string& holder = asker.asked_for;
        const std::size_t share = places_a_holder_may_hold(others, sharing(holder, now));
        if (let_in_count_ < settings_.let_in_limit && let_in_by_other_ < others && share_left(asker, holder, share)) {
            return fmt::format("H: the request of connection {} of {} waits for a place of \"{}\" while one is free "
                               "within its share ({} of {} let in, {} of {} by others)",
                               id, text_of_key(asker.source), holder, let_in_count_, settings_.let_in_limit,
                               let_in_by_other_, others);
        }
        const auto idle = richer_places(asker, holder, false).first;
        // The idle place must also be enough: once it is given back, the asker has to be within
        // its share.
        if (idle && share_left(asker, holder, share, &connections_.at(*idle))) {
            const Connection& given = connections_.at(*idle);
            return fmt::format("H: the request of connection {} of {} waits for a place of \"{}\" while connection {} "
                               "of \"{}\" from {}, holding more, waits idle for its next request",
                               id, text_of_key(asker.source), holder, *idle, given.holder,
                               text_of_key(given.source));
        }
    }
    return std::nullopt;
}

// Records that a request passed its credential check and judges the pool's answer. `known` tells
// whether the pool remembers the address, `waits` whether the request was kept waiting. What the
// check proved is recorded even when the place is refused.
AdmissionWitness::Broken AdmissionWitness::let_in(std::uint64_t id, LetInCredential credential,
                                                  std::string_view holder, Clock::time_point now, bool granted,
                                                  bool known, bool waits) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return std::nullopt;
    Connection& connection = found->second;
    // (A wait that ends refused was no refusal at once.)
    const bool waited = connection.asking;
    stop_asking(connection);
    const std::string source = text_of_key(connection.source);
    const bool data_token = credential == LetInCredential::data_token;
    if (data_token) holder = {};
    LetInPart& part = let_in_parts_.at(data_token ? 0 : 1);
    // Entered before the test of room below, so the counts there include this address.
    part[connection.groups[0]].insert_or_assign(connection.source, now);
    const std::size_t networks = data_token ? LetInMemory::kDataTokenNetworks : LetInMemory::kNetworks;
    if (!known && memory_has_room(part, networks, now)) {
        return fmt::format("F: {} passed the credential check and is not remembered", source);
    }
    returning_.insert(connection.source);
    // Must come before the credential is marked as shown, since after that the connection no
    // longer counts as a stranger and would stay in the crowding for good.
    if (stranger(connection)) count_stranger(connection, false);
    connection.showed_credential = true;
    if (data_token && !connection.showed_data_token) {
        connection.showed_data_token = true;
        // Counted only the first time the token is shown. If the place is granted, the same count
        // is lowered again further down.
        if (connection.on_the_way) ++data_token_on_the_way_;
    }
    const std::size_t others = settings_.let_in_limit - settings_.reserved_for_data_token;
    const std::size_t share = places_a_holder_may_hold(others, sharing(holder, now));
    // A new share is taken when a connection comes in under a named holder, or when a let-in one
    // changes its holder. A connection that holds a data token place never takes one.
    const bool takes_new_share = !data_token && !holder.empty() &&
                                 (!connection.let_in || (!connection.by_data_token && connection.holder != holder));
    if (connection.let_in) {
        // On a let-in connection a request must be granted if it carries the data token, if the
        // place is the data token's, or if the holder is the same. Another holder needs room in
        // its own share.
        const bool must = data_token || connection.by_data_token || connection.holder == holder ||
                          share_left(connection, holder, share);
        if (!granted && must) {
            return fmt::format("{}: a request of {} on its let-in connection was refused", data_token ? 'A' : 'D',
                               source);
        }
    } else if (!granted) {
        if (data_token && let_in_count_ < settings_.let_in_limit) {
            return fmt::format("A: the data token from {} was refused with {} of {} let-in places taken", source,
                               let_in_count_, settings_.let_in_limit);
        }
        if (!data_token && let_in_count_ < settings_.let_in_limit && let_in_by_other_ < others &&
            share_left(connection, holder, share)) {
            return fmt::format("D: holder \"{}\" from {} was refused with {} of {} places taken, holding {} of its "
                               "share of {}",
                               holder, source, let_in_by_other_, others, held_by(holder), share);
        }
        // Applies only when nobody is waiting and this request did not wait, as other waiting
        // requests may already have a claim on the busy places.
        if (!data_token && !holder.empty() && !waits && !waited && asking_ == 0) {
            if (auto broken = refused_before_a_busy_place(connection, holder, share)) return broken;
        }
    }
    if (!granted) {
        // A refused holder counts among those sharing for a while, which lowers the others' shares
        // and leaves room for it when it asks again.
        if (!data_token && !holder.empty()) refused_.insert_or_assign(std::string(holder), now);
        if (waits && !connection.let_in) {
            // One waits for each place busy with a richer one's request in flight.
            const std::size_t busy = richer_places(connection, holder, true).count;
            connection.asking = true;
            connection.asked_for = holder;
            connection.asked_at = next_ask_++;
            asking_order_.emplace(connection.asked_at, id);
            // At most one request may wait for each busy place it could be given: with 2 such
            // places a third waiting request is a breach.
            if (++asking_ > busy) {
                return fmt::format("I: the request of {} for \"{}\" waits with {} waiting, for {} places busy with "
                                   "requests of holders holding more",
                                   source, holder, asking_, busy);
            }
        }
        return std::nullopt;
    }
    connection.request_let_in = true;
    if (!connection.let_in) {
        // The record leaves the counts on the way before it enters the let-in ones, so it is never
        // in both.
        if (connection.showed_data_token) --data_token_on_the_way_;
        --on_the_way_count_;
        on_the_way_.erase(connection.order);
        connection.on_the_way = false;
        connection.let_in = true;
        connection.by_data_token = data_token;
        ++let_in_count_;
        if (!data_token) ++let_in_by_other_;
    } else if (data_token && !connection.by_data_token) {
        // The place moves from another credential to the data token. It is given up whole and
        // counted again, which takes it out of its old holder's share and out of the others'
        // number.
        leave_let_in(connection);
        connection.let_in = true;
        connection.by_data_token = true;
        ++let_in_count_;
    } else if (takes_new_share) {
        leave_let_in(connection);
        connection.let_in = true;
        ++let_in_count_;
        ++let_in_by_other_;
    }
    if (takes_new_share) {
        connection.holder = holder;
        // Raised before the test, so the new place is included and a holder may reach its share
        // exactly.
        const std::size_t held = ++holders_[connection.holder];
        if (holder == kScrapeTokenHolder) {
            for (std::size_t level = 0; level < 3; ++level) ++scraping_groups_.at(level)[connection.groups.at(level)];
        }
        if (held > share) {
            return fmt::format("E: holder \"{}\" took a place holding its even share already: {} of {} shared by {}",
                               holder, held, others, sharing(holder, now));
        }
    }
    return std::nullopt;
}

AdmissionWitness::Broken AdmissionWitness::answered(std::uint64_t id, Clock::time_point now, std::uint64_t order) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return std::nullopt;
    Connection& connection = found->second;
    // A let-in connection keeps its place after the answer to a request that was let in. When a
    // further answer comes and no request was let in since the last one, the flag is still clear
    // and the connection goes back on its way in.
    if (connection.let_in && !connection.request_let_in) back_on_its_way_in(connection, now, order);
    connection.request_let_in = false;
    return std::nullopt;
}

// Only an idle place may be taken from its holder, and never the data token's. The judgement is
// made before the place moves, so both holders' counts are those the pool decided on.
AdmissionWitness::Broken AdmissionWitness::taken_back(std::uint64_t id, std::string_view asker, Clock::time_point now,
                                                      std::uint64_t order) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return std::nullopt;
    Connection& connection = found->second;
    const std::string source = text_of_key(connection.source);
    if (!connection.let_in || connection.request_let_in || connection.by_data_token) {
        return fmt::format("G: the let-in place of connection {} of {} was taken back while it was not idle, or the "
                           "data token's",
                           id, source);
    }
    // Another holder must have strictly more than the asker; with 3 against 3 the place should
    // have stayed. Within one holder no comparison is made here.
    if (connection.holder != asker && held_by(connection.holder) <= held_by(asker)) {
        return fmt::format("D: the place of holder \"{}\" ({} held) was taken back for \"{}\", which holds {}",
                           connection.holder, held_by(connection.holder), asker, held_by(asker));
    }
    back_on_its_way_in(connection, now, order);
    return std::nullopt;
}

// The connection waits again as if it had just come, with a new grace time, but what it showed
// before is kept. One that showed a credential is therefore no stranger, and one that showed the
// data token counts among those again.
void AdmissionWitness::back_on_its_way_in(Connection& connection, Clock::time_point now, std::uint64_t order) {
    leave_let_in(connection);
    connection.on_the_way = true;
    connection.since = now;
    connection.handshaken = false;
    connection.sequence = next_sequence_++;
    connection.order = order;
    on_the_way_.insert_or_assign(order, &connection);
    ++on_the_way_count_;
    if (connection.showed_data_token) ++data_token_on_the_way_;
}

void AdmissionWitness::closed(std::uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    Connection& connection = found->second;
    // The stranger test reads on_the_way, so it comes first. The let-in counts are undone last,
    // and the record is erased only when nothing points to it any more.
    if (stranger(connection)) count_stranger(connection, false);
    stop_asking(connection);
    if (connection.on_the_way && connection.showed_data_token) --data_token_on_the_way_;
    if (connection.on_the_way) {
        --on_the_way_count_;
        on_the_way_.erase(connection.order);
    }
    leave_let_in(connection);
    connections_.erase(found);
}

// Compares totals first and then the connections on their way in, one by one. It reports where the
// two accounts differ, but not which event made them part.
AdmissionWitness::Broken AdmissionWitness::agrees(const AdmissionSnapshot& state) const {
    if (state.let_in != let_in_count_ || state.let_in_by_other != let_in_by_other_) {
        return fmt::format("G: the pool counts {} let in ({} by other credentials) where {} ({}) are", state.let_in,
                           state.let_in_by_other, let_in_count_, let_in_by_other_);
    }
    if (state.asking != asking_) {
        return fmt::format("G: the pool holds {} requests waiting for a place where {} wait", state.asking, asking_);
    }
    // Equal sizes are also what keeps the iterator below from running past the end.
    if (on_the_way_.size() != state.waiting.size()) {
        return fmt::format("G: the pool holds {} on their way in where {} are", state.waiting.size(),
                           on_the_way_.size());
    }
    // Both oldest first.
    auto found = on_the_way_.begin();
    for (const AdmissionSnapshot::Waiting& waiting : state.waiting) {
        // Both sides are walked in the same order, so a single step out of place shows up as a
        // difference at this position.
        if (found->first != waiting.order || found->second->source != waiting.source) {
            return fmt::format("G: the pool holds connection {} of {} on its way in, which is not", waiting.order,
                               text_of_key(waiting.source));
        }
        const Connection& connection = *(found++)->second;
        // A connection with no claim needs no proof. For the data token the witness must have seen
        // that very token, not just any credential.
        const bool earned = waiting.claim == AdmittedConnection::Claim::data_token ? connection.showed_data_token
                            : waiting.claim == AdmittedConnection::Claim::other   ? connection.showed_credential
                                                                                  : true;
        if (!earned) {
            return fmt::format("G: connection {} of {} is protected by a credential no request of it carried",
                               waiting.order, text_of_key(waiting.source));
        }
        // Tested in one direction only: the pool may not claim a handshake the witness was not
        // told of, while the reverse is not reported.
        if (waiting.handshaken && !connection.handshaken) {
            return fmt::format("G: connection {} of {} waits as one whose TLS handshake finished, which it did not "
                               "since it came on its way in",
                               waiting.order, text_of_key(waiting.source));
        }
    }
    return std::nullopt;
}

}  // namespace tamber_worker::gateway
