#include "gateway/admission.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>

#include <fcntl.h>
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
    static const ListenerLimits shared = make_listener_limits(
        parse_connection_limit("TMBR_DATA_GATEWAY_MAX_CONNS", environment_text("TMBR_DATA_GATEWAY_MAX_CONNS"), 256, 4096));
    return shared;
}

const ListenerLimits& model_transfer_shared() {
    static const ListenerLimits shared = make_listener_limits(parse_connection_limit(
        "TMBR_MODEL_TRANSFER_MAX_CONNS", environment_text("TMBR_MODEL_TRANSFER_MAX_CONNS"), 64, 1024));
    return shared;
}

void count_rejection(const ListenerLimits& limits, std::string_view listener) {
    const std::uint64_t rejected = limits.counters->rejected_connections.fetch_add(1) + 1;
    if (std::has_single_bit(rejected)) {
        admission_logger.warn("listener saturated; connection rejected", {{"listener", listener},
                                                                {"rejected_connections", rejected},
                                                                {"max_connections", limits.max_connections}});
    }
}

}  // namespace

SourceShares::SourceShares(std::size_t max_connections)
    : per_source_(std::max<std::size_t>(max_connections / 4, 4)) {}

SourceShares::~SourceShares() {
    for (auto& [order, holding] : arriving_) ::close(holding->arriving_socket);
}

std::shared_ptr<SourceShares::Holding> SourceShares::take(const boost::asio::ip::address& source, int socket,
                                                          PermitPool& permits, ListenerCounters& counters) {
    const std::lock_guard lock(mutex_);
    const auto held = held_.find(source);
    if (held != held_.end() && held->second >= per_source_) return nullptr;
    if (!permits.try_take() && !make_room(counters)) return nullptr;
    ++held_[source];
    counters.active_connections.fetch_add(1);
    auto holding = std::make_shared<Holding>(Holding{.source = source, .order = next_order_++});
    // Without a duplicate (out of descriptors) it is only never closed early.
    holding->arriving_socket = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (holding->arriving_socket >= 0) arriving_.emplace(holding->order, holding);
    return holding;
}

void SourceShares::arrived(Holding& holding) {
    const std::lock_guard lock(mutex_);
    stop_arriving(holding);
}

void SourceShares::release(Holding& holding, PermitPool& permits, ListenerCounters& counters) {
    const std::lock_guard lock(mutex_);
    if (holding.handed_on) return;
    stop_arriving(holding);
    give_up_share(holding.source);
    counters.active_connections.fetch_sub(1);
    // Under the lock: an admission meanwhile must not close a connection for a slot that is free.
    permits.give_back();
}

bool SourceShares::make_room(ListenerCounters& counters) {
    if (arriving_.empty()) return false;
    const std::shared_ptr<Holding> oldest = arriving_.begin()->second;
    // Its task sees the connection end and finishes; its slot is taken over here.
    ::shutdown(oldest->arriving_socket, SHUT_RDWR);
    stop_arriving(*oldest);
    oldest->handed_on = true;
    give_up_share(oldest->source);
    counters.active_connections.fetch_sub(1);
    return true;
}

void SourceShares::stop_arriving(Holding& holding) {
    if (holding.arriving_socket < 0) return;
    arriving_.erase(holding.order);
    ::close(holding.arriving_socket);
    holding.arriving_socket = -1;
}

void SourceShares::give_up_share(const boost::asio::ip::address& source) {
    const auto held = held_.find(source);
    if (held != held_.end() && --held->second == 0) held_.erase(held);
}

ListenerLimits make_listener_limits(std::size_t max_connections) {
    return {.max_connections = max_connections,
            .counters = std::make_shared<ListenerCounters>(),
            .permits = std::make_shared<PermitPool>(max_connections),
            .sources = std::make_shared<SourceShares>(max_connections)};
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

ConnectionPermit::ConnectionPermit(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits,
                                   std::shared_ptr<SourceShares> sources, std::shared_ptr<SourceShares::Holding> holding)
    : counters_(std::move(counters)),
      permits_(std::move(permits)),
      sources_(std::move(sources)),
      holding_(std::move(holding)) {}

ConnectionPermit::~ConnectionPermit() {
    if (sources_) {
        sources_->release(*holding_, *permits_, *counters_);
        return;
    }
    counters_->active_connections.fetch_sub(1);
    permits_->give_back();
}

void ConnectionPermit::arrived() {
    if (arrived_) return;
    arrived_ = true;
    if (sources_) sources_->arrived(*holding_);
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
    count_rejection(limits, listener);
    return nullptr;
}

std::unique_ptr<ConnectionPermit> admit_connection(const ListenerLimits& limits, std::string_view listener,
                                                   const boost::asio::ip::address& source, int socket) {
    if (!limits.sources) return admit_connection(limits, listener);
    if (auto holding = limits.sources->take(source, socket, *limits.permits, *limits.counters)) {
        return std::make_unique<ConnectionPermit>(limits.counters, limits.permits, limits.sources, std::move(holding));
    }
    count_rejection(limits, listener);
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
