/*
 * Connects the stage commands to the code that moves models and images, purges staging state and
 * watches the cache. The base class supplies harmless defaults, one backend refuses staging with
 * an error text, and the worker's backend derives from it and forwards to the transfer, cache and
 * engine modules. A model staged for an operation runs side by side with a follower that passes on
 * the operation's connection limit and cancellation. The operation, its budget and its admission
 * gate are shared between the two, and whichever ends first ends the other.
 */
#include "staging/backend.hpp"

#include "cache/cache_status.hpp"
#include "cache/hub_watcher.hpp"
#include "cache/staging_purge.hpp"
#include "engine/launch_helpers.hpp"
#include "engine/process/workloads.hpp"
#include "transfer/grant_refresh.hpp"
#include "transfer/image_staging.hpp"
#include "engine/inference_pressure.hpp"
#include "util/bandwidth_limiter.hpp"
#include "transfer/stage_model.hpp"
#include "transfer/weights_verification.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamber_worker::staging {

namespace asio = boost::asio;

// An absent rate becomes 0, the same value a caller would pass for no limit. This default only
// stores the number; the worker's backend overrides it with a limiter that paces transfers.
std::shared_ptr<StageRateLimiter> StageBackend::make_limiter(std::optional<std::uint64_t> bytes_per_second) {
    return std::make_shared<StoredRateLimit>(bytes_per_second.value_or(0));
}

// Reports success without doing anything, so a backend with no process workloads need not override
// it.
asio::awaitable<std::expected<void, std::string>> StageBackend::reap_orphaned_process_workloads(
    std::shared_ptr<const router::ModuleContext> /*context*/) {
    co_return std::expected<void, std::string>{};
}

// Finishes at once instead of running on, so whoever awaits it must accept an early end.
asio::awaitable<void> StageBackend::watch_primary_hub(std::shared_ptr<const router::ModuleContext> /*context*/) {
    co_return;
}

asio::awaitable<void> StageBackend::publish_cache_status(std::shared_ptr<const router::ModuleContext> /*context*/) {
    co_return;
}

namespace {

constexpr std::string_view kUnwired = "model staging is not available in this worker build";

// Staging and purging answer with an error value instead of throwing, so callers handle them like
// any other failed command. It is not final because the worker's backend builds on it.
class UnwiredStageBackend : public StageBackend {
public:
    asio::awaitable<std::expected<StagedModel, router::CommandError>> stage_model(
        const router::ModuleContext& /*context*/, const protocol::ModelRef& /*model*/,
        std::optional<std::string> /*hf_token*/, std::optional<std::string> /*operation_id*/,
        std::optional<protocol::ModelSourcePlan> /*source_plan*/, std::shared_ptr<StageOperation> /*operation*/,
        bool /*direct_download*/, cache::ModelTarget /*target*/) override {
        co_return std::unexpected(router::CommandError::message(std::string(kUnwired)));
    }

    asio::awaitable<std::expected<std::string, router::CommandError>> stage_engine_image(
        const router::ModuleContext& /*context*/, std::string /*image*/,
        std::optional<protocol::LanRegistrySource> /*source*/, std::optional<std::string> /*operation_id*/) override {
        co_return std::unexpected(router::CommandError::message("engine image staging is not available in this worker build"));
    }

    // An empty result means no objection. The refusal comes from the staging call itself.
    std::optional<router::CommandError> check_models_destination(const std::filesystem::path& /*manifest_path*/) override {
        return std::nullopt;
    }

    std::expected<PurgeResult, std::string> purge_repo_staging(const PurgeRoot& /*root*/,
                                                               const std::string& /*repo_id*/) override {
        return std::unexpected("purging staging state is not available in this worker build");
    }
};

// An operation's pacer: the transfer pipeline's bandwidth limiter, whose
// limit the stage commands read and change.
class BandwidthStageLimiter final : public StageRateLimiter {
public:
    // The node's cap is passed by address beside the operation's own limit, so it is not copied
    // here and has to outlive the limiter's use of it.
    explicit BandwidthStageLimiter(std::uint64_t bytes_per_second)
        : pacer_(std::make_shared<util::BandwidthLimiter>(as_limit(bytes_per_second), &engine::node_rate_cap())) {}

    [[nodiscard]] std::uint64_t limit() const override { return pacer_->limit(); }
    void set_limit(std::uint64_t bytes_per_second) override { pacer_->set_limit(as_limit(bytes_per_second)); }
    // Handing out the shared pointer lets a running transfer use the very object that `set_limit`
    // changes, so a new rate needs no restart of the transfer.
    [[nodiscard]] const std::shared_ptr<util::BandwidthLimiter>& pacer() const { return pacer_; }

private:
    // The stage commands write "no limit" as 0, while the bandwidth limiter takes an empty
    // optional: 0 becomes empty, 5000000 stays 5000000. Both the constructor and `set_limit` go
    // through here so that the two agree.
    static std::optional<std::uint64_t> as_limit(std::uint64_t bytes_per_second) {
        return bytes_per_second == 0 ? std::nullopt : std::optional<std::uint64_t>(bytes_per_second);
    }
    std::shared_ptr<util::BandwidthLimiter> pacer_;
};

// Carries the operation's state into the transfer while it runs: its
// connection limit as it changes, and its cancellation, after which the
// transfer's admission gate refuses new work and running jobs stop.
asio::awaitable<void> follow_operation(std::shared_ptr<StageOperation> operation,
                                       std::shared_ptr<transfer::ConnectionBudget> budget,
                                       std::shared_ptr<transfer::StageAdmission> stage) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Ends only once cancellation is requested, which is what lets `stage_model` read the end of
    // this coroutine as a cancelled operation.
    while (!operation->cancel_requested()) {
        budget->set_max(operation->connections().largest());
        tick.expires_after(std::chrono::seconds(1));
        // Wakes on whichever comes first. A cancellation is therefore noticed without waiting out
        // the second, while a changed connection limit is picked up at the next round, about one
        // second later at most.
        co_await (operation->wait_cancel() || tick.async_wait(asio::use_awaitable));
    }
    stage->cancel();
}

class WorkerStageBackend final : public UnwiredStageBackend {
public:
    std::shared_ptr<StageRateLimiter> make_limiter(std::optional<std::uint64_t> bytes_per_second) override {
        return std::make_shared<BandwidthStageLimiter>(bytes_per_second.value_or(0));
    }

    asio::awaitable<std::expected<StagedModel, router::CommandError>> stage_model(
        const router::ModuleContext& context, const protocol::ModelRef& model, std::optional<std::string> hf_token,
        std::optional<std::string> operation_id, std::optional<protocol::ModelSourcePlan> source_plan,
        std::shared_ptr<StageOperation> operation, bool direct_download, cache::ModelTarget target) override {
        using namespace boost::asio::experimental::awaitable_operators;
        // The request owns its values and a shared handle on the context. The operation's limiter,
        // budget, gate and extra sources are added below only when there is an operation.
        transfer::StageModelRequest request{
            .context = context.to_arc(),
            .model = model,
            .hf_token = std::move(hf_token),
            .operation_id = std::move(operation_id),
            .source_plan = std::move(source_plan),
            .direct_download = direct_download,
            .shared_target = target == cache::ModelTarget::Shared,
        };
        std::expected<transfer::StagedModelRoot, router::CommandError> staged;
        // Without an operation there is nothing to follow: the transfer runs alone, with no
        // limiter, shared budget or admission gate set from here.
        if (!operation) {
            staged = co_await transfer::stage_model(std::move(request));
        } else {
            // Counted until the staging has let go of everything, so that a
            // cancelled operation keeps its target until then.
            auto work = operation->begin_work();
            // No work can begin on an operation that refuses it, so the caller gets the same
            // answer as for a cancellation during the transfer.
            if (!work) co_return std::unexpected(router::CommandError::message(std::string(kTransferCancelled)));
            // The operation may hold another kind of limiter, such as the base class's stored
            // rate. The cast then gives null and the request keeps its limiter unset.
            if (const auto* pacer = dynamic_cast<const BandwidthStageLimiter*>(operation->limiter_handle().get())) {
                request.limiter = pacer->pacer();
            }
            // The request and the follower get the same budget and gate, so what the follower sets
            // acts on the transfer already running.
            const auto budget = std::make_shared<transfer::ConnectionBudget>(operation->connections().largest());
            const auto stage = std::make_shared<transfer::StageAdmission>();
            request.connection_budget = budget;
            request.stage = stage;
            request.extra_sources = std::make_shared<transfer::FetchContext::ExtraSources>();
            // A callback instead of a copied list, so each call asks the operation for its current
            // sources. The capture also keeps the operation alive as long as the callback exists.
            request.extra_sources->live = [operation] { return operation->extra_sources(); };
            auto outcome =
                co_await (transfer::stage_model(std::move(request)) || follow_operation(operation, budget, stage));
            // Index 0 is the transfer's own result, index 1 the follower. A transfer that returns
            // an error value still counts as finished and lands in index 0, so its error is passed
            // on below and not reported as a cancellation. The combined wait resumes only after
            // the losing side has ended too.
            if (outcome.index() == 1) {
                co_return std::unexpected(router::CommandError::message(std::string(kTransferCancelled)));
            }
            staged = std::move(std::get<0>(outcome));
        }
        if (!staged) co_return std::unexpected(std::move(staged.error()));
        co_return StagedModel{std::move(staged->host_path), std::move(staged->container_path),
                              staged->inventory_rescanned};
    }

    asio::awaitable<std::expected<std::string, router::CommandError>> stage_engine_image(
        const router::ModuleContext& context, std::string image, std::optional<protocol::LanRegistrySource> source,
        std::optional<std::string> operation_id) override {
        co_return co_await transfer::stage_engine_image(context, std::move(image), std::move(source),
                                                        std::move(operation_id), transfer::controller_grant_refresher());
    }

    std::expected<PurgeResult, std::string> purge_repo_staging(const PurgeRoot& root,
                                                               const std::string& repo_id) override {
        // With a held root the purge works through that handle; otherwise it goes by the path
        // alone. Both give the same kind of result, which is copied into the interface's own type.
        auto purged = root.held ? cache::purge_repo_staging_held(*root.held, root.path, repo_id)
                                : cache::purge_repo_staging_task(root.path, repo_id);
        if (!purged) return std::unexpected(std::move(purged.error()));
        return PurgeResult{purged->freed_gib, purged->staging_removed, purged->incomplete_removed};
    }

    std::optional<router::CommandError> check_models_destination(const std::filesystem::path& manifest_path) override {
        auto checked = engine::check_models_destination(manifest_path);
        // The sense flips here: a successful check becomes an empty result, and a failed one
        // becomes the error to report.
        if (checked) return std::nullopt;
        // The failure can be of more than one type. A command error is passed on as it is, any
        // other gets a fixed text.
        if (const auto* error = std::get_if<router::CommandError>(&checked.error())) return *error;
        return router::CommandError::message("the models cache cannot be checked");
    }

    asio::awaitable<std::expected<void, std::string>> reap_orphaned_process_workloads(
        std::shared_ptr<const router::ModuleContext> context) override {
        // The context is taken by value, so its folder and blocking pool stay valid while this
        // coroutine is suspended.
        auto reaped = co_await engine::process::reap_orphaned_process_workloads(context->runtime_dir, context->blocking.get());
        if (!reaped) co_return std::unexpected(reaped.error().display());
        co_return std::expected<void, std::string>{};
    }

    asio::awaitable<void> watch_primary_hub(std::shared_ptr<const router::ModuleContext> context) override {
        co_await cache::watch_primary_hub(std::move(context));
    }

    asio::awaitable<void> publish_cache_status(std::shared_ptr<const router::ModuleContext> context) override {
        co_await cache::storage_status_task(std::move(context));
    }
};

}  // namespace

// Each call of either factory makes a new backend.
std::shared_ptr<StageBackend> unwired_stage_backend() { return std::make_shared<UnwiredStageBackend>(); }

std::shared_ptr<StageBackend> worker_stage_backend() { return std::make_shared<WorkerStageBackend>(); }

}  // namespace tamber_worker::staging
