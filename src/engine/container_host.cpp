/*
 * Picks one address for an engine container from a single inspection, going from the most specific
 * candidate to the loopback fallback. Empty addresses are passed over at each stage, so a network
 * that is joined but shows no address does not end the search.
 */
#include "engine/container_host.hpp"

#include <utility>

#include "engine/docker/runtime.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine {

boost::asio::awaitable<std::string> engine_container_host(const docker::DockerClient& client,
                                                          const std::string& container_id) {
    constexpr std::string_view kLoopback = "127.0.0.1";
    auto addresses = co_await client.inspect_container_addresses(container_id);
    if (!addresses) co_return std::string(kLoopback);

    if (const std::optional<std::string> network = backend_docker_network()) {
        const auto found = addresses->networks.find(*network);
        if (found != addresses->networks.end() && !found->second.empty()) co_return found->second;
    }
    // Also reached when the configured network is not among those joined.
    for (const auto& [network, address] : addresses->networks) {
        if (!address.empty()) co_return address;
    }
    if (!addresses->ip_address.empty()) co_return addresses->ip_address;
    co_return std::string(kLoopback);
}

}  // namespace tamber_worker::engine
