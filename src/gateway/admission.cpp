#include "gateway/admission.hpp"

#include <bit>
#include <charconv>
#include <cstdlib>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include "util/log.hpp"

namespace tamber_worker::gateway {

namespace {

const log::Target admission_logger{"tamber_worker::gateway::serve"};

std::optional<std::string_view> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

struct ListenerShared {
    std::size_t limit;
    std::shared_ptr<ListenerCounters> counters = std::make_shared<ListenerCounters>();
    std::shared_ptr<PermitPool> permits;

    explicit ListenerShared(std::size_t max) : limit(max), permits(std::make_shared<PermitPool>(max)) {}
};

ListenerShared& data_gateway_shared() {
    static ListenerShared shared(
        parse_connection_limit("TMBR_DATA_GATEWAY_MAX_CONNS", environment_text("TMBR_DATA_GATEWAY_MAX_CONNS"), 256, 4096));
    return shared;
}

ListenerShared& model_transfer_shared() {
    static ListenerShared shared(parse_connection_limit(
        "TMBR_MODEL_TRANSFER_MAX_CONNS", environment_text("TMBR_MODEL_TRANSFER_MAX_CONNS"), 64, 1024));
    return shared;
}

ListenerLimits limits_of(const ListenerShared& shared) {
    return {.max_connections = shared.limit, .counters = shared.counters, .permits = shared.permits};
}

}  // namespace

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

ConnectionPermit::~ConnectionPermit() {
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
                {{"variable", variable}, {"default", fallback}, {"ceiling", ceiling}});
    return fallback;
}

std::size_t data_gateway_connection_limit() { return data_gateway_shared().limit; }
std::size_t model_transfer_connection_limit() { return model_transfer_shared().limit; }

const std::shared_ptr<ListenerCounters>& data_gateway_counters() { return data_gateway_shared().counters; }
const std::shared_ptr<ListenerCounters>& model_transfer_counters() { return model_transfer_shared().counters; }

ListenerLimits data_gateway_limits() { return limits_of(data_gateway_shared()); }
ListenerLimits model_transfer_limits() { return limits_of(model_transfer_shared()); }

std::unique_ptr<ConnectionPermit> admit_connection(const ListenerLimits& limits, std::string_view listener) {
    if (limits.permits->try_take()) return std::make_unique<ConnectionPermit>(limits.counters, limits.permits);
    const std::uint64_t rejected = limits.counters->rejected_connections.fetch_add(1) + 1;
    if (std::has_single_bit(rejected)) {
        admission_logger.warn("listener saturated; connection rejected", {{"listener", listener},
                                                                {"rejected_connections", rejected},
                                                                {"max_connections", limits.max_connections}});
    }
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
