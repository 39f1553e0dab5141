// The host status's sources in the running worker.
#include "build_info.hpp"
#include "module.hpp"

namespace tamber_worker {

namespace {

// Adapter until the GPU backend is part of the worker: without a backend
// there is no GPU whose clocks or power could be written.
std::optional<std::string> nvml_write_blocker_without_backend(const ModuleContext& /*context*/) {
    return "no NVML-capable GPU on this node";
}

// Adapter until the manifest reader is linked here: reports no manifest.
std::optional<json::Value> manifest_summary_unavailable(const std::filesystem::path& /*path*/) { return std::nullopt; }

std::optional<json::Value> current_build_info() {
    auto info = BuildInfo::current();
    if (!info) return std::nullopt;
    return info->to_value();
}

}  // namespace

HostStatusSources process_host_status_sources() {
    return HostStatusSources{
        .nvml_write_blocker = nvml_write_blocker_without_backend,
        .manifest_summary = manifest_summary_unavailable,
        .build_info = current_build_info,
    };
}

}  // namespace tamber_worker
