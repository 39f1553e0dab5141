// The host status's sources in the running worker.
#include "core/build_info.hpp"
#include "gpu/privilege.hpp"
#include "node/manifest.hpp"
#include "router/module.hpp"

namespace tamber_worker::node {

namespace {

// Why NVML writes cannot work on this host, from the session's GPU backend.
std::optional<std::string> nvml_write_blocker_of(const router::ModuleContext& context) {
    if (!context.gpu) return "no NVML-capable GPU on this node";
    return gpu::nvml_write_blocker(*context.gpu);
}

// Read anew on every call: the controller may just have patched it.
std::optional<json::Value> read_manifest_summary(const std::filesystem::path& path) {
    auto manifest = Manifest::from_json(path);
    if (!manifest) return std::nullopt;
    return manifest->summary();
}

std::optional<json::Value> current_build_info() {
    auto info = core::BuildInfo::current();
    if (!info) return std::nullopt;
    return info->to_value();
}

}  // namespace

}  // namespace tamber_worker::node

namespace tamber_worker::router {

HostStatusSources process_host_status_sources() {
    return HostStatusSources{
        .nvml_write_blocker = node::nvml_write_blocker_of,
        .manifest_summary = node::read_manifest_summary,
        .build_info = node::current_build_info,
    };
}

}  // namespace tamber_worker::router
