#include "lighting/led_status.hpp"

#include <algorithm>

namespace tamber_worker::lighting {

std::vector<std::uint32_t> active_locate_gpus(LedState& state) {
    std::vector<std::uint32_t> indices;
    {
        const std::lock_guard lock(state.mutex);
        for (const auto& [index, entry] : state.data.active_locates) indices.push_back(index);
    }
    std::sort(indices.begin(), indices.end());
    return indices;
}

json::Value led_status(const std::shared_ptr<LedSharedState>& shared, const router::ModuleContext& /*context*/) {
    json::Value status = json::Value::object();
    status["activeLocateGpus"] = active_locate_gpus(shared->state);
    status["discoveryPending"] = true;
    return status;
}

boost::asio::awaitable<router::CommandResult> refresh_led_discovery(std::shared_ptr<LedSharedState> /*shared*/,
                                                                   const router::ModuleContext& /*context*/) {
    co_return std::unexpected(router::CommandError::message("not implemented: cmd:host_led_refresh"));
}

}  // namespace tamber_worker::lighting
