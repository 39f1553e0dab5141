// The "led" module: "cmd:host_led" (light a card with an effect, locate a
// card, end a locate, one effect on several cards, or the manifest's external
// lighting program) and "cmd:host_led_refresh" (run the lighting discovery
// again); its status adds the lighting fields of the host status.
#pragma once

#include <memory>

#include "lighting/led_state.hpp"
#include "router/module.hpp"

namespace tamber_worker::lighting {

class LedModule final : public router::Module {
public:
    explicit LedModule(std::shared_ptr<LedSharedState> shared) : shared_(std::move(shared)) {}

    [[nodiscard]] std::string_view name() const override { return "led"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override;
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                                      const router::ModuleContext& context) override;
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;
    [[nodiscard]] std::optional<json::Value> status(const router::ModuleContext& context) const override;

private:
    std::shared_ptr<LedSharedState> shared_;
};

// The module's availability: the runtime, whether the worker is root, and
// the manifest's "ledBinary" (none when the manifest cannot be read).
[[nodiscard]] router::Capability led_capability(bool process_runtime, bool root,
                                                const std::optional<std::string>& led_binary);

// Over the process's lighting state.
[[nodiscard]] std::unique_ptr<router::Module> make_led_module();

}  // namespace tamber_worker::lighting
