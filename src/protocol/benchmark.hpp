// Payloads of the benchmark commands. The engine, model and launch settings of
// a run are handed on to the launch handler as a cmd:launch_recipe payload;
// the parts that only that launch reads strictly ("vram", the engine's
// "source", the model's other keys) are carried here as plain JSON values.
//
// Reading: unknown keys ignored (the model keeps them), a repeated key
// refused, positional form in table order where trailing optional positions may
// be left off (not for the model, which must be an object). The value checks
// of the commands are part of the read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/launch_recipe.hpp"
#include "protocol/record_support.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::protocol {

struct CorpusSpec {
    // Hex SHA-256 the corpus file must have.
    std::string sha256;
    std::optional<std::uint64_t> size;
};

// One measurement run. With a corpus, "loadProfile" names the corpus file
// ("{}.jsonl"); corpus staging refuses a name that cannot be one, failing
// that run alone.
struct BenchRun {
    std::int64_t benchmark_id = 0;
    std::int64_t result_id = 0;
    std::string load_profile;
    // Handed to the harness; never null when present.
    std::optional<json::Value> pruning;
    std::optional<CorpusSpec> corpus;
};

// The engine as `LaunchEngine`, but with "source" kept as a JSON value.
struct EnginePayload {
    std::optional<std::string> name;
    std::string docker_image;
    std::optional<std::string> args_map;
    std::optional<std::string> process_command;
    std::optional<std::string> health_check;
    std::vector<FailurePattern> failure_patterns;
    // Read as a `LanRegistrySource` only by the launch; never null when present.
    std::optional<json::Value> source;
};

// The model: "hfRepo" and every other key with its value, in the order given
// (repeats included), so that the launch reads it as a `ModelRef` exactly as
// the controller sent it. Written "hfRepo" first, then the kept keys.
struct ModelPayload {
    std::string hf_repo;
    json::Value kept = json::Value::object();
};

// cmd:run_benchmark; checked: at least one run.
struct RunBenchmarkPayload {
    std::vector<BenchRun> runs;
    std::int64_t recipe_id = 0;
    EnginePayload engine;
    ModelPayload model;
    json::Value recipe_params = json::Value::object();
    std::optional<std::string> fixed_args;
    std::uint32_t max_parallel_requests = 4;
    std::optional<std::vector<std::int64_t>> gpu_ids;
    std::vector<EnginePolicyAction> engine_actions;
    std::optional<std::string> objective;
    // Read as a `VramClass` only by the launch; never null when present.
    std::optional<json::Value> vram;
    std::optional<std::string> hf_token;
};

// cmd:cancel_benchmark; checked: benchmarkId >= 0 and resultId > 0.
struct CancelBenchmarkPayload {
    std::int64_t benchmark_id = 0;
    std::int64_t result_id = 0;
};

// cmd:cancel_benchmark_session; checked: benchmarkId > 0.
struct CancelBenchmarkSessionPayload {
    std::int64_t benchmark_id = 0;
};

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

template <>
struct Codec<protocol::CorpusSpec> : RecordCodec<protocol::CorpusSpec> {
    using T = protocol::CorpusSpec;
    static constexpr std::string_view name = "struct CorpusSpec";
    static constexpr auto fields = std::tuple{
        required("sha256", &T::sha256),
        optional("size", &T::size),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<protocol::BenchRun> : RecordCodec<protocol::BenchRun> {
    using T = protocol::BenchRun;
    static constexpr std::string_view name = "struct BenchRun";
    static constexpr auto fields = std::tuple{
        required("benchmarkId", &T::benchmark_id),
        required("resultId", &T::result_id),
        required("loadProfile", &T::load_profile),
        optional("pruning", &T::pruning),
        optional("corpus", &T::corpus),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<protocol::EnginePayload> : RecordCodec<protocol::EnginePayload> {
    using T = protocol::EnginePayload;
    static constexpr std::string_view name = "struct EnginePayload";
    static constexpr auto fields = std::tuple{
        optional("name", &T::name),
        required("dockerImage", &T::docker_image),
        optional("argsMap", &T::args_map),
        optional("processCommand", &T::process_command),
        optional("healthCheck", &T::health_check),
        defaulted("failurePatterns", &T::failure_patterns),
        optional("source", &T::source),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<protocol::ModelPayload> : protocol::records::RecordWithRestCodec<protocol::ModelPayload> {
    using T = protocol::ModelPayload;
    static constexpr std::string_view name = "struct ModelPayload";
    static constexpr auto fields = std::tuple{required("hfRepo", &T::hf_repo)};
    static constexpr auto rest = &T::kept;
};

template <>
struct Codec<protocol::RunBenchmarkPayload> : RecordCodec<protocol::RunBenchmarkPayload> {
    using T = protocol::RunBenchmarkPayload;
    static constexpr std::string_view name = "struct RunBenchmarkPayload";
    static constexpr auto fields = std::tuple{
        required("runs", &T::runs),
        required("recipeId", &T::recipe_id),
        required("engine", &T::engine),
        required("model", &T::model),
        defaulted("recipeParams", &T::recipe_params).read_with(&protocol::records::read_json_object),
        optional("fixedArgs", &T::fixed_args),
        defaulted("maxParallelRequests", &T::max_parallel_requests),
        optional("gpuIds", &T::gpu_ids),
        defaulted("engineActions", &T::engine_actions),
        optional("objective", &T::objective),
        optional("vram", &T::vram),
        optional("hfToken", &T::hf_token),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
    static std::optional<std::string> check(const T& payload);
};

template <>
struct Codec<protocol::CancelBenchmarkPayload> : RecordCodec<protocol::CancelBenchmarkPayload> {
    using T = protocol::CancelBenchmarkPayload;
    static constexpr std::string_view name = "struct CancelBenchmarkPayload";
    static constexpr auto fields = std::tuple{
        required("benchmarkId", &T::benchmark_id),
        required("resultId", &T::result_id),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
    static std::optional<std::string> check(const T& payload);
};

template <>
struct Codec<protocol::CancelBenchmarkSessionPayload> : RecordCodec<protocol::CancelBenchmarkSessionPayload> {
    using T = protocol::CancelBenchmarkSessionPayload;
    static constexpr std::string_view name = "struct CancelBenchmarkSessionPayload";
    static constexpr auto fields = std::tuple{required("benchmarkId", &T::benchmark_id)};
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
    static std::optional<std::string> check(const T& payload);
};

}  // namespace tamber_worker::json
