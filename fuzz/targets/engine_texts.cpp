// The texts a launch and the engine monitor read: a recipe's argument map
// (with recipe parameters and fixed arguments turned into a command line) and
// health check, an engine's metrics text, its model list, and its log as the
// failure classifier reads it.
//
// Argument map input: the map, then the recipe parameters and the fixed
// arguments, separated by NUL bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <boost/url/parse.hpp>

#include "engine/args_map.hpp"
#include "engine/failure_classifier.hpp"
#include "engine/metrics_text.hpp"
#include "engine/served_model.hpp"
#include "fuzz_support.hpp"
#include "hardware/engine_metrics.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::fuzz {
namespace {

// Each next_piece call takes its part off the front of input, so the map, the parameters and the
// fixed arguments must be read in this order. A map that does not parse ends the run, since the
// later steps all build on it.
void args_map(std::string_view input) {
    protocol::LaunchEngine engine{.name = "vllm", .docker_image = "vllm/vllm-openai:v0.8.5"};
    engine.args_map = std::string(next_piece(input, '\0'));
    const auto map = engine::parse_args_map(engine);
    if (!map) return;
    auto params = json::parse(next_piece(input, '\0'));
    // Parameters that are missing, malformed or not an object become an empty object, so the map
    // still reaches build_engine_args.
    if (!params || !params->is_object()) params = json::Value::object();
    // Whatever follows the second NUL is the fixed arguments, further NULs included. Nothing left
    // means no value, not an empty string.
    const std::optional<std::string> fixed_args =
        input.empty() ? std::nullopt : std::optional<std::string>(std::string(input));
    const engine::LaunchFacts facts{
        .hf_repo = "owner/model", .local_file = "/models/model.gguf", .port = 8000, .gpu_count = 2};
    const engine::EngineArgs built = engine::build_engine_args(*map, *params, fixed_args, facts);
    (void)engine::apply_memory_fraction(built.args,
                                        protocol::VramClass{.physical_per_gpu_gb = 24, .reserved_per_gpu_gb = 2});
    (void)engine::build_engine_env({.container_path = "/models",
                                    .env_pairs = built.env_pairs,
                                    .runtime = "docker",
                                    .engine_name = engine.name,
                                    .image = engine.docker_image});
}

// The parsed check is used without testing for failure, so whatever the text, the path must come
// out in origin form: a slash first, then perhaps a query.
void health_check(std::string_view text) {
    protocol::LaunchEngine engine{.docker_image = "engine:latest"};
    engine.health_check = std::string(text);
    const auto check = engine::parse_health_check(engine);
    require(boost::urls::parse_origin_form(engine::engine_health_path(check)).has_value(),
            "the health path is a request target");
}

// Reads the text twice: whole, once under each profile value from 0 to 3, then piece by piece
// through the line parser, which also reaches lines the profiles pass over.
void metrics(std::string_view text) {
    for (std::uint8_t profile = 0; profile < 4; ++profile) {
        const engine::EngineMetricsTarget target{.workload_id = "w",
                                                 .host = "127.0.0.1",
                                                 .gpu_ids = {0, 1},
                                                 .port = 8000,
                                                 .profile = static_cast<engine::EngineMetricsProfile>(profile)};
        const auto sample = hardware::engine_sample_from_text(target, text, 1);
        if (!sample) continue;
        // JSON has no NaN or infinity, so the figure must be finite before the sample is written
        // out.
        if (sample->kv_cache_pct) require(std::isfinite(*sample->kv_cache_pct), "the KV-cache figure is finite");
        (void)json::dump(json::write(*sample));
    }
    // next_piece shortens rest on each pass, which is what ends the loop.
    for (std::string_view rest = text; !rest.empty();) {
        const auto sample = engine::parse_metric_line(next_piece(rest));
        if (sample) require(std::isfinite(sample->value), "a sample is finite");
    }
}

void engine_log(std::string_view text) {
    // Static, so the patterns are built once and shared by all later inputs in the process.
    static const std::vector<protocol::FailurePattern> patterns{
        {.id = "cuda-oom", .failure_class = protocol::FailureClass::Oom, .pattern = "CUDA (error|out of memory)"},
        {.id = "port", .failure_class = protocol::FailureClass::EngineArg, .pattern = "address already in use"},
    };
    const auto match = engine::classify_engine_failure(patterns, text);
    // The limit counts characters but size() counts bytes, and a UTF-8 character takes up to four:
    // a limit of 10 characters would allow 40 bytes.
    if (match) require(match->evidence_line.size() <= 4 * engine::kMaxEvidenceCharacters, "evidence is cut short");
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const auto [index, text] = fuzz::choose(fuzz::as_text(data, size), 5);
    switch (index) {
        case 0: fuzz::args_map(text); break;
        case 1: fuzz::health_check(text); break;
        case 2: fuzz::metrics(text); break;
        // The result is dropped: this case only checks that reading any body returns normally.
        case 3: (void)engine::served_model_name_from_body(text); break;
        default: fuzz::engine_log(text); break;
    }
    return 0;
}
