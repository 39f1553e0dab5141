// The lighting fields of the host status and the reply of
// "cmd:host_led_refresh", both built from the cached discovery snapshot.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gpu/backend.hpp"
#include "lighting/led_state.hpp"
#include "router/module.hpp"

namespace tamber_worker::lighting {

// Never runs the discovery itself: without a snapshot it starts one in the
// background (at most one at a time) and says so.
[[nodiscard]] json::Value led_status(const std::shared_ptr<LedSharedState>& shared,
                                     const router::ModuleContext& context);

// Runs the discovery now, replaces the cached snapshot and replies.
[[nodiscard]] boost::asio::awaitable<router::CommandResult> refresh_led_discovery(
    const std::shared_ptr<LedSharedState>& state, const router::ModuleContext& context);

// The discovery as the status and refresh run it: under the hardware lock,
// so a probe never interleaves with a lighting task's writes.
[[nodiscard]] LedDiscoverySnapshot run_led_discovery(LedSharedState& shared);

[[nodiscard]] std::vector<std::uint32_t> active_locate_gpus(LedState& state);
[[nodiscard]] std::vector<std::uint32_t> controllable_gpu_indices(const gpu::GpuBackend& backend,
                                                                  const LedDiscoverySnapshot& snapshot);
[[nodiscard]] json::Value gpu_diagnostics(const gpu::GpuBackend& backend, const LedDiscoverySnapshot& snapshot);

}  // namespace tamber_worker::lighting
