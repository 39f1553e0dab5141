#include "router/module.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "cache/inventory_seam.hpp"
#include "containers/appcontainer_module.hpp"
#include "containers/apps_module.hpp"
#include "containers/docker_module.hpp"
#include "enrollment/discovery_relay.hpp"
#include "gateway/module.hpp"
#include "hardware/host_module.hpp"
#include "hardware/hwctl_module.hpp"
#include "hardware/monitor_module.hpp"
#include "hardware/pcie_module.hpp"
#include "staging/module.hpp"

namespace tamber_worker::router {

namespace {

// 255 marks "no category" for the kinds that carry none.
constexpr FailureCategory kNoCategory = 255;

}  // namespace

CommandError CommandError::capability_unavailable(std::string text) {
    return {Kind::CapabilityUnavailable, std::move(text), kNoCategory};
}

CommandError CommandError::bad_payload(std::string text) { return {Kind::BadPayload, std::move(text), kNoCategory}; }

CommandError CommandError::message(std::string text) { return {Kind::Message, std::move(text), kNoCategory}; }

CommandError CommandError::categorized(std::string text, FailureCategory category) {
    return {Kind::Categorized, std::move(text), category};
}

std::optional<FailureCategory> CommandError::category() const {
    if (kind_ != Kind::Categorized) return std::nullopt;
    return category_;
}

std::string CommandError::display() const {
    switch (kind_) {
        case Kind::CapabilityUnavailable: return fmt::format("capability unavailable: {}", text_);
        case Kind::BadPayload: return fmt::format("bad payload: {}", text_);
        case Kind::Message:
        case Kind::Categorized: return text_;
    }
    return text_;
}

std::shared_ptr<const ModuleContext> ModuleContext::to_arc() const { return std::make_shared<const ModuleContext>(*this); }

std::vector<core::TaskHandle> Module::spawn_tasks(std::shared_ptr<const ModuleContext> /*context*/) { return {}; }

boost::asio::awaitable<void> Module::shutdown() { co_return; }

std::optional<json::Value> Module::status(const ModuleContext& /*context*/) const { return std::nullopt; }

ModuleRegistry::ModuleRegistry(std::vector<std::unique_ptr<Module>> modules, HostStatusSources sources)
    : modules_(std::move(modules)), sources_(std::move(sources)) {}

Module* ModuleRegistry::find(std::string_view type) const {
    for (const auto& module : modules_) {
        const auto claimed = module->commands();
        if (std::find(claimed.begin(), claimed.end(), type) != claimed.end()) return module.get();
    }
    return nullptr;
}

namespace {

using ModuleFactory = std::unique_ptr<Module> (*)();

struct ModuleSlot {
    std::string_view name;
    // Empty until the module's subsystem is part of the worker: a command of
    // an absent module is answered "not implemented".
    ModuleFactory make = nullptr;
};

// Every slot of `kModuleOrder`, in that order.
constexpr std::array<ModuleSlot, kModuleOrder.size()> kModuleSlots{{
    {"discovery_relay", enrollment::make_discovery_relay_module},
    {"monitor", hardware::make_monitor_module},
    {"model_transfer", gateway::make_model_transfer_module},
    {"docker", containers::make_docker_module},
    {"hwctl", hardware::make_hwctl_module},
    {"pcie", hardware::make_pcie_module},
    {"led"},
    {"host", hardware::make_host_module},
    {"model_import"},
    {"registry"},
    {"appcontainer", containers::make_appcontainer_module},
    {"apps", containers::make_apps_module},
    {"selfupdate"},
    {"staging", staging::make_staging_module},
    {"bench"},
}};

constexpr bool slots_follow_module_order() {
    for (std::size_t i = 0; i < kModuleSlots.size(); ++i) {
        if (kModuleSlots[i].name != kModuleOrder[i]) return false;
    }
    return true;
}
static_assert(slots_follow_module_order());

}  // namespace

std::shared_ptr<const ModuleRegistry> build_session_registry() {
    std::vector<std::unique_ptr<Module>> modules;
    for (const ModuleSlot& slot : kModuleSlots) {
        if (slot.make != nullptr) modules.push_back(slot.make());
    }
    return std::make_shared<const ModuleRegistry>(std::move(modules));
}

}  // namespace tamber_worker::router
