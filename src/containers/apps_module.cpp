#include "containers/apps_module.hpp"

#include <array>

#include <fmt/format.h>

#include "containers/apps_launch.hpp"
#include "containers/apps_preflight.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::containers {

namespace {

constexpr std::array<std::string_view, 5> kAppsCommands = {
    "cmd:app_preflight", "cmd:app_pull", "cmd:app_launch", "cmd:app_network_remove", "cmd:app_purge_data",
};

}  // namespace

boost::asio::awaitable<router::CommandResult> handle_apps_command(std::string type, json::Value payload,
                                                                  const router::ModuleContext& context) {
    if (type == kAppsCommands[0]) {
        // Spelled out: GCC 12 destroys a defaulted coroutine argument twice.
        PreflightHost host;
        auto checks = co_await run_app_preflight(std::move(payload), context.manifest_path, std::move(host));
        if (!checks) co_return std::unexpected(std::move(checks.error()));
        co_return preflight_reply(*checks);
    }
    if (type == kAppsCommands[1]) co_return co_await app_pull(std::move(payload), context);
    if (type == kAppsCommands[2]) co_return co_await app_launch(std::move(payload), context.manifest_path);
    if (type == kAppsCommands[3]) co_return co_await app_network_remove(std::move(payload));
    if (type == kAppsCommands[4]) co_return app_purge_data(payload, context.manifest_path);
    co_return std::unexpected(router::CommandError::capability_unavailable(fmt::format("apps owns no command {}", type)));
}

std::span<const std::string_view> AppsModule::commands() const { return kAppsCommands; }

boost::asio::awaitable<router::CommandResult> AppsModule::handle(std::string type, json::Value payload,
                                                                 const router::ModuleContext& context) {
    co_return co_await handle_apps_command(std::move(type), std::move(payload), context);
}

router::Capability AppsModule::describe(const router::ModuleContext& /*context*/) const {
    return {.name = "apps", .available = true, .detail = "companion application containers"};
}

std::unique_ptr<router::Module> make_apps_module() { return std::make_unique<AppsModule>(); }

}  // namespace tamber_worker::containers
