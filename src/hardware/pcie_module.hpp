// The "pcie" module: the PCIe error counters of the GPUs on request.
#pragma once

#include <filesystem>
#include <memory>

#include "hardware/pcie_aer.hpp"
#include "hardware/pcie_bandwidth.hpp"
#include "router/module.hpp"

namespace tamber_worker::hardware {

class PcieModule final : public router::Module {
public:
    // Both defaults can be replaced, for example to read a prepared directory tree instead of the
    // system's PCI devices. Neither value is opened or checked here; they are used when a command
    // runs.
    explicit PcieModule(std::filesystem::path sysfs_root = kPciDevicesRoot,
                        std::string cuda_library = std::string(kCudaLibrary))
        : sysfs_root_(std::move(sysfs_root)), cuda_library_(std::move(cuda_library)) {}

    [[nodiscard]] std::string_view name() const override { return "pcie"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override;
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                                      const router::ModuleContext& context) override;
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;

    // Does the work of handle() but is const, so it can be called on a const module. The context
    // is taken by reference and read once the coroutine runs, so the caller must keep it alive
    // until the awaitable completes.
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle_pcie_command(std::string type, json::Value payload,
                                                                                   const router::ModuleContext& context) const;

private:
    std::filesystem::path sysfs_root_;
    std::string cuda_library_;
};

[[nodiscard]] std::unique_ptr<router::Module> make_pcie_module();

}  // namespace tamber_worker::hardware
