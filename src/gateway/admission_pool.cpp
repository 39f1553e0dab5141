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

// A group of `address` at `level`: IPv4 /24, /16, /8; IPv6 /64, /48, /32
// (an IPv4 address mapped into IPv6 counts as IPv4).
boost::asio::ip::address group_of(const boost::asio::ip::address& address, std::size_t level) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return group_of(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()), level);
    }
    if (address.is_v4()) {
        static constexpr std::array<std::uint32_t, 3> masks{0xffffff00u, 0xffff0000u, 0xff000000u};
        return boost::asio::ip::address_v4(address.to_v4().to_uint() & masks.at(level));
    }
    static constexpr std::array<std::size_t, 3> kept_bytes{8, 6, 4};
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(kept_bytes.at(level)), bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes);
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
    // Never fewer than one address's protected connections.
    const std::size_t floor = AdmissionPool::kProtectedPerAddress;
    return {.per_network = std::max(floor, pool / 16),
            .data_token = std::max(floor, pool / 4),
            .other = std::max(floor, pool / 8),
            // Half of the others' places, and never fewer than a staging's
            // parallel fetches (or all when fewer).
            .per_holder = std::max<std::size_t>((settings.let_in_limit - settings.reserved_for_data_token) / 2, 32)};
}

}  // namespace

AdmissionPool::AdmissionPool(Settings settings) : settings_(settled(std::move(settings))), budgets_(budgets_of(settings_)) {}

AdmissionPool::WallClock::time_point AdmissionPool::now() const {
    return settings_.clock ? settings_.clock() : WallClock::now();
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
        case LetInMemory::Known::data_token: return AdmittedConnection::Claim::data_token;
        case LetInMemory::Known::other: return AdmittedConnection::Claim::other;
        case LetInMemory::Known::none: break;
    }
    return AdmittedConnection::Claim::none;
}

std::shared_ptr<AdmittedConnection> AdmissionPool::admit(const boost::asio::ip::address& source, int socket,
                                                         ListenerCounters& counters, std::string_view listener) {
    const std::lock_guard lock(mutex_);
    // (More than one only after let-in connections went back on their way in.)
    while (on_the_way_ >= settings_.on_the_way_limit) {
        if (!make_room(source, counters, listener)) return nullptr;
    }
    auto connection = std::make_shared<AdmittedConnection>();
    connection->source = source;
    for (std::size_t level = 0; level < connection->groups.size(); ++level) {
        connection->groups.at(level) = group_of(source, level);
    }
    connection->socket = socket;
    wait(*connection);
    counters.active_connections.fetch_add(1);
    return connection;
}

void AdmissionPool::progressed(AdmittedConnection& connection) {
    const std::lock_guard lock(mutex_);
    connection.progressed = true;
}

bool AdmissionPool::let_in(AdmittedConnection& connection, LetInCredential credential, std::string_view holder,
                           ListenerCounters& counters, std::string_view listener) {
    const std::lock_guard lock(mutex_);
    const bool by_data_token = credential == LetInCredential::data_token;
    const auto holder_full = [&] {
        if (by_data_token || holder.empty()) return false;
        const auto held = holders_.find(holder);
        return held != holders_.end() && held->second >= budgets_.per_holder;
    };
    const auto take_holder = [&] {
        if (by_data_token || holder.empty()) return;
        connection.holder = holder;
        ++holders_[connection.holder];
    };
    switch (connection.state) {
        case AdmittedConnection::State::let_in:
            // The data token's connection keeps its place whatever comes on it
            // next; another's takes a place of the data token's share.
            remember_let_in(connection, credential);
            if (by_data_token && !connection.by_data_token) {
                connection.by_data_token = true;
                --let_in_by_other_;
                drop_holder(connection);
            } else if (!connection.by_data_token && !by_data_token && connection.holder != holder) {
                // Another holder on a kept-alive connection takes a place of its own share.
                if (holder_full()) {
                    count_rejection(counters, listener, settings_.let_in_limit);
                    return false;
                }
                drop_holder(connection);
                take_holder();
            }
            connection.request_let_in = true;
            return true;
        case AdmittedConnection::State::on_its_way_in:
            break;
        case AdmittedConnection::State::evicted:
        case AdmittedConnection::State::ended:
            return false;
    }
    // The credential is proof enough to be remembered, even when no place is left.
    remember_let_in(connection, credential);
    const std::size_t others_limit = settings_.let_in_limit - settings_.reserved_for_data_token;
    if (let_in_ >= settings_.let_in_limit ||
        (!by_data_token && (let_in_by_other_ >= others_limit || holder_full()))) {
        count_rejection(counters, listener, settings_.let_in_limit);
        return false;
    }
    stop_waiting(connection);
    connection.state = AdmittedConnection::State::let_in;
    connection.request_let_in = true;
    connection.by_data_token = by_data_token;
    ++let_in_;
    if (!by_data_token) ++let_in_by_other_;
    take_holder();
    return true;
}

void AdmissionPool::answered(AdmittedConnection& connection) {
    const std::lock_guard lock(mutex_);
    if (connection.state == AdmittedConnection::State::let_in && !connection.request_let_in) {
        leave_let_in(connection);
        wait(connection);
    }
    connection.request_let_in = false;
}

void AdmissionPool::release(AdmittedConnection& connection, ListenerCounters& counters) {
    const std::lock_guard lock(mutex_);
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
    connection.holder.clear();
}

void AdmissionPool::wait(AdmittedConnection& connection) {
    connection.state = AdmittedConnection::State::on_its_way_in;
    connection.order = next_order_++;
    connection.arrived = std::chrono::steady_clock::now();
    connection.claim = AdmittedConnection::Claim::none;
    waiting_.emplace(connection.order, &connection);
    ++on_the_way_;
    count_candidate(connection, true);
    Source& source = sources_[connection.source];
    if (source.orders.empty()) source.known = known_as(connection.source);
    source.orders.insert(connection.order);
    judge(source);
}

void AdmissionPool::stop_waiting(AdmittedConnection& connection) {
    const auto waiting = waiting_.find(connection.order);
    if (waiting == waiting_.end() || waiting->second != &connection) return;
    waiting_.erase(waiting);
    --on_the_way_;
    set_claim(connection, AdmittedConnection::Claim::none);
    count_candidate(connection, false);
    const auto source = sources_.find(connection.source);
    source->second.orders.erase(connection.order);
    if (source->second.orders.empty()) {
        sources_.erase(source);
    } else {
        judge(source->second);
    }
}

void AdmissionPool::judge(Source& source) {
    // Only the first connections are ever protected, so only the one past
    // them can have changed beside them.
    std::size_t position = 0;
    for (const std::uint64_t order : source.orders) {
        if (position > kProtectedPerAddress) break;
        set_claim(*waiting_.at(order),
                  position < kProtectedPerAddress ? source.known : AdmittedConnection::Claim::none);
        ++position;
    }
}

void AdmissionPool::set_claim(AdmittedConnection& connection, AdmittedConnection::Claim claim) {
    using Claim = AdmittedConnection::Claim;
    if (connection.claim == claim) return;
    const auto count = [&](Claim which, bool add) {
        if (which == Claim::none) {
            count_candidate(connection, add);
            return;
        }
        NetworkClaims& network = claims_[connection.groups[0]];
        std::size_t& in_network = which == Claim::data_token ? network.data_token : network.other;
        std::size_t& in_all = which == Claim::data_token ? claimed_.data_token : claimed_.other;
        in_network = add ? in_network + 1 : in_network - 1;
        in_all = add ? in_all + 1 : in_all - 1;
        if (network.total() == 0) claims_.erase(connection.groups[0]);
    };
    count(connection.claim, false);
    if (claim == Claim::none) {
        protected_.erase(connection.order);
    } else if (connection.claim == Claim::none) {
        protected_.emplace(connection.order, &connection);
    }
    connection.claim = claim;
    count(claim, true);
}

void AdmissionPool::count_candidate(const AdmittedConnection& connection, bool add) {
    if (connection.claim != AdmittedConnection::Claim::none) return;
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

void AdmissionPool::remember_let_in(const AdmittedConnection& connection, LetInCredential credential) {
    memory_.remember(connection.source, credential, now());
    // Its connections still on their way in may be protected now.
    const auto source = sources_.find(connection.source);
    if (source == sources_.end()) return;
    const AdmittedConnection::Claim known = known_as(connection.source);
    if (known == source->second.known) return;
    source->second.known = known;
    judge(source->second);
}

bool AdmissionPool::silent(AdmittedConnection& connection) {
    if (connection.progressed) return false;
    // Silent as far as the server has seen; the kernel may know better.
    if (settings_.received_bytes_are_progress && received_any(connection.socket)) {
        connection.progressed = true;
        return false;
    }
    return true;
}

bool AdmissionPool::make_room(const boost::asio::ip::address& newcomer, ListenerCounters& counters,
                              std::string_view listener) {
    using Claim = AdmittedConnection::Claim;
    Claim known = Claim::none;
    std::size_t own = 0;
    if (const auto found = sources_.find(newcomer); found != sources_.end()) {
        known = found->second.known;
        own = found->second.orders.size();
    } else {
        known = known_as(newcomer);
    }
    // A newcomer that will be protected within its budgets.
    const bool protected_newcomer =
        own < kProtectedPerAddress &&
        (known == Claim::data_token ||
         (known == Claim::other && claimed_.other < budgets_.other &&
          [&] {
              const auto network = claims_.find(group_of(newcomer, 0));
              return network == claims_.end() || network->second.total() < budgets_.per_network;
          }()));
    bool over_budget = false;
    AdmittedConnection* victim = protected_victim(newcomer, known == Claim::data_token, false, over_budget);
    // Over a budget, with nothing of it past its grace time, a newcomer of
    // that network is one more of the crowd.
    if (victim == nullptr && over_budget) return false;
    if (victim == nullptr && candidate_count_ > 0) victim = candidate_victim(newcomer, protected_newcomer);
    // Every connection on its way in is protected, within budget: a let-in
    // address's newcomer takes a place from whoever holds the most.
    if (victim == nullptr && candidate_count_ == 0 && known != Claim::none) {
        victim = protected_victim(newcomer, true, true, over_budget);
    }
    if (victim == nullptr) return false;
    // Its task sees the connection end and finishes; its place is taken here.
    ::shutdown(victim->socket, SHUT_RDWR);
    stop_waiting(*victim);
    victim->state = AdmittedConnection::State::evicted;
    counters.active_connections.fetch_sub(1);
    count_eviction(counters, listener, settings_.let_in_limit, settings_.on_the_way_limit);
    return true;
}

AdmittedConnection* AdmissionPool::protected_victim(const boost::asio::ip::address& newcomer, bool privileged, bool any,
                                                    bool& over_budget) {
    using Claim = AdmittedConnection::Claim;
    // (Nothing protected, the common case under a flood: nothing to look at.)
    if (claims_.empty()) return nullptr;
    // The most of `held` one network holds.
    const auto most_held = [&](auto held) {
        std::size_t count = 0;
        for (const auto& [network, claims] : claims_) count = std::max(count, held(claims));
        return count;
    };
    // The network holding the most of `held`; of those holding as many, the
    // one that claimed last (a flood arriving now, not a client that came before it).
    const auto most = [&](auto held) -> const boost::asio::ip::address* {
        const std::size_t count = most_held(held);
        for (auto connection = protected_.rbegin(); connection != protected_.rend(); ++connection) {
            const auto& network = connection->second->groups[0];
            if (held(claims_.at(network)) == count) return &network;
        }
        return nullptr;
    };
    const auto other = [](const NetworkClaims& c) { return c.other; };
    const auto data_token = [](const NetworkClaims& c) { return c.data_token; };
    const auto total = [](const NetworkClaims& c) { return c.total(); };
    const boost::asio::ip::address* network = nullptr;
    Claim claim = Claim::other;
    if (claimed_.other > budgets_.other) {
        network = most(other);
    } else if (most_held(total) > budgets_.per_network) {
        network = most(total);
        if (claims_.at(*network).other == 0) claim = Claim::data_token;
    } else if (claimed_.data_token > budgets_.data_token) {
        network = most(data_token);
        claim = Claim::data_token;
    } else if (any) {
        if (claimed_.other > 0) {
            network = most(other);
        } else {
            network = most(data_token);
            claim = Claim::data_token;
        }
    }
    if (network == nullptr) return nullptr;
    over_budget = !any;
    // Of that network and kind, the oldest that sent nothing past its grace
    // time, else the oldest past it; a newcomer of that network takes no
    // place still in its grace time.
    const bool crowd = !privileged && group_of(newcomer, 0) == *network;
    const auto graced_until = std::chrono::steady_clock::now() - settings_.grace;
    AdmittedConnection* progressed_past = nullptr;
    AdmittedConnection* silent_in_grace = nullptr;
    AdmittedConnection* oldest = nullptr;
    for (const auto& [order, connection] : protected_) {
        if (connection->claim != claim || connection->groups[0] != *network) continue;
        const bool past_grace = connection->arrived <= graced_until;
        const bool is_silent = silent(*connection);
        if (is_silent && past_grace) return connection;
        if (past_grace && progressed_past == nullptr) progressed_past = connection;
        if (is_silent && silent_in_grace == nullptr) silent_in_grace = connection;
        if (oldest == nullptr) oldest = connection;
    }
    if (progressed_past != nullptr || crowd) return progressed_past;
    return silent_in_grace != nullptr ? silent_in_grace : oldest;
}

AdmittedConnection* AdmissionPool::candidate_victim(const boost::asio::ip::address& newcomer, bool privileged) {
    // The group giving way, from the coarsest down: the /8 holding the most,
    // within it the /16 holding the most, within that the /24s holding the
    // most (the oldest connection of those goes).
    std::array<boost::asio::ip::address, 3> chosen;
    std::array<std::size_t, 3> held{};
    for (std::size_t level = chosen.size(); level-- > 0;) {
        for (const auto& [key, count] : candidates_.at(level)) {
            if (level + 1 < chosen.size() && group_of(key, level + 1) != chosen.at(level + 1)) continue;
            if (count > held.at(level)) {
                chosen.at(level) = key;
                held.at(level) = count;
            }
        }
    }
    const auto count_of = [&](std::size_t level, const boost::asio::ip::address& key) -> std::size_t {
        const auto found = candidates_.at(level).find(key);
        return found == candidates_.at(level).end() ? 0 : found->second;
    };
    // A newcomer whose own group holds about as many as the one giving way,
    // at the first level where they part, is one more of the crowd: it takes
    // no place that is still in its grace time.
    bool crowd = !privileged;
    for (std::size_t level = chosen.size(); crowd && level-- > 0;) {
        const auto own = group_of(newcomer, level);
        if (level > 0 && own == chosen.at(level)) continue;
        crowd = 2 * (count_of(level, own) + 1) > held.at(level);
        break;
    }
    const auto graced_until = std::chrono::steady_clock::now() - settings_.grace;
    AdmittedConnection* silent_in_grace = nullptr;
    AdmittedConnection* progressed_past = nullptr;
    AdmittedConnection* progressed_in_grace = nullptr;
    // For one of the crowd, when the group giving way is all young: the
    // oldest silent one past its grace time of a network as crowded as its own.
    const std::size_t own_network = count_of(0, group_of(newcomer, 0)) + 1;
    AdmittedConnection* crowd_past = nullptr;
    for (const auto& [order, connection] : waiting_) {
        if (connection->claim != AdmittedConnection::Claim::none) continue;
        if (connection->groups[1] != chosen[1] || count_of(0, connection->groups[0]) != held[0]) {
            if (crowd && crowd_past == nullptr && connection->arrived <= graced_until &&
                count_of(0, connection->groups[0]) >= own_network && silent(*connection)) {
                crowd_past = connection;
            }
            continue;
        }
        const bool past_grace = connection->arrived <= graced_until;
        if (silent(*connection)) {
            if (past_grace) return connection;
            if (silent_in_grace == nullptr) silent_in_grace = connection;
        } else if (past_grace) {
            if (progressed_past == nullptr) progressed_past = connection;
        } else if (progressed_in_grace == nullptr) {
            progressed_in_grace = connection;
        }
    }
    if (crowd) return progressed_past != nullptr ? progressed_past : crowd_past;
    if (silent_in_grace != nullptr) return silent_in_grace;
    return progressed_past != nullptr ? progressed_past : progressed_in_grace;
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
    if (auto written = util::write_file_atomic(path, text, {.mode = 0600}); !written) {
        return std::unexpected(written.error().message());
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
