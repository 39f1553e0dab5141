// The "hwctl" module: reads the full state of every GPU and changes one GPU's
// clocks and power limit, or caps the clocks of several at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gpu/backend.hpp"
#include "router/module.hpp"

namespace tamber_worker::hardware {

// What one GPU is to receive, built per command.
struct GpuSettings {
    bool reset = false;
    // Enables persistence mode, then locks the graphics clock into [min, max] MHz.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> lock;
    std::optional<std::uint32_t> power_w;
};

// The GPU details record with its keys in the reply's order.
[[nodiscard]] json::Value gpu_details_value(const gpu::GpuDetails& details);

// A requested power limit in watts, kept within the card's limits when its
// record is known; none unless the request is a finite number above 0.
[[nodiscard]] std::optional<std::uint32_t> clamp_power_watts(const gpu::GpuDetails* record, const json::Value& watts);

// Applies the settings in order (reset, persistence and lock, power limit),
// stopping at the first failed step with "could not {step}: {reason}{hint}".
[[nodiscard]] std::expected<void, std::string> apply_gpu_settings(const gpu::GpuBackend& backend, std::uint32_t index,
                                                                  const GpuSettings& settings);

class HwctlModule final : public router::Module {
public:
    [[nodiscard]] std::string_view name() const override { return "hwctl"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override;
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                                      const router::ModuleContext& context) override;
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;

    [[nodiscard]] static router::CommandResult handle_hwctl_command(std::string_view type, const json::Value& payload,
                                                                    const gpu::GpuBackend& backend);
};

[[nodiscard]] std::unique_ptr<router::Module> make_hwctl_module();

}  // namespace tamber_worker::hardware
