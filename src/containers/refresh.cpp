/*
 * Keeps the GPU claims in step with Docker by polling. A pass lists the running containers, hands
 * the managed ones' ids to the claims registry, then inspects each id it returns and records the
 * GPU indices found. The loop repeats this on a steady timer, after refreshing the snapshot.
 * Between passes, state lives only in the registry and the snapshot.
 */
#include "containers/refresh.hpp"

#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "core/config.hpp"
#include "docker/running_containers.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::containers {

namespace asio = boost::asio;

std::vector<std::uint32_t> device_request_gpu_indices(const json::Value& inspect) {
    std::vector<std::uint32_t> indices;
    if (!inspect.is_object() || !inspect.contains("HostConfig")) return indices;
    const auto& host_config = inspect["HostConfig"];
    if (!host_config.is_object() || !host_config.contains("DeviceRequests")) return indices;
    const auto& requests = host_config["DeviceRequests"];
    if (!requests.is_array()) return indices;
    for (const auto& request : requests) {
        if (!request.is_object() || !request.contains("DeviceIDs") || !request["DeviceIDs"].is_array()) continue;
        for (const auto& id : request["DeviceIDs"]) {
            if (!id.is_string()) continue;
            // "3" gives 3 and "+3" too, while "4294967296" exceeds the limit and is skipped like
            // any text that is not a number.
            if (const auto index = core::parse_decimal(id.get<std::string>(), UINT32_MAX)) {
                indices.push_back(static_cast<std::uint32_t>(*index));
            }
        }
    }
    return indices;
}

asio::awaitable<void> reconcile_gpu_claims(const docker::DockerClient& client, engine::GpuClaims& claims) {
    // The engine's default listing: running containers only.
    auto listing = co_await client.list_containers(/*all=*/false);
    // Going on with an empty set would make every container look stopped.
    if (!listing) co_return;
    std::set<std::string, std::less<>> running;
    for (const auto& [id, name] : docker::managed_containers_of(*listing)) running.insert(id);

    const auto candidates = claims.reconcile_containers(running, {running.begin(), running.end()});
    for (const auto& id : candidates) {
        const auto target = fmt::format("/containers/{}/json", boost::urls::encode(id, boost::urls::unreserved_chars));
        auto reply = co_await client.request("GET", target);
        // One container that cannot be inspected does not keep the others from being recorded.
        if (!reply) continue;
        auto inspect = json::parse(reply->body);
        if (!inspect) continue;
        claims.record_container_claim(id, device_request_gpu_indices(*inspect));
    }
}

// The client is taken by value, so the coroutine owns it across suspensions; `claims`, when given,
// must outlive the task.
asio::awaitable<void> run_container_refresh(docker::DockerClient client, std::chrono::steady_clock::duration period,
                                            engine::GpuClaims* claims) {
    engine::GpuClaims& registry = claims != nullptr ? *claims : engine::process_gpu_claims();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The session published a snapshot at registration: the first pass only reconciles.
    co_await reconcile_gpu_claims(client, registry);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Counted from the last deadline, not from now, so pass time adds no drift: with a 60 s
        // period, a 70 s pass makes the next wait end at once.
        next += period;
        timer.expires_at(next);
        // A cancelled wait throws here, which ends the loop.
        co_await timer.async_wait(asio::use_awaitable);
        co_await docker::refresh_running_containers(client);
        co_await reconcile_gpu_claims(client, registry);
    }
}

}  // namespace tamber_worker::containers
