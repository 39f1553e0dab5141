// The places holders of credentials other than the data token share: who
// holds how many, per holder and per scraper address and network, and the
// idle place of a holder holding more that is taken back for one holding
// less.
#include "gateway/admission_pool.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tamber_worker::gateway {

void AdmissionPool::count_scraper(const boost::asio::ip::address& scraper, bool add) {
    add ? ++sharing_scrapers_ : --sharing_scrapers_;
    const AddressKey key = address_key(scraper);
    for (std::size_t level = 0; level < 3; ++level) {
        auto& scraping = scraping_in_.at(level);
        const AddressKey group = group_key(key, level);
        std::size_t& count = scraping[group];
        const bool was = count > 0;
        count = add ? count + 1 : count - 1;
        if (count == 0) scraping.erase(group);
        if (was == (count > 0)) continue;
        // A group of its parent's scraping or not any more.
        auto& children = scraping_children_.at(level);
        const AddressKey parent = level + 1 < 3 ? group_key(key, level + 1) : 0;
        std::size_t& groups = children[parent];
        groups = was ? groups - 1 : groups + 1;
        if (groups == 0) children.erase(parent);
    }
}

void AdmissionPool::count_share(std::string_view holder, const boost::asio::ip::address& source, bool add) {
    // Whether `key` holds places now, after one more or one less.
    const auto count = [add](auto& places, const auto& key) {
        auto held = places.find(key);
        if (add) {
            if (held == places.end()) held = places.emplace(key, 0).first;
            ++held->second;
            return held->second == 1;
        }
        if (held != places.end() && --held->second == 0) {
            places.erase(held);
            return true;
        }
        return false;
    };
    // (A holder or scraper waiting shares already; one that holds its first
    // place, or gives up its last, starts or stops sharing.)
    if (count(holders_, std::string(holder)) && !waiting_holders_.contains(holder)) {
        add ? ++sharing_holders_ : --sharing_holders_;
    }
    if (holder != kScrapeTokenHolder) return;
    if (count(scrapers_, source) && !waiting_scrapers_.contains(source)) count_scraper(source, add);
    const AddressKey key = address_key(source);
    for (std::size_t level = 0; level < 3; ++level) {
        auto& held = scraped_in_.at(level);
        const AddressKey group = group_key(key, level);
        std::size_t& places = held[group];
        places = add ? places + 1 : places - 1;
        if (places == 0) held.erase(group);
    }
}

void AdmissionPool::take_share(AdmittedConnection& connection, std::string_view holder) {
    if (holder.empty()) return;
    connection.holder = holder;
    shared_let_in_.emplace(connection.order, &connection);
    count_share(holder, connection.source, true);
    last_let_in_.new_share = true;
}

std::vector<AdmittedConnection*> AdmissionPool::richer(const std::map<std::uint64_t, AdmittedConnection*>& among,
                                                      std::string_view holder,
                                                      const boost::asio::ip::address& source) const {
    const auto count = [](const auto& places, const auto& key) -> std::size_t {
        const auto held = places.find(key);
        return held == places.end() ? 0 : held->second;
    };
    const bool scraper = holder == kScrapeTokenHolder;
    const std::size_t mine = count(holders_, holder);
    const std::size_t mine_here = scraper ? count(scrapers_, source) : 0;
    // By the places of its holder, then of its scraper address, the most first; then the oldest.
    std::vector<std::tuple<std::size_t, std::size_t, std::uint64_t, AdmittedConnection*>> richer;
    for (const auto& [order, idle] : among) {
        const std::size_t theirs = count(holders_, idle->holder);
        std::size_t there = 0;
        if (idle->holder == holder) {
            // One scraper's place for another's, of the scrape token alone.
            if (!scraper) continue;
            there = count(scrapers_, idle->source);
            if (there <= mine_here) continue;
        } else if (theirs <= mine) {
            continue;
        }
        richer.emplace_back(theirs, there, order, idle);
    }
    std::ranges::sort(richer, [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(a)) <
               std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(b));
    });
    std::vector<AdmittedConnection*> connections;
    connections.reserve(richer.size());
    for (const auto& entry : richer) connections.push_back(std::get<3>(entry));
    return connections;
}

AdmittedConnection* AdmissionPool::place_for(const std::vector<AdmittedConnection*>& richer,
                                             const boost::asio::ip::address& source,
                                             const std::function<bool()>& allowed) {
    // Whether the place of `held`, given back, would be the asker's.
    const auto would_be_allowed = [&](AdmittedConnection& held) {
        --let_in_;
        --let_in_by_other_;
        count_share(held.holder, held.source, false);
        const bool would = allowed();
        ++let_in_;
        ++let_in_by_other_;
        count_share(held.holder, held.source, true);
        return would;
    };
    // The richest first; when the asker's own network has taken its part,
    // only a place of that network helps: the richest of its /24, /16, /8.
    std::vector<AdmittedConnection*> tries;
    if (!richer.empty()) tries.push_back(richer.front());
    const AddressKey key = address_key(source);
    for (std::size_t level = 0; level < 3; ++level) {
        const auto near = std::ranges::find_if(
            richer, [&](const AdmittedConnection* held) { return held->groups.at(level) == group_key(key, level); });
        if (near != richer.end() && std::ranges::find(tries, *near) == tries.end()) tries.push_back(*near);
    }
    for (AdmittedConnection* held : tries) {
        if (would_be_allowed(*held)) return held;
    }
    return nullptr;
}

bool AdmissionPool::take_back_for(std::string_view holder, const boost::asio::ip::address& source,
                                  const std::function<bool()>& allowed) {
    if (holder.empty()) return false;
    AdmittedConnection* idle = place_for(richer(idle_let_in_, holder, source), source, allowed);
    if (idle == nullptr) return false;
    // It waits for its next request on its way in, as after an answer that was not let in.
    leave_let_in(*idle);
    wait(*idle);
    return true;
}

}  // namespace tamber_worker::gateway
