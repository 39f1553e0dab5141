// The connection limits of the two listeners and their admission (see
// admission_pool.hpp). Limits, counters and pools are process-wide, so a
// restarted listener keeps counting where the last one stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/asio/ip/address.hpp>

#include "gateway/admission_pool.hpp"
#include "gateway/http_message.hpp"
#include "gateway/open_sockets.hpp"

namespace tamber_worker::gateway {

// A counting semaphore that is only ever tried, never waited on.
class PermitPool {
public:
    explicit PermitPool(std::size_t permits) : available_(permits) {}
    [[nodiscard]] bool try_take();
    void give_back() { available_.fetch_add(1); }

private:
    std::atomic<std::size_t> available_;
};

struct ListenerLimits {
    // Connections let in at once.
    std::size_t max_connections = 0;
    std::shared_ptr<ListenerCounters> counters;
    std::shared_ptr<PermitPool> permits;
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(15);
    // None: connections are admitted by the permits alone, and count as let in.
    std::shared_ptr<AdmissionPool> pool;
    // The listener's sockets from accept to close; shared by every copy, so
    // that a restarted listener counts those of the last run still closing.
    std::shared_ptr<OpenSockets> sockets = std::make_shared<OpenSockets>();
};

// Limits with counters, permits and an admission pool of its settings.
[[nodiscard]] ListenerLimits make_listener_limits(AdmissionPool::Settings pool);
// The same with a pool that takes twice `max_connections` on their way in
// and keeps `reserved_for_data_token` of the let-in places for the data token.
[[nodiscard]] ListenerLimits make_listener_limits(std::size_t max_connections,
                                                  std::size_t reserved_for_data_token = 0);
// The places on the way in of each listener: twice its let-in limit, and
// never fewer than this. A place costs a socket and no more, and below it
// the places of a small limit are too few to rank networks by (one client
// churning from one address made each newcomer's networks as crowded as its
// own and closed them), and the data token's sixteen protected places would
// be more than half of them.
inline constexpr std::size_t kLeastPlacesOnTheWay = 32;
// The admission pool's settings of each listener, as the two below make
// their pools (the admission fuzz target builds its pools from them too).
[[nodiscard]] AdmissionPool::Settings data_gateway_pool_settings(std::size_t max_connections);
[[nodiscard]] AdmissionPool::Settings model_transfer_pool_settings(std::size_t max_connections);
// The data gateway's: a quarter of its let-in limit (one at least) is kept
// for the controller's data token, so that peers pulling from the registry
// and scrapers never take the last places; a new connection keeps
// AdmissionPool::kHandshakeGrace for its TLS handshake and request.
[[nodiscard]] ListenerLimits make_data_gateway_limits(std::size_t max_connections);
// The model transfer listener's: no share kept (only transfer grants come
// in), and a new connection keeps AdmissionPool::kGrace for its request.
[[nodiscard]] ListenerLimits make_model_transfer_limits(std::size_t max_connections);

// One admitted connection; it counts as active until the permit is dropped
// (or until it is evicted).
class ConnectionPermit final : public ConnectionAdmission {
public:
    // A permit of the pool alone.
    ConnectionPermit(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits);
    // A place in `pool`, counted already.
    ConnectionPermit(const ListenerLimits& limits, std::string_view listener,
                     std::shared_ptr<AdmittedConnection> connection);
    ~ConnectionPermit() override;
    ConnectionPermit(const ConnectionPermit&) = delete;
    ConnectionPermit& operator=(const ConnectionPermit&) = delete;

    [[nodiscard]] bool let_in(LetInCredential credential, std::string_view holder) override;
    // Let in without a holder's share (the data token's way).
    [[nodiscard]] bool let_in(LetInCredential credential) { return let_in(credential, {}); }
    [[nodiscard]] LetInAnswer let_in_or_wait(LetInCredential credential, std::string_view holder) override;
    // Waits on the connection's own executor (the gateway's keep to one
    // thread each) until the pool says the wait is over, or
    // AdmissionPool::kHandOverWaits passed.
    [[nodiscard]] boost::asio::awaitable<bool> let_in_waited() override;
    void answered() override;
    void leave() override;
    // Its TLS handshake finished (see AdmissionPool::handshake_finished).
    void handshake_finished();
    // Its place in the admission pool (a permit of the pool alone has none).
    [[nodiscard]] AdmittedConnection& connection() { return *connection_; }

private:
    std::shared_ptr<ListenerCounters> counters_;
    std::shared_ptr<PermitPool> permits_;
    std::shared_ptr<AdmissionPool> pool_;
    std::shared_ptr<AdmittedConnection> connection_;
    std::string_view listener_;
    bool left_ = false;
};

// `value` as an unsigned decimal (optional "+") within 1..ceiling; otherwise
// the default, with a WARN line unless the variable is unset.
[[nodiscard]] std::size_t parse_connection_limit(std::string_view variable, std::optional<std::string_view> value,
                                                 std::size_t fallback, std::size_t ceiling);

// TMBR_DATA_GATEWAY_MAX_CONNS (256, at most 4096) and
// TMBR_MODEL_TRANSFER_MAX_CONNS (64, at most 1024), read once per process.
[[nodiscard]] std::size_t data_gateway_connection_limit();
[[nodiscard]] std::size_t model_transfer_connection_limit();

// The process-wide counters and limits of each listener.
[[nodiscard]] const std::shared_ptr<ListenerCounters>& data_gateway_counters();
[[nodiscard]] const std::shared_ptr<ListenerCounters>& model_transfer_counters();
[[nodiscard]] ListenerLimits data_gateway_limits();
[[nodiscard]] ListenerLimits model_transfer_limits();

// A permit, or nothing (counted as rejected; WARN at every power-of-two total).
[[nodiscard]] std::unique_ptr<ConnectionPermit> admit_connection(const ListenerLimits& limits,
                                                                 std::string_view listener);
// The same for a connection from `source` on `socket`, through the limits'
// admission pool when they have one. `listener` names a string that lives
// for the whole process.
[[nodiscard]] std::unique_ptr<ConnectionPermit> admit_connection(const ListenerLimits& limits,
                                                                 std::string_view listener,
                                                                 const boost::asio::ip::address& source, int socket);
// The same for a connection that proved `proof` as it came (see AdmissionPool::admit).
[[nodiscard]] std::unique_ptr<ConnectionPermit> admit_connection(const ListenerLimits& limits,
                                                                 std::string_view listener,
                                                                 const boost::asio::ip::address& source, int socket,
                                                                 ProofBeforeRequest proof);

// Each listener's let-in memory, in its file in `state_folder` (see
// let_in_memory_path): taken from the files before the listeners start,
// and written to them when it changed (see AdmissionPool::restore_memory and
// save_memory_or_back_off). Both block on the files.
void restore_let_in_memories(const std::filesystem::path& state_folder);
void save_let_in_memories(const std::filesystem::path& state_folder);

// SO_PRIORITY and IP_TOS: 1 and 0x20 for a worker peer, 6 and 0x88 for any
// other client. An error only when both options failed (the second's).
[[nodiscard]] std::expected<void, std::error_code> set_peer_socket_priority(int socket, bool worker_peer);

}  // namespace tamber_worker::gateway
