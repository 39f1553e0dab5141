// The "appcontainer" module: commands about the host itself rather than GPU
// workloads: bring the manifest's application container up to date
// (cmd:host_apply) and change the node manifest by a merge patch
// (cmd:host_manifest), and update what runs on the host (cmd:host_update):
// the application container when the manifest declares one, else the worker
// itself.
#pragma once

#include <filesystem>
#include <memory>

#include "router/module.hpp"
#include "selfupdate/host_update.hpp"

namespace tamber_worker::containers {

// The manifest job of cmd:host_manifest, under the manifest's update lock so
// that overlapping patches are applied one after the other and none is lost:
// read, merge, store whole, then bring the worker state's models folder in
// line. The reply {"ok": true, "manifest": summary}.
[[nodiscard]] router::CommandResult patch_node_manifest(const std::filesystem::path& manifest_path,
                                                        const json::Value& patch);

class AppContainerModule final : public router::Module {
public:
    explicit AppContainerModule(selfupdate::SelfUpdateEnvironment self_update = selfupdate::SelfUpdateEnvironment::process())
        : self_update_(std::move(self_update)) {}

    [[nodiscard]] std::string_view name() const override { return "appcontainer"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override;
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                                      const router::ModuleContext& context) override;
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;

private:
    selfupdate::SelfUpdateEnvironment self_update_;
};

[[nodiscard]] std::unique_ptr<router::Module> make_appcontainer_module();

}  // namespace tamber_worker::containers
