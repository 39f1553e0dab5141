/*
 * Pairs each name of the routing order with a factory function and builds from that table the
 * module registry a session works with. The table is checked against `kModuleOrder` while
 * compiling, so a slot out of place stops the build instead of misrouting at run time. Building a
 * registry walks the table once, calls the factories that are set and hands the new objects over
 * together with three host status functions. Those functions keep no state of their own here.
 */
#include "startup/session_modules.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/module.hpp"
#include "containers/appcontainer_module.hpp"
#include "containers/apps_module.hpp"
#include "containers/docker_module.hpp"
#include "core/build_info.hpp"
#include "enrollment/discovery_relay.hpp"
#include "gateway/registry_module.hpp"
#include "gateway/module.hpp"
#include "gpu/privilege.hpp"
#include "hardware/host_module.hpp"
#include "hardware/hwctl_module.hpp"
#include "hardware/monitor_module.hpp"
#include "hardware/pcie_module.hpp"
#include "lighting/module.hpp"
#include "model_import/module.hpp"
#include "node/manifest.hpp"
#include "selfupdate/module.hpp"
#include "staging/module.hpp"

namespace tamber_worker::startup {

namespace {

using router::kModuleOrder;
using router::Module;

using ModuleFactory = std::unique_ptr<Module> (*)();

struct ModuleSlot {
    // Must equal the entry of `kModuleOrder` at the same index; the factory beside it is not
    // compared, so move the two together.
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
    {"led", lighting::make_led_module},
    {"host", hardware::make_host_module},
    {"model_import", model_import::make_model_import_module},
    {"registry", gateway::make_registry_module},
    {"appcontainer", containers::make_appcontainer_module},
    {"apps", containers::make_apps_module},
    {"selfupdate", selfupdate::make_selfupdate_module},
    {"staging", staging::make_staging_module},
    {"bench", bench::make_bench_module},
}};

// The array takes its length from `kModuleOrder`, so a row too many does not compile, and a row
// left out leaves a slot with an empty name that fails the comparison here.
constexpr bool slots_follow_module_order() {
    for (std::size_t i = 0; i < kModuleSlots.size(); ++i) {
        if (kModuleSlots[i].name != kModuleOrder[i]) return false;
    }
    return true;
}
static_assert(slots_follow_module_order());

// Why NVML writes cannot work on this host, from the session's GPU backend.
std::optional<std::string> nvml_write_blocker_of(const router::ModuleContext& context) {
    // Checked first because the next line dereferences the pointer.
    if (!context.gpu) return "no NVML-capable GPU on this node";
    return gpu::nvml_write_blocker(*context.gpu);
}

// Read anew on every call: the controller may just have patched it.
std::optional<json::Value> read_manifest_summary(const std::filesystem::path& path) {
    auto manifest = node::Manifest::from_json(path);
    // A missing manifest and one that does not read give the same empty result; the error text is
    // dropped here.
    if (!manifest) return std::nullopt;
    return manifest->summary();
}

std::optional<json::Value> current_build_info() {
    auto info = core::BuildInfo::current();
    if (!info) return std::nullopt;
    return info->to_value();
}

}  // namespace

router::HostStatusSources process_host_status_sources() {
    // Passes the functions themselves, not their results, so nothing is read while a registry is
    // being built.
    return router::HostStatusSources{
        .nvml_write_blocker = nvml_write_blocker_of,
        .manifest_summary = read_manifest_summary,
        .build_info = current_build_info,
    };
}

std::shared_ptr<const router::ModuleRegistry> build_session_registry() {
    std::vector<std::unique_ptr<Module>> modules;
    for (const ModuleSlot& slot : kModuleSlots) {
        // An empty slot is skipped, not stored as null: the list can be shorter than
        // `kModuleOrder`, so an index into one need not fit the other, though the relative order
        // holds.
        if (slot.make != nullptr) modules.push_back(slot.make());
    }
    // The modules are held by `unique_ptr`, so the list has to be moved.
    return std::make_shared<const router::ModuleRegistry>(std::move(modules), process_host_status_sources());
}

}  // namespace tamber_worker::startup
