#include "staging/backend.hpp"

namespace tamber_worker::staging {

namespace asio = boost::asio;

std::shared_ptr<StageRateLimiter> StageBackend::make_limiter(std::optional<std::uint64_t> bytes_per_second) {
    return std::make_shared<StoredRateLimit>(bytes_per_second.value_or(0));
}

std::expected<void, std::string> StageBackend::reap_orphaned_process_workloads(const router::ModuleContext& /*context*/) {
    return {};
}

asio::awaitable<void> StageBackend::watch_primary_hub(std::shared_ptr<const router::ModuleContext> /*context*/) {
    co_return;
}

asio::awaitable<void> StageBackend::publish_cache_status(std::shared_ptr<const router::ModuleContext> /*context*/) {
    co_return;
}

namespace {

constexpr std::string_view kUnwired = "model staging is not available in this worker build";

class UnwiredStageBackend final : public StageBackend {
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

}  // namespace

std::shared_ptr<StageBackend> unwired_stage_backend() { return std::make_shared<UnwiredStageBackend>(); }

}  // namespace tamber_worker::staging
