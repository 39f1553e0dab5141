#include "gateway/admission_pool.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace tamber_worker::gateway {

namespace {

const log::Target admission_pool_logger{"tamber_worker::gateway::serve"};

void count_eviction(ListenerCounters& counters, std::string_view listener, std::size_t max_connections,
                    std::size_t pool_size) {
    const std::uint64_t evicted = counters.evicted_connections.fetch_add(1) + 1;
    if (std::has_single_bit(evicted)) {
        admission_pool_logger.warn("listener saturated; connection on its way in closed to make room",
                                   {{"listener", listener},
                                    {"evicted_connections", evicted},
                                    {"max_connections", max_connections},
                                    {"pool_size", pool_size}});
    }
}

}  // namespace

void count_rejection(ListenerCounters& counters, std::string_view listener, std::size_t max_connections) {
    const std::uint64_t rejected = counters.rejected_connections.fetch_add(1) + 1;
    if (std::has_single_bit(rejected)) {
        admission_pool_logger.warn("listener saturated; connection rejected",
                                   {{"listener", listener},
                                    {"rejected_connections", rejected},
                                    {"max_connections", max_connections}});
    }
}

namespace {

AdmissionPool::Settings settled(AdmissionPool::Settings settings) {
    settings.on_the_way_limit = std::max<std::size_t>(settings.on_the_way_limit, 1);
    settings.reserved_for_data_token = std::min(settings.reserved_for_data_token, settings.let_in_limit);
    return settings;
}

AdmissionPool::Budgets budgets_of(const AdmissionPool::Settings& settings) {
    const std::size_t pool = settings.on_the_way_limit;
    const std::size_t half = pool / 2;
    // A part of the pool, one at least, never more than half of it.
    const auto scaled = [half](std::size_t part) { return std::min(std::max<std::size_t>(part, 1), half); };
    const std::size_t per_network = scaled(pool / 16);
    const std::size_t data_token =
        std::max(scaled(pool / 4), std::min(AdmissionPool::kLeastProtectedForDataToken, pool));
    const std::size_t others = settings.let_in_limit - settings.reserved_for_data_token;
    return {.per_network = per_network,
            .per_address = std::min(AdmissionPool::kProtectedPerAddress, per_network),
            .per_address_data_token = data_token,
            .data_token = data_token,
            .other = scaled(pool / 8),
            .all = std::max(half, data_token),
            .per_holder = others == 0 ? 0 : std::max<std::size_t>(others / 2, 1)};
}

// What a connection's own credential earns it: the budget it may be protected by.
AdmittedConnection::Claim proven_claim(const AdmittedConnection& connection) {
    if (connection.data_token_before) return AdmittedConnection::Claim::data_token;
    return connection.credential_before ? AdmittedConnection::Claim::other : AdmittedConnection::Claim::none;
}

// The rank of connections that showed no credential: never protected.
constexpr int kNoCredential = 2;

// A connection's rank within its address: the lower is protected first.
int rank_of(const AdmittedConnection& connection) {
    if (connection.data_token_before) return 0;
    return connection.credential_before ? 1 : kNoCredential;
}

// The candidates' tier as the crowd sees it: one that showed no credential
// past its grace time, then one in it, then one that showed a credential.
constexpr int eviction_tier(bool credential_before, bool past_grace) {
    if (credential_before) return 0;
    return past_grace ? 2 : 1;
}

// Where a candidate is ranked: two of each tier, in its grace time, then past it.
// One that showed none and finished its TLS handshake in its grace time
// apart: of groups as crowded, it goes after the others in their grace time.
constexpr std::size_t kRankedAfterHandshake = 3;
constexpr std::size_t ranked_among(bool credential_before, bool past_grace, bool handshaken = false) {
    if (!credential_before && !past_grace && handshaken) return kRankedAfterHandshake;
    return 2 * static_cast<std::size_t>(eviction_tier(credential_before, past_grace)) + (past_grace ? 1 : 0);
}

// An even part of `places` among `sharing` and one more, one at least.
std::size_t share_of(std::size_t places, std::size_t sharing) { return std::max<std::size_t>(places / (sharing + 1), 1); }

// The places a holder may hold of `places` shared by `sharing` and one more:
// it takes a new one while it holds less than an even part, so up to that
// part rounded up (3 places, one holder: 2), one at least.
std::size_t holder_share_of(std::size_t places, std::size_t sharing) {
    return std::max<std::size_t>((places + sharing) / (sharing + 1), 1);
}

}  // namespace

AdmissionPool::AdmissionPool(Settings settings) : settings_(settled(std::move(settings))), budgets_(budgets_of(settings_)) {}

AdmissionPool::WallClock::time_point AdmissionPool::now() const {
    return settings_.clock ? settings_.clock() : WallClock::now();
}

AdmissionPool::SteadyClock::time_point AdmissionPool::steady_now() const {
    return settings_.steady_clock ? settings_.steady_clock() : SteadyClock::now();
}

std::size_t AdmissionPool::let_in_count() const {
    const std::lock_guard lock(mutex_);
    return let_in_;
}

std::size_t AdmissionPool::on_the_way_count() const {
    const std::lock_guard lock(mutex_);
    return on_the_way_;
}

std::size_t AdmissionPool::protected_count() const {
    const std::lock_guard lock(mutex_);
    return claimed_.total();
}

bool AdmissionPool::knows(const boost::asio::ip::address& address) const {
    const std::lock_guard lock(mutex_);
    return memory_.knows(address, now());
}

std::size_t AdmissionPool::per_address(Claim claim) const {
    switch (claim) {
        case Claim::data_token: return budgets_.per_address_data_token;
        case Claim::other: return budgets_.per_address;
        case Claim::none: break;
    }
    return 0;
}

bool AdmissionPool::budget_allows(Claim claim, AddressKey network) const {
    if (claim == Claim::none || claimed_.total() >= budgets_.all) return false;
    if (claim == Claim::data_token) return claimed_.data_token < budgets_.data_token;
    if (claimed_.other >= budgets_.other) return false;
    const auto held = claims_.find(network);
    return held == claims_.end() || held->second.other < budgets_.per_network;
}

AdmissionSnapshot AdmissionPool::snapshot() const {
    AdmissionSnapshot taken;
    snapshot(taken);
    return taken;
}

void AdmissionPool::snapshot(AdmissionSnapshot& taken) const {
    const std::lock_guard lock(mutex_);
    taken.let_in_limit = settings_.let_in_limit;
    taken.on_the_way_limit = settings_.on_the_way_limit;
    taken.reserved_for_data_token = settings_.reserved_for_data_token;
    taken.budgets = budgets_;
    taken.now = steady_now();
    taken.grace = settings_.grace;
    taken.let_in = let_in_;
    taken.let_in_by_other = let_in_by_other_;
    taken.asking = asking_.size();
    taken.holders = holders_;
    taken.scrapers = scrapers_;
    taken.memory_most_of_one_holder = memory_.most_of_one_holder();
    taken.events = events_;
    taken.admission_event = admission_event_;
    taken.let_in_event = let_in_event_;
    taken.last_admission = last_admission_;
    taken.last_let_in = last_let_in_;
    taken.waiting.clear();
    for (const auto& [order, connection] : waiting_) {
        taken.waiting.push_back({.source = connection->source_key,
                                 .groups = connection->groups,
                                 .order = order,
                                 .arrived = connection->arrived,
                                 .credential_before = connection->credential_before,
                                 .data_token_before = connection->data_token_before,
                                 .claim = connection->claim,
                                 .handshaken = connection->handshaken});
    }
    const auto waited_lately = [&](SteadyClock::time_point at) { return taken.now - at < kHolderWaits; };
    taken.waiting_holders.clear();
    for (const auto& [holder, at] : waiting_holders_) {
        if (waited_lately(at)) taken.waiting_holders.insert(holder);
    }
    taken.waiting_scrapers.clear();
    for (const auto& [address, at] : waiting_scrapers_) {
        if (waited_lately(at)) taken.waiting_scrapers.insert(address);
    }
}

std::shared_ptr<AdmittedConnection> AdmissionPool::admit(const boost::asio::ip::address& source, int socket,
                                                         ListenerCounters& counters, std::string_view listener) {
    return admit(source, socket, counters, listener, ProofBeforeRequest::none);
}

std::shared_ptr<AdmittedConnection> AdmissionPool::admit(const boost::asio::ip::address& source, int socket,
                                                         ListenerCounters& counters, std::string_view listener,
                                                         ProofBeforeRequest proof) {
    const std::lock_guard lock(mutex_);
    admission_event_ = ++events_;
    const bool proven = proof == ProofBeforeRequest::data_token;
    last_admission_ = {.newcomer = source, .proven = proven};
    // (More than one only after let-in connections went back on their way in.)
    // Whether the newcomer is of the crowd is judged once, as it arrives:
    // each room made takes a stranger of the most crowded groups, which can
    // leave the newcomer's groups as crowded as any, and judged again it
    // would then be refused after others were closed for it.
    // (One that proved the data token's standing is no stranger.)
    const bool crowd = !proven && of_the_crowd(address_key(source));
    while (on_the_way_ >= settings_.on_the_way_limit) {
        if (!make_room(crowd, counters, listener)) return nullptr;
    }
    auto connection = std::make_shared<AdmittedConnection>();
    connection->source = source;
    connection->source_key = address_key(source);
    for (std::size_t level = 0; level < connection->groups.size(); ++level) {
        connection->groups.at(level) = group_key(connection->source_key, level);
    }
    if (proven) {
        connection->credential_before = true;
        connection->data_token_before = true;
    }
    connection->socket = socket;
    wait(*connection);
    counters.active_connections.fetch_add(1);
    last_admission_.admitted = true;
    return connection;
}

void AdmissionPool::rerank(AdmittedConnection& connection, auto change) {
    if (connection.state != AdmittedConnection::State::on_its_way_in) {
        change(connection);
        return;
    }
    Source& source = sources_.at(connection.source_key);
    source.ranked.erase({rank_of(connection), connection.order});
    change(connection);
    source.ranked.emplace(rank_of(connection), connection.order);
    judge(source);
}

void AdmissionPool::forget_old_waiting() {
    const auto at = steady_now();
    // The oldest refusals first: each waiting holder (scraper) is in its
    // index once, at its last refusal.
    while (!holders_by_refusal_.empty() && at - holders_by_refusal_.begin()->first >= kHolderWaits) {
        const auto oldest = holders_by_refusal_.begin();
        waiting_holders_.erase(oldest->second);
        if (!holders_.contains(oldest->second)) --sharing_holders_;
        holders_by_refusal_.erase(oldest);
    }
    while (!scrapers_by_refusal_.empty() && at - scrapers_by_refusal_.begin()->first >= kHolderWaits) {
        const auto oldest = scrapers_by_refusal_.begin();
        waiting_scrapers_.erase(oldest->second);
        if (!scrapers_.contains(oldest->second)) count_scraper(oldest->second, false);
        scrapers_by_refusal_.erase(oldest);
    }
}

void AdmissionPool::note_waiting(std::string_view holder, const boost::asio::ip::address& source) {
    if (holder.empty()) return;
    const auto at = steady_now();
    if (const auto waiting = waiting_holders_.find(holder); waiting != waiting_holders_.end()) {
        holders_by_refusal_.erase({waiting->second, waiting->first});
        waiting->second = at;
    } else {
        if (!holders_.contains(holder)) ++sharing_holders_;
        waiting_holders_.emplace(std::string(holder), at);
    }
    holders_by_refusal_.emplace(at, std::string(holder));
    if (holder != kScrapeTokenHolder) return;
    if (const auto waiting = waiting_scrapers_.find(source); waiting != waiting_scrapers_.end()) {
        scrapers_by_refusal_.erase({waiting->second, source});
        waiting->second = at;
    } else {
        if (!scrapers_.contains(source)) count_scraper(source, true);
        waiting_scrapers_.emplace(source, at);
    }
    scrapers_by_refusal_.emplace(at, source);
}

bool AdmissionPool::share_allows(std::string_view holder, const boost::asio::ip::address& source) {
    if (holder.empty()) return true;
    forget_old_waiting();
    // Whether `who` holds less than `places`.
    const auto below = [](const auto& holding, const auto& who, std::size_t places) {
        const auto held = holding.find(who);
        return held == holding.end() || held->second < places;
    };
    const auto count_in = [](const auto& counts, AddressKey key) -> std::size_t {
        const auto found = counts.find(key);
        return found == counts.end() ? 0 : found->second;
    };
    // How many share with it: those holding some, those waiting, and itself
    // (each counted as it comes and goes: no walk of them here).
    const bool holder_sharing = holders_.contains(holder) || waiting_holders_.contains(holder);
    const std::size_t holder_share = holder_share_of(settings_.let_in_limit - settings_.reserved_for_data_token,
                                                     sharing_holders_ + (holder_sharing ? 0 : 1));
    if (!below(holders_, holder, holder_share)) return false;
    if (holder != kScrapeTokenHolder) return true;
    // The scrape token's share, split alike among the scrapers' networks as
    // clients are ranked elsewhere: among the /8s (/32s) scraping or waiting,
    // then among the /16s (/48s) of the scraper's /8, then the /24s (/64s)
    // of its /16; one client on many addresses of one network takes no more
    // than that network's part.
    const AddressKey key = address_key(source);
    std::size_t part = holder_share;
    for (std::size_t level = 3; level-- > 0;) {
        const AddressKey mine = group_key(key, level);
        const AddressKey parent = level + 1 < 3 ? group_key(key, level + 1) : 0;
        // The groups of its parent scraping or waiting, its own among them.
        const std::size_t groups = count_in(scraping_children_.at(level), parent) +
                                   (count_in(scraping_in_.at(level), mine) == 0 ? 1 : 0);
        const std::size_t held = count_in(scraped_in_.at(level), mine);
        part = std::max<std::size_t>(part / groups, 1);
        if (held >= part) return false;
    }
    // Within its network, each scraper address takes the same part of the share.
    const bool scraper_sharing = scrapers_.contains(source) || waiting_scrapers_.contains(source);
    return below(scrapers_, source, share_of(holder_share, sharing_scrapers_ + (scraper_sharing ? 0 : 1)));
}

bool AdmissionPool::busy_place_for(std::string_view holder, const boost::asio::ip::address& source,
                                   const std::function<bool()>& allowed) {
    if (holder.empty()) return false;
    // (Those idle were tried already: none of them would do.)
    std::map<std::uint64_t, AdmittedConnection*> busy;
    for (const auto& [order, held] : shared_let_in_) {
        if (!idle_let_in_.contains(order)) busy.emplace_hint(busy.end(), order, held);
    }
    const std::vector<AdmittedConnection*> richer_busy = richer(busy, holder, source);
    // One waits for each busy place at most: more would wait in vain.
    return richer_busy.size() > asking_.size() && place_for(richer_busy, source, allowed) != nullptr;
}

bool AdmissionPool::place_allowed(bool by_data_token, std::string_view holder, const AdmittedConnection& connection) {
    const std::size_t others_limit = settings_.let_in_limit - settings_.reserved_for_data_token;
    return let_in_ < settings_.let_in_limit &&
           (by_data_token || (let_in_by_other_ < others_limit && share_allows(holder, connection.source)));
}

void AdmissionPool::enter(AdmittedConnection& connection, bool by_data_token, std::string_view holder) {
    stop_waiting(connection);
    connection.state = AdmittedConnection::State::let_in;
    connection.by_data_token = by_data_token;
    ++let_in_;
    if (!by_data_token) ++let_in_by_other_;
    if (!by_data_token) take_share(connection, holder);
    connection.request_let_in = true;
}

void AdmissionPool::stop_asking(AdmittedConnection& connection) {
    if (!connection.asking) return;
    asking_.erase(connection.ask_order);
    connection.asking = false;
    connection.asked_for.clear();
    if (auto ended = std::exchange(connection.ask_ended, nullptr)) ended();
}

void AdmissionPool::serve_asks() {
    // The places an event frees or idles go to the requests waiting longest
    // that may take them, each in turn. Each try weighs the asker's share, so
    // a pass stops at the kAsksTriedAtOnce-th that may take none (trying
    // every waiting request would make each answer cost as many); a pass
    // that let one in may have left a place another could take (given back
    // by a holder that now holds less), so another pass follows it.
    for (bool served = true; served;) {
        served = false;
        std::size_t passed_over = 0;
        for (auto ask = asking_.begin(); ask != asking_.end() && passed_over < kAsksTriedAtOnce;) {
            AdmittedConnection* asker = ask->second;
            ++ask;
            const std::string holder = asker->asked_for;
            const auto allowed = [&] { return place_allowed(false, holder, *asker); };
            if (!allowed() && !take_back_for(holder, asker->source, allowed)) {
                ++passed_over;
                continue;
            }
            let_in_event_ = events_;
            last_let_in_ = {.source = asker->source, .credential = LetInCredential::other, .holder = holder};
            // Remembered as let in when it gets in, however long it waited.
            remember_let_in(*asker, LetInCredential::other, holder);
            enter(*asker, false, holder);
            last_let_in_.granted = true;
            stop_asking(*asker);
            served = true;
        }
    }
}

LetInAnswer AdmissionPool::let_in_or_wait(AdmittedConnection& connection, LetInCredential credential,
                                          std::string_view holder, ListenerCounters& counters,
                                          std::string_view listener) {
    const std::lock_guard lock(mutex_);
    return let_in_locked(connection, credential, holder, counters, listener, true);
}

std::optional<bool> AdmissionPool::ask_outcome(AdmittedConnection& connection, std::function<void()> ended) {
    const std::lock_guard lock(mutex_);
    if (!connection.asking) return connection.state == AdmittedConnection::State::let_in;
    connection.ask_ended = std::move(ended);
    return std::nullopt;
}

bool AdmissionPool::end_ask(AdmittedConnection& connection, ListenerCounters& counters, std::string_view listener) {
    const std::lock_guard lock(mutex_);
    if (!connection.asking) return connection.state == AdmittedConnection::State::let_in;
    const std::string holder = connection.asked_for;
    stop_asking(connection);
    // It asks once more, as a request of its own would.
    let_in_event_ = ++events_;
    last_let_in_ = {.source = connection.source, .credential = LetInCredential::other, .holder = holder};
    remember_let_in(connection, LetInCredential::other, holder);
    const auto allowed = [&] { return place_allowed(false, holder, connection); };
    if (!allowed() && !take_back_for(holder, connection.source, allowed)) {
        note_waiting(holder, connection.source);
        count_rejection(counters, listener, settings_.let_in_limit);
        return false;
    }
    enter(connection, false, holder);
    last_let_in_.granted = true;
    return true;
}

bool AdmissionPool::let_in(AdmittedConnection& connection, LetInCredential credential, std::string_view holder,
                           ListenerCounters& counters, std::string_view listener) {
    const std::lock_guard lock(mutex_);
    return let_in_locked(connection, credential, holder, counters, listener, false) == LetInAnswer::granted;
}

LetInAnswer AdmissionPool::let_in_locked(AdmittedConnection& connection, LetInCredential credential,
                                         std::string_view holder, ListenerCounters& counters,
                                         std::string_view listener, bool may_wait) {
    let_in_event_ = ++events_;
    const bool by_data_token = credential == LetInCredential::data_token;
    if (by_data_token) holder = {};
    last_let_in_ = {.source = connection.source, .credential = credential, .holder = std::string(holder)};
    const auto refuse = [&] {
        if (!by_data_token) note_waiting(holder, connection.source);
        count_rejection(counters, listener, settings_.let_in_limit);
        return LetInAnswer::refused;
    };
    const auto granted = [&] {
        connection.request_let_in = true;
        last_let_in_.granted = true;
        return LetInAnswer::granted;
    };
    // What the connection showed, whether or not a place is left for it.
    const auto shown = [by_data_token](AdmittedConnection& c) {
        c.credential_before = true;
        if (by_data_token) c.data_token_before = true;
    };
    switch (connection.state) {
        case AdmittedConnection::State::let_in:
            idle_let_in_.erase(connection.order);
            shown(connection);
            // The data token's connection keeps its place whatever comes on it
            // next; another's takes a place of the data token's share.
            remember_let_in(connection, credential, holder);
            if (by_data_token && !connection.by_data_token) {
                connection.by_data_token = true;
                --let_in_by_other_;
                drop_holder(connection);
            } else if (!connection.by_data_token && !by_data_token && connection.holder != holder) {
                // Another holder on a kept-alive connection takes a place of its own share.
                if (!share_allows(holder, connection.source)) return refuse();
                drop_holder(connection);
                take_share(connection, holder);
            }
            return granted();
        case AdmittedConnection::State::on_its_way_in:
            break;
        case AdmittedConnection::State::evicted:
        case AdmittedConnection::State::ended:
            return LetInAnswer::refused;
    }
    // No stranger any more: it no longer crowds its networks.
    count_stranger(connection, false);
    rerank(connection, shown);
    // Over its budget, it is a candidate of the tier of those that showed one.
    rank(connection, connection.claim == Claim::none);
    // The credential is proof enough to be remembered, even when no place is left.
    remember_let_in(connection, credential, holder);
    const auto allowed = [&] { return place_allowed(by_data_token, holder, connection); };
    // A holder that wants a place takes one back from a holder (or scraper)
    // holding more, whose connection waits idle for its next request; or,
    // when it may, waits for one busy with a request in flight.
    if (!allowed() && (by_data_token || !take_back_for(holder, connection.source, allowed))) {
        if (!may_wait || by_data_token || !busy_place_for(holder, connection.source, allowed)) return refuse();
        // Counted among those waiting for a place, as a refused one is.
        note_waiting(holder, connection.source);
        connection.asking = true;
        connection.asked_for = holder;
        connection.ask_order = next_ask_++;
        asking_.emplace(connection.ask_order, &connection);
        return LetInAnswer::waits;
    }
    enter(connection, by_data_token, holder);
    return granted();
}

void AdmissionPool::handshake_finished(AdmittedConnection& connection) {
    const std::lock_guard lock(mutex_);
    if (connection.state != AdmittedConnection::State::on_its_way_in || connection.asking) return;
    ++events_;
    stop_waiting(connection);
    wait(connection);
    connection.handshaken = true;
    rank(connection, connection.claim == Claim::none);
}

void AdmissionPool::answered(AdmittedConnection& connection) {
    const std::lock_guard lock(mutex_);
    ++events_;
    if (connection.state == AdmittedConnection::State::let_in && !connection.request_let_in) {
        leave_let_in(connection);
        wait(connection);
    } else if (connection.state == AdmittedConnection::State::let_in && !connection.by_data_token &&
               !connection.holder.empty()) {
        // Let in, it waits idle for its next request: a place another holder may take back.
        idle_let_in_.emplace(connection.order, &connection);
    }
    connection.request_let_in = false;
    // A request waiting for a place takes this one, before this connection asks again.
    serve_asks();
}

void AdmissionPool::release(AdmittedConnection& connection, ListenerCounters& counters) {
    const std::lock_guard lock(mutex_);
    ++events_;
    switch (connection.state) {
        case AdmittedConnection::State::on_its_way_in:
            // (Its own request waits no more: none is told.)
            connection.ask_ended = nullptr;
            stop_asking(connection);
            stop_waiting(connection);
            counters.active_connections.fetch_sub(1);
            break;
        case AdmittedConnection::State::let_in:
            leave_let_in(connection);
            counters.active_connections.fetch_sub(1);
            break;
        case AdmittedConnection::State::evicted:
        case AdmittedConnection::State::ended:
            break;
    }
    connection.state = AdmittedConnection::State::ended;
    serve_asks();
}

void AdmissionPool::leave_let_in(AdmittedConnection& connection) {
    idle_let_in_.erase(connection.order);
    --let_in_;
    if (!connection.by_data_token) --let_in_by_other_;
    drop_holder(connection);
}

void AdmissionPool::drop_holder(AdmittedConnection& connection) {
    if (connection.holder.empty()) return;
    shared_let_in_.erase(connection.order);
    count_share(connection.holder, connection.source, false);
    connection.holder.clear();
}

void AdmissionPool::wait(AdmittedConnection& connection) {
    connection.state = AdmittedConnection::State::on_its_way_in;
    connection.order = next_order_++;
    connection.arrived = steady_now();
    connection.claim = Claim::none;
    connection.past_grace = false;
    connection.handshaken = false;
    waiting_.emplace(connection.order, &connection);
    ++on_the_way_;
    count_stranger(connection, true);
    rank(connection, true);
    Source& source = sources_[connection.source_key];
    source.ranked.emplace(rank_of(connection), connection.order);
    if (rank_of(connection) < kNoCredential) judge(source);
}

void AdmissionPool::stop_waiting(AdmittedConnection& connection) {
    const auto waiting = waiting_.find(connection.order);
    if (waiting == waiting_.end() || waiting->second != &connection) return;
    set_claim(connection, Claim::none);
    rank(connection, false);
    waiting_.erase(waiting);
    --on_the_way_;
    count_stranger(connection, false);
    const auto source = sources_.find(connection.source_key);
    source->second.ranked.erase({rank_of(connection), connection.order});
    if (source->second.ranked.empty()) {
        sources_.erase(source);
    } else if (rank_of(connection) < kNoCredential) {
        // Its place among the address's protected is free.
        judge(source->second);
    }
}

void AdmissionPool::judge(Source& source) {
    // Only connections that showed a credential are protected, and they rank first.
    const auto shown_end = source.ranked.lower_bound({kNoCredential, 0});
    std::size_t position = 0;
    bool stopped = false;
    for (auto entry = source.ranked.begin(); entry != shown_end; ++entry, ++position) {
        AdmittedConnection& connection = *waiting_.at(entry->second);
        const Claim wanted = proven_claim(connection);
        stopped = stopped || position >= per_address(wanted);
        if (stopped) {
            set_claim(connection, Claim::none);
            continue;
        }
        if (connection.claim == wanted) continue;
        set_claim(connection, Claim::none);
        // With no room left, a worse one of its own gives up its place.
        for (auto worst = std::make_reverse_iterator(shown_end);
             !budget_allows(wanted, connection.groups[0]) && worst->second != entry->second; ++worst) {
            set_claim(*waiting_.at(worst->second), Claim::none);
        }
        if (budget_allows(wanted, connection.groups[0])) {
            set_claim(connection, wanted);
        } else {
            stopped = true;
        }
    }
}

void AdmissionPool::set_claim(AdmittedConnection& connection, Claim claim) {
    if (connection.claim == claim) return;
    const auto count = [&](Claim which, bool add) {
        if (which == Claim::none) return;
        Claims& network = claims_[connection.groups[0]];
        std::size_t& in_network = which == Claim::data_token ? network.data_token : network.other;
        std::size_t& in_all = which == Claim::data_token ? claimed_.data_token : claimed_.other;
        in_network = add ? in_network + 1 : in_network - 1;
        in_all = add ? in_all + 1 : in_all - 1;
        if (network.total() == 0) claims_.erase(connection.groups[0]);
    };
    count(connection.claim, false);
    connection.claim = claim;
    count(claim, true);
    // (Only a connection on its way in is protected, or given up.)
    rank(connection, claim == Claim::none);
}

AdmissionPool::Path AdmissionPool::path_of(const AdmittedConnection& connection) {
    return {connection.source_key, connection.groups[0], connection.groups[1], connection.groups[2]};
}

AdmissionPool::Path AdmissionPool::path_of(AddressKey address) {
    return {address, group_key(address, 0), group_key(address, 1), group_key(address, 2)};
}

void AdmissionPool::count_stranger(const AdmittedConnection& connection, bool add) {
    if (connection.credential_before) return;
    const Path path = path_of(connection);
    strangers_.count(path, add);
    for (Ranked& ranked : ranked_) {
        if (ranked.size() > 0) ranked.update(path, strangers_);
    }
}

void AdmissionPool::rank(AdmittedConnection& connection, bool candidate) {
    const int among =
        candidate ? static_cast<int>(
                        ranked_among(connection.credential_before, connection.past_grace, connection.handshaken))
                  : -1;
    if (among == connection.ranked_among) return;
    if (connection.ranked_among >= 0) ranked_.at(static_cast<std::size_t>(connection.ranked_among)).remove(connection, strangers_);
    connection.ranked_among = among;
    if (among >= 0) ranked_.at(static_cast<std::size_t>(among)).add(connection, strangers_);
}

void AdmissionPool::pass_grace_times() {
    const auto graced_until = steady_now() - settings_.grace;
    // Arrivals come in order: those past their grace time are the oldest.
    for (auto waiting = waiting_.lower_bound(graced_from_);
         waiting != waiting_.end() && waiting->second->arrived <= graced_until; ++waiting) {
        AdmittedConnection& connection = *waiting->second;
        connection.past_grace = true;
        rank(connection, connection.claim == Claim::none);
        graced_from_ = waiting->first + 1;
    }
}

void AdmissionPool::Strangers::count(const Path& groups, bool add) {
    for (std::size_t level = 0; level < groups.size(); ++level) {
        auto& counts = counts_.at(level);
        auto& crowding = crowding_.at(level);
        std::size_t& most = most_.at(level);
        const auto found = counts.find(groups.at(level));
        const std::size_t was = found == counts.end() ? 0 : found->second;
        if (was == 0 && !add) continue;
        const std::size_t count = add ? was + 1 : was - 1;
        if (was > 0) --crowding.at(was - 1);
        if (count > 0) {
            if (crowding.size() < count) crowding.resize(count);
            ++crowding.at(count - 1);
            if (found == counts.end()) {
                counts.emplace(groups.at(level), count);
            } else {
                found->second = count;
            }
        } else if (found != counts.end()) {
            counts.erase(found);
        }
        // The most moves by one at a time: up with this group, or down with
        // it when no other group held as many.
        if (count > most) {
            most = count;
        } else if (was == most && was > count && crowding.at(was - 1) == 0) {
            most = count;
        }
    }
}

void AdmissionPool::Strangers::clear() {
    for (std::size_t level = 0; level < counts_.size(); ++level) {
        counts_.at(level).clear();
        std::ranges::fill(crowding_.at(level), 0);
        most_.at(level) = 0;
    }
}

std::size_t AdmissionPool::Strangers::of(std::size_t level, AddressKey group) const {
    const auto found = counts_.at(level).find(group);
    return found == counts_.at(level).end() ? 0 : found->second;
}

bool AdmissionPool::Strangers::operator==(const Strangers& other) const {
    // (A count that once was held leaves a zero behind it.)
    const auto held = [](const std::vector<std::size_t>& crowding) {
        auto end = crowding.end();
        while (end != crowding.begin() && *(end - 1) == 0) --end;
        return std::span(crowding.begin(), end);
    };
    for (std::size_t level = 0; level < counts_.size(); ++level) {
        if (counts_.at(level) != other.counts_.at(level) || most_.at(level) != other.most_.at(level) ||
            !std::ranges::equal(held(crowding_.at(level)), held(other.crowding_.at(level)))) {
            return false;
        }
    }
    return true;
}

namespace {

// A connection's part of its rank: the older, the higher.
std::array<std::uint64_t, 5> age_rank(std::uint64_t order) { return {~order, 0, 0, 0, 0}; }

}  // namespace

void AdmissionPool::Ranked::add(const AdmittedConnection& connection, const Strangers& strangers) {
    nodes_[0][connection.source_key].children.emplace(age_rank(connection.order), connection.order);
    ++size_;
    update(path_of(connection), strangers);
}

void AdmissionPool::Ranked::remove(const AdmittedConnection& connection, const Strangers& strangers) {
    const auto found = nodes_[0].find(connection.source_key);
    if (found == nodes_[0].end() || found->second.children.erase({age_rank(connection.order), connection.order}) == 0) {
        return;
    }
    --size_;
    update(path_of(connection), strangers);
}

void AdmissionPool::Ranked::update(const Path& groups, const Strangers& strangers) {
    for (std::size_t level = 0; level < groups.size(); ++level) {
        auto& nodes = nodes_.at(level);
        const auto found = nodes.find(groups.at(level));
        // (A node is gone only once its entry left its parent.)
        if (found == nodes.end()) continue;
        Node& node = found->second;
        std::optional<Rank> fresh;
        if (!node.children.empty()) {
            const Rank& best = node.children.rbegin()->first;
            fresh = Rank{strangers.of(level, groups.at(level)), best[0], best[1], best[2], best[3]};
        }
        if (fresh != node.rank) {
            auto& parent = level + 1 < groups.size() ? nodes_.at(level + 1)[groups.at(level + 1)].children : root_;
            // (Its entry moved to its new rank as it is, without a new one made.)
            typename std::remove_reference_t<decltype(parent)>::node_type entry;
            if (node.rank) entry = parent.extract({*node.rank, groups.at(level)});
            if (fresh && entry) {
                entry.value() = {*fresh, groups.at(level)};
                parent.insert(std::move(entry));
            } else if (fresh) {
                parent.emplace(*fresh, groups.at(level));
            }
            node.rank = fresh;
        }
        if (!fresh) nodes.erase(found);
    }
}

std::optional<AdmissionPool::Ranked::Rank> AdmissionPool::Ranked::first_rank() const {
    if (root_.empty()) return std::nullopt;
    return root_.rbegin()->first;
}

std::optional<std::uint64_t> AdmissionPool::Ranked::first() const {
    if (root_.empty()) return std::nullopt;
    // Down the best of each level: the /8, its /16, its /24, its address, its connection.
    AddressKey best = root_.rbegin()->second;
    for (std::size_t level = nodes_.size(); level-- > 0;) best = nodes_.at(level).at(best).children.rbegin()->second;
    return static_cast<std::uint64_t>(best);
}

void AdmissionPool::remember_let_in(const AdmittedConnection& connection, LetInCredential credential,
                                    std::string_view holder) {
    memory_.remember(connection.source, credential, now(), holder);
}

bool AdmissionPool::make_room(bool crowd, ListenerCounters& counters, std::string_view listener) {
    AdmittedConnection* victim = victim_for(crowd);
    if (victim == nullptr) return false;
    // Its task sees the connection end and finishes; its place is taken here.
    ::shutdown(victim->socket, SHUT_RDWR);
    last_admission_.evicted.push_back(victim->order);
    stop_waiting(*victim);
    victim->state = AdmittedConnection::State::evicted;
    // Its request's wait ends with it.
    stop_asking(*victim);
    counters.active_connections.fetch_sub(1);
    count_eviction(counters, listener, settings_.let_in_limit, settings_.on_the_way_limit);
    return true;
}

bool AdmissionPool::of_the_crowd(AddressKey newcomer) const {
    // Whatever its address's history: no credential came on it yet.
    bool crowd = true;
    const Path path = path_of(newcomer);
    for (std::size_t level = 0; crowd && level < kLevels; ++level) {
        crowd = strangers_.of(level, path.at(level)) >= strangers_.most(level);
    }
    return crowd;
}

AdmittedConnection* AdmissionPool::victim_for(bool crowd) {
    pass_grace_times();
    // The candidate that goes first: one that showed no credential, of the
    // highest network rank, past its grace time before one in it, then the
    // oldest; else one that showed a credential, by network rank, then age.
    // Apart, for one of the crowd: of those past their grace time in groups
    // as crowded as its own.
    if (crowd) {
        // Only those past their grace time: one that finished its TLS
        // handshake in its grace time waits for its client's request.
        for (const std::size_t among : {ranked_among(false, true), ranked_among(true, true)}) {
            // The first of a tier is of its most crowded groups: when those
            // are not the most crowded of all, none of the tier's is.
            const auto first = ranked_.at(among).first();
            if (!first) continue;
            AdmittedConnection* connection = waiting_.at(*first);
            bool as_crowded = true;
            const Path path = path_of(*connection);
            for (std::size_t level = 0; as_crowded && level < kLevels; ++level) {
                as_crowded = strangers_.of(level, path.at(level)) == strangers_.most(level);
            }
            if (as_crowded) return connection;
        }
        return nullptr;
    }
    // Strangers first, the most crowded networks first: a stranger past its
    // grace time goes before one in it only of groups as crowded, and one
    // in it before one that finished its TLS handshake in it (whose client
    // may pause before its request). A client of a quiet network whose
    // handshake outlasts its grace time is thus never the one closed while
    // a flood's fresh connections fill the pool, nor a client pausing after
    // its handshake while a flood's unfinished ones of as crowded groups do.
    const Ranked& strangers_in_grace = ranked_.at(ranked_among(false, false));
    const Ranked& strangers_past_grace = ranked_.at(ranked_among(false, true));
    const Ranked& strangers_after_handshake = ranked_.at(kRankedAfterHandshake);
    const auto networks = [](const Ranked& ranked) {
        const auto rank = *ranked.first_rank();
        return std::tuple(rank[0], rank[1], rank[2], rank[3]);
    };
    if (strangers_in_grace.size() > 0 || strangers_past_grace.size() > 0) {
        const bool past_first = strangers_in_grace.size() == 0 ||
                                (strangers_past_grace.size() > 0 &&
                                 networks(strangers_past_grace) >= networks(strangers_in_grace));
        const Ranked& first = past_first ? strangers_past_grace : strangers_in_grace;
        if (strangers_after_handshake.size() == 0 || networks(first) >= networks(strangers_after_handshake)) {
            return waiting_.at(*first.first());
        }
    }
    if (strangers_after_handshake.size() > 0) return waiting_.at(*strangers_after_handshake.first());
    // Then those over their budgets, by network rank, then age.
    const Ranked& in_grace = ranked_.at(ranked_among(true, false));
    const Ranked& past_grace = ranked_.at(ranked_among(true, true));
    if (in_grace.size() == 0 && past_grace.size() == 0) return nullptr;
    const bool past_first =
        in_grace.size() == 0 || (past_grace.size() > 0 && *past_grace.first_rank() > *in_grace.first_rank());
    return waiting_.at(*(past_first ? past_grace : in_grace).first());
}

std::optional<std::string> AdmissionPool::recount() const {
    const std::lock_guard lock(mutex_);
    Strangers& strangers = recounted_;
    strangers.clear();
    std::array<std::size_t, 8> ranked{};
    for (const auto& [order, connection] : waiting_) {
        if (!connection->credential_before) strangers.count(path_of(*connection), true);
        const int among = connection->claim != Claim::none
                              ? -1
                              : static_cast<int>(ranked_among(connection->credential_before, connection->past_grace,
                                                              connection->handshaken));
        if (connection->ranked_among != among) {
            return fmt::format("connection {} of {} is ranked among {}, not {}", order, connection->source.to_string(),
                               connection->ranked_among, among);
        }
        if (among >= 0) ++ranked.at(static_cast<std::size_t>(among));
    }
    if (!(strangers == strangers_)) return std::string("the strangers per group kept differ from a count afresh");
    // The holders and scrapers sharing, and the scrapers' groups.
    std::set<std::string, std::less<>> holders;
    for (const auto& [holder, places] : holders_) holders.insert(holder);
    for (const auto& [holder, at] : waiting_holders_) holders.insert(holder);
    std::set<boost::asio::ip::address> scrapers;
    for (const auto& [scraper, places] : scrapers_) scrapers.insert(scraper);
    for (const auto& [scraper, at] : waiting_scrapers_) scrapers.insert(scraper);
    if (holders.size() != sharing_holders_ || scrapers.size() != sharing_scrapers_ ||
        holders_by_refusal_.size() != waiting_holders_.size() || scrapers_by_refusal_.size() != waiting_scrapers_.size()) {
        return fmt::format("{} holders and {} scrapers share, where {} and {} are counted", holders.size(),
                           scrapers.size(), sharing_holders_, sharing_scrapers_);
    }
    for (std::size_t level = 0; level < 3; ++level) {
        std::map<AddressKey, std::size_t> scraping;
        std::map<AddressKey, std::size_t> held;
        for (const auto& scraper : scrapers) ++scraping[group_key(address_key(scraper), level)];
        for (const auto& [scraper, places] : scrapers_) held[group_key(address_key(scraper), level)] += places;
        std::size_t children = 0;
        for (const auto& [parent, groups] : scraping_children_.at(level)) children += groups;
        if (scraping.size() != scraping_in_.at(level).size() || children != scraping.size() ||
            held.size() != scraped_in_.at(level).size()) {
            return fmt::format("the scrapers' groups of level {} kept differ from a count afresh", level);
        }
        for (const auto& [group, count] : scraping) {
            const auto kept = scraping_in_.at(level).find(group);
            if (kept == scraping_in_.at(level).end() || kept->second != count) {
                return fmt::format("the scrapers of a group of level {} kept differ from a count afresh", level);
            }
        }
        for (const auto& [group, places] : held) {
            const auto kept = scraped_in_.at(level).find(group);
            if (kept == scraped_in_.at(level).end() || kept->second != places) {
                return fmt::format("the places of a group of level {} kept differ from a count afresh", level);
            }
        }
    }
    for (std::size_t among = 0; among < ranked.size(); ++among) {
        if (ranked.at(among) != ranked_.at(among).size()) {
            return fmt::format("{} candidates ranked among {}, where {} are", ranked_.at(among).size(), among,
                               ranked.at(among));
        }
    }
    return std::nullopt;
}

}  // namespace tamber_worker::gateway
