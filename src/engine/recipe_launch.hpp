// The recipe launch behind cmd:launch_recipe: one recipe (an engine, a model,
// recipe parameters and GPU ids) becomes a running inference engine on this
// host. The launch stages the model, stages the engine image when the engine
// runs in Docker, picks a free host port, builds the engine's command line and
// environment, starts it through the runtime in force (retrying when the port
// turns out to be taken), registers its relay route and metrics target, asks
// it for its served model name and answers where it is reached.
//
// The benchmark pipeline launches its engines through the same command, so
// every rule here holds for them too; the failure categories are for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/host_port.hpp"
#include "engine/process/runtime.hpp"
#include "engine/runtime.hpp"
#include "engine/served_model.hpp"
#include "protocol/launch_recipe.hpp"
#include "protocol/source_plan.hpp"
#include "router/module.hpp"

namespace tamber_worker::engine {

// Failure categories of a launch, as the benchmark results carry them.
inline constexpr router::FailureCategory kEngineImageStagingCategory = 5;
inline constexpr router::FailureCategory kEngineLaunchCategory = 6;
inline constexpr router::FailureCategory kModelStagingCategory = 8;
inline constexpr router::FailureCategory kLocalStorageCategory = 10;

// How many times the launch tries again after the engine found its port taken.
inline constexpr unsigned kMaxPortConflictRetries = 20;

inline constexpr std::string_view kProcessEngineCommandRequired =
    "TMBR_PROCESS_ENGINE_COMMAND is required for process runtime";

// Where a staged model lies: the storage root holding it, as the host and as
// engine containers see it.
struct ModelStorageRoot {
    std::string host_path;
    std::string container_path;
};

// What the launch needs of the model cache and the transfers.
class RecipeStaging {
public:
    virtual ~RecipeStaging() = default;

    // Whether the primary model cache can take the model; the refusal otherwise.
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<router::CommandError>> check_models_destination() = 0;
    // Stages the model into the primary cache.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<ModelStorageRoot, router::CommandError>> stage_model(
        const protocol::ModelRef& model, std::optional<std::string> hf_token,
        std::optional<protocol::ModelSourcePlan> source_plan) = 0;
    // Stages the engine image for Docker; the reference to run.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, router::CommandError>> stage_engine_image(
        std::string image, std::optional<protocol::LanRegistrySource> source) = 0;
};

// Builds the runtime object of one launch for the runtime in force ("docker"
// or "process"); fails with the launch's categorised error.
using LauncherFactory =
    std::function<std::expected<std::unique_ptr<EngineLauncher>, router::CommandError>(std::string_view runtime)>;

// The runtimes of this worker: the process runtime around
// TMBR_PROCESS_ENGINE_COMMAND (as read, untrimmed), checking its engine's
// health every `process_health_poll`, the Docker runtime around the local
// Docker Engine.
[[nodiscard]] std::expected<std::unique_ptr<EngineLauncher>, router::CommandError> make_engine_launcher(
    std::string_view runtime, std::chrono::milliseconds process_health_poll = process::kHealthPollInterval);

struct RecipeLaunchOptions {
    // Empty: `make_engine_launcher`.
    LauncherFactory make_launcher;
    // The process runtime's pause between health checks (`make_engine_launcher`).
    std::chrono::milliseconds process_health_poll = process::kHealthPollInterval;
    std::uint16_t first_port = kFirstEngineHostPort;
    std::chrono::steady_clock::duration model_probe_timeout = kServedModelProbeTimeout;
};

// The whole launch; the reply {"workloadId", "dockerContainerId", "apiPort",
// "servedModelName", "engineHost"} or the command's error. The engine, once
// started, is left running whatever happens afterwards.
[[nodiscard]] boost::asio::awaitable<router::CommandResult> launch_recipe(json::Value payload,
                                                                         const router::ModuleContext& context,
                                                                         RecipeStaging& staging,
                                                                         RecipeLaunchOptions options = {});

}  // namespace tamber_worker::engine
