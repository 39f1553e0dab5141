#include "gateway/admission_pool.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "core/io_error.hpp"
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

}  // namespace

AdmissionPool::AdmissionPool(Settings settings) : settings_([&] {
    settings.on_the_way_limit = std::max<std::size_t>(settings.on_the_way_limit, 1);
    settings.reserved_for_data_token = std::min(settings.reserved_for_data_token, settings.let_in_limit);
    return std::move(settings);
}()) {}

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

bool AdmissionPool::knows(const boost::asio::ip::address& address) const {
    const std::lock_guard lock(mutex_);
    return memory_.knows(address, now());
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
    connection->network = network_of(source);
    connection->socket = socket;
    wait(*connection);
    counters.active_connections.fetch_add(1);
    return connection;
}

void AdmissionPool::progressed(AdmittedConnection& connection) {
    const std::lock_guard lock(mutex_);
    if (connection.progressed) return;
    connection.progressed = true;
    if (connection.state != AdmittedConnection::State::on_its_way_in) return;
    const auto network = networks_.find(connection.network);
    if (network == networks_.end() || network->second.silent.erase(connection.order) == 0) return;
    network->second.progressed.insert(connection.order);
    rerank(connection.network);
}

bool AdmissionPool::let_in(AdmittedConnection& connection, LetInCredential credential, ListenerCounters& counters,
                           std::string_view listener) {
    const std::lock_guard lock(mutex_);
    const bool by_data_token = credential == LetInCredential::data_token;
    switch (connection.state) {
        case AdmittedConnection::State::let_in:
            // The data token's connection keeps its place whatever comes on it
            // next; another's takes a place of the data token's share.
            if (by_data_token && !connection.by_data_token) {
                connection.by_data_token = true;
                --let_in_by_other_;
            }
            connection.request_let_in = true;
            remember_let_in(connection, credential);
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
    if (let_in_ >= settings_.let_in_limit || (!by_data_token && let_in_by_other_ >= others_limit)) {
        count_rejection(counters, listener, settings_.let_in_limit);
        return false;
    }
    stop_waiting(connection);
    connection.state = AdmittedConnection::State::let_in;
    connection.request_let_in = true;
    connection.by_data_token = by_data_token;
    ++let_in_;
    if (!by_data_token) ++let_in_by_other_;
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

void AdmissionPool::leave_let_in(const AdmittedConnection& connection) {
    --let_in_;
    if (!connection.by_data_token) --let_in_by_other_;
}

void AdmissionPool::wait(AdmittedConnection& connection) {
    connection.state = AdmittedConnection::State::on_its_way_in;
    connection.order = next_order_++;
    waiting_.emplace(connection.order, &connection);
    Network& network = networks_[connection.network];
    Source& source = sources_[connection.source];
    source.orders.insert(connection.order);
    if (source.candidate) add_candidate(network, connection.order);
    judge(source, connection.source, network);
    rerank(connection.network);
    ++on_the_way_;
}

void AdmissionPool::stop_waiting(AdmittedConnection& connection) {
    const auto waiting = waiting_.find(connection.order);
    if (waiting == waiting_.end() || waiting->second != &connection) return;
    waiting_.erase(waiting);
    --on_the_way_;
    Network& network = networks_[connection.network];
    network.silent.erase(connection.order);
    network.progressed.erase(connection.order);
    const auto source = sources_.find(connection.source);
    source->second.orders.erase(connection.order);
    if (source->second.orders.empty()) {
        sources_.erase(source);
    } else {
        judge(source->second, connection.source, network);
    }
    rerank(connection.network);
}

void AdmissionPool::judge(Source& source, const boost::asio::ip::address& address, Network& network) {
    source.known = memory_.knows(address, now());
    const bool candidate = !source.known || source.orders.size() > kProtectedPerAddress;
    if (candidate == source.candidate) return;
    source.candidate = candidate;
    for (const std::uint64_t order : source.orders) {
        if (candidate) {
            add_candidate(network, order);
        } else {
            network.silent.erase(order);
            network.progressed.erase(order);
        }
    }
}

void AdmissionPool::add_candidate(Network& network, std::uint64_t order) {
    (waiting_.at(order)->progressed ? network.progressed : network.silent).insert(order);
}

void AdmissionPool::rerank(const boost::asio::ip::address& key) {
    const auto found = networks_.find(key);
    if (found == networks_.end()) return;
    Network& network = found->second;
    if (network.rank) ranks_.erase(*network.rank);
    network.rank.reset();
    if (network.silent.empty() && network.progressed.empty()) {
        networks_.erase(found);
        return;
    }
    std::uint64_t oldest = UINT64_MAX;
    if (!network.silent.empty()) oldest = *network.silent.begin();
    if (!network.progressed.empty()) oldest = std::min(oldest, *network.progressed.begin());
    network.rank = Rank{network.silent.size() + network.progressed.size(), ~oldest, key};
    ranks_.insert(*network.rank);
}

void AdmissionPool::remember_let_in(const AdmittedConnection& connection, LetInCredential credential) {
    memory_.remember(connection.source, credential, now());
    // Its connections still on their way in may be protected now.
    const auto source = sources_.find(connection.source);
    if (source == sources_.end() || source->second.known) return;
    judge(source->second, connection.source, networks_[connection.network]);
    rerank(connection.network);
}

bool AdmissionPool::make_room(const boost::asio::ip::address& newcomer, ListenerCounters& counters,
                              std::string_view listener) {
    AdmittedConnection* victim = nullptr;
    if (!ranks_.empty()) {
        const boost::asio::ip::address key = std::get<2>(*ranks_.rbegin());
        victim = &victim_in(key, networks_.at(key));
    } else if (const auto own = sources_.find(newcomer); own != sources_.end() && own->second.known) {
        // Every connection on its way in is protected: a let-in address's
        // newcomer takes the place of its own oldest, anyone else's none.
        victim = waiting_.at(*own->second.orders.begin());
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

AdmittedConnection& AdmissionPool::victim_in(const boost::asio::ip::address& key, Network& network) {
    while (!network.silent.empty()) {
        AdmittedConnection& oldest = *waiting_.at(*network.silent.begin());
        // Silent as far as the server has seen; the kernel may know better.
        if (!settings_.received_bytes_are_progress || !received_any(oldest.socket)) return oldest;
        oldest.progressed = true;
        network.silent.erase(oldest.order);
        network.progressed.insert(oldest.order);
    }
    rerank(key);
    return *waiting_.at(*network.progressed.begin());
}

void AdmissionPool::restore_memory(const std::filesystem::path& path, std::string_view listener) {
    auto text = core::read_whole_file(path);
    if (!text) {
        if (!text.error().not_found()) {
            admission_pool_logger.warn("could not read the let-in memory; starting without it",
                                  {{"listener", listener}, {"path", path.string()}, {"error", text.error().text}});
        }
        return;
    }
    const std::lock_guard lock(mutex_);
    auto restored = LetInMemory::from_text(*text, now());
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

}  // namespace tamber_worker::gateway
