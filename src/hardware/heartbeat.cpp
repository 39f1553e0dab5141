#include "hardware/heartbeat.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "cache/status_digest.hpp"
#include "docker/running_containers.hpp"
#include "gpu/backend.hpp"
#include "router/events.hpp"

namespace tamber_worker::hardware {

namespace asio = boost::asio;

json::Value Heartbeat::to_value() const {
    json::Value digests = json::Value::object();
    digests["containers"] = containers_digest;
    digests["cache"] = cache_digest;
    json::Value payload = json::Value::object();
    payload["nodeId"] = node_id;
    payload["seq"] = seq;
    payload["digests"] = std::move(digests);
    payload["gpuError"] = gpu_error ? json::Value(*gpu_error) : json::Value(nullptr);
    return payload;
}

Heartbeat read_heartbeat(const router::ModuleContext& context, std::uint64_t seq) {
    Heartbeat beat;
    if (context.gpu) {
        const auto count = context.gpu->device_count();
        if (!count) beat.gpu_error = count.error();
    } else {
        beat.gpu_error = "no GPU backend";
    }
    beat.node_id = context.node_id;
    beat.seq = seq;
    beat.containers_digest = docker::running_containers_snapshot().digest;
    beat.cache_digest = cache::latest_cache_status_digest();
    return beat;
}

namespace {

// "NVML init failed: <the library's reason>" → "NVML init failed (unchanged)".
std::string repeated_gpu_error(std::string_view error) {
    const std::size_t colon = error.find(": ");
    if (colon == std::string_view::npos) return std::string(error);
    return fmt::format("{} (unchanged)", error.substr(0, colon));
}

}  // namespace

asio::awaitable<void> send_heartbeat(std::shared_ptr<const router::ModuleContext> context,
                                     std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    // The backend's error in full once per session and whenever it changes;
    // in between, only its head, so that a long library error is not carried
    // in every beat.
    std::optional<std::string> sent_in_full;
    for (std::uint64_t seq = 0;; ++seq) {
        Heartbeat beat = read_heartbeat(*context, seq);
        if (beat.gpu_error && beat.gpu_error == sent_in_full) {
            beat.gpu_error = repeated_gpu_error(*beat.gpu_error);
        } else {
            sent_in_full = beat.gpu_error;
        }
        router::send_event(context->outbound, std::string(kHeartbeatType), beat.to_value());
        // A fixed schedule: a slow beat does not push the later ones back.
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tamber_worker::hardware
