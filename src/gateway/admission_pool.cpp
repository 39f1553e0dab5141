#include "gateway/admission_pool.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <string>
#include <system_error>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "node/trusted_file.hpp"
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

// The kernel's TCP_INFO as far as the count of bytes received: the C
// library's struct ends before it, and the kernel's own header clashes with
// the C library's (which the I/O library includes).
struct TcpInfoToBytesReceived {
    tcp_info known;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
    std::uint64_t bytes_received;
};
static_assert(offsetof(TcpInfoToBytesReceived, bytes_received) == 128, "the kernel's tcp_info layout");

}  // namespace

AddressKey address_key(const boost::asio::ip::address& address) {
    if (address.is_v4()) return (AddressKey{0xffff} << 32) | address.to_v4().to_uint();
    AddressKey key = 0;
    for (const unsigned char byte : address.to_v6().to_bytes()) key = key << 8 | byte;
    return key;
}

boost::asio::ip::address address_of_key(AddressKey key) {
    if (key >> 32 == 0xffff) return boost::asio::ip::address_v4(static_cast<std::uint32_t>(key));
    boost::asio::ip::address_v6::bytes_type bytes{};
    for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte, key >>= 8) *byte = static_cast<unsigned char>(key);
    return boost::asio::ip::address_v6(bytes);
}

AddressKey group_key(AddressKey address, std::size_t level) {
    if (address >> 32 == 0xffff) {
        static constexpr std::array<std::uint32_t, 3> masks{0xffffff00u, 0xffff0000u, 0xff000000u};
        return (address & ~AddressKey{0xffffffffu}) | (address & masks.at(level));
    }
    static constexpr std::array<unsigned, 3> dropped{64, 80, 96};
    return address >> dropped.at(level) << dropped.at(level);
}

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

// Whether the kernel received any byte on `socket` (false when it cannot say).
bool received_any(int socket) {
    TcpInfoToBytesReceived info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    return length == sizeof info && info.bytes_received > 0;
}

// The temporary files a whole-file write of `target` makes beside it.
bool is_leftover_of(const std::filesystem::path& entry, const std::filesystem::path& target) {
    const std::string name = entry.filename().string();
    const std::string prefix = target.filename().string() + ".tmp.";
    return name.starts_with(prefix) && name.size() > prefix.size();
}

void remove_leftovers(const std::filesystem::path& target, std::string_view listener) {
    std::error_code error;
    for (std::filesystem::directory_iterator entries(target.parent_path(), error), end; !error && entries != end;
         entries.increment(error)) {
        const auto& entry = entries->path();
        if (!is_leftover_of(entry, target)) continue;
        std::error_code removing;
        std::filesystem::remove(entry, removing);
        if (removing) {
            admission_pool_logger.warn("could not remove a let-in memory left half written",
                                  {{"listener", listener}, {"path", entry.string()}, {"error", removing.message()}});
        }
    }
}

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
    const std::size_t others = settings.let_in_limit - settings.reserved_for_data_token;
    return {.per_network = per_network,
            .per_address = std::min(AdmissionPool::kProtectedPerAddress, per_network),
            .per_address_data_token = per_network,
            .data_token = scaled(pool / 4),
            .other = scaled(pool / 8),
            .all = half,
            .per_holder = others == 0 ? 0 : std::max<std::size_t>(others / 2, 1)};
}

// A connection's rank within its address: the lower goes first.
int rank_of(const AdmittedConnection& connection) {
    if (connection.data_token_before) return 0;
    if (connection.requested) return 1;
    return connection.progressed ? 2 : 3;
}

// Who goes first among candidates of equal network rank: the higher.
int eviction_class(bool requested, bool silent, bool past_grace) {
    if (requested) return 0;
    if (silent) return past_grace ? 4 : 3;
    return past_grace ? 2 : 1;
}

// An even part of `places` among `sharing` and one more, one at least.
std::size_t share_of(std::size_t places, std::size_t sharing) { return std::max<std::size_t>(places / (sharing + 1), 1); }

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

AdmittedConnection::Claim AdmissionPool::known_as(const boost::asio::ip::address& address) const {
    switch (memory_.known_as(address, now())) {
        case LetInMemory::Known::data_token: return Claim::data_token;
        case LetInMemory::Known::other: return Claim::other;
        case LetInMemory::Known::none: break;
    }
    return Claim::none;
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
    if ((claim == Claim::data_token ? claimed_.data_token : claimed_.other) >=
        (claim == Claim::data_token ? budgets_.data_token : budgets_.other)) {
        return false;
    }
    const auto held = claims_.find(network);
    return held == claims_.end() || held->second.total() < budgets_.per_network;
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
                                 .progressed = connection->progressed,
                                 .silent = !connection->progressed && !connection->received && !connection->requested,
                                 .requested = connection->requested,
                                 .data_token_before = connection->data_token_before,
                                 .claim = connection->claim,
                                 .known = sources_.at(connection->source_key).known});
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
    const std::lock_guard lock(mutex_);
    admission_event_ = ++events_;
    last_admission_ = {.newcomer = source, .known = known_as(source)};
    // (More than one only after let-in connections went back on their way in.)
    while (on_the_way_ >= settings_.on_the_way_limit) {
        if (!make_room(source, counters, listener)) return nullptr;
    }
    auto connection = std::make_shared<AdmittedConnection>();
    connection->source = source;
    connection->source_key = address_key(source);
    for (std::size_t level = 0; level < connection->groups.size(); ++level) {
        connection->groups.at(level) = group_key(connection->source_key, level);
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

void AdmissionPool::progressed(AdmittedConnection& connection) {
    const std::lock_guard lock(mutex_);
    ++events_;
    rerank(connection, [](AdmittedConnection& c) { c.progressed = true; });
}

void AdmissionPool::requested(AdmittedConnection& connection) {
    const std::lock_guard lock(mutex_);
    ++events_;
    rerank(connection, [](AdmittedConnection& c) { c.requested = true; });
}

void AdmissionPool::forget_old_waiting() {
    const auto at = steady_now();
    const auto old = [&](const auto& entry) { return at - entry.second >= kHolderWaits; };
    std::erase_if(waiting_holders_, old);
    std::erase_if(waiting_scrapers_, old);
}

void AdmissionPool::note_waiting(std::string_view holder, const boost::asio::ip::address& source) {
    if (holder.empty()) return;
    const auto at = steady_now();
    waiting_holders_.insert_or_assign(std::string(holder), at);
    if (holder == kScrapeTokenHolder) waiting_scrapers_.insert_or_assign(source, at);
}

bool AdmissionPool::share_allows(std::string_view holder, const boost::asio::ip::address& source) {
    if (holder.empty()) return true;
    forget_old_waiting();
    // The share of `places` of `who` among those holding some, those
    // waiting, and itself; and whether it holds less.
    const auto share = [](const auto& holding, const auto& waiting, const auto& who, std::size_t places) {
        std::size_t sharing = holding.size() + (holding.contains(who) ? 0 : 1);
        for (const auto& [other, at] : waiting) {
            if (other != who && !holding.contains(other)) ++sharing;
        }
        return share_of(places, sharing);
    };
    const auto below = [](const auto& holding, const auto& who, std::size_t places) {
        const auto held = holding.find(who);
        return held == holding.end() || held->second < places;
    };
    const std::size_t holder_share =
        share(holders_, waiting_holders_, holder, settings_.let_in_limit - settings_.reserved_for_data_token);
    if (!below(holders_, holder, holder_share)) return false;
    // The scrape token's share, split among the scrapers' addresses alike.
    return holder != kScrapeTokenHolder ||
           below(scrapers_, source, share(scrapers_, waiting_scrapers_, source, holder_share));
}

void AdmissionPool::take_share(AdmittedConnection& connection, std::string_view holder) {
    if (holder.empty()) return;
    connection.holder = holder;
    ++holders_[connection.holder];
    if (holder == kScrapeTokenHolder) ++scrapers_[connection.source];
    last_let_in_.new_share = true;
}

bool AdmissionPool::let_in(AdmittedConnection& connection, LetInCredential credential, std::string_view holder,
                           ListenerCounters& counters, std::string_view listener) {
    const std::lock_guard lock(mutex_);
    let_in_event_ = ++events_;
    const bool by_data_token = credential == LetInCredential::data_token;
    if (by_data_token) holder = {};
    last_let_in_ = {.source = connection.source, .credential = credential, .holder = std::string(holder)};
    const auto refuse = [&] {
        if (!by_data_token) note_waiting(holder, connection.source);
        count_rejection(counters, listener, settings_.let_in_limit);
        return false;
    };
    const auto granted = [&] {
        connection.request_let_in = true;
        if (by_data_token) connection.data_token_before = true;
        last_let_in_.granted = true;
        return true;
    };
    switch (connection.state) {
        case AdmittedConnection::State::let_in:
            connection.requested = true;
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
            return false;
    }
    rerank(connection, [](AdmittedConnection& c) { c.requested = true; });
    // The credential is proof enough to be remembered, even when no place is left.
    remember_let_in(connection, credential, holder);
    const std::size_t others_limit = settings_.let_in_limit - settings_.reserved_for_data_token;
    if (let_in_ >= settings_.let_in_limit ||
        (!by_data_token && (let_in_by_other_ >= others_limit || !share_allows(holder, connection.source)))) {
        return refuse();
    }
    stop_waiting(connection);
    connection.state = AdmittedConnection::State::let_in;
    connection.by_data_token = by_data_token;
    ++let_in_;
    if (!by_data_token) ++let_in_by_other_;
    if (!by_data_token) take_share(connection, holder);
    return granted();
}

void AdmissionPool::answered(AdmittedConnection& connection) {
    const std::lock_guard lock(mutex_);
    ++events_;
    if (connection.state == AdmittedConnection::State::let_in && !connection.request_let_in) {
        connection.requested = true;
        leave_let_in(connection);
        wait(connection);
    } else {
        rerank(connection, [](AdmittedConnection& c) { c.requested = true; });
    }
    connection.request_let_in = false;
}

void AdmissionPool::release(AdmittedConnection& connection, ListenerCounters& counters) {
    const std::lock_guard lock(mutex_);
    ++events_;
    switch (connection.state) {
        case AdmittedConnection::State::on_its_way_in:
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
}

void AdmissionPool::leave_let_in(AdmittedConnection& connection) {
    --let_in_;
    if (!connection.by_data_token) --let_in_by_other_;
    drop_holder(connection);
}

void AdmissionPool::drop_holder(AdmittedConnection& connection) {
    if (connection.holder.empty()) return;
    const auto held = holders_.find(connection.holder);
    if (held != holders_.end() && --held->second == 0) holders_.erase(held);
    if (connection.holder == kScrapeTokenHolder) {
        const auto scraped = scrapers_.find(connection.source);
        if (scraped != scrapers_.end() && --scraped->second == 0) scrapers_.erase(scraped);
    }
    connection.holder.clear();
}

void AdmissionPool::wait(AdmittedConnection& connection) {
    connection.state = AdmittedConnection::State::on_its_way_in;
    connection.order = next_order_++;
    connection.arrived = steady_now();
    connection.claim = Claim::none;
    waiting_.emplace(connection.order, &connection);
    ++on_the_way_;
    count_candidate(connection, true);
    Source& source = sources_[connection.source_key];
    if (source.ranked.empty()) source.known = known_as(connection.source);
    source.ranked.emplace(rank_of(connection), connection.order);
    judge(source);
}

void AdmissionPool::stop_waiting(AdmittedConnection& connection) {
    const auto waiting = waiting_.find(connection.order);
    if (waiting == waiting_.end() || waiting->second != &connection) return;
    set_claim(connection, Claim::none);
    waiting_.erase(waiting);
    --on_the_way_;
    count_candidate(connection, false);
    const auto source = sources_.find(connection.source_key);
    source->second.ranked.erase({rank_of(connection), connection.order});
    if (source->second.ranked.empty()) {
        sources_.erase(source);
    } else {
        judge(source->second);
    }
}

void AdmissionPool::judge(Source& source) {
    const std::size_t protecting = per_address(source.known);
    // What is protected beyond the first places, or of another standing, gives them up first.
    std::size_t position = 0;
    std::size_t unseen = source.protected_count;
    for (const auto& [rank, order] : source.ranked) {
        if (unseen == 0) break;
        AdmittedConnection& connection = *waiting_.at(order);
        if (connection.claim != Claim::none) {
            --unseen;
            if (position >= protecting || connection.claim != source.known) set_claim(connection, Claim::none);
        }
        ++position;
    }
    // The first places, by rank, while the budgets allow (the same budgets
    // for all of them); with no room left, a worse one of its own gives up its place.
    position = 0;
    for (auto entry = source.ranked.begin(); entry != source.ranked.end() && position++ < protecting; ++entry) {
        AdmittedConnection& connection = *waiting_.at(entry->second);
        if (connection.claim != Claim::none) continue;
        if (!budget_allows(source.known, connection.groups[0])) {
            const auto worst = std::find_if(source.ranked.rbegin(), std::make_reverse_iterator(std::next(entry)),
                                            [&](const auto& ranked) { return waiting_.at(ranked.second)->claim != Claim::none; });
            if (worst == std::make_reverse_iterator(std::next(entry))) break;
            set_claim(*waiting_.at(worst->second), Claim::none);
        }
        set_claim(connection, source.known);
    }
}

void AdmissionPool::set_claim(AdmittedConnection& connection, Claim claim) {
    if (connection.claim == claim) return;
    Source& source = sources_.at(connection.source_key);
    const auto count = [&](Claim which, bool add) {
        if (which == Claim::none) {
            count_candidate(connection, add);
            return;
        }
        Claims& network = claims_[connection.groups[0]];
        std::size_t& in_network = which == Claim::data_token ? network.data_token : network.other;
        std::size_t& in_all = which == Claim::data_token ? claimed_.data_token : claimed_.other;
        in_network = add ? in_network + 1 : in_network - 1;
        in_all = add ? in_all + 1 : in_all - 1;
        source.protected_count = add ? source.protected_count + 1 : source.protected_count - 1;
        if (network.total() == 0) claims_.erase(connection.groups[0]);
    };
    count(connection.claim, false);
    connection.claim = claim;
    count(claim, true);
}

void AdmissionPool::count_candidate(const AdmittedConnection& connection, bool add) {
    if (connection.claim != Claim::none) return;
    for (std::size_t level = 0; level < candidates_.size(); ++level) {
        const auto& key = connection.groups.at(level);
        if (add) {
            ++candidates_.at(level)[key];
        } else if (const auto found = candidates_.at(level).find(key); found != candidates_.at(level).end()) {
            if (--found->second == 0) candidates_.at(level).erase(found);
        }
    }
    candidate_count_ = add ? candidate_count_ + 1 : candidate_count_ - 1;
}

void AdmissionPool::remember_let_in(const AdmittedConnection& connection, LetInCredential credential,
                                    std::string_view holder) {
    memory_.remember(connection.source, credential, now(), holder);
    // Its connections still on their way in may be protected now.
    const auto source = sources_.find(connection.source_key);
    if (source == sources_.end()) return;
    const Claim known = known_as(connection.source);
    if (known == source->second.known) return;
    source->second.known = known;
    judge(source->second);
}

bool AdmissionPool::silent(AdmittedConnection& connection) {
    if (connection.progressed || connection.received || connection.requested) return false;
    // Silent as far as the server has seen; the kernel may know better.
    if (settings_.received_bytes_are_progress && received_any(connection.socket)) {
        connection.received = true;
        return false;
    }
    return true;
}

bool AdmissionPool::make_room(const boost::asio::ip::address& newcomer, ListenerCounters& counters,
                              std::string_view listener) {
    Claim known = Claim::none;
    std::size_t own_protected = 0;
    const AddressKey newcomer_key = address_key(newcomer);
    if (const auto found = sources_.find(newcomer_key); found != sources_.end()) {
        known = found->second.known;
        own_protected = found->second.protected_count;
    } else {
        known = known_as(newcomer);
    }
    // The data token's addresses, and a newcomer that will be protected, are never of the crowd.
    const bool privileged = known == Claim::data_token ||
                            (own_protected < per_address(known) && budget_allows(known, group_key(newcomer_key, 0)));
    AdmittedConnection* victim = victim_for(newcomer, privileged);
    if (victim == nullptr) return false;
    // Its task sees the connection end and finishes; its place is taken here.
    ::shutdown(victim->socket, SHUT_RDWR);
    last_admission_.evicted.push_back(victim->order);
    stop_waiting(*victim);
    victim->state = AdmittedConnection::State::evicted;
    counters.active_connections.fetch_sub(1);
    count_eviction(counters, listener, settings_.let_in_limit, settings_.on_the_way_limit);
    return true;
}

AdmittedConnection* AdmissionPool::victim_for(const boost::asio::ip::address& newcomer, bool privileged) {
    if (candidate_count_ == 0) return nullptr;
    const auto count_of = [&](std::size_t level, AddressKey key) -> std::size_t {
        const auto found = candidates_.at(level).find(key);
        return found == candidates_.at(level).end() ? 0 : found->second;
    };
    const AddressKey newcomer_key = address_key(newcomer);
    // The most candidates one group holds, per level.
    std::array<std::size_t, 3> most{};
    for (std::size_t level = 0; level < most.size(); ++level) {
        for (const auto& [key, count] : candidates_.at(level)) most.at(level) = std::max(most.at(level), count);
    }
    bool crowd = !privileged;
    for (std::size_t level = 0; crowd && level < most.size(); ++level) {
        crowd = count_of(level, group_key(newcomer_key, level)) >= most.at(level);
    }
    // The candidate that goes first: of the highest network rank, then
    // class (silent past its grace time first), then the oldest. Apart: of
    // those that did not send a request, and of those past their grace time.
    using Key = std::tuple<std::size_t, std::size_t, std::size_t, int>;
    struct Best {
        Key key{};
        AdmittedConnection* connection = nullptr;
        void offer(const Key& offered, AdmittedConnection* candidate) {
            if (connection == nullptr || offered > key) {
                key = offered;
                connection = candidate;
            }
        }
    };
    Best any, unrequested, past, past_unrequested;
    bool silent_past = false;
    const auto graced_until = steady_now() - settings_.grace;
    for (const auto& [order, connection] : waiting_) {
        if (connection->claim != Claim::none) continue;
        const bool past_grace = connection->arrived <= graced_until;
        const bool is_silent = silent(*connection);
        silent_past = silent_past || (is_silent && past_grace && !connection->requested);
        const Key key{count_of(2, connection->groups[2]), count_of(1, connection->groups[1]),
                      count_of(0, connection->groups[0]),
                      eviction_class(connection->requested, is_silent, past_grace)};
        any.offer(key, connection);
        if (!connection->requested) unrequested.offer(key, connection);
        // For one of the crowd: past its grace time, of groups as crowded as the newcomer's own.
        const bool of_as_crowded = std::get<0>(key) == most[2] && std::get<1>(key) == most[1] && std::get<2>(key) == most[0];
        if (past_grace && of_as_crowded) past.offer(key, connection);
        if (past_grace && of_as_crowded && !connection->requested) past_unrequested.offer(key, connection);
    }
    // A request sent outlasts a silent connection past its grace time; one
    // of the crowd takes only a place past its grace time in a crowd like its own.
    if (crowd) return silent_past ? past_unrequested.connection : past.connection;
    return silent_past ? unrequested.connection : any.connection;
}

void AdmissionPool::restore_memory(const std::filesystem::path& path, std::string_view listener) {
    // What a save cut short (a crash mid-write) left beside the file.
    remove_leftovers(path, listener);
    auto text = read_let_in_memory_file(path);
    if (!text) {
        admission_pool_logger.warn("could not read the let-in memory; starting without it",
                                   {{"listener", listener}, {"path", path.string()}, {"error", text.error()}});
        return;
    }
    if (!text->has_value()) return;
    const std::lock_guard lock(mutex_);
    auto restored = LetInMemory::from_text(**text, now());
    if (!restored) {
        admission_pool_logger.warn("invalid let-in memory; starting without it",
                                   {{"listener", listener}, {"path", path.string()}, {"error", restored.error()}});
        return;
    }
    memory_ = std::move(*restored);
    saved_changes_ = memory_.changes();
}

std::expected<void, std::string> AdmissionPool::save_memory(const std::filesystem::path& path) {
    std::unique_lock lock(mutex_);
    const std::uint64_t changes = memory_.changes();
    if (changes == saved_changes_) return {};
    const std::string text = memory_.to_text(now());
    lock.unlock();
    // Beneath its folder only when no other user can change it: it is read back as a trusted file.
    if (auto written = node::write_trusted_file(path, text, {.mode = 0600}); !written) {
        return std::unexpected(written.error().reason());
    }
    lock.lock();
    saved_changes_ = std::max(saved_changes_, changes);
    return {};
}

void AdmissionPool::save_memory_or_back_off(const std::filesystem::path& path, std::string_view listener) {
    static constexpr WallClock::duration kFirstBackOff = std::chrono::minutes(1);
    static constexpr WallClock::duration kLongestBackOff = std::chrono::hours(1);
    const std::lock_guard saving(saving_);
    const auto at = now();
    if (save_failing_ && at < next_save_) return;
    if (auto saved = save_memory(path); !saved) {
        if (!save_failing_) {
            admission_pool_logger.warn("could not save the let-in memory; trying again less often",
                                       {{"listener", listener}, {"path", path.string()}, {"error", saved.error()}});
        }
        save_back_off_ = save_failing_ ? std::min(2 * save_back_off_, kLongestBackOff) : kFirstBackOff;
        save_failing_ = true;
        next_save_ = at + save_back_off_;
        return;
    }
    if (save_failing_) {
        admission_pool_logger.info("let-in memory saved again", {{"listener", listener}, {"path", path.string()}});
    }
    save_failing_ = false;
}

}  // namespace tamber_worker::gateway
