/*
 * Checks how an engine's argument map, recipe parameters and policy turn into a command line, an
 * environment and a health path. JSON text goes through parse_args_map, and build_engine_args
 * combines the ordered result with parameters, fixed text and run facts into arguments and
 * environment pairs. Pairs of that shape are also an input of build_engine_env, which is tested
 * here with pairs of its own. The remaining tests cover the health path fallback, the scaling of
 * memory fractions and the matching of engine families.
 */
#include "engine/args_map.hpp"

#include <gtest/gtest.h>

namespace tamber_worker::engine {
namespace {

protocol::LaunchEngine engine_with(std::string args_map, std::optional<std::string> health = std::nullopt) {
    protocol::LaunchEngine engine;
    engine.name = "vllm";
    engine.docker_image = "vllm/vllm-openai:v0.8.5";
    engine.args_map = std::move(args_map);
    engine.health_check = std::move(health);
    return engine;
}

using Strings = std::vector<std::string>;

// A mapping may be an object or an array of flag and source, and a source may itself be an object
// whose key names it, as gpu.count does here. An unknown source keeps its entry but leaves the
// mapping empty, so four keys still give four entries and the positions checked below hold.
TEST(ArgsMap, ReadsMappingsInOrderAndRefusesWhatCannotBeUsed) {
    const auto map = parse_args_map(engine_with(R"({
        "model": {"flag": "--model", "source": "model.hfRepo"},
        "port": ["--port", "runtime.port"],
        "future": {"flag": "--x", "source": "gpu.memory"},
        "tp": {"flag": "--tensor-parallel-size", "source": {"gpu.count": null}}})"));
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 4u);
    EXPECT_EQ((*map)[0].key, "model");
    EXPECT_EQ((*map)[1].mapping->source, ArgSource::RuntimePort);
    EXPECT_FALSE((*map)[2].mapping) << "a source this worker does not know yields nothing";
    EXPECT_EQ((*map)[3].mapping->source, ArgSource::GpuCount);

    // One bad entry refuses the whole map: text that is no JSON object, a missing or numeric flag,
    // or a key that appears twice at the top level.
    for (const char* broken : {"not json", "[]", R"({"a": {"source": "fixed"}})", R"({"a": {"flag": 1, "source": "fixed"}})",
                               R"({"a": {"flag": "--a", "source": "fixed"}, "a": {"flag": "--b", "source": "fixed"}})"}) {
        EXPECT_FALSE(parse_args_map(engine_with(broken))) << broken;
    }
    // An engine that carries no argument map gives no result, which differs from the readable but
    // empty map "{}".
    protocol::LaunchEngine without;
    EXPECT_FALSE(parse_args_map(without));
}

// Whatever is wrong with the record, the path falls back to /health, so a bad health check cannot
// stop a launch. A query string is part of a usable path and is kept.
TEST(ArgsMap, HealthCheckIsOptionalAndNeverAnError) {
    EXPECT_EQ(engine_health_path(parse_health_check(engine_with("{}", R"({"path": "/v1/health", "port_source": "runtime"})"))),
              "/v1/health");
    EXPECT_EQ(engine_health_path(parse_health_check(engine_with("{}", "{broken"))), "/health");
    EXPECT_EQ(engine_health_path(parse_health_check(engine_with("{}", R"({"path": "/x"})"))), "/health")
        << "a record without its required source counts as absent";
    EXPECT_EQ(engine_health_path(std::nullopt), "/health");
    for (const char* unusable : {R"({"path": "", "port_source": "fixed"})", R"({"path": "health", "port_source": "fixed"})",
                                 R"({"path": "/a b", "port_source": "fixed"})"}) {
        EXPECT_EQ(engine_health_path(parse_health_check(engine_with("{}", unusable))), "/health")
            << unusable << ": a path that is no request target counts as absent";
    }
    EXPECT_EQ(engine_health_path(parse_health_check(engine_with("{}", R"({"path": "/health?ready=1", "port_source": "fixed"})"))),
              "/health?ready=1");
}

TEST(BuildEngineArgs, MappingsThenUnmappedParametersThenFixedArguments) {
    const auto map = *parse_args_map(engine_with(R"({
        "model": {"flag": "--model", "source": "model.hfRepo"},
        "port": {"flag": "--port", "source": "runtime.port"},
        "tp": {"flag": "--tensor-parallel-size", "source": "gpu.count"},
        "dtype": {"flag": "--dtype", "source": "default", "value": "auto"},
        "quant": {"flag": "--quantization", "source": "default", "value": null},
        "eager": {"flag": "--enforce-eager", "source": "recipe.params", "negative_flag": "--no-enforce-eager"},
        "trust": {"flag": "--trust-remote-code", "source": "fixed", "value": true},
        "token": {"flag": "env:VLLM_TOKEN", "source": "fixed", "value": ["a", 1]},
        "blank": {"flag": "env:", "source": "fixed", "value": "x"},
        "gguf": {"flag": "--gguf", "source": "model.localFile"}})"));
    // A null counts as not given, so dtype falls back to its default "auto". False on eager
    // selects its negative flag, while the unmapped quiet has none and vanishes. The key port is
    // mapped to runtime.port, so its value 1 is ignored and 8001 is used.
    const json::Value params = {{"eager", false}, {"dtype", nullptr}, {"max-model-len", 4096}, {"-x", "y"},
                                {"verbose", true}, {"quiet", false}, {"skip", nullptr}, {"port", 1}};
    // The fixed text is split at blanks, and its comment and empty lines are dropped, which leaves
    // --a, 1 and --b.
    const auto two_gpus = build_engine_args(map, params, std::string("--a 1\n# comment\n\n  --b  "),
                                            {.hf_repo = "org/m", .port = 8001, .gpu_count = 2});
    // Unmapped names gain a leading "--" unless they already start with a dash, as -x does, and
    // true gives a bare flag. They follow the mappings in the order they were written. The null
    // default of quant and the absent local file add nothing.
    EXPECT_EQ(two_gpus.args, (Strings{"--model", "org/m", "--port", "8001", "--tensor-parallel-size", "2", "--dtype",
                                      "auto", "--no-enforce-eager", "--trust-remote-code", "--max-model-len", "4096",
                                      "-x", "y", "--verbose", "--a", "1", "--b"}));
    // A flag starting with "env:" becomes an environment pair instead of an argument, and a list
    // value is joined with commas. An empty variable name still gives a pair here.
    EXPECT_EQ(two_gpus.env_pairs, (std::vector<std::pair<std::string, std::string>>{{"VLLM_TOKEN", "a,1"}, {"", "x"}}));

    // With a single GPU the tensor-parallel flag is left out. A given parameter wins over the
    // default, so dtype becomes "half", and eager without a value gives neither of its flags.
    const auto one_gpu = build_engine_args(map, json::Value{{"dtype", "half"}}, std::nullopt,
                                           {.hf_repo = "org/m", .local_file = "/models/x.gguf", .port = 8001, .gpu_count = 1});
    EXPECT_EQ(one_gpu.args, (Strings{"--model", "org/m", "--port", "8001", "--dtype", "half", "--trust-remote-code",
                                     "--gguf", "/models/x.gguf"}));
}

TEST(MemoryFraction, ScalesBothFormsByTheReserveOfTheVramClass) {
    // The reserve is 8 of 80, so the factor is 72/80 = 0.9 and 0.9 becomes 0.81. The same number
    // after --other stays, as do 1.5, which is no fraction, and "x", which is no number.
    const Strings args{"--gpu-memory-utilization=0.9", "--mem-fraction-static", "0.9", "--other", "0.9",
                       "--gpu-memory-utilization=1.5", "--mem-fraction-static", "x"};
    EXPECT_EQ(apply_memory_fraction(args, protocol::VramClass{80, 8}),
              (Strings{"--gpu-memory-utilization=0.81", "--mem-fraction-static", "0.81", "--other", "0.9",
                       "--gpu-memory-utilization=1.5", "--mem-fraction-static", "x"}));
    // Without a class, or with a reserve of zero, there is nothing to scale. A reserve as large as
    // the total or larger would give a factor of zero or less, so the arguments stay as they are.
    for (const auto& vram : {std::optional<protocol::VramClass>{}, std::optional(protocol::VramClass{80, 0}),
                             std::optional(protocol::VramClass{80, 80}), std::optional(protocol::VramClass{80, 90})}) {
        EXPECT_EQ(apply_memory_fraction(args, vram), args);
    }
}

// Names match regardless of case. In an image only a whole path segment counts, without its tag or
// digest: "vll" does not match vllm, and the registry's port 5000 is not a segment.
TEST(EngineFamily, MatchesNamesAndWholeImageSegments) {
    const struct {
        std::string family;
        std::optional<std::string> name;
        std::string image;
        bool matches;
    } cases[] = {
        {"*", std::nullopt, "anything", true},
        {"vllm", "VLLM", "x/y", true},
        {"vllm", std::nullopt, "registry.lan:5000/vllm/vllm-openai:v0.8.5@sha256:abc", true},
        {"vllm-openai", std::nullopt, "registry.lan:5000/vllm/vllm-openai:v0.8.5", true},
        {"vll", std::nullopt, "vllm/vllm-openai:latest", false},
        {"sglang", std::nullopt, "lmsysorg/sglang:v0.5.17-cu129", true},
        {"5000", std::nullopt, "registry.lan:5000/vllm", false},
    };
    for (const auto& c : cases) EXPECT_EQ(engine_family_matches(c.family, c.name, c.image), c.matches) << c.family << " " << c.image;
}

TEST(BuildEngineEnv, FixedVariablesPairsActionsAndOllamaOverhead) {
    const protocol::EnginePolicyAction order{protocol::EnginePolicyAction::CudaDeviceOrder{
        .engine_families = {"vllm"}, .runtimes = {protocol::EngineRuntime::Docker}}};
    // The action's value replaces the pair FASTEST_FIRST and lands after A=1. Listing the action
    // twice still gives one variable.
    EngineEnvInputs inputs{.container_path = "/models",
                           .env_pairs = {{"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}, {"A", "1"}},
                           .actions = {order, order},
                           .runtime = "docker",
                           .engine_name = "vllm",
                           .image = "vllm/vllm-openai:v0.8.5"};
    // Without a token the variable is still set, but empty.
    EXPECT_EQ(build_engine_env(inputs), (Strings{"HF_HOME=/models", "HUGGING_FACE_HUB_TOKEN=", "HF_HUB_OFFLINE=1",
                                                 "TRANSFORMERS_OFFLINE=1", "A=1", "CUDA_DEVICE_ORDER=PCI_BUS_ID"}));
    inputs.runtime = "process";
    inputs.hf_token = "hf_x";
    EXPECT_EQ(build_engine_env(inputs)[1], "HUGGING_FACE_HUB_TOKEN=hf_x");
    EXPECT_EQ(build_engine_env(inputs).back(), "A=1") << "the action applies only to its runtimes";

    inputs.engine_name = "Ollama";
    // The reserve is turned into bytes: 1.5 × 1073741824 = 1610612736. A reserve of zero adds no
    // variable, so A=1 is last again.
    inputs.vram = protocol::VramClass{24, 1.5};
    EXPECT_EQ(build_engine_env(inputs).back(), "OLLAMA_GPU_OVERHEAD=1610612736");
    inputs.vram = protocol::VramClass{24, 0};
    EXPECT_EQ(build_engine_env(inputs).back(), "A=1");
}

}  // namespace
}  // namespace tamber_worker::engine
