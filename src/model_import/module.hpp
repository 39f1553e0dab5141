// The "model_import" module: probes host folders for importable models,
// imports the chosen units into the primary hub cache, removes chosen units
// from a probed folder, and cancels a running import. The import and delete
// commands carry the probe reply back as their plan; anything that no longer
// fits it is refused.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "model_import/operation.hpp"
#include "router/module.hpp"

namespace tamber_worker::cache {
class ModelTargetLock;
}

namespace tamber_worker::model_import {

class ModelImportModule final : public router::Module {
public:
    ModelImportModule();

    [[nodiscard]] std::string_view name() const override { return "model_import"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override;
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                                      const router::ModuleContext& context) override;
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;
    // Cancels every running import of this module and waits until each ended.
    [[nodiscard]] boost::asio::awaitable<void> shutdown() override;

    [[nodiscard]] const std::shared_ptr<ImportOperations>& operations() const { return operations_; }

private:
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> probe(const json::Value& payload,
                                                                     const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> import(const json::Value& payload,
                                                                      const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> cancel(const json::Value& payload);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> delete_units(const json::Value& payload,
                                                                            const router::ModuleContext& context);

    std::shared_ptr<ImportOperations> operations_;
    std::shared_ptr<cache::ModelTargetLock> cleanup_lock_;
};

[[nodiscard]] std::unique_ptr<router::Module> make_model_import_module();

}  // namespace tamber_worker::model_import
