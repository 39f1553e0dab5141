#include "staging/backend.hpp"

#include "cache/cache_status.hpp"
#include "cache/staging_purge.hpp"
#include "engine/launch_helpers.hpp"
#include "engine/process/workloads.hpp"
#include "transfer/grant_refresh.hpp"
#include "transfer/image_staging.hpp"

namespace tamber_worker::staging {

namespace asio = boost::asio;

std::shared_ptr<StageRateLimiter> StageBackend::make_limiter(std::optional<std::uint64_t> bytes_per_second) {
    return std::make_shared<StoredRateLimit>(bytes_per_second.value_or(0));
}

asio::awaitable<std::expected<void, std::string>> StageBackend::reap_orphaned_process_workloads(
    std::shared_ptr<const router::ModuleContext> /*context*/) {
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> StageBackend::watch_primary_hub(std::shared_ptr<const router::ModuleContext> /*context*/) {
    co_return;
}

asio::awaitable<void> StageBackend::publish_cache_status(std::shared_ptr<const router::ModuleContext> /*context*/) {
    co_return;
}

namespace {

constexpr std::string_view kUnwired = "model staging is not available in this worker build";

class UnwiredStageBackend : public StageBackend {
public:
    asio::awaitable<std::expected<StagedModel, router::CommandError>> stage_model(
        const router::ModuleContext& /*context*/, const protocol::ModelRef& /*model*/,
        std::optional<std::string> /*hf_token*/, std::optional<std::string> /*operation_id*/,
        std::optional<protocol::ModelSourcePlan> /*source_plan*/, std::shared_ptr<StageOperation> /*operation*/,
        bool /*direct_download*/, ModelTarget /*target*/) override {
        co_return std::unexpected(router::CommandError::message(std::string(kUnwired)));
    }

    asio::awaitable<std::expected<std::string, router::CommandError>> stage_engine_image(
        const router::ModuleContext& /*context*/, std::string /*image*/,
        std::optional<protocol::LanRegistrySource> /*source*/, std::optional<std::string> /*operation_id*/) override {
        co_return std::unexpected(router::CommandError::message("engine image staging is not available in this worker build"));
    }

    std::optional<router::CommandError> check_models_destination(const std::filesystem::path& /*manifest_path*/) override {
        return std::nullopt;
    }

    std::expected<PurgeResult, std::string> purge_repo_staging(const std::filesystem::path& /*root*/,
                                                               const std::string& /*repo_id*/) override {
        return std::unexpected("purging staging state is not available in this worker build");
    }
};

class WorkerStageBackend final : public UnwiredStageBackend {
public:
    asio::awaitable<std::expected<std::string, router::CommandError>> stage_engine_image(
        const router::ModuleContext& context, std::string image, std::optional<protocol::LanRegistrySource> source,
        std::optional<std::string> operation_id) override {
        co_return co_await transfer::stage_engine_image(context, std::move(image), std::move(source),
                                                        std::move(operation_id), transfer::controller_grant_refresher());
    }

    std::expected<PurgeResult, std::string> purge_repo_staging(const std::filesystem::path& root,
                                                               const std::string& repo_id) override {
        auto purged = cache::purge_repo_staging_task(root, repo_id);
        if (!purged) return std::unexpected(std::move(purged.error()));
        return PurgeResult{purged->freed_gib, purged->staging_removed, purged->incomplete_removed};
    }

    std::optional<router::CommandError> check_models_destination(const std::filesystem::path& manifest_path) override {
        auto checked = engine::check_models_destination(manifest_path);
        if (checked) return std::nullopt;
        if (const auto* error = std::get_if<router::CommandError>(&checked.error())) return *error;
        return router::CommandError::message("the models cache cannot be checked");
    }

    asio::awaitable<std::expected<void, std::string>> reap_orphaned_process_workloads(
        std::shared_ptr<const router::ModuleContext> context) override {
        auto reaped = co_await engine::process::reap_orphaned_process_workloads(context->runtime_dir, context->blocking.get());
        if (!reaped) co_return std::unexpected(reaped.error().display());
        co_return std::expected<void, std::string>{};
    }

    asio::awaitable<void> publish_cache_status(std::shared_ptr<const router::ModuleContext> context) override {
        co_await cache::storage_status_task(std::move(context));
    }
};

}  // namespace

std::shared_ptr<StageBackend> unwired_stage_backend() { return std::make_shared<UnwiredStageBackend>(); }

std::shared_ptr<StageBackend> worker_stage_backend() { return std::make_shared<WorkerStageBackend>(); }

}  // namespace tamber_worker::staging
