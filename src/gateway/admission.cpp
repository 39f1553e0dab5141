#include "gateway/admission.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/log.hpp"

namespace tamber_worker::gateway {

namespace {

const log::Target admission_logger{"tamber_worker::gateway::serve"};

std::optional<std::string_view> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

const ListenerLimits& data_gateway_shared() {
    static const ListenerLimits shared = make_data_gateway_limits(
        parse_connection_limit("TMBR_DATA_GATEWAY_MAX_CONNS", environment_text("TMBR_DATA_GATEWAY_MAX_CONNS"), 256, 4096));
    return shared;
}

const ListenerLimits& model_transfer_shared() {
    static const ListenerLimits shared = make_listener_limits(parse_connection_limit(
        "TMBR_MODEL_TRANSFER_MAX_CONNS", environment_text("TMBR_MODEL_TRANSFER_MAX_CONNS"), 64, 1024));
    return shared;
}

void count_rejection(ListenerCounters& counters, std::string_view listener, std::size_t max_connections) {
    const std::uint64_t rejected = counters.rejected_connections.fetch_add(1) + 1;
    if (std::has_single_bit(rejected)) {
        admission_logger.warn("listener saturated; connection rejected", {{"listener", listener},
                                                                {"rejected_connections", rejected},
                                                                {"max_connections", max_connections}});
    }
}

void count_eviction(ListenerCounters& counters, std::string_view listener, std::size_t max_connections) {
    const std::uint64_t evicted = counters.evicted_connections.fetch_add(1) + 1;
    if (std::has_single_bit(evicted)) {
        admission_logger.warn("listener saturated; connection on its way in closed to make room",
                              {{"listener", listener},
                               {"evicted_connections", evicted},
                               {"max_connections", max_connections}});
    }
}

}  // namespace

AdmissionPool::AdmissionPool(std::size_t let_in_limit, std::size_t on_the_way_limit,
                             std::size_t reserved_for_data_token)
    : let_in_limit_(let_in_limit),
      on_the_way_limit_(std::max<std::size_t>(on_the_way_limit, 1)),
      reserved_for_data_token_(std::min(reserved_for_data_token, let_in_limit)) {}

std::size_t AdmissionPool::let_in_count() const {
    const std::lock_guard lock(mutex_);
    return let_in_;
}

std::size_t AdmissionPool::on_the_way_count() const {
    const std::lock_guard lock(mutex_);
    return on_the_way_;
}

std::shared_ptr<AdmittedConnection> AdmissionPool::admit(const boost::asio::ip::address& source, int socket,
                                                         ListenerCounters& counters, std::string_view listener) {
    const std::lock_guard lock(mutex_);
    const bool newcomer_known = known(source, Clock::now());
    // (More than one only after let-in connections went back on their way in.)
    while (on_the_way_ >= on_the_way_limit_) {
        if (!make_room(newcomer_known, counters, listener)) return nullptr;
    }
    auto connection = std::make_shared<AdmittedConnection>();
    connection->source = source;
    connection->socket = socket;
    wait(*connection);
    counters.active_connections.fetch_add(1);
    return connection;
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
            return true;
        case AdmittedConnection::State::on_its_way_in:
            break;
        case AdmittedConnection::State::evicted:
        case AdmittedConnection::State::ended:
            return false;
    }
    const bool full = let_in_ >= let_in_limit_ ||
                      (!by_data_token && let_in_by_other_ >= let_in_limit_ - reserved_for_data_token_);
    if (full) {
        count_rejection(counters, listener, let_in_limit_);
        return false;
    }
    stop_waiting(connection);
    connection.state = AdmittedConnection::State::let_in;
    connection.request_let_in = true;
    connection.by_data_token = by_data_token;
    ++let_in_;
    if (!by_data_token) ++let_in_by_other_;
    remember_let_in(connection.source, Clock::now());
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
    Source& entry = sources_[connection.source];
    if (!entry.waiting.empty()) unrank(connection.source, entry);
    entry.known = known(connection.source, Clock::now());
    entry.waiting.emplace(connection.order, &connection);
    rank(connection.source, entry);
    ++on_the_way_;
}

void AdmissionPool::stop_waiting(AdmittedConnection& connection) {
    const auto found = sources_.find(connection.source);
    if (found == sources_.end() || !found->second.waiting.contains(connection.order)) return;
    Source& entry = found->second;
    unrank(connection.source, entry);
    entry.waiting.erase(connection.order);
    --on_the_way_;
    if (entry.waiting.empty()) {
        sources_.erase(found);
        return;
    }
    entry.known = known(connection.source, Clock::now());
    rank(connection.source, entry);
}

bool AdmissionPool::known(const boost::asio::ip::address& source, Clock::time_point now) {
    const auto found = let_in_at_.find(source);
    if (found == let_in_at_.end()) return false;
    if (now - found->second < kRememberLetIn) return true;
    let_in_at_.erase(found);
    return false;
}

void AdmissionPool::remember_let_in(const boost::asio::ip::address& source, Clock::time_point now) {
    let_in_at_[source] = now;
    if (let_in_at_.size() > kRememberedAddresses) {
        std::erase_if(let_in_at_, [now](const auto& entry) { return now - entry.second >= kRememberLetIn; });
    }
    if (let_in_at_.size() > kRememberedAddresses) {
        const auto oldest = std::min_element(let_in_at_.begin(), let_in_at_.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
        let_in_at_.erase(oldest);
    }
    // Its connections still on their way in are the last to make room now.
    const auto waiting = sources_.find(source);
    if (waiting != sources_.end() && !waiting->second.known) {
        unrank(source, waiting->second);
        waiting->second.known = true;
        rank(source, waiting->second);
    }
}

bool AdmissionPool::make_room(bool newcomer_known, ListenerCounters& counters, std::string_view listener) {
    if (ranks_.empty()) return false;
    const bool unknown = std::get<0>(*ranks_.rbegin());
    const boost::asio::ip::address source = std::get<3>(*ranks_.rbegin());
    if (!unknown && !newcomer_known) return false;
    AdmittedConnection& oldest = *sources_.at(source).waiting.begin()->second;
    // Its task sees the connection end and finishes; its place is taken here.
    ::shutdown(oldest.socket, SHUT_RDWR);
    stop_waiting(oldest);
    oldest.state = AdmittedConnection::State::evicted;
    counters.active_connections.fetch_sub(1);
    count_eviction(counters, listener, let_in_limit_);
    return true;
}

AdmissionPool::Rank AdmissionPool::rank_of(const boost::asio::ip::address& source, const Source& entry) {
    return {!entry.known, entry.waiting.size(), ~entry.waiting.begin()->first, source};
}

void AdmissionPool::unrank(const boost::asio::ip::address& source, const Source& entry) {
    ranks_.erase(rank_of(source, entry));
}

void AdmissionPool::rank(const boost::asio::ip::address& source, const Source& entry) {
    ranks_.insert(rank_of(source, entry));
}

ListenerLimits make_listener_limits(std::size_t max_connections, std::size_t reserved_for_data_token) {
    return {.max_connections = max_connections,
            .counters = std::make_shared<ListenerCounters>(),
            .permits = std::make_shared<PermitPool>(max_connections),
            .pool = std::make_shared<AdmissionPool>(max_connections, 2 * max_connections, reserved_for_data_token)};
}

ListenerLimits make_data_gateway_limits(std::size_t max_connections) {
    return make_listener_limits(max_connections, std::max<std::size_t>(1, max_connections / 4));
}

bool PermitPool::try_take() {
    std::size_t available = available_.load();
    while (available > 0) {
        if (available_.compare_exchange_weak(available, available - 1)) return true;
    }
    return false;
}

ConnectionPermit::ConnectionPermit(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits)
    : counters_(std::move(counters)), permits_(std::move(permits)) {
    counters_->active_connections.fetch_add(1);
}

ConnectionPermit::ConnectionPermit(const ListenerLimits& limits, std::string_view listener,
                                   std::shared_ptr<AdmittedConnection> connection)
    : counters_(limits.counters), pool_(limits.pool), connection_(std::move(connection)), listener_(listener) {}

ConnectionPermit::~ConnectionPermit() { leave(); }

bool ConnectionPermit::let_in(LetInCredential credential) {
    if (!pool_) return true;
    // Refused: the caller answers 503 and ends the connection.
    return pool_->let_in(*connection_, credential, *counters_, listener_);
}

void ConnectionPermit::answered() {
    if (pool_) pool_->answered(*connection_);
}

void ConnectionPermit::leave() {
    if (left_) return;
    left_ = true;
    if (pool_) {
        pool_->release(*connection_, *counters_);
        return;
    }
    counters_->active_connections.fetch_sub(1);
    permits_->give_back();
}

std::size_t parse_connection_limit(std::string_view variable, std::optional<std::string_view> value,
                                   std::size_t fallback, std::size_t ceiling) {
    if (!value) return fallback;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::size_t parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    const bool whole = !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
    if (whole && parsed >= 1 && parsed <= ceiling) return parsed;
    admission_logger.warn("invalid listener connection limit; using default",
                {{"variable", variable}, {"value", *value}, {"default", fallback}, {"ceiling", ceiling}});
    return fallback;
}

std::size_t data_gateway_connection_limit() { return data_gateway_shared().max_connections; }
std::size_t model_transfer_connection_limit() { return model_transfer_shared().max_connections; }

const std::shared_ptr<ListenerCounters>& data_gateway_counters() { return data_gateway_shared().counters; }
const std::shared_ptr<ListenerCounters>& model_transfer_counters() { return model_transfer_shared().counters; }

ListenerLimits data_gateway_limits() { return data_gateway_shared(); }
ListenerLimits model_transfer_limits() { return model_transfer_shared(); }

std::unique_ptr<ConnectionPermit> admit_connection(const ListenerLimits& limits, std::string_view listener) {
    if (limits.permits->try_take()) return std::make_unique<ConnectionPermit>(limits.counters, limits.permits);
    count_rejection(*limits.counters, listener, limits.max_connections);
    return nullptr;
}

std::unique_ptr<ConnectionPermit> admit_connection(const ListenerLimits& limits, std::string_view listener,
                                                   const boost::asio::ip::address& source, int socket) {
    if (!limits.pool) return admit_connection(limits, listener);
    if (auto connection = limits.pool->admit(source, socket, *limits.counters, listener)) {
        return std::make_unique<ConnectionPermit>(limits, listener, std::move(connection));
    }
    count_rejection(*limits.counters, listener, limits.max_connections);
    return nullptr;
}

std::expected<void, std::error_code> set_peer_socket_priority(int socket, bool worker_peer) {
    const int priority = worker_peer ? 1 : 6;
    const int tos = worker_peer ? 0x20 : 0x88;
    const bool priority_set = ::setsockopt(socket, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) == 0;
    const bool tos_set = ::setsockopt(socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
    if (!priority_set && !tos_set) return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

}  // namespace tamber_worker::gateway
