// The "apps" module: companion application containers that the controller
// installs on a node, one command per step: preflight, image pull, launch,
// network removal and data purge. It keeps no state between commands.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "router/module.hpp"

namespace tamber_worker::containers {

// Runs one apps command; a type the module does not claim is refused.
[[nodiscard]] boost::asio::awaitable<router::CommandResult> handle_apps_command(std::string type, json::Value payload,
                                                                                const router::ModuleContext& context);

class AppsModule final : public router::Module {
public:
    [[nodiscard]] std::string_view name() const override { return "apps"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override;
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                                      const router::ModuleContext& context) override;
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;
};

[[nodiscard]] std::unique_ptr<router::Module> make_apps_module();

}  // namespace tamber_worker::containers
