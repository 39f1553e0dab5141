// From a recipe to an engine's command line and environment: the engine's
// argument map turns recipe parameters and launch facts into arguments and
// environment entries, unmapped parameters pass through as long options, the
// recipe's fixed arguments follow, the VRAM class rescales GPU-memory
// fractions, and the engine actions and a few fixed variables complete the
// environment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/launch_helpers.hpp"
#include "protocol/launch_recipe.hpp"

namespace tamber_worker::engine {

// One entry of the argument map: the recipe parameter key and its mapping;
// no mapping for a source this worker does not know (the key still counts as
// mapped, the entry yields nothing).
struct ArgsMapEntry {
    std::string key;
    std::optional<ArgMapping> mapping;
};
using ArgsMap = std::vector<ArgsMapEntry>;

// The engine's "argsMap" in member order; none when it is absent, not JSON,
// not an object, repeats a key, or holds a mapping that does not read.
[[nodiscard]] std::optional<ArgsMap> parse_args_map(const protocol::LaunchEngine& engine);

// The engine's "healthCheck"; none when absent or unreadable (never an error).
[[nodiscard]] std::optional<HealthCheckConfig> parse_health_check(const protocol::LaunchEngine& engine);
// The health check's path, else "/health".
[[nodiscard]] std::string engine_health_path(const std::optional<HealthCheckConfig>& health_check);

// What a launch attempt knows besides the recipe.
struct LaunchFacts {
    std::string hf_repo;
    // The engine-side path of the resolved local GGUF file, when resolved.
    std::optional<std::string> local_file;
    std::uint16_t port = 0;
    std::size_t gpu_count = 0;
};

struct EngineArgs {
    std::vector<std::string> args;
    // From "env:" flags: name and value, in order.
    std::vector<std::pair<std::string, std::string>> env_pairs;
};

[[nodiscard]] EngineArgs build_engine_args(const ArgsMap& args_map, const json::Value& recipe_params,
                                           const std::optional<std::string>& fixed_args, const LaunchFacts& facts);

// Rescales "--gpu-memory-utilization" and "--mem-fraction-static" (joined by
// "=" or as the next argument) by (physical − reserve) / physical.
[[nodiscard]] std::vector<std::string> apply_memory_fraction(std::vector<std::string> args,
                                                             const std::optional<protocol::VramClass>& vram);

// Whether an engine family names this engine: "*", its name, or a "/"-separated
// segment of its image without tag and digest (ASCII case ignored).
[[nodiscard]] bool engine_family_matches(std::string_view family, const std::optional<std::string>& engine_name,
                                         std::string_view image);

struct EngineEnvInputs {
    std::string container_path;
    std::optional<std::string> hf_token;
    std::vector<std::pair<std::string, std::string>> env_pairs;
    std::vector<protocol::EnginePolicyAction> actions;
    // "docker" or "process".
    std::string runtime;
    std::optional<std::string> engine_name;
    std::string image;
    std::optional<protocol::VramClass> vram;
};

// HF_HOME, the hub token, the offline switches, the "env:" pairs, the engine
// actions in order, and the GPU overhead of an ollama engine with a reserve.
[[nodiscard]] std::vector<std::string> build_engine_env(const EngineEnvInputs& inputs);

}  // namespace tamber_worker::engine
