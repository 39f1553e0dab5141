// What the staging module needs of the transfer pipeline, the model cache and
// the engine runtimes, behind one interface: staging a model or an engine
// image, the pacer of an operation's transfers, the checks and clean-ups of a
// cache folder, and the session tasks that watch the primary hub and publish
// the cache status. The module holds one backend; tests hand it a stand-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/launch_recipe.hpp"
#include "protocol/source_plan.hpp"
#include "node/path_trust.hpp"
#include "router/module.hpp"
#include "staging/operations.hpp"
#include "cache/target_locks.hpp"

namespace tamber_worker::staging {

// Where a staged model lies: the storage root that holds it, as the host and
// the engine containers see it.
struct StagedModel {
    std::string host_path;
    std::string container_path;
    // The staging rescanned the models inventory once the model was written.
    bool inventory_rescanned = false;
};

// The cache root a purge works in: its configured path (for messages) and,
// when the caller opened and judged it already, the root held: the purge
// then works beneath that very folder, never by the path again.
struct PurgeRoot {
    std::filesystem::path path;
    std::shared_ptr<const node::JudgedFolder> held;
};

// What the purge of a repository's staging state removed.
struct PurgeResult {
    double freed_gb = 0;
    bool staging_removed = false;
    bool repository_removed = false;
};

class StageBackend {
public:
    virtual ~StageBackend() = default;

    // A pacer for one operation's transfers, limited to `bytes_per_second`
    // (none or 0: no limit).
    [[nodiscard]] virtual std::shared_ptr<StageRateLimiter> make_limiter(std::optional<std::uint64_t> bytes_per_second);

    // Stages the model into the target's hub. `operation` is the stage
    // operation when a stage command runs it (its cancellation, connection
    // limit, extra sources, limiter and in-flight count), none for a launch.
    // The caller may drop the coroutine at any suspension point.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<StagedModel, router::CommandError>> stage_model(
        const router::ModuleContext& context, const protocol::ModelRef& model, std::optional<std::string> hf_token,
        std::optional<std::string> operation_id, std::optional<protocol::ModelSourcePlan> source_plan,
        std::shared_ptr<StageOperation> operation, bool direct_download, cache::ModelTarget target) = 0;

    // Stages an engine image for Docker; gives the image reference to run.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, router::CommandError>> stage_engine_image(
        const router::ModuleContext& context, std::string image, std::optional<protocol::LanRegistrySource> source,
        std::optional<std::string> operation_id) = 0;

    // Blocking. Whether the primary model cache can take a model: none when
    // it can, else the operator-facing refusal.
    [[nodiscard]] virtual std::optional<router::CommandError> check_models_destination(
        const std::filesystem::path& manifest_path) = 0;

    // Blocking. Removes what an unfinished staging of `repo_id` left under
    // `root`: its staging folders, and the repository itself when no revision
    // of it resolves. Fails with the text the operator sees.
    [[nodiscard]] virtual std::expected<PurgeResult, std::string> purge_repo_staging(const PurgeRoot& root,
                                                                                     const std::string& repo_id) = 0;

    // Stops the process-runtime engines that a previous worker left behind
    // (run before the hub watch starts, under the process runtime).
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> reap_orphaned_process_workloads(
        std::shared_ptr<const router::ModuleContext> context);

    // The session's watch of the primary hub; by default none.
    [[nodiscard]] virtual boost::asio::awaitable<void> watch_primary_hub(
        std::shared_ptr<const router::ModuleContext> context);

    // The session's periodic cache status publication; by default none.
    [[nodiscard]] virtual boost::asio::awaitable<void> publish_cache_status(
        std::shared_ptr<const router::ModuleContext> context);
};

// A limit kept as a plain value, for backends whose transfers pace elsewhere.
class StoredRateLimit final : public StageRateLimiter {
public:
    explicit StoredRateLimit(std::uint64_t bytes_per_second) : limit_(bytes_per_second) {}
    [[nodiscard]] std::uint64_t limit() const override { return limit_.load(); }
    void set_limit(std::uint64_t bytes_per_second) override { limit_.store(bytes_per_second); }

private:
    std::atomic<std::uint64_t> limit_;
};

// The backend of a worker whose transfer and cache subsystems are not part of
// the build: every staging step fails with a text that says so.
[[nodiscard]] std::shared_ptr<StageBackend> unwired_stage_backend();

// The worker's backend: model and engine image staging, the models
// destination check, the purge of staging state, the reaping of the process
// runtime and the session's hub watch.
[[nodiscard]] std::shared_ptr<StageBackend> worker_stage_backend();

}  // namespace tamber_worker::staging
