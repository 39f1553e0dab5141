// The staging module: stages models and engine images onto the node as named
// operations the controller can watch, throttle, feed and cancel, reports
// inference pressure to the transfers, launches engines from recipes and looks
// after the model caches and the shared origin.
//
// The module keeps no state of its own: the stage operations, the model target
// locks and the pressure state are process-wide, so a command of one session
// sees the operations that an earlier session started.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "router/module.hpp"
#include "staging/backend.hpp"
#include "staging/operations.hpp"
#include "cache/eviction.hpp"
#include "engine/process/runtime.hpp"
#include "cache/target_locks.hpp"

namespace tamber_worker::staging {

// What a module waits for; tests shorten it.
struct StagingModuleOptions {
    // How long cmd:evict_stale waits for the controller's eviction advice.
    std::chrono::steady_clock::duration eviction_advice_wait = cache::kEvictionAdviceWait;
    // How often cmd:launch_recipe checks a process engine's health.
    std::chrono::milliseconds process_engine_health_poll = engine::process::kHealthPollInterval;
};

class StagingModule final : public router::Module {
public:
    explicit StagingModule(std::shared_ptr<StageBackend> backend,
                           std::shared_ptr<StageOperations> operations = stage_operations(),
                           cache::ModelTargetLocks& locks = cache::model_target_locks(),
                           StagingModuleOptions options = {});

    [[nodiscard]] std::string_view name() const override { return "staging"; }
    // Eighteen names; cmd:extend_stage_sources is handled only when the module
    // is called directly.
    [[nodiscard]] std::span<const std::string_view> commands() const override;
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                                      const router::ModuleContext& context) override;
    // The primary-hub watch (after reaping orphaned process engines under the
    // process runtime) and the cache status publication.
    [[nodiscard]] std::vector<core::TaskHandle> spawn_tasks(
        std::shared_ptr<const router::ModuleContext> context) override;
    // Always available; the detail says whether the primary cache folder is usable.
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;
    // None: always available, whatever `describe` would say of the folder.
    [[nodiscard]] std::optional<std::string> unavailable_reason(const router::ModuleContext& context) const override;

    // The stage commands.
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> stage_resources(json::Value payload,
                                                                               const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> cancel_stage_resources(
        json::Value payload, const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> list_stage_operations(
        json::Value payload, const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> update_stage_limits(
        json::Value payload, const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> extend_stage_sources(
        json::Value payload, const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> update_inference_pressure(
        json::Value payload, const router::ModuleContext& context);

    // cmd:launch_recipe: stages the model and the engine image and launches the engine.
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> launch_recipe(json::Value payload,
                                                                             const router::ModuleContext& context);

    // The cache commands.
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> seed_model_to_origin(json::Value payload,
                                                                  const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> refresh_cache_status(json::Value payload,
                                                                  const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> describe_model_files(json::Value payload,
                                                                  const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> probe_origin(json::Value payload,
                                                                  const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> pull_inventory(json::Value payload,
                                                                  const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> scan_model_caches(json::Value payload,
                                                                  const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> list_unowned_models(json::Value payload,
                                                                  const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> evict_stale(json::Value payload,
                                                                  const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> delete_unowned_model(json::Value payload,
                                                                  const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> delete_cached_model(json::Value payload,
                                                                  const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> delete_cached_model_files(json::Value payload,
                                                                  const router::ModuleContext& context);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> delete_origin_model(json::Value payload,
                                                                  const router::ModuleContext& context);

private:
    // The stage work after the target is held: destination check, model,
    // inventory refresh, engine image.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, router::CommandError>> run_stage_pipeline(
        const protocol::StageResourcesPayload& request, std::shared_ptr<StageOperation> operation,
        const router::ModuleContext& context);

    std::shared_ptr<StageBackend> backend_;
    std::shared_ptr<StageOperations> operations_;
    cache::ModelTargetLocks& locks_;
    StagingModuleOptions options_;
};

// A module for a controller session, wired to this build's transfer and cache subsystems.
[[nodiscard]] std::unique_ptr<router::Module> make_staging_module();

}  // namespace tamber_worker::staging
