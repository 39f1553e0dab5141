/*
 * Supplies the default control side of the backend interface: the control-state query answers none
 * and the four changes fail with one shared text, so a backend that can only read needs no
 * overrides for them and its callers see the refusal as an ordinary error value.
 */
#include "gpu/backend.hpp"

namespace tamber_worker::gpu {

namespace {

constexpr std::string_view kNoControl = "this GPU backend cannot change GPUs";

}  // namespace

std::optional<GpuControlState> GpuBackend::control_state(std::uint32_t /*index*/) const { return std::nullopt; }

std::expected<void, std::string> GpuBackend::set_persistence_mode(std::uint32_t /*index*/, bool /*enabled*/) const {
    return std::unexpected(std::string(kNoControl));
}

std::expected<void, std::string> GpuBackend::lock_gpu_clocks(std::uint32_t /*index*/, std::uint32_t /*min_mhz*/,
                                                             std::uint32_t /*max_mhz*/) const {
    return std::unexpected(std::string(kNoControl));
}

std::expected<void, std::string> GpuBackend::reset_gpu_clocks(std::uint32_t /*index*/) const {
    return std::unexpected(std::string(kNoControl));
}

std::expected<void, std::string> GpuBackend::set_power_limit(std::uint32_t /*index*/, std::uint32_t /*watts*/) const {
    return std::unexpected(std::string(kNoControl));
}

}  // namespace tamber_worker::gpu
