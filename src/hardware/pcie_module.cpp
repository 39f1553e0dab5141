#include "hardware/pcie_module.hpp"

#include <array>

#include <fmt/format.h>

namespace tamber_worker::hardware {

namespace {

// The bandwidth measurement joins these when the CUDA driver layer exists.
constexpr std::array<std::string_view, 1> kPcieCommands = {"cmd:pcie_aer"};

}  // namespace

std::span<const std::string_view> PcieModule::commands() const { return kPcieCommands; }

router::CommandResult PcieModule::handle_pcie_command(std::string_view type, const router::ModuleContext& context) const {
    if (type == "cmd:pcie_aer") {
        if (!context.gpu) return json::Value{{"available", true}, {"gpus", json::Value::array()}};
        return aer_report(*context.gpu, sysfs_root_);
    }
    return std::unexpected(router::CommandError::capability_unavailable(fmt::format("pcie owns no command {}", type)));
}

boost::asio::awaitable<router::CommandResult> PcieModule::handle(std::string type, json::Value /*payload*/,
                                                                 const router::ModuleContext& context) {
    co_return handle_pcie_command(type, context);
}

router::Capability PcieModule::describe(const router::ModuleContext& /*context*/) const {
    return {.name = "pcie", .available = true, .detail = "aer read"};
}

std::unique_ptr<router::Module> make_pcie_module() { return std::make_unique<PcieModule>(); }

}  // namespace tamber_worker::hardware
