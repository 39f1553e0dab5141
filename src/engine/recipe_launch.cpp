/*
 * Turns a launch request into a running engine and a reply that says where to reach it.
 * launch_recipe decodes and validates the payload, has the models destination checked and passes
 * on to stage_and_launch, which stages the model, picks a launcher, settles the image and tries
 * host ports until an engine starts. What stays fixed across those tries is gathered once in
 * LaunchInputs, and each try builds a fresh spec from it. A started engine is entered in the
 * process-wide routes and metrics targets before the reply is built. Failures travel back as a
 * CommandError, many of them with a category for the stage that failed.
 */
#include "engine/recipe_launch.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "node/bind_source.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"
#include "docker/engine_api.hpp"
#include "engine/args_map.hpp"
#include "engine/docker/runtime.hpp"
#include "engine/gguf_file.hpp"
#include "engine/launch_helpers.hpp"
#include "engine/metrics_targets.hpp"
#include "engine/process/runtime.hpp"
#include "engine/routes.hpp"
#include "node/engine_runtime.hpp"
#include "protocol/envelope.hpp"
#include "router/events.hpp"
#include "util/blocking.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine {

namespace asio = boost::asio;
using router::CommandError;
using router::CommandResult;

static const log::Target recipe_launch_logger{"tamber_worker::engine::recipe_launch"};

namespace {

CommandError categorized(std::string text, router::FailureCategory category) {
    return CommandError::categorized(std::move(text), category);
}

// Splits on ASCII white space only: quotes and backslashes have no special meaning, so an argument
// cannot contain a space. An absent, empty or blank command gives no words.
std::vector<std::string> command_words(const std::optional<std::string>& command) {
    std::vector<std::string> words;
    if (!command) return words;
    std::string_view text = *command;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && util::is_ascii_space(text[at])) ++at;
        const std::size_t start = at;
        while (at < text.size() && !util::is_ascii_space(text[at])) ++at;
        // Trailing white space leaves an empty last word, which is dropped here: "serve  --fast "
        // gives "serve" and "--fast".
        if (at > start) words.emplace_back(text.substr(start, at - start));
    }
    return words;
}

// Tells whether the GGUF lookup is needed at all; entries without a mapping do not count.
bool uses_local_file(const ArgsMap& args_map) {
    return std::ranges::any_of(args_map, [](const ArgsMapEntry& entry) {
        return entry.mapping && entry.mapping->source == ArgSource::ModelLocalFile;
    });
}

// The GPU ids an engine is given: a negative id names no GPU.
std::vector<std::uint64_t> engine_gpu_ids(const std::vector<std::int64_t>& gpu_ids) {
    std::vector<std::uint64_t> ids;
    for (const auto id : gpu_ids) {
        // For example, {-1, 0, 2} becomes {0, 2}. The size of this filtered list is also the GPU
        // count the arguments are built from, so an ignored id does not raise it.
        if (id >= 0) ids.push_back(static_cast<std::uint64_t>(id));
    }
    return ids;
}

// The phase and its end, as the controller shows them: a launch carries no
// staging progress, so both are an activity of none.
void send_launch_activity(const router::ModuleContext& context) {
    router::emit_activity_event(context.outbound, protocol::ActivityEvent{
                                                      .node_id = context.node_id,
                                                      .operation_id = std::nullopt,
                                                      .activity = std::nullopt,
                                                  });
}

// A bind-mount refusal as the launch's failure: a storage fault (an I/O error
// other than a missing path) is categorised, anything else is a message.
CommandError bind_source_failure(const node::BindSourceError& refusal) {
    // A missing path is also Unresolvable, so the cause has to be looked at as well; a refusal
    // without a cause stays a plain message.
    const bool storage_fault = refusal.kind == node::BindSourceError::Kind::Unresolvable && refusal.cause &&
                               refusal.cause != std::errc::no_such_file_or_directory;
    if (storage_fault) return categorized(refusal.display(), kLocalStorageCategory);
    return CommandError::message(refusal.display());
}

// The request and the argument map are held by reference, so both must outlive this struct.
// stage_and_launch keeps the map in its own frame and uses the struct only there.
struct LaunchInputs {
    const protocol::LaunchRecipePayload& request;
    const ArgsMap& args_map;
    std::optional<HealthCheckConfig> health_check;
    ModelStorageRoot root;
    std::string runtime;
    std::string image;
    std::optional<std::string> local_file;
};

// One attempt's spec, for `port`.
EngineLaunchSpec attempt_spec(const LaunchInputs& inputs, const std::vector<std::uint64_t>& gpu_ids,
                              std::uint16_t port) {
    const protocol::LaunchRecipePayload& request = inputs.request;
    // The port may end up among the engine's arguments, which is why they are built again for each
    // attempt instead of being patched after a conflict.
    EngineArgs built = build_engine_args(inputs.args_map, request.recipe_params, request.fixed_args,
                                         LaunchFacts{.hf_repo = request.model.hf_repo,
                                                     .local_file = inputs.local_file,
                                                     .port = port,
                                                     .gpu_count = gpu_ids.size()});
    EngineLaunchSpec spec;
    // The clock is read on each attempt, so a retry after a port conflict normally gets a
    // different name from the one before.
    spec.workload_name = fmt::format("{}-{}", request.name, protocol::unix_now_ms());
    spec.engine_name = request.engine.name.value_or("");
    spec.requested_image = request.engine.docker_image;
    spec.image = inputs.image;
    spec.gpu_ids = gpu_ids;
    // Only the args member is moved out here; env_pairs is a separate member, still intact when it
    // is moved into the environment below.
    spec.args = apply_memory_fraction(std::move(built.args), request.vram);
    spec.env = build_engine_env(EngineEnvInputs{
        .container_path = inputs.root.container_path,
        .hf_token = request.hf_token,
        .env_pairs = std::move(built.env_pairs),
        .actions = request.engine_actions,
        .runtime = inputs.runtime,
        .engine_name = request.engine.name,
        .image = request.engine.docker_image,
        .vram = request.vram,
    });
    spec.command = command_words(request.engine.process_command);
    // Host side first, then the container side: a root of /data/models seen as /models gives
    // "/data/models:/models".
    spec.model_mount = fmt::format("{}:{}", inputs.root.host_path, inputs.root.container_path);
    spec.health_path = engine_health_path(inputs.health_check);
    spec.health_timeout = kEngineHealthTimeout;
    spec.host_port = port;
    return spec;
}

// What a started engine is known by from now on: its relay route and, for an
// engine whose metrics the worker can read, its metrics target.
void register_engine(const protocol::LaunchRecipePayload& request, const LaunchedEngine& engine, std::uint16_t port) {
    {
        // The inner block releases the route lock before the metrics targets are touched, so the
        // two are not held together.
        auto routes = lock_engine_routes();
        routes.insert(port, EngineRoute{.workload_id = engine.workload_id, .engine_host = engine.engine_host});
    }
    const auto profile = engine_metrics_profile(request.engine.name.value_or(""), request.engine.docker_image);
    if (!profile) {
        // Without a profile there is nothing to read, so a target already stored under this
        // workload id must not stay behind.
        remove_engine_metrics(engine.workload_id);
        return;
    }
    process_engine_metrics_targets().insert(EngineMetricsTarget{
        .workload_id = engine.workload_id,
        .host = engine.engine_host,
        .gpu_ids = gpu_index_values(request.gpu_ids),
        .port = port,
        .profile = *profile,
    });
}

// Steps from the model staging on; the caller clears the activity after them.
asio::awaitable<CommandResult> stage_and_launch(const protocol::LaunchRecipePayload& request,
                                                const router::ModuleContext& context, RecipeStaging& staging,
                                                const RecipeLaunchOptions& options) {
    const protocol::LaunchEngine& engine = request.engine;
    // Checked before anything is staged, so a recipe that can never launch fails without first
    // waiting for its model.
    const std::optional<ArgsMap> args_map = parse_args_map(engine);
    if (!args_map) {
        co_return std::unexpected(CommandError::message(
            fmt::format("Engine \"{}\" is missing args_map configuration.", engine.name.value_or(""))));
    }
    std::optional<HealthCheckConfig> health_check = parse_health_check(engine);

    auto staging_model = staging.stage_model(request.model, request.hf_token, request.source_plan);
    auto staged = co_await std::move(staging_model);
    if (!staged) co_return std::unexpected(categorized(staged.error().display(), kModelStagingCategory));

    const std::string runtime_name(node::engine_runtime_name());
    // A launcher factory in the options takes precedence over the built-in choice.
    auto launcher = options.make_launcher ? options.make_launcher(runtime_name)
                                           : make_engine_launcher(runtime_name, options.process_health_poll);
    if (!launcher) co_return std::unexpected(std::move(launcher.error()));
    // From here on the launcher's own name counts, not the configured one: it selects the image
    // branch below and goes into the environment and the GGUF lookup.
    const std::string runtime((*launcher)->name());

    std::string image;
    if (runtime == kDockerRuntimeName) {
        auto staging_image = staging.stage_engine_image(engine.docker_image, engine.source);
        auto staged_image = co_await std::move(staging_image);
        if (!staged_image) {
            co_return std::unexpected(categorized(staged_image.error().display(), kEngineImageStagingCategory));
        }
        image = std::move(*staged_image);
    } else {
        // Outside Docker no image is staged. The requested one is only checked against what is
        // baked in, and its name is then used unchanged.
        if (auto baked = check_baked_engine_image(engine.docker_image); !baked) {
            co_return std::unexpected(categorized(std::move(baked.error()), kEngineLaunchCategory));
        }
        image = engine.docker_image;
    }

    send_launch_activity(context);

    std::optional<std::string> local_file;
    if (uses_local_file(*args_map)) {
        // Runs on the blocking pool, so it captures copies instead of references into this frame.
        // An exception is turned into an error text here and ends the launch as an ordinary
        // failure.
        auto resolve = [root = *staged, runtime, model = request.model]() -> std::expected<std::string, std::string> {
            try {
                return resolve_gguf_file(root.host_path, root.container_path, runtime, model);
            } catch (const std::exception& failure) {
                return std::unexpected(fmt::format("model {}: cannot look for its GGUF file: {}", model.hf_repo,
                                                   failure.what()));
            }
        };
        auto resolving = util::run_blocking(context.blocking.get(), std::move(resolve));
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return std::unexpected(CommandError::message(std::move(resolved.error())));
        local_file = std::move(*resolved);
    }

    const LaunchInputs inputs{
        .request = request,
        .args_map = *args_map,
        .health_check = std::move(health_check),
        .root = *staged,
        .runtime = runtime,
        .image = std::move(image),
        .local_file = std::move(local_file),
    };
    const std::vector<std::uint64_t> gpu_ids = engine_gpu_ids(request.gpu_ids);
    std::uint16_t port = options.first_port;
    std::optional<LaunchedEngine> launched;
    // Attempts count from 0 and the limit is tested after a failed launch, so a limit of 3 would
    // allow four launches. Only a port conflict leads to another round; every other failure
    // returns at once.
    for (unsigned attempt = 0; !launched; ++attempt) {
        const auto free = find_free_host_port(port);
        if (!free) co_return std::unexpected(categorized("no free host port available", kEngineLaunchCategory));
        // The scan may skip ports. Starting at 8000 it may settle on 8003, and after a conflict
        // there the next scan starts at 8004.
        port = *free;
        EngineLaunchSpec spec = attempt_spec(inputs, gpu_ids, port);

        // The model folder is checked again before every launch, since it may have changed during
        // staging or an earlier attempt.
        auto check_source = [host_path = inputs.root.host_path]() {
            try {
                return node::resolve_bind_source(host_path);
            } catch (const std::exception& failure) {
                // Reported as Refused, so bind_source_failure makes a plain message of it and not
                // a storage fault.
                return std::expected<std::filesystem::path, node::BindSourceError>(std::unexpected(
                    node::BindSourceError{node::BindSourceError::Kind::Refused, host_path, failure.what()}));
            }
        };
        auto checking = util::run_blocking(context.blocking.get(), std::move(check_source));
        if (auto source = co_await std::move(checking); !source) {
            co_return std::unexpected(bind_source_failure(source.error()));
        }

        auto launching = (*launcher)->launch(std::move(spec), context.to_arc());
        LaunchResult result = co_await std::move(launching);
        if (result) {
            launched = std::move(*result);
        } else if (is_port_conflict(result.error())) {
            if (attempt == kMaxPortConflictRetries) {
                co_return std::unexpected(categorized("host port conflict", kEngineLaunchCategory));
            }
            recipe_launch_logger.warn("engine host port taken; trying the next one", {{"port", port}, {"attempt", attempt}});
            // The scan never yields 65535, so the next start still fits.
            port = static_cast<std::uint16_t>(port + 1);
        } else {
            // Port conflicts were taken by the branch above, so the error is read as a
            // CommandError; std::get would throw if the variant held anything else.
            co_return std::unexpected(std::get<CommandError>(std::move(result.error())));
        }
    }

    // Done before the probe suspends, so the route already exists while the model name is being
    // asked for and when the reply names the port.
    register_engine(request, *launched, port);
    // The name is optional: when the probe yields none, the launch still succeeds and the reply
    // carries null.
    auto probing = probe_served_model_name(launched->engine_host, port, options.model_probe_timeout);
    const std::optional<std::string> served = co_await std::move(probing);
    recipe_launch_logger.info("engine launched", {{"workload", launched->workload_id},
                                    {"runtime", runtime},
                                    {"host", launched->engine_host},
                                    {"port", port}});

    json::Value reply = json::Value::object();
    reply["workloadId"] = launched->workload_id;
    // Carries the same id as workloadId, whichever runtime started the engine.
    reply["dockerContainerId"] = launched->workload_id;
    reply["apiPort"] = port;
    reply["servedModelName"] = served ? json::Value(*served) : json::Value(nullptr);
    reply["engineHost"] = launched->engine_host;
    co_return reply;
}

}  // namespace

// Only the process runtime is matched by name; any other name gets the Docker launcher.
std::expected<std::unique_ptr<EngineLauncher>, CommandError> make_engine_launcher(
    std::string_view runtime, std::chrono::milliseconds process_health_poll) {
    if (runtime == kProcessRuntimeName) {
        const std::string variable(process::kProcessEngineCommandVariable);
        const char* raw = std::getenv(variable.c_str());
        // An unset, blank or non-UTF-8 variable is treated alike: the process runtime has no
        // command to run.
        if (raw == nullptr || !util::is_valid_utf8(raw) || util::is_blank(raw)) {
            const auto unavailable = CommandError::capability_unavailable(std::string(kProcessEngineCommandRequired));
            return std::unexpected(categorized(unavailable.display(), kEngineLaunchCategory));
        }
        auto launcher = std::make_unique<process::ProcessRuntime>(std::string(raw));
        // Set while the pointer still has its concrete type; the return converts it to the
        // EngineLauncher interface.
        launcher->set_health_poll_interval(process_health_poll);
        return launcher;
    }
    auto client = docker::connect_docker();
    if (!client) return std::unexpected(categorized(client.error().display(), kEngineLaunchCategory));
    return std::make_unique<DockerRuntime>(std::move(*client));
}

// The context and the staging are borrowed across suspensions, so the caller must keep both alive
// until the awaitable finishes. The payload and the options are owned by this frame.
asio::awaitable<CommandResult> launch_recipe(json::Value payload, const router::ModuleContext& context,
                                             RecipeStaging& staging, RecipeLaunchOptions options) {
    auto request = json::read<protocol::LaunchRecipePayload>(payload);
    if (!request) co_return std::unexpected(CommandError::bad_payload(request.error().text()));
    if (auto valid = validate_failure_patterns(request->engine.failure_patterns); !valid) {
        co_return std::unexpected(CommandError::bad_payload(std::move(valid.error())));
    }

    auto checking = staging.check_models_destination();
    CommandResult result;
    // A value here is the refusal; an empty result means the destination may be used.
    if (auto refusal = co_await std::move(checking)) {
        result = std::unexpected(categorized(refusal->display(), kLocalStorageCategory));
    } else {
        auto launching = stage_and_launch(*request, context, staging, options);
        result = co_await std::move(launching);
    }
    // Both branches store their result instead of returning, so the activity is cleared after
    // success and failure alike. Payload errors returned earlier, before any work began.
    send_launch_activity(context);
    co_return result;
}

}  // namespace tamber_worker::engine
