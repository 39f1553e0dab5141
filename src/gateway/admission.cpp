/*
 * Turns accepted sockets into permits and holds the process-wide limits of the two listeners.
 * admit_connection asks the admission pool when the limits have one and the plain permit counter
 * when they have none; the permit then passes the connection's later events (handshake, let-in,
 * answer, leaving) to that pool. The process-wide limits are built on first use from their
 * environment variables, and copies of them share counters, permits and pool through shared
 * pointers. A permit gives its place back once, through leave() or its destructor, whichever runs
 * first.
 */
#include "gateway/admission.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/config.hpp"
#include "util/log.hpp"

namespace tamber_worker::gateway {

namespace {

// The returned view points into the process environment, so it must be used before anything
// changes the variable. The callers here parse it at once.
std::optional<std::string_view> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;  // empty counts as unset
    return std::string_view(value);
}

// The static is initialised once, even when threads race to the first call, so a later change of
// the variable has no effect. Unset, it gives 256 let-in places, 512 on the way and 64 kept for
// the data token.
const ListenerLimits& data_gateway_shared() {
    static const ListenerLimits shared = make_data_gateway_limits(
        parse_connection_limit("TMBR_DATA_GATEWAY_MAX_CONNS", environment_text("TMBR_DATA_GATEWAY_MAX_CONNS"), 256, 4096));
    return shared;
}

const ListenerLimits& model_transfer_shared() {
    static const ListenerLimits shared = make_model_transfer_limits(parse_connection_limit(
        "TMBR_MODEL_TRANSFER_MAX_CONNS", environment_text("TMBR_MODEL_TRANSFER_MAX_CONNS"), 64, 1024));
    return shared;
}

// A limit of 64 gives 128 places; a limit of 10 would give 20 and is raised to 32.
std::size_t places_on_the_way(std::size_t let_in_limit) {
    return std::max(2 * let_in_limit, kLeastPlacesOnTheWay);
}

}  // namespace

// The limit is copied out first because `pool` is moved into the AdmissionPool below. The same
// number sizes the permits, which are used only by callers that admit without the pool.
ListenerLimits make_listener_limits(AdmissionPool::Settings pool) {
    const std::size_t max_connections = pool.let_in_limit;
    return {.max_connections = max_connections,
            .counters = std::make_shared<ListenerCounters>(),
            .permits = std::make_shared<PermitPool>(max_connections),
            .pool = std::make_shared<AdmissionPool>(std::move(pool))};
}

// Unlike the two listeners' settings, this keeps no floor under the places on the way: 4
// connections give 8, not 32. The grace time stays at the default of the settings.
ListenerLimits make_listener_limits(std::size_t max_connections, std::size_t reserved_for_data_token) {
    return make_listener_limits({.let_in_limit = max_connections,
                                 .on_the_way_limit = 2 * max_connections,
                                 .reserved_for_data_token = reserved_for_data_token});
}

// The division rounds down, so the reserve needs its own minimum: 256 keeps 64 places, while 3
// would keep none and is raised to 1.
AdmissionPool::Settings data_gateway_pool_settings(std::size_t max_connections) {
    return {.let_in_limit = max_connections,
            .on_the_way_limit = places_on_the_way(max_connections),
            .reserved_for_data_token = std::max<std::size_t>(1, max_connections / 4),
            .grace = AdmissionPool::kHandshakeGrace};
}

AdmissionPool::Settings model_transfer_pool_settings(std::size_t max_connections) {
    return {.let_in_limit = max_connections,
            .on_the_way_limit = places_on_the_way(max_connections),
            .grace = AdmissionPool::kGrace};
}

ListenerLimits make_data_gateway_limits(std::size_t max_connections) {
    return make_listener_limits(data_gateway_pool_settings(max_connections));
}

ListenerLimits make_model_transfer_limits(std::size_t max_connections) {
    return make_listener_limits(model_transfer_pool_settings(max_connections));
}

// A failed exchange loads the current count into `available`, so the loop retries with a fresh
// value and ends once it sees zero. The count is lowered only from a value seen positive, so
// racing callers cannot take it below zero.
bool PermitPool::try_take() {
    std::size_t available = available_.load();
    while (available > 0) {
        if (available_.compare_exchange_weak(available, available - 1)) return true;
    }
    return false;
}

// The permit must have been taken with try_take() already; this only counts the connection as
// active. pool_ stays null, and by that the other methods know there is no pool to ask.
ConnectionPermit::ConnectionPermit(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits)
    : counters_(std::move(counters)), permits_(std::move(permits)) {
    counters_->active_connections.fetch_add(1);
}

ConnectionPermit::ConnectionPermit(const ListenerLimits& limits, std::string_view listener,
                                   std::shared_ptr<AdmittedConnection> connection)
    : counters_(limits.counters), pool_(limits.pool), connection_(std::move(connection)), listener_(listener) {}

ConnectionPermit::~ConnectionPermit() { leave(); }

// Without a pool the permit itself is the let-in place, so there is nothing further to ask for.
bool ConnectionPermit::let_in(LetInCredential credential, std::string_view holder) {
    if (!pool_) return true;
    // Refused: the caller answers 503 and ends the connection.
    return pool_->let_in(*connection_, credential, holder, *counters_, listener_);
}

LetInAnswer ConnectionPermit::let_in_or_wait(LetInCredential credential, std::string_view holder) {
    if (!pool_) return LetInAnswer::granted;
    return pool_->let_in_or_wait(*connection_, credential, holder, *counters_, listener_);
}

namespace {

// Until the pool says the connection's wait is over, or kHandOverWaits
// passed; on `strand`, where alone its timer is touched.
boost::asio::awaitable<void> wait_for_a_place(AdmissionPool& pool, AdmittedConnection& connection,
                                              boost::asio::strand<boost::asio::any_io_executor> strand) {
    // The coroutine alone owns the timer. The callback holds a weak pointer, so word that comes
    // after the wait has ended finds no timer and does nothing.
    const auto timer = std::make_shared<boost::asio::steady_timer>(strand, AdmissionPool::kHandOverWaits);
    const std::weak_ptr<boost::asio::steady_timer> waiting = timer;
    // Told under the pool's lock, from any thread: the timer is moved on the
    // strand, to a time past, so that a wait begun after it ends at once.
    const auto told = pool.ask_outcome(connection, [waiting, strand] {
        boost::asio::post(strand, [waiting] {
            // Setting the expiry also cancels a wait already pending, so the coroutine wakes
            // whether it began to wait before or after this runs.
            if (const auto timer = waiting.lock()) timer->expires_at(boost::asio::steady_timer::time_point::min());
        });
    });
    if (!told) {
        boost::system::error_code error;
        // A cancelled wait completes with an error code, which is caught here instead of thrown.
        // Being told and running out of time both simply end the wait.
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
    }
}

}  // namespace

// Without a pool let_in_or_wait() grants at once, so no request can be waiting here and the answer
// is false.
boost::asio::awaitable<bool> ConnectionPermit::let_in_waited() {
    if (!pool_) co_return false;
    // The connection's executor may run on several threads (the transfer
    // listener's does): the wait keeps to a strand of its own.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto waiting = boost::asio::co_spawn(strand, wait_for_a_place(*pool_, *connection_, strand),
                                         boost::asio::use_awaitable);
    co_await std::move(waiting);
    // The wait carries no result of its own. end_ask gives the answer, after a timeout as well as
    // after word from the pool.
    co_return pool_->end_ask(*connection_, *counters_, listener_);
}

void ConnectionPermit::handshake_finished() {
    if (pool_) pool_->handshake_finished(*connection_);
}

void ConnectionPermit::answered() {
    if (pool_) pool_->answered(*connection_);
}

// The flag makes a second call harmless, as when the destructor follows an explicit leave(). It is
// a plain bool, so two threads must not call this at the same time.
void ConnectionPermit::leave() {
    if (left_) return;
    left_ = true;
    // A permit made from a pool has a null permits_, so it must return before the lines below.
    if (pool_) {
        pool_->release(*connection_, *counters_);
        return;
    }
    counters_->active_connections.fetch_sub(1);
    permits_->give_back();
}

// The whole text must be a number in range: "+64" gives 64, while "64 ", "-1", "0" and a number
// too large for the type give the fallback and a warning. Just one leading plus is dropped.
std::size_t parse_connection_limit(std::string_view variable, std::optional<std::string_view> value,
                                   std::size_t fallback, std::size_t ceiling) {
    if (!value) return fallback;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::size_t parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    const bool whole = !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
    if (whole && parsed >= 1 && parsed <= ceiling) return parsed;
    // Said in the words of every other setting; the range is in the README.
    core::warn_ignored_setting(variable, *value, fmt::format("{} (a limit is 1 to {})", fallback, ceiling));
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
    return admit_connection(limits, listener, source, socket, ProofBeforeRequest::none);
}

// When the limits have no pool, the source, the socket and the proof play no part and the permit
// counter alone decides.
std::unique_ptr<ConnectionPermit> admit_connection(const ListenerLimits& limits, std::string_view listener,
                                                   const boost::asio::ip::address& source, int socket,
                                                   ProofBeforeRequest proof) {
    if (!limits.pool) return admit_connection(limits, listener);
    if (auto connection = limits.pool->admit(source, socket, *limits.counters, listener, proof)) {
        return std::make_unique<ConnectionPermit>(limits, listener, std::move(connection));
    }
    count_rejection(*limits.counters, listener, limits.max_connections);
    return nullptr;
}

namespace {

// The process-wide pools with the names their memories are kept under.
std::array<std::pair<std::string_view, const ListenerLimits*>, 2> remembering_pools() {
    // Asking for this list builds both pools if nothing has used them yet, which is also when
    // their environment variables are read. The pointers stay valid because they refer to function
    // statics.
    return {{{"data-gateway", &data_gateway_shared()}, {"model-transfer", &model_transfer_shared()}}};
}

}  // namespace

void restore_let_in_memories(const std::filesystem::path& state_folder) {
    for (const auto& [name, limits] : remembering_pools()) {
        limits->pool->restore_memory(let_in_memory_path(state_folder, name), name);
    }
}

void save_let_in_memories(const std::filesystem::path& state_folder) {
    for (const auto& [name, limits] : remembering_pools()) {
        limits->pool->save_memory_or_back_off(let_in_memory_path(state_folder, name), name);
    }
}

// Both options are tried whatever the first returns, so a socket that accepts just one of them
// still gets it and counts as a success. Linux lets an unprivileged process set priorities 0 to 6.
std::expected<void, std::error_code> set_peer_socket_priority(int socket, bool worker_peer) {
    const int priority = worker_peer ? 1 : 6;
    const int tos = worker_peer ? 0x20 : 0x88;
    const bool priority_set = ::setsockopt(socket, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) == 0;
    const bool tos_set = ::setsockopt(socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
    if (!priority_set && !tos_set) return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

}  // namespace tamber_worker::gateway
