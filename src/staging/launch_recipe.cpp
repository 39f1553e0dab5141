// cmd:launch_recipe: the recipe launch, staging the model and the engine image
// through the module's backend. The model staging step holds the model's
// target lock of the primary cache, so that no deletion or other staging of
// the same model works on its folder at the same time.
#include "engine/recipe_launch.hpp"
#include "staging/module.hpp"
#include "util/blocking.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::staging {

namespace asio = boost::asio;
using router::CommandError;

namespace {

// Lets the recipe launcher stage through the same backend and locks as the staging commands. It
// shares ownership of the backend but only refers to the locks and the context, so both must
// outlive it.
class BackendRecipeStaging final : public engine::RecipeStaging {
public:
    BackendRecipeStaging(std::shared_ptr<StageBackend> backend, cache::ModelTargetLocks& locks,
                         const router::ModuleContext& context)
        : backend_(std::move(backend)), locks_(locks), context_(context) {}

    asio::awaitable<std::optional<CommandError>> check_models_destination() override {
        // Captures the backend and the manifest path by value, so the job on the blocking pool
        // does not depend on this object. A returned error is the refusal; nullopt lets the launch
        // go on.
        auto check = [backend = backend_, manifest = context_.manifest_path] {
            return backend->check_models_destination(manifest);
        };
        auto checking = util::run_blocking(context_.blocking.get(), std::move(check));
        co_return co_await std::move(checking);
    }

    asio::awaitable<std::expected<engine::ModelStorageRoot, CommandError>> stage_model(
        const protocol::ModelRef& model, std::optional<std::string> hf_token,
        std::optional<protocol::ModelSourcePlan> source_plan) override {
        // Waits for the model's target in the primary cache. The permit is a local of this
        // coroutine, so the target stays held until staging has ended, on success and on failure
        // alike.
        auto holding = cache::hold_model_target(locks_, model.hf_repo, cache::ModelTarget::Primary);
        auto permit = co_await std::move(holding);
        if (!permit) co_return std::unexpected(CommandError::message(std::move(permit.error())));
        // A recipe launch has no stage operation of its own: the operation id is nullopt and the
        // operation pointer is null, and direct download is off. The target must match the one
        // locked above.
        auto staging = backend_->stage_model(context_, model, std::move(hf_token), std::nullopt, std::move(source_plan),
                                             nullptr, false, cache::ModelTarget::Primary);
        auto staged = co_await std::move(staging);
        if (!staged) co_return std::unexpected(std::move(staged.error()));
        co_return engine::ModelStorageRoot{.host_path = std::move(staged->host_path),
                                           .container_path = std::move(staged->container_path)};
    }

    asio::awaitable<std::expected<std::string, CommandError>> stage_engine_image(
        std::string image, std::optional<protocol::LanRegistrySource> source) override {
        // Takes no model target lock, since only the model step works on a model's folder. As
        // above, no operation id is given.
        auto staging = backend_->stage_engine_image(context_, std::move(image), std::move(source), std::nullopt);
        co_return co_await std::move(staging);
    }

private:
    std::shared_ptr<StageBackend> backend_;
    cache::ModelTargetLocks& locks_;
    const router::ModuleContext& context_;
};

}  // namespace

asio::awaitable<router::CommandResult> StagingModule::launch_recipe(json::Value payload,
                                                                    const router::ModuleContext& context) {
    // Lives in this coroutine's frame, and the launch is awaited to its end here, so the reference
    // the launcher receives stays valid throughout.
    BackendRecipeStaging staging(backend_, locks_, context);
    engine::RecipeLaunchOptions options;
    options.process_health_poll = options_.process_engine_health_poll;
    auto launching = engine::launch_recipe(std::move(payload), context, staging, std::move(options));
    co_return co_await std::move(launching);
}

}  // namespace tamber_worker::staging
