// The data gateway: the worker's HTTPS listener through which the controller
// and the LAN reach the local engines (the engine relay) and pull engine
// images (the LAN registry, under "/v2/"). Server certificate and client CA
// come from the identity directory and are swapped while it serves.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "gateway/admission.hpp"
#include "gateway/credential_cell.hpp"
#include "gateway/engine_relay.hpp"
#include "gateway/http_message.hpp"
#include "gateway/peer_files.hpp"
#include "gateway/scrape_answer.hpp"

namespace tamber_worker::gateway {

struct GatewayContext;

// What serves "/v2/" on the gateway (the LAN image registry). It gets every
// request whose path is "/v2/" or below it, before any token is checked, with
// the run's context and the node id of a client that presented a worker
// certificate; it answers every request itself (refusals included).
class RegistryHandler {
public:
    virtual ~RegistryHandler() = default;
    [[nodiscard]] virtual boost::asio::awaitable<HttpResponse> serve(HttpRequest request,
                                                                     std::shared_ptr<const GatewayContext> context,
                                                                     std::optional<std::string> peer_node_id) = 0;
};

// Shared by every connection of one gateway run.
struct GatewayContext {
    std::filesystem::path manifest_path;
    std::shared_ptr<CredentialCell<std::string>> data_token;
    std::shared_ptr<CredentialCell<std::optional<std::string>>> metrics_scrape_token;
    std::shared_ptr<UpstreamClient> upstream;
    std::shared_ptr<CredentialCell<std::string>> source_node_id;
    // The registry paces its blob bodies through it.
    std::shared_ptr<PacingCell> pacing = std::make_shared<PacingCell>();
    // Null: the registry is not part of this worker and "/v2/" answers 404.
    std::shared_ptr<RegistryHandler> registry;
    boost::asio::thread_pool* blocking = nullptr;
    // The gateway's admission, whose figures "/metrics" reports beside the
    // transfer listener's.
    ListenerLimits limits;
    // The time a scraper has to take an answer in hand (see scrape_answer.hpp).
    std::chrono::steady_clock::duration scrape_answer_time = kScrapeAnswerTime;
};

// The process-wide memory the relay may hold in buffered request bodies.
inline constexpr std::uint64_t kRelayBodyBudget = 512ull * 1024 * 1024;
// Of it, what only the data token's requests take.
inline constexpr std::uint64_t kRelayBodyDataTokenShare = 256ull * 1024 * 1024;

// Decides what one gateway request may do and produces its response: "/v2/"
// to the registry, "/files/" refused, tokens checked, "/metrics" answered
// with both listeners' admission figures, "/engine/{port}/…" relayed to the
// engine of that host port. Never fails.
[[nodiscard]] boost::asio::awaitable<HttpResponse> route_gateway_request(HttpRequest request,
                                                                         std::shared_ptr<const GatewayContext> context,
                                                                         std::optional<std::string> peer_node_id);

// Releases one stream of the process's stream tracker.
void end_gateway_stream();

// The node id of a client certificate's "tmbr://worker/{id}?…" URIs (DER).
[[nodiscard]] std::optional<std::string> peer_node_id_from_certificate(const unsigned char* der, std::size_t size);

struct DataGatewayOptions {
    boost::asio::thread_pool* blocking = nullptr;
    // Completes when the controller session stored new gateway credentials.
    std::function<boost::asio::awaitable<void>()> credentials_changed;
    std::shared_ptr<RegistryHandler> registry;
    // Empty: the worker's identity directory and node manifest.
    std::function<std::filesystem::path()> identity_dir;
    std::function<std::filesystem::path()> manifest_path;
    std::chrono::steady_clock::duration credential_poll = std::chrono::seconds(3);
    std::chrono::steady_clock::duration restart_pause = std::chrono::seconds(5);
    std::chrono::steady_clock::duration reload_period = std::chrono::seconds(30);
    // Empty: the gateway's process-wide connection limit, counters and permits.
    std::optional<ListenerLimits> limits;
    // These override the time limits of `limits`.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(15);
    std::chrono::steady_clock::duration body_idle_timeout = std::chrono::seconds(30);
    // A request body not whole within this of its first read is answered 408.
    std::chrono::steady_clock::duration body_total_timeout = std::chrono::seconds(60);
    // The time a scraper has to take an answer in hand.
    std::chrono::steady_clock::duration scrape_answer_time = kScrapeAnswerTime;
    // The threads connections are served on, each with an I/O context of its
    // own; 0: one per processor the process may run on.
    std::size_t connection_threads = 0;
    UpstreamOptions upstream;
};

// The task body; returns only when the gateway is switched off.
[[nodiscard]] boost::asio::awaitable<void> run_data_gateway(DataGatewayOptions options);

}  // namespace tamber_worker::gateway
