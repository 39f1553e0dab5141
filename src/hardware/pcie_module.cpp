/*
 * Serves two PCIe commands: an AER report built from sysfs, and a bandwidth measurement awaited
 * through the blocking executor in the context. The work itself is done by helpers, so this code
 * only picks one by command name and passes on the configured sysfs root or CUDA library name.
 */
#include "hardware/pcie_module.hpp"

#include <array>

#include <fmt/format.h>

namespace tamber_worker::hardware {

namespace {

constexpr std::array<std::string_view, 2> kPcieCommands = {"cmd:pcie_aer", "cmd:pcie_bandwidth"};

}  // namespace

std::span<const std::string_view> PcieModule::commands() const { return kPcieCommands; }

boost::asio::awaitable<router::CommandResult> PcieModule::handle_pcie_command(std::string type, json::Value payload,
                                                                              const router::ModuleContext& context) const {
    if (type == "cmd:pcie_aer") {
        // A worker without a GPU backend still gets a success reply, with an empty list.
        if (!context.gpu) co_return json::Value{{"available", true}, {"gpus", json::Value::array()}};
        co_return aer_report(*context.gpu, sysfs_root_);
    }
    if (type == "cmd:pcie_bandwidth") {
        co_return co_await pcie_bandwidth_reply(context.blocking.get(), payload, context.gpu, cuda_library_);
    }
    co_return std::unexpected(router::CommandError::capability_unavailable(fmt::format("pcie owns no command {}", type)));
}

boost::asio::awaitable<router::CommandResult> PcieModule::handle(std::string type, json::Value payload,
                                                                 const router::ModuleContext& context) {
    // Not a coroutine itself: it hands back the inner awaitable, so `context` must stay alive
    // until that has finished.
    return handle_pcie_command(std::move(type), std::move(payload), context);
}

router::Capability PcieModule::describe(const router::ModuleContext& /*context*/) const {
    return {.name = "pcie", .available = true, .detail = "aer read; bandwidth in-process (libcuda)"};
}

std::unique_ptr<router::Module> make_pcie_module() { return std::make_unique<PcieModule>(); }

}  // namespace tamber_worker::hardware
