// cmd:launch_recipe. The order of the launch, its spec, its retries on taken
// ports and its failures are driven through a scripted launcher; whole
// launches run through a played controller session with the process runtime
// and the stand-in engine (a real child on real ports) and with the Docker
// runtime against a private Docker Engine (busybox httpd as the engine).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "docker/engine_api.hpp"
#include "engine/metrics_targets.hpp"
#include "engine/process/supervision.hpp"
#include "engine/recipe_launch.hpp"
#include "engine/routes.hpp"
#include "staging/launch_fixture.hpp"
#include "support/child_process.hpp"
#include "support/hub_tree.hpp"
#include "support/loopback_port.hpp"
#include "support/private_dockerd.hpp"

namespace tamber_worker::launch_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using engine::EngineLaunchSpec;
using engine::LaunchResult;
using router::CommandError;
using test_support::kRevisionA;
using test_support::write_text_file;

// The hub folder written by the fixtures, models--org--model-GGUF, is this name with its slash
// turned into two hyphens; the two have to change together.
constexpr std::string_view kLaunchRepo = "org/model-GGUF";
// The tag matters: the first test expects the metrics profile for 0.8.5 from it, and the process
// launches set TMBR_ENGINE_IMAGE_DIGEST to this very string so that the engine counts as the
// requested one.
constexpr std::string_view kVllmImage = "vllm/vllm-openai:v0.8.5";

// The payload most cases start from.
json::Value launch_payload(const json::Value& args_map = json::Value{
                               {"model", {{"flag", "--model"}, {"source", "model.hfRepo"}}},
                               {"port", {{"flag", "--port"}, {"source", "runtime.port"}}},
                               {"tp", {{"flag", "--tensor-parallel-size"}, {"source", "gpu.count"}}}}) {
    // Several values are there to be cleaned up by the launch: the negative GPU id, the uneven
    // blanks in processCommand, the comment and empty line in fixedArgs, and the false
    // enforce-eager, which must yield no argument. The engine action is limited to the docker
    // runtime, and the process test relies on its absence there.
    return json::Value{
        {"name", "bench"},
        {"gpuIds", {0, -1, 1}},
        {"engine",
         {{"name", "vllm"},
          {"dockerImage", kVllmImage},
          {"argsMap", json::dump(args_map)},
          {"healthCheck", R"({"path": "/v1/health", "port_source": "runtime.port"})"},
          {"processCommand", " python3  -m\tvllm.entrypoints.openai.api_server "},
          {"failurePatterns", json::Value::array()}}},
        {"model", {{"hfRepo", kLaunchRepo}, {"source", "hub"}, {"downloadable", true}}},
        {"recipeParams", {{"max-model-len", 4096}, {"enforce-eager", false}}},
        {"fixedArgs", "--gpu-memory-utilization 0.9\n# tuned for 80 GB\n\n"},
        {"vram", {{"physical_per_gpu_gb", 80}, {"reserved_per_gpu_gb", 8}}},
        {"hfToken", "hf_secret"},
        {"engineActions",
         {{{"type", "cuda_device_order"}, {"value", "pci_bus_id"}, {"engine_families", {"vllm"}}, {"runtimes", {"docker"}}}}},
    };
}

// ---------------------------------------------------------------------------
// Scripted staging and launcher

class ScriptedStaging final : public engine::RecipeStaging {
public:
    explicit ScriptedStaging(std::string host_path) : host_path(std::move(host_path)) {}

    // Returned as the host side of the model mount. It is public so that a case can point it at a
    // folder that does not exist.
    std::string host_path;
    // Each of these three, when set, makes its own staging step fail with that error; left empty,
    // the step succeeds.
    std::optional<CommandError> destination_refusal;
    std::optional<CommandError> model_failure;
    std::optional<CommandError> image_failure;
    std::vector<std::string> images;
    int models = 0;

    asio::awaitable<std::optional<CommandError>> check_models_destination() override { co_return destination_refusal; }
    asio::awaitable<std::expected<engine::ModelStorageRoot, CommandError>> stage_model(
        const protocol::ModelRef& /*model*/, std::optional<std::string> /*hf_token*/,
        std::optional<protocol::ModelSourcePlan> /*source_plan*/) override {
        // Counted before the failure is looked at, so a count of 0 means that the launch never
        // asked for the model.
        ++models;
        if (model_failure) co_return std::unexpected(*model_failure);
        co_return engine::ModelStorageRoot{.host_path = host_path, .container_path = "/models"};
    }
    asio::awaitable<std::expected<std::string, CommandError>> stage_engine_image(
        std::string image, std::optional<protocol::LanRegistrySource> /*source*/) override {
        images.push_back(image);
        if (image_failure) co_return std::unexpected(*image_failure);
        // The added registry prefix makes the staged reference differ from the requested one, so a
        // spec that carried the wrong one of the two would be noticed.
        co_return "registry.lan:5000/" + image;
    }
};

// What every launcher of one test shares: its answers and the specs it got.
struct LauncherScript {
    // Reported as the launcher's name. A case sets it to "process" to take the launch down the
    // path of a baked engine.
    std::string runtime = "docker";
    // Receives the spec and the number of the attempt, counted from 0 over the whole test. It has
    // to be set before a launch that gets as far as the launcher.
    std::function<LaunchResult(const EngineLaunchSpec&, std::size_t attempt)> answer;
    std::mutex mutex;
    // Guarded by the mutex, since launches run on the runtime's threads while the test reads from
    // its own.
    std::vector<EngineLaunchSpec> specs;
};

// Holds no state beyond the shared script, so attempts are numbered in one sequence and their
// specs land in one list even when the launch builds more than one launcher.
class ScriptedLauncher final : public engine::EngineLauncher {
public:
    explicit ScriptedLauncher(std::shared_ptr<LauncherScript> script) : script_(std::move(script)) {}
    std::string_view name() const override { return script_->runtime; }
    asio::awaitable<LaunchResult> launch(EngineLaunchSpec spec,
                                         std::shared_ptr<const router::ModuleContext> /*context*/) override {
        std::size_t attempt = 0;
        {
            const std::lock_guard lock(script_->mutex);
            // The size before the push is the attempt's number: the first launch finds an empty
            // list and gets 0.
            attempt = script_->specs.size();
            script_->specs.push_back(spec);
        }
        // Attempts a few milliseconds apart, as real launches are.
        std::this_thread::sleep_for(2ms);
        // The script answers after the lock is released, so an answer may itself look at the
        // recorded specs.
        co_return script_->answer(spec, attempt);
    }

private:
    std::shared_ptr<LauncherScript> script_;
};

// The workload id is chosen by the test, which later uses it to look up and remove the entries in
// the process-wide tables.
LaunchResult launched_as(std::string id) {
    return engine::LaunchedEngine{.workload_id = std::move(id), .engine_host = "127.0.0.1"};
}

// The launch called directly, with a model folder holding one GGUF file.
class DirectLaunch {
public:
    // Lays out the model as the Hugging Face cache does: refs/main names a revision, and
    // snapshots/<revision> holds the file. The launch finds the GGUF by following that pair, so
    // both have to name the same revision.
    DirectLaunch()
        : channel_(router::make_outbound_queue(runtime.executor())),
          context_(test_support::make_context(runtime, channel_.sender)),
          drain_(runtime, std::move(channel_.receiver)) {
        const fs::path repo = models.path() / "hub" / "models--org--model-GGUF";
        write_text_file(repo / "refs" / "main", kRevisionA);
        write_text_file(repo / "snapshots" / kRevisionA / "m-Q4_K_M.gguf", "gguf");
    }

    // Runs the launch to its end on the test's runtime and returns its result. The factory ignores
    // the runtime name it is given and hands out a new scripted launcher on each call. No engine
    // stands behind a scripted launch, so the served model name cannot be learned and the reply
    // has it as null.
    router::CommandResult run(json::Value payload, std::uint16_t first_port = engine::kFirstEngineHostPort) {
        engine::RecipeLaunchOptions options;
        options.make_launcher = [script = script](std::string_view) {
            return std::expected<std::unique_ptr<engine::EngineLauncher>, CommandError>(
                std::make_unique<ScriptedLauncher>(script));
        };
        options.first_port = first_port;
        options.model_probe_timeout = 1s;
        return runtime.run(engine::launch_recipe(std::move(payload), *context_, staging, std::move(options)));
    }

    // The "worker:activity" payloads; waits for `count` and a moment for more.
    std::vector<json::Value> activities(std::size_t count) {
        const auto is_activity = [](const protocol::WsMessage& message) { return message.type == "worker:activity"; };
        if (count > 0) {
            // Waits for at least the wanted number, not exactly that number; the caller compares
            // the returned list to find a surplus.
            drain_.wait_until([&](const auto& messages) {
                return static_cast<std::size_t>(std::ranges::count_if(messages, is_activity)) >= count;
            });
        }
        // Gives an unexpected extra frame time to arrive. With a count of 0 this is the only wait,
        // and it is what gives an empty result its meaning.
        std::this_thread::sleep_for(50ms);
        std::vector<json::Value> payloads;
        for (const auto& message : drain_.messages()) {
            if (is_activity(message)) payloads.push_back(message.payload);
        }
        return payloads;
    }

    // Copied under the script's mutex, so the caller can go through the specs without holding it.
    std::vector<EngineLaunchSpec> specs() {
        const std::lock_guard lock(script->mutex);
        return script->specs;
    }

    // The order of the members matters: the staging reads this folder's path in its initialiser,
    // and the channel, the context and the drain below are built on the runtime and must be
    // destroyed before it.
    testing::TempDir models;
    testing::ScopedEnv env;
    test_support::RunningRuntime runtime{2, 2};
    ScriptedStaging staging{models.path().string()};
    std::shared_ptr<LauncherScript> script = std::make_shared<LauncherScript>();

private:
    router::OutboundChannel channel_;
    std::shared_ptr<const router::ModuleContext> context_;
    test_support::FrameDrain drain_;
};

// Forgets what a launch registered in the process-wide tables.
void forget_workload(const std::string& workload_id) {
    // The route and metrics tables belong to the process and outlive a test. An entry left behind
    // would be seen by a later test in the same run that looks up the same port or workload.
    engine::unregister_engine_routes(workload_id);
    engine::process_engine_metrics_targets().remove(workload_id);
}

// The launching phase and the clear that follows it send this same payload, so only the number of
// frames tells them apart.
const json::Value kNullActivity = json::Value{{"nodeId", "node-7"}, {"activity", nullptr}};

// Follows one successful launch from the payload through the spec to the reply, the route, the
// metrics target and the activity frames.
TEST(RecipeLaunchSpec, OneAttemptCarriesTheRecipeTheModelAndThePort) {
    DirectLaunch play;
    play.script->answer = [](const EngineLaunchSpec&, std::size_t) { return launched_as("c0ffee"); };
    // An "env:" flag sends its value to the environment instead of the arguments. Here it asks for
    // FASTEST_FIRST while the payload's engine action sets the same variable to PCI_BUS_ID; the
    // environment expected below holds the variable once, with the action's value.
    json::Value payload = launch_payload({{"model", {{"flag", "--model"}, {"source", "model.localFile"}}},
                                          {"port", {{"flag", "--port"}, {"source", "runtime.port"}}},
                                          {"tp", {{"flag", "--tensor-parallel-size"}, {"source", "gpu.count"}}},
                                          {"token", {{"flag", "env:CUDA_DEVICE_ORDER"}, {"source", "fixed"}, {"value", "FASTEST_FIRST"}}}});
    const auto reply = play.run(payload);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();

    const auto specs = play.specs();
    ASSERT_EQ(specs.size(), 1u);
    const EngineLaunchSpec& spec = specs.front();
    // The port depends on what is free on the machine, so the later expectations take it from the
    // spec, and the check below gives only a lower bound.
    const std::string port = std::to_string(spec.host_port);
    EXPECT_GE(spec.host_port, 8001);
    EXPECT_TRUE(spec.workload_name.starts_with("bench-")) << spec.workload_name;
    EXPECT_EQ(spec.engine_name, "vllm");
    EXPECT_EQ(spec.requested_image, kVllmImage);
    EXPECT_EQ(spec.image, "registry.lan:5000/vllm/vllm-openai:v0.8.5") << "the staged copy runs";
    EXPECT_EQ(spec.gpu_ids, (std::vector<std::uint64_t>{0, 1})) << "a negative id names no GPU";
    // The order is the args map, then the recipe parameters, then the fixed arguments. The model
    // path is the one inside the container, with /models in place of the host folder. The
    // tensor-parallel size is 2 because two GPU ids remain after the negative one is dropped. The
    // memory share is lowered for the reserved part: 0.9 × (80 − 8) / 80 = 0.81.
    EXPECT_EQ(spec.args, (std::vector<std::string>{
                             "--model", fmt::format("/models/hub/models--org--model-GGUF/snapshots/{}/m-Q4_K_M.gguf", kRevisionA),
                             "--port", port, "--tensor-parallel-size", "2", "--max-model-len", "4096",
                             "--gpu-memory-utilization", "0.81"}));
    // The whole list is compared, so its order counts as well as its entries. HF_HOME is the
    // container side of the mount, where the staged files are found.
    EXPECT_EQ(spec.env, (std::vector<std::string>{"HF_HOME=/models", "HUGGING_FACE_HUB_TOKEN=hf_secret", "HF_HUB_OFFLINE=1",
                                                  "TRANSFORMERS_OFFLINE=1", "CUDA_DEVICE_ORDER=PCI_BUS_ID"}));
    // Leading, trailing and repeated blanks and the tab separate words and leave no empty ones
    // behind.
    EXPECT_EQ(spec.command, (std::vector<std::string>{"python3", "-m", "vllm.entrypoints.openai.api_server"}));
    EXPECT_EQ(spec.model_mount, play.models.path().string() + ":/models");
    EXPECT_EQ(spec.health_path, "/v1/health");
    EXPECT_EQ(spec.health_timeout, 600s);

    // Compared as text, which also fixes the order of the keys and requires servedModelName to be
    // present as null. The doubled braces are how fmt writes literal ones.
    EXPECT_EQ(json::dump(*reply), fmt::format(R"({{"workloadId":"c0ffee","dockerContainerId":"c0ffee","apiPort":{},)"
                                              R"("servedModelName":null,"engineHost":"127.0.0.1"}})",
                                              port));
    EXPECT_EQ(engine::process_engine_routes().find(spec.host_port),
              (engine::EngineRoute{.workload_id = "c0ffee", .engine_host = "127.0.0.1"}));
    const auto targets = engine::process_engine_metrics_targets().targets();
    ASSERT_TRUE(targets.contains("c0ffee"));
    // The profile shows that the engine was recognised as vLLM 0.8.5 from the name and image in
    // the payload.
    EXPECT_EQ(targets.at("c0ffee"), (engine::EngineMetricsTarget{.workload_id = "c0ffee",
                                                                  .host = "127.0.0.1",
                                                                  .gpu_ids = {0, 1},
                                                                  .port = spec.host_port,
                                                                  .profile = engine::EngineMetricsProfile::VllmV0_8_5}));
    // Staging is asked for the image as the payload names it; the registry prefix exists only in
    // what staging returned.
    EXPECT_EQ(play.staging.images, (std::vector<std::string>{std::string(kVllmImage)}));
    EXPECT_EQ(play.activities(2), (std::vector<json::Value>{kNullActivity, kNullActivity}))
        << "the launching phase, then its one clear";
    forget_workload("c0ffee");
}

// Lets the runtime refuse every port, which shows the limit on retries: the first attempt and 20
// more, 21 specs in all, and then the launch gives up.
TEST(RecipeLaunchPorts, ATakenPortMovesTheScanOnAndTheTwentyFirstConflictFails) {
    DirectLaunch play;
    play.script->answer = [](const EngineLaunchSpec&, std::size_t) { return LaunchResult(std::unexpected(engine::PortConflict{})); };
    const auto failed = play.run(launch_payload(), 30000);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CommandError::categorized("host port conflict", 6));

    const auto specs = play.specs();
    ASSERT_EQ(specs.size(), 21u);
    EXPECT_GE(specs.front().host_port, 30000);
    std::set<std::string> names;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        names.insert(specs[i].workload_name);
        // With the default args map the arguments begin --model, the repo, --port, the port, so
        // index 3 is the port's value. It has to be worked out again for each attempt; otherwise
        // the engine would listen on a port other than the one the worker records.
        EXPECT_EQ(specs[i].args[3], std::to_string(specs[i].host_port)) << "the arguments follow the port";
        if (i > 0) {
            // The conflict is only scripted and the port is really still free. A scan that began
            // again at 30000 would therefore find the same port each time, and only a start beyond
            // the refused one moves on.
            EXPECT_GT(specs[i].host_port, specs[i - 1].host_port) << "the scan starts after the taken port";
        }
    }
    EXPECT_EQ(names.size(), specs.size()) << "every attempt is named anew";
    // Two frames for 21 attempts: a retry reports neither a new launching phase nor another clear.
    EXPECT_EQ(play.activities(2).size(), 2u);
}

TEST(RecipeLaunchPorts, AConflictThenALaunchAnswersWithTheSecondPort) {
    DirectLaunch play;
    // An older target of the workload, for an engine whose metrics are now unknown.
    engine::process_engine_metrics_targets().insert({.workload_id = "w-2", .host = "10.0.0.9", .gpu_ids = {}, .port = 1});
    // The record stands for figures already collected through the old target. Both are planted
    // under the id that the second attempt will return.
    engine::process_engine_metrics_records().put("w-2", {.workload_id = "w-2", .num_running = 3});
    play.script->answer = [](const EngineLaunchSpec&, std::size_t attempt) {
        return attempt == 0 ? LaunchResult(std::unexpected(engine::PortConflict{})) : launched_as("w-2");
    };
    json::Value payload = launch_payload();
    // An engine name and image with no known metrics profile. The launch must then remove the
    // workload's old target rather than leave one that points to 10.0.0.9.
    payload["engine"]["name"] = "custom";
    payload["engine"]["dockerImage"] = "custom/engine:1";
    const auto reply = play.run(payload, 31000);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const auto specs = play.specs();
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_GT(specs[1].host_port, specs[0].host_port);
    // The reply and the route must both follow the second attempt; a route for the refused port
    // would lead to whatever program owns it.
    EXPECT_EQ((*reply)["apiPort"], specs[1].host_port);
    EXPECT_FALSE(engine::process_engine_routes().find(specs[0].host_port));
    EXPECT_TRUE(engine::process_engine_routes().find(specs[1].host_port));
    EXPECT_FALSE(engine::process_engine_metrics_targets().targets().contains("w-2"));
    EXPECT_FALSE(engine::process_engine_metrics_records().records().contains("w-2")) << "dropped with its target";
    forget_workload("w-2");
}

// Starts the scan close to the end of the port range with the remaining candidates taken, so that
// it runs out before there is an attempt to make.
TEST(RecipeLaunchPorts, NoFreePortFailsWithoutCallingTheRuntime) {
    DirectLaunch play;
    // Would let the launch succeed if it were called, so a port found against expectation turns
    // the test red rather than passing as another failure.
    play.script->answer = [](const EngineLaunchSpec&, std::size_t) { return launched_as("never"); };
    // Two held ports are enough: with 65533 and 65534 taken the launch is expected to find
    // nothing, which means that the scan does not offer 65535.
    const int first = test_support::hold_loopback_port(65533);
    const int second = test_support::hold_loopback_port(65534);
    // A negative value means that the port could not be held. The one that was held is closed
    // before skipping, because GTEST_SKIP returns from the test.
    if (first < 0 || second < 0) {
        if (first >= 0) ::close(first);
        if (second >= 0) ::close(second);
        GTEST_SKIP() << "the top ports are in use here";
    }
    // The ports are released right after the run and before the checks, since a failing ASSERT
    // returns at once and would leave the sockets open.
    const auto failed = play.run(launch_payload(), 65533);
    ::close(first);
    ::close(second);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CommandError::categorized("no free host port available", 6));
    EXPECT_TRUE(play.specs().empty());
}

TEST(RecipeLaunchFailures, EachStepFailsInItsOwnFormAndClearsTheActivityOnce) {
    // One failing step: arrange changes the staging, the script, the environment or the payload,
    // and the rest describes how the launch must end.
    struct Case {
        std::string name;
        std::function<void(DirectLaunch&, json::Value&)> arrange;
        CommandError error;
        std::size_t activities;  // the clear alone, or the launching phase too
    };
    // The cases follow the order of the launch. Up to the baked engine they fail before the
    // launching phase is reported and give one activity frame; the last three fail after it and
    // give two. The number in a categorized error is part of the comparison.
    const std::vector<Case> cases{
        {"destination",
         [](DirectLaunch& play, json::Value&) {
             // Handed in as a plain message, it comes out with the same text but categorized as
             // 10.
             play.staging.destination_refusal = CommandError::message("Models cache \"/m\" is not readable by the worker.");
         },
         CommandError::categorized("Models cache \"/m\" is not readable by the worker.", 10), 1},
        {"args map",
         [](DirectLaunch&, json::Value& payload) { payload["engine"]["argsMap"] = "[]"; },
         CommandError::message("Engine \"vllm\" is missing args_map configuration."), 1},
        {"args map without name",
         [](DirectLaunch&, json::Value& payload) {
             // Without a name the message still quotes one, as an empty pair of quotes.
             payload["engine"].erase("argsMap");
             payload["engine"].erase("name");
         },
         CommandError::message("Engine \"\" is missing args_map configuration."), 1},
        {"model staging",
         [](DirectLaunch& play, json::Value&) {
             // The category given by staging is replaced: 3 goes in and 8 comes out, while the
             // text stays the same.
             play.staging.model_failure = CommandError::categorized("no source listed for config.json", 3);
         },
         CommandError::categorized("no source listed for config.json", 8), 1},
        {"image staging",
         [](DirectLaunch& play, json::Value&) {
             // The error's kind survives only in the text, as the prefix "capability unavailable:
             // ", once the launch has put it into category 5.
             play.staging.image_failure = CommandError::capability_unavailable("registry unreachable");
         },
         CommandError::categorized("capability unavailable: registry unreachable", 5), 1},
        {"baked engine",
         [](DirectLaunch& play, json::Value&) {
             // For the process runtime the launch compares this variable with the requested image.
             // The tags v0.9.0 and v0.8.5 differ, so it stops before staging an image.
             play.script->runtime = "process";
             play.env.set("TMBR_ENGINE_IMAGE_DIGEST", "vllm/vllm-openai:v0.9.0");
         },
         CommandError::categorized("engine mismatch: baked=vllm/vllm-openai:v0.9.0, requested=vllm/vllm-openai:v0.8.5", 6), 1},
        {"two quantisations",
         [](DirectLaunch& play, json::Value& payload) {
             // Puts a second file beside m-Q4_K_M.gguf in the same snapshot. The args map asks for
             // model.localFile, which has to resolve to one file, so the launch refuses to choose
             // between the two.
             write_text_file(play.models.path() / "hub" / "models--org--model-GGUF" / "snapshots" / kRevisionA / "m-Q8_0.gguf", "");
             payload["engine"]["argsMap"] = R"({"model": {"flag": "--model", "source": "model.localFile"}})";
         },
         CommandError::message("model org/model-GGUF stages 2 GGUF quantisations side by side (m-Q4_K_M.gguf, "
                               "m-Q8_0.gguf); pin the file to launch on the recipe (gguf_file) or keep a single "
                               "quantisation"),
         2},
        {"bind source",
         [](DirectLaunch& play, json::Value&) { play.staging.host_path = (play.models.path() / "gone").string(); },
         CommandError::message("refusing to bind-mount {}/gone: cannot resolve path (No such file or directory)"), 2},
        {"runtime",
         [](DirectLaunch& play, json::Value&) {
             // An error from the launcher that is not a PortConflict ends the launch at once and
             // reaches the caller unchanged, with no further port tried.
             play.script->answer = [](const EngineLaunchSpec&, std::size_t) {
                 return LaunchResult(std::unexpected(CommandError::categorized("start_container: no such image", 6)));
             };
         },
         CommandError::categorized("start_container: no such image", 6), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new launch for each case, so that neither the activity count nor a changed folder or
        // script carries over to the next one.
        DirectLaunch play;
        // Set before arrange, so that a case can replace it. In the other cases a launch that got
        // this far would succeed and trip the ASSERT below.
        play.script->answer = [](const EngineLaunchSpec&, std::size_t) { return launched_as("not-expected"); };
        json::Value payload = launch_payload();
        c.arrange(play, payload);
        const auto result = play.run(payload);
        ASSERT_FALSE(result.has_value());
        CommandError expected = c.error;
        if (c.name == "bind source") {
            // The temporary folder does not exist yet when the table is built, so its path is
            // filled in here. fmt::runtime is needed because the format string is not known at
            // compile time. Only this case goes through fmt; the other texts are compared as they
            // stand.
            expected = CommandError::message(fmt::format(fmt::runtime(c.error.text()), play.models.path().string()));
        }
        EXPECT_EQ(result.error(), expected) << result.error().display();
        EXPECT_EQ(play.activities(c.activities), std::vector<json::Value>(c.activities, kNullActivity));
        if (c.name == "baked engine") {
            EXPECT_TRUE(play.staging.images.empty()) << "no image is staged for a process engine";
        }
    }
}

TEST(RecipeLaunchFailures, UnreadablePayloadsAreRefusedBeforeAnythingHappens) {
    json::Value many = launch_payload();
    // The ids run from p0 to p32 and the entries are otherwise alike, so the count of 33, one
    // above the limit of 32, is the reason for the refusal.
    for (int i = 0; i < 33; ++i) {
        many["engine"]["failurePatterns"].push_back({{"id", fmt::format("p{}", i)}, {"failure_class", "oom"}, {"pattern", "x"}});
    }
    json::Value bad_id = launch_payload();
    // The leading hyphen is what makes the id invalid. The error names the entry by its index,
    // counted from 0.
    bad_id["engine"]["failurePatterns"] = {{{"id", "-oom"}, {"failure_class", "oom"}, {"pattern", "out of memory"}}};
    json::Value without_model = launch_payload();
    without_model.erase("model");
    const struct {
        json::Value payload;
        std::string error;
    } cases[] = {
        {without_model, "bad payload: missing field `model`"},
        {many, "bad payload: failurePatterns exceeds 32 entries"},
        {bad_id, "bad payload: failurePatterns[0] has an invalid id"},
    };
    for (const auto& c : cases) {
        // No answer is scripted. A payload that was wrongly accepted and got as far as the
        // launcher would call an empty std::function, which throws.
        DirectLaunch play;
        const auto result = play.run(c.payload);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), CommandError::Kind::BadPayload);
        EXPECT_EQ(result.error().display(), c.error);
        EXPECT_EQ(play.staging.models, 0);
        // Even the clearing frame must be missing here, unlike in the step failures above, where a
        // launch that had begun always sends one.
        EXPECT_TRUE(play.activities(0).empty()) << "nothing is reported before the payload is accepted";
    }
}

// Builds the real launchers, with no launch behind them, and checks what each runtime asks of the
// environment before it can be built.
TEST(RecipeLaunchRuntimes, TheRuntimeInForceIsBuiltOrRefusedWithItsText) {
    testing::ScopedEnv env;
    // A command of blanks alone counts as missing and gives the same refusal as a variable that is
    // not set, which is tried next.
    env.set("TMBR_PROCESS_ENGINE_COMMAND", " \t ");
    auto process = engine::make_engine_launcher("process");
    ASSERT_FALSE(process.has_value());
    EXPECT_EQ(process.error(),
              CommandError::categorized("capability unavailable: TMBR_PROCESS_ENGINE_COMMAND is required for process runtime", 6));
    env.unset("TMBR_PROCESS_ENGINE_COMMAND");
    EXPECT_FALSE(engine::make_engine_launcher("process").has_value());
    env.set("TMBR_PROCESS_ENGINE_COMMAND", "/opt/engine/serve --flag ");
    auto built = engine::make_engine_launcher("process");
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ((*built)->name(), "process");

    env.set("DOCKER_HOST", "unix:///nonexistent/tamber/docker.sock");
    auto docker = engine::make_engine_launcher("docker");
    ASSERT_FALSE(docker.has_value());
    EXPECT_EQ(docker.error(), CommandError::categorized("capability unavailable: docker socket unavailable: Socket not "
                                                        "found: /nonexistent/tamber/docker.sock",
                                                        6));
}

// ---------------------------------------------------------------------------
// Whole launches through the controller session

const std::string kLaunchEngineBinary = TMBR_TEST_ENGINE_BINARY;

// The "data" of a successful launch's command response; null, with a
// failure recorded, when there was no response or the launch failed.
json::Value launch_data(const std::optional<json::Value>& response) {
    // Records the failure and returns null instead of using ASSERT, which works only in functions
    // returning void. The caller therefore has to check for null before it reads a field.
    if (!response) {
        ADD_FAILURE() << "no command response";
        return nullptr;
    }
    // The response is the whole frame; success, data and error lie in its payload. A missing
    // success field counts as a failure.
    const json::Value& answer = (*response)["payload"];
    if (!answer.value("success", false)) {
        ADD_FAILURE() << json::dump(answer);
        return nullptr;
    }
    return answer["data"];
}

// Prepares the model's hub folder and the backend, but leaves it to the test to build the session.
// Only refs/main is written, with no snapshot, which is enough as these tests do not use
// model.localFile.
class ProcessRecipeLaunch : public ::testing::Test {
protected:
    ProcessRecipeLaunch() {
        write_text_file(models.path() / "hub" / "models--org--model-GGUF" / "refs" / "main", kRevisionA);
        backend = std::make_shared<PreparedModelBackend>(models.path(), "/models");
    }

    testing::TempDir models;
    std::shared_ptr<PreparedModelBackend> backend;
};

TEST_F(ProcessRecipeLaunch, AStandInEngineStartsOnTheFirstFreePortAndIsRegistered) {
    LaunchSession play(backend);
    const fs::path env_file = play.scratch.path() / "engine-env.txt";
    // Upper case on purpose: the runtime name is accepted in either case, and the tests below
    // write it in lower case. The three variables are set after the session has started, so the
    // launch has to read them when the command arrives.
    play.env.set("TMBR_ENGINE_RUNTIME", "PROCESS");
    play.env.set("TMBR_PROCESS_ENGINE_COMMAND", kLaunchEngineBinary + " --served-model org/served");
    // Has to equal the image in the payload, or the launch ends with the engine mismatch tested
    // above.
    play.env.set("TMBR_ENGINE_IMAGE_DIGEST", std::string(kVllmImage));

    // The port the scan would choose is taken (by loopback alone): the next one is used.
    const auto busy = engine::find_free_host_port(engine::kFirstEngineHostPort);
    ASSERT_TRUE(busy);
    // The socket stays open until the launch has answered, so the port is taken during the scan as
    // well as when the engine starts.
    const int holder = test_support::hold_loopback_port(*busy);
    ASSERT_GE(holder, 0);

    json::Value payload = launch_payload({{"port", {{"flag", "--port"}, {"source", "runtime.port"}}},
                                          {"env", {{"flag", "--env-file"}, {"source", "fixed"}, {"value", env_file.string()}}}});
    payload["recipeParams"] = {{"health-path", "/v1/health"}, {"health-delay-ms", 0}};
    payload["fixedArgs"] = "--stdout launched\n";
    const auto response = play.launch(payload);
    ::close(holder);
    const json::Value data = launch_data(response);
    ASSERT_FALSE(data.is_null());
    const std::string workload = data.value("workloadId", "");
    const std::uint16_t port = data.value("apiPort", std::uint16_t{0});

    EXPECT_TRUE(workload.starts_with("process-")) << workload;
    EXPECT_GT(port, *busy);
    // The {0} placeholder is used twice: a process engine has no container, and dockerContainerId
    // repeats the workload id.
    EXPECT_EQ(json::dump(data), fmt::format(R"({{"workloadId":"{0}","dockerContainerId":"{0}","apiPort":{1},)"
                                            R"("servedModelName":"org/served","engineHost":"127.0.0.1"}})",
                                            workload, port));
    EXPECT_EQ(engine::process_engine_routes().find(port),
              (engine::EngineRoute{.workload_id = workload, .engine_host = "127.0.0.1"}));
    const auto targets = engine::process_engine_metrics_targets().targets();
    ASSERT_TRUE(targets.contains(workload));
    EXPECT_EQ(targets.at(workload).gpu_ids, (std::vector<std::uint32_t>{0, 1}));

    // The engine got the recipe's environment and the GPUs.
    std::ifstream in(env_file);
    // Kept as a set of lines, so the checks below do not depend on the order of the environment.
    std::set<std::string> environment;
    for (std::string line; std::getline(in, line);) environment.insert(line);
    for (const char* entry : {"HF_HOME=/models", "HUGGING_FACE_HUB_TOKEN=hf_secret", "HF_HUB_OFFLINE=1",
                              "TRANSFORMERS_OFFLINE=1", "CUDA_VISIBLE_DEVICES=0,1"}) {
        EXPECT_TRUE(environment.contains(entry)) << entry;
    }
    EXPECT_FALSE(environment.contains("CUDA_DEVICE_ORDER=PCI_BUS_ID")) << "the action is for Docker engines only";

    // The complete sequence of frames, which also shows that the activity is cleared before the
    // command is answered.
    EXPECT_EQ(play.frame_types(), (std::vector<std::string>{"worker:activity", "worker:activity", "worker:command_response"}));
    EXPECT_EQ(play.activity_payloads(),
              (std::vector<json::Value>(2, json::Value{{"nodeId", "wk-launch"}, {"activity", nullptr}})));
    EXPECT_EQ(backend->models_staged(), 1);
    EXPECT_TRUE(backend->target_held_while_staging());
    EXPECT_TRUE(backend->staged_images().empty()) << "a process engine needs no image";

    // The engine is a real child process that goes on running after the launch. It is stopped here
    // while the session's runtime still exists, and only then are its table entries removed.
    play.runtime.run(engine::process::stop_process_workload(workload, false, 500ms));
    forget_workload(workload);
}

// The scan's port is taken before the engine binds it: on the first start a
// wrapper lets another program (in a session of its own, answering the health
// path) take the port, then starts the engine, which cannot bind. The launch
// must not take the stranger for its engine: it moves on to the next port.
TEST_F(ProcessRecipeLaunch, APortTakenBetweenTheScanAndTheEnginesBindMovesTheLaunchOn) {
    LaunchSession play(backend);
    const fs::path scratch = play.scratch.path();
    const fs::path script = scratch / "engine.sh";
    // The loop picks the word after --port. On the first start the file squatted is missing, so
    // the script records the port, starts the stranger and waits until /proc/net/tcp lists it as
    // listening: port 8001 would appear as 1F41, and state 0A means listen. On later starts the
    // file exists and this part is skipped. The final exec puts the engine in the shell's own
    // process, so the process the worker started is the engine itself.
    write_text_file(script, fmt::format(R"(#!/bin/sh
port=
previous=
for word in "$@"; do
  if [ "$previous" = "--port" ]; then port=$word; fi
  previous=$word
done
if [ ! -e {0}/squatted ]; then
  echo "$port" > {0}/squatted
  setsid {1} --port "$port" --health-path /v1/health &
  echo $! > {0}/squatter.pid
  hex=$(printf '%04X' "$port")
  while ! grep -q ":$hex 00000000:0000 0A" /proc/net/tcp; do sleep 0.05; done
fi
exec {1} --served-model org/served "$@"
)",
                                        scratch.string(), kLaunchEngineBinary));
    play.env.set("TMBR_ENGINE_RUNTIME", "process");
    // The command is split at blanks into the shell and the script's path; the engine's arguments
    // are added after them and reach the script as "$@".
    play.env.set("TMBR_PROCESS_ENGINE_COMMAND", "/bin/sh " + script.string());
    play.env.set("TMBR_ENGINE_IMAGE_DIGEST", std::string(kVllmImage));

    json::Value payload = launch_payload({{"port", {{"flag", "--port"}, {"source", "runtime.port"}}}});
    // Both programs answer this path, so health alone cannot tell them apart. Only the engine is
    // started with --served-model, and the check on servedModelName below uses that.
    payload["recipeParams"] = {{"health-path", "/v1/health"}};
    const auto response = play.launch(payload, 120s);
    std::ifstream squatter_file(scratch / "squatter.pid");
    // Stays 0 when the file cannot be read. The tests for a positive value matter, since kill with
    // pid 0 would signal the test's own process group.
    pid_t squatter = 0;
    squatter_file >> squatter;
    // Signal 0 only asks whether the process exists. This is done before the SIGKILL, and both
    // come before the checks, so that a failing ASSERT does not leave the stranger running.
    const bool squatter_alive = squatter > 0 && ::kill(squatter, 0) == 0;
    if (squatter > 0) ::kill(squatter, SIGKILL);

    const json::Value data = launch_data(response);
    ASSERT_FALSE(data.is_null());
    const std::string workload = data.value("workloadId", "");
    const std::uint16_t port = data.value("apiPort", std::uint16_t{0});
    std::ifstream squatted_file(scratch / "squatted");
    unsigned squatted = 0;
    squatted_file >> squatted;
    EXPECT_GT(port, squatted) << "the next attempt scans on from the taken port";
    EXPECT_EQ(data["servedModelName"], "org/served") << "the engine answers, not the stranger";
    EXPECT_TRUE(squatter_alive) << "the worker leaves the other program alone";
    EXPECT_EQ(engine::process_engine_routes().find(port),
              (engine::EngineRoute{.workload_id = workload, .engine_host = "127.0.0.1"}));
    // The port the stranger took must not be left in the route table, or requests would be sent to
    // a program that is not the engine.
    EXPECT_FALSE(engine::process_engine_routes().find(static_cast<std::uint16_t>(squatted)));

    play.runtime.run(engine::process::stop_process_workload(workload, false, 500ms));
    forget_workload(workload);
}

// Sends two refused launches over one session and checks that the controller receives the plain
// text of the error, without its category number.
TEST_F(ProcessRecipeLaunch, RefusalsReachTheControllerAsTheirText) {
    LaunchSession play(backend);
    play.env.set("TMBR_ENGINE_RUNTIME", "process");
    // Blanks only, so the second case gets past the payload check and model staging and is refused
    // when the launcher is built.
    play.env.set("TMBR_PROCESS_ENGINE_COMMAND", "   ");
    json::Value without_model = launch_payload();
    without_model.erase("model");
    const struct {
        json::Value payload;
        std::string error;
        std::size_t activities;
    } cases[] = {
        {without_model, "bad payload: missing field `model`", 0},
        {launch_payload(), "capability unavailable: TMBR_PROCESS_ENGINE_COMMAND is required for process runtime", 1},
    };
    // The session keeps its frames from one command to the next, so the expected number is a
    // running total: 0 after the first case and 1 after the second.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        const auto response = play.launch(c.payload);
        ASSERT_TRUE(response);
        // The default is true, so an answer without a success field fails the check.
        EXPECT_FALSE((*response)["payload"].value("success", true));
        EXPECT_EQ((*response)["payload"].value("error", ""), c.error);
        seen += c.activities;
        EXPECT_EQ(play.activity_payloads().size(), seen);
    }
    // The one staging belongs to the second case; the payload without a model was refused before
    // the backend was called.
    EXPECT_EQ(backend->models_staged(), 1) << "a refused payload stages nothing";
}

// ---------------------------------------------------------------------------
// The Docker runtime against a private Docker Engine
//
// The engine shares its network with the worker, so it binds the host port
// the launch's scan found free itself. In the network every test shares,
// another test's server may take that port between the scan and the bind:
// these tests run in a network namespace of their own instead, a child run
// of this program (under `unshare --net`) that the test below starts.

constexpr std::string_view kHttpdImage = "tamber-launch-test:1";
// A plain C string, because std::getenv needs one that ends in a null character. The variable
// marks the child run: the parent test passes it on, and the fixture does nothing without it.
constexpr const char* kOwnNetworkChild = "TMBR_DOCKER_LAUNCH_OWN_NETWORK";

// One private Docker Engine serves the whole suite. Setting it up may fail for reasons that lie in
// the machine, so the reason is stored and turned into a skip in SetUp.
class DockerRecipeLaunch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // In an ordinary run no engine is started, and dockerd_ stays null.
        if (std::getenv(kOwnNetworkChild) == nullptr) return;
        // The namespace starts with its loopback down.
        if (testing::run_child({"ip", "link", "set", "lo", "up"}).exit_code != 0) {
            skip_reason_ = "cannot bring up the loopback of the network namespace";
            return;
        }
        dockerd_ = std::make_unique<testing::PrivateDockerd>();
        if (!dockerd_->skip_reason().empty()) return;
        // Static files stand in for the engine's HTTP interface: one answers the health path, the
        // other the model list. The id in that list is what the launch reports as servedModelName.
        const std::map<std::string, std::string> files{
            {"www/health", "ok\n"},
            {"www/v1/models", R"({"object":"list","data":[{"id":"org/model-GGUF","object":"model"}]})"}};
        if (!dockerd_->import_busybox_image(std::string(kHttpdImage), files)) skip_reason_ = "cannot import the test image";
    }
    // Ends the engine with the suite; the pointer is static and would otherwise last until the
    // program exits.
    static void TearDownTestSuite() { dockerd_.reset(); }

    void SetUp() override {
        // The order of these checks matters: in the first two cases dockerd_ may still be null,
        // and the last check dereferences it.
        if (std::getenv(kOwnNetworkChild) == nullptr) GTEST_SKIP() << "run by DockerRecipeLaunchInItsOwnNetwork";
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        if (!dockerd_->skip_reason().empty()) GTEST_SKIP() << dockerd_->skip_reason();
    }

    static inline std::unique_ptr<testing::PrivateDockerd> dockerd_;
    static inline std::string skip_reason_;
    testing::TempDir models;
};

// The DISABLED_ prefix keeps the test out of ordinary runs. The parent test at the end of the file
// names it in full in its filter, so the two names have to change together.
TEST_F(DockerRecipeLaunch, DISABLED_TheStagedImageRunsAsAContainerThatAnswersOnTheChosenPort) {
    auto backend = std::make_shared<PreparedModelBackend>(models.path(), "/models");
    // The payload goes on asking for the vLLM image, while staging hands back the httpd image. The
    // checks below find the first in the staged images and the second in the container.
    backend->image_aliases[std::string(kVllmImage)] = std::string(kHttpdImage);
    LaunchSession play(backend);
    // With the variable unset the launch falls back to the Docker runtime, so this covers the
    // default as well.
    play.env.unset("TMBR_ENGINE_RUNTIME");
    play.env.unset("TMBR_ENGINE_BIND_IP");
    play.env.set("DOCKER_HOST", dockerd_->docker_host());
    // No bridge here: the engine shares the host's network.
    play.env.set("BACKEND_DOCKER_NETWORK", "host");

    // An entry whose value is true yields its flag alone, which places the word httpd first among
    // the arguments, as busybox needs it.
    json::Value payload = launch_payload({{"applet", {{"flag", "httpd"}, {"source", "fixed"}, {"value", true}}},
                                          {"port", {{"flag", "-p"}, {"source", "runtime.port"}}}});
    // No GPU and no recipe parameters: busybox httpd would not start with options such as
    // --max-model-len.
    payload["gpuIds"] = json::Value::array();
    payload["recipeParams"] = json::Value::object();
    // With -f httpd stays in the foreground; without it the container's main process would end and
    // the container with it. The comment line between the options is dropped.
    payload["fixedArgs"] = "-f\n# the files of the image\n-h /www\n";
    payload["engine"]["processCommand"] = "/bin/busybox";
    payload["engine"]["healthCheck"] = R"({"path": "/health", "port_source": "runtime.port"})";
    payload["name"] = "recipe-launch-test";
    const auto response = play.launch(payload, 120s);
    ASSERT_TRUE(response);
    const json::Value& answer = (*response)["payload"];
    ASSERT_TRUE(answer.value("success", false)) << json::dump(answer);
    const json::Value& data = answer["data"];
    const std::string container = data.value("workloadId", "");
    const std::uint16_t port = data.value("apiPort", std::uint16_t{0});
    // Docker's full container ids have 64 hexadecimal digits, so a shortened id or a name would
    // fail here.
    EXPECT_EQ(container.size(), 64u) << container;
    EXPECT_EQ(data["dockerContainerId"], container);
    EXPECT_EQ(data["servedModelName"], "org/model-GGUF");
    EXPECT_EQ(data["engineHost"], "127.0.0.1");
    EXPECT_GE(port, 8001);
    EXPECT_EQ(backend->staged_images(), (std::vector<std::string>{std::string(kVllmImage)}));
    EXPECT_TRUE(backend->target_held_while_staging());
    EXPECT_TRUE(backend->target_free_for_image()) << "the model's lock is held for its staging only";
    EXPECT_EQ(engine::process_engine_routes().find(port),
              (engine::EngineRoute{.workload_id = container, .engine_host = "127.0.0.1"}));
    EXPECT_TRUE(engine::process_engine_metrics_targets().targets().contains(container));
    EXPECT_EQ(play.activity_payloads().size(), 2u);

    // The container is the one the recipe described.
    test_support::RunningRuntime docker_runtime(1, 1);
    docker::DockerClient client(dockerd_->socket(), 20s);
    auto inspected = docker_runtime.run(client.request("GET", "/containers/" + container + "/json"));
    ASSERT_TRUE(inspected.has_value()) << inspected.error().text();
    const json::Value inspect = json::parse(inspected->body).value();
    // Docker reports container names with a leading slash. The recipe's name is only the start, as
    // the launch adds a suffix for each attempt.
    EXPECT_TRUE(inspect["Name"].get<std::string>().starts_with("/recipe-launch-test-"));
    EXPECT_EQ(inspect["Config"]["Image"], kHttpdImage);
    // Cmd holds the arguments only; processCommand, /bin/busybox, is not among them.
    EXPECT_EQ(inspect["Config"]["Cmd"],
              (json::Value{"httpd", "-p", std::to_string(port), "-f", "-h", "/www"}));
    EXPECT_EQ(inspect["HostConfig"]["Binds"], (json::Value{models.path().string() + ":/models"}));
    const json::Value& env = inspect["Config"]["Env"];
    // Here the engine action takes effect, as the runtime is docker, the counterpart to its
    // absence in the process test.
    EXPECT_NE(std::ranges::find(env, json::Value("CUDA_DEVICE_ORDER=PCI_BUS_ID")), env.end());

    (void)docker_runtime.run(client.request("DELETE", "/containers/" + container + "?force=true"));
    forget_workload(container);
}

// Starts this same program again in a new network namespace to run only the disabled test above,
// then turns the child's outcome into its own.
TEST(DockerRecipeLaunchInItsOwnNetwork, TheStagedImageRunsAsAContainerThatAnswersOnTheChosenPort) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    testing::ChildOptions options = testing::options_with_own_environment(kOwnNetworkChild);
    // The engine's start and the launch's own wait of 120 s, with room.
    options.timeout = 600s;
    // The link resolves to the program now running, so the child is the same build whatever path
    // or working directory the tests were started from.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto child = testing::run_child(
        {"unshare", "--net", "--", self, "--gtest_also_run_disabled_tests",
         "--gtest_filter=DockerRecipeLaunch.DISABLED_TheStagedImageRunsAsAContainerThatAnswersOnTheChosenPort"},
        options);
    // GoogleTest also exits with 0 when a test was skipped, so the summary is searched and the
    // skip passed on with the child's output as its reason.
    if (child.exit_code == 0 && child.out.find("[  SKIPPED ] 1 test") != std::string::npos) {
        GTEST_SKIP() << child.out;
    }
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    // The exit code alone is not enough: a filter that matches no test also ends with 0. Asking
    // for one passed test catches that.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
}

}  // namespace
}  // namespace tamber_worker::launch_test
