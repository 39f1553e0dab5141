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
#include <vector>

#include <fmt/format.h>

#include "gateway/admission_pool.hpp"

namespace tamber_worker::gateway {

namespace {

using Claim = AdmittedConnection::Claim;
using Waiting = AdmissionSnapshot::Waiting;
using Address = boost::asio::ip::address;

std::string text_of(const Address& address) { return address.to_string(); }
std::string text_of(AddressKey key) { return address_of_key(key).to_string(); }

// The candidates each group holds, per level (/24, /16, /8): each level's
// groups of candidates, sorted, counted by their runs.
struct GroupCounts {
    std::array<std::vector<AddressKey>, 3> groups;
    std::array<std::size_t, 3> most{};

    explicit GroupCounts(const std::vector<Waiting>& waiting) {
        for (std::size_t level = 0; level < 3; ++level) {
            auto& sorted = groups.at(level);
            sorted.reserve(waiting.size());
            for (const Waiting& connection : waiting) {
                if (connection.claim == Claim::none) sorted.push_back(connection.groups.at(level));
            }
            std::ranges::sort(sorted);
            for (auto run = sorted.begin(); run != sorted.end();) {
                const auto end = std::ranges::upper_bound(run, sorted.end(), *run);
                most.at(level) = std::max(most.at(level), static_cast<std::size_t>(end - run));
                run = end;
            }
        }
    }
    [[nodiscard]] std::size_t of(std::size_t level, AddressKey group) const {
        const auto [first, last] = std::ranges::equal_range(groups.at(level), group);
        return static_cast<std::size_t>(last - first);
    }
};

bool past_grace(const AdmissionSnapshot& state, const Waiting& connection) {
    return connection.arrived <= state.now - state.grace;
}

// What a connection's own credential earns it.
Claim proven_claim(const Waiting& connection) {
    if (connection.data_token_before) return Claim::data_token;
    return connection.credential_before ? Claim::other : Claim::none;
}

// Tier, then network rank: what decides who goes first (the higher), and
// nothing else of the connection but its age.
std::tuple<int, std::size_t, std::size_t, std::size_t> eviction_key(const AdmissionSnapshot& state,
                                                                     const GroupCounts& counts,
                                                                     const Waiting& connection) {
    const int tier = connection.credential_before ? 0 : past_grace(state, connection) ? 2 : 1;
    return {tier, counts.of(2, connection.groups[2]), counts.of(1, connection.groups[1]),
            counts.of(0, connection.groups[0])};
}

int rank_of(const Waiting& connection) {
    if (connection.data_token_before) return 0;
    return connection.credential_before ? 1 : 2;
}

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
        if (budget > pool / 2) return fmt::format("4: the {} budget {} is above half the pool of {}", name, budget, pool);
        if (pool >= 2 && budget == 0) return fmt::format("4: the {} budget is zero in a pool of {}", name, pool);
    }
    for (const std::size_t budget : {budgets.data_token, budgets.per_address_data_token}) {
        if (budget < data_token_least || budget > std::max(pool / 2, data_token_least)) {
            return fmt::format("4: a data token budget of {} in a pool of {}", budget, pool);
        }
    }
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
        if (connection.claim != proven_claim(connection)) {
            return fmt::format("1: connection {} of {} is protected by a credential it did not show", connection.order,
                               text_of(connection.source));
        }
        (connection.claim == Claim::data_token ? by_data_token : by_other) += 1;
        const std::size_t address = ++per_address[connection.source];
        const std::size_t address_budget =
            connection.claim == Claim::data_token ? budgets.per_address_data_token : budgets.per_address;
        if (connection.claim == Claim::other && ++per_network[connection.groups[0]] > budgets.per_network) {
            return fmt::format("1: network {} holds {} protected by other credentials, over its budget of {}",
                               text_of(connection.groups[0]), per_network[connection.groups[0]], budgets.per_network);
        }
        if (address > address_budget) {
            return fmt::format("1: address {} holds {} protected, over its budget of {}", text_of(connection.source),
                               address, address_budget);
        }
    }
    if (by_data_token > budgets.data_token || by_other > budgets.other || by_data_token + by_other > budgets.all) {
        return fmt::format("1: {} protected by the data token and {} by others, over the budgets {}, {} and {} together",
                           by_data_token, by_other, budgets.data_token, budgets.other, budgets.all);
    }
    if (pool >= 2 * AdmissionPool::kLeastProtectedForDataToken && state.waiting.size() >= pool &&
        by_data_token + by_other >= state.waiting.size()) {
        return std::string("4: a full pool holds no connection a never-seen client may take");
    }
    // Rule 6: within an address, protection goes by rank.
    std::map<AddressKey, std::pair<std::pair<int, std::uint64_t>, std::pair<int, std::uint64_t>>> bounds;
    for (const Waiting& connection : state.waiting) {
        if (!per_address.contains(connection.source) || proven_claim(connection) == Claim::none) continue;
        const std::pair rank{rank_of(connection), connection.order};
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
        if (worst_and_best.second < worst_and_best.first) {
            return fmt::format("6: at {} connection {} is protected while {} of better rank is not", text_of(address),
                               worst_and_best.first.second, worst_and_best.second.second);
        }
    }
    // Rule 5: the let-in places and the memory.
    const std::size_t others = state.let_in_limit - state.reserved_for_data_token;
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

std::optional<std::string> check_admission(const AdmissionSnapshot& before, const AdmissionSnapshot& after) {
    const auto& admission = after.last_admission;
    // What was on its way in, less each connection evicted as it goes (a
    // copy only when there are evictions to take out).
    std::vector<Waiting> remaining;
    if (!admission.evicted.empty()) remaining = before.waiting;
    const std::vector<Waiting>& waiting = admission.evicted.empty() ? before.waiting : remaining;
    const std::string newcomer = text_of(admission.newcomer);
    const AddressKey newcomer_key = address_key(admission.newcomer);
    const std::array own{group_key(newcomer_key, 0), group_key(newcomer_key, 1), group_key(newcomer_key, 2)};
    // A newcomer showed no credential yet: whatever its address, it is of
    // the crowd when its groups are as crowded as the most crowded.
    const auto of_the_crowd = [&](const GroupCounts& counts) {
        bool crowd = true;
        for (std::size_t level = 0; crowd && level < 3; ++level) {
            crowd = counts.of(level, own.at(level)) >= counts.most.at(level);
        }
        return crowd;
    };
    // Whether one of the crowd may take the place of `connection`.
    const auto open_to_the_crowd = [&](const GroupCounts& counts, const Waiting& connection) {
        const auto key = eviction_key(before, counts, connection);
        return past_grace(before, connection) && std::get<1>(key) == counts.most[2] &&
               std::get<2>(key) == counts.most[1] && std::get<3>(key) == counts.most[0];
    };
    for (const std::uint64_t evicted : admission.evicted) {
        const auto victim = std::ranges::find(remaining, evicted, &Waiting::order);
        if (victim == remaining.end()) return fmt::format("1: {} evicted {}, not on its way in", newcomer, evicted);
        if (victim->claim != Claim::none) {
            return fmt::format("1: {} evicted the protected connection {} of {}", newcomer, evicted,
                               text_of(victim->source));
        }
        const GroupCounts counts(waiting);
        const bool crowd = of_the_crowd(counts);
        if (crowd && !open_to_the_crowd(counts, *victim)) {
            return fmt::format("3: {}, of the crowd, evicted {} in its grace time or of a quieter group", newcomer,
                               evicted);
        }
        // The victim is of the highest tier, then network rank, then the
        // oldest, among those that could go.
        const auto victim_key = eviction_key(before, counts, *victim);
        for (const Waiting& connection : waiting) {
            if (connection.claim != Claim::none || (crowd && !open_to_the_crowd(counts, connection))) continue;
            const auto key = eviction_key(before, counts, connection);
            if (std::get<0>(key) > std::get<0>(victim_key)) {
                return fmt::format("2: {} evicted {} of {} while {} of {}, of a tier that goes first, was there",
                                   newcomer, evicted, text_of(victim->source), connection.order,
                                   text_of(connection.source));
            }
            if (key > victim_key || (key == victim_key && connection.order < victim->order)) {
                return fmt::format("1: {} evicted {} of {} before {} of {}, which ranks higher", newcomer, evicted,
                                   text_of(victim->source), connection.order, text_of(connection.source));
            }
        }
        remaining.erase(victim);
    }
    if (admission.admitted) {
        if (waiting.size() >= before.on_the_way_limit) return fmt::format("3: {} got in over the limit", newcomer);
        return std::nullopt;
    }
    if (waiting.size() < before.on_the_way_limit) return fmt::format("3: {} was refused with places free", newcomer);
    // (Below 32 places the data token's protected may fill the pool.)
    if (std::ranges::none_of(waiting, [](const Waiting& connection) { return connection.claim == Claim::none; })) {
        return std::nullopt;
    }
    if (!of_the_crowd(GroupCounts(waiting))) return fmt::format("3: {}, not of the crowd, was refused", newcomer);
    return std::nullopt;
}

// The even share of `places` among `sharing`, one at least.
std::size_t even_share(std::size_t places, std::size_t sharing) {
    return std::max<std::size_t>(places / std::max<std::size_t>(sharing, 1), 1);
}

std::optional<std::string> check_let_in(const AdmissionSnapshot& before, const AdmissionSnapshot& after) {
    const auto& let_in = after.last_let_in;
    const std::size_t others = after.let_in_limit - after.reserved_for_data_token;
    if (!let_in.granted) {
        if (let_in.credential == LetInCredential::data_token && before.let_in < before.let_in_limit) {
            return fmt::format("5: the data token from {} was refused with {} of {} places taken",
                               text_of(let_in.source), before.let_in, before.let_in_limit);
        }
        return std::nullopt;
    }
    if (!let_in.new_share || let_in.holder.empty()) return std::nullopt;
    std::set<std::string, std::less<>> sharing = after.waiting_holders;
    for (const auto& [holder, count] : after.holders) sharing.insert(holder);
    sharing.insert(let_in.holder);
    const std::size_t share = even_share(others, sharing.size());
    const auto held = after.holders.find(let_in.holder);
    const std::size_t count = held == after.holders.end() ? 0 : held->second;
    if (count > share) {
        return fmt::format("5: holder \"{}\" took a place above its even share: {} of {} among {}", let_in.holder,
                           count, others, sharing.size());
    }
    if (let_in.holder != kScrapeTokenHolder) return std::nullopt;
    std::set<Address> scrapers = after.waiting_scrapers;
    for (const auto& [address, places] : after.scrapers) scrapers.insert(address);
    scrapers.insert(let_in.source);
    const auto scraped = after.scrapers.find(let_in.source);
    const std::size_t scraper_count = scraped == after.scrapers.end() ? 0 : scraped->second;
    if (scraper_count > even_share(share, scrapers.size())) {
        return fmt::format("5: scraper {} took a place above its part of the scrape token's share: {} of {} among {}",
                           text_of(let_in.source), scraper_count, share, scrapers.size());
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_admission_contract(const AdmissionSnapshot& before, const AdmissionSnapshot& after) {
    if (auto broken = check_state(after)) return broken;
    if (after.events != before.events + 1) return std::nullopt;
    if (after.admission_event == after.events) return check_admission(before, after);
    if (after.let_in_event == after.events) return check_let_in(before, after);
    return std::nullopt;
}

}  // namespace tamber_worker::gateway
