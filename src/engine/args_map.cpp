/*
 * Turns a recipe's argument map, parameters and fixed arguments into an engine's arguments and
 * environment. parse_args_map gives entries that build_engine_args resolves against the recipe
 * parameters and launch facts; flags marked "env:" leave as name and value pairs, the form
 * build_engine_env takes them in. apply_memory_fraction can only rescale options already in the
 * list it is given, so it belongs after the list is complete. The functions share no mutable
 * state, and malformed configuration text gives an empty optional rather than an error.
 */
#include "engine/args_map.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "util/json_record.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::engine::detail {

// A mapping whose source this worker does not know: read by the same rules
// (its flag, a repeated key, the type of its negative flag), then ignored.
struct UnknownSourceMapping {
    std::string flag;
    std::string source;
    std::optional<json::Value> value;
    std::optional<std::string> negative_flag;
};

}  // namespace tamber_worker::engine::detail

namespace tamber_worker::json {

template <>
struct Codec<engine::detail::UnknownSourceMapping> : RecordCodec<engine::detail::UnknownSourceMapping> {
    using T = engine::detail::UnknownSourceMapping;
    static constexpr std::string_view name = "struct ArgMapping";
    static constexpr auto fields = std::tuple{
        required("flag", &T::flag),
        required("source", &T::source),
        optional("value", &T::value),
        optional("negative_flag", &T::negative_flag),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

}  // namespace tamber_worker::json

namespace tamber_worker::engine {

namespace {

// Decides how parse_args_map reads a mapping: a listed source goes through ArgMapping, any other
// text is checked as an UnknownSourceMapping and yields nothing. A source added to the switch in
// mapping_value has to be listed here as well, or its entries stay ignored.
constexpr std::array<std::string_view, 7> kKnownSources = {
    "model.hfRepo", "model.localFile", "runtime.port", "gpu.count", "recipe.params", "fixed", "default",
};
constexpr std::array<std::string_view, 2> kMemoryFractionOptions = {"--gpu-memory-utilization", "--mem-fraction-static"};

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

// The source text of a mapping in object or array form, when it is a text.
std::optional<std::string> source_text(const json::Value& mapping) {
    // In the array form the source is the second element, as the codec above puts flag before
    // source. A missing or non-text source gives none, which sends the mapping to the ArgMapping
    // read.
    if (mapping.is_object() && mapping.contains("source") && mapping["source"].is_string()) {
        return mapping["source"].get<std::string>();
    }
    if (mapping.is_array() && mapping.size() >= 2 && mapping[1].is_string()) return mapping[1].get<std::string>();
    return std::nullopt;
}

const json::Value* present(const std::optional<json::Value>& value) {
    return value && !value->is_null() ? &*value : nullptr;
}

// A mapping's value by its source; none when it yields nothing.
std::optional<json::Value> mapping_value(const std::string& key, const ArgMapping& mapping,
                                         const json::Value& recipe_params, const LaunchFacts& facts) {
    // Looked up under the entry's own key; an explicit null counts as no parameter, so a default
    // can still apply.
    const json::Value* param = json_member_non_null(recipe_params, key);
    switch (mapping.source) {
        case ArgSource::ModelHfRepo:
            return json::Value(facts.hf_repo);
        case ArgSource::ModelLocalFile:
            if (!facts.local_file) return std::nullopt;
            return json::Value(*facts.local_file);
        case ArgSource::RuntimePort:
            return json::Value(facts.port);
        case ArgSource::GpuCount:
            // A single GPU needs no count: with 1 the flag is left out, with 2 it is passed with
            // the value 2.
            if (facts.gpu_count <= 1) return std::nullopt;
            return json::Value(facts.gpu_count);
        case ArgSource::RecipeParams:
            if (param == nullptr) return std::nullopt;
            return *param;
        case ArgSource::Fixed:
            if (const auto* fixed = present(mapping.value)) return *fixed;
            return std::nullopt;
        case ArgSource::Default:
            // The recipe's own parameter wins over the mapping's value, which only fills the gap.
            if (param != nullptr) return *param;
            if (const auto* fallback = present(mapping.value)) return *fallback;
            return std::nullopt;
    }
    return std::nullopt;
}

std::string scaled_or_same(const std::string& text, double factor) {
    // Text that scaled_fraction_text gives no result for stays as it was, so it reaches the engine
    // unscaled.
    return scaled_fraction_text(factor, text).value_or(text);
}

}  // namespace

std::optional<ArgsMap> parse_args_map(const protocol::LaunchEngine& engine) {
    if (!engine.args_map) return std::nullopt;
    const auto parsed = json::parse(*engine.args_map);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    ArgsMap entries;
    std::set<std::string, std::less<>> seen;
    for (const auto& [key, mapping] : parsed->items()) {
        // One repeated key or unreadable mapping refuses the whole map, not just the entry, so the
        // caller never works from part of it.
        if (!seen.insert(key).second) return std::nullopt;
        const auto source = source_text(mapping);
        const bool known = source && std::ranges::find(kKnownSources, *source) != kKnownSources.end();
        if (source && !known) {
            // A source this worker does not know yields nothing; the mapping
            // must still be one.
            if (!json::read<detail::UnknownSourceMapping>(mapping)) return std::nullopt;
            entries.push_back({key, std::nullopt});
            continue;
        }
        auto read = json::read<ArgMapping>(mapping);
        if (!read) return std::nullopt;
        entries.push_back({key, std::move(*read)});
    }
    return entries;
}

std::optional<HealthCheckConfig> parse_health_check(const protocol::LaunchEngine& engine) {
    if (!engine.health_check) return std::nullopt;
    const auto parsed = json::parse(*engine.health_check);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto read = json::read<HealthCheckConfig>(*parsed);
    if (!read) return std::nullopt;
    // A path that is no request target ("", "health") could never be probed:
    // the launch would wait out its whole health time-out. It counts as absent.
    if (read->path && !boost::urls::parse_origin_form(*read->path)) return std::nullopt;
    return std::move(*read);
}

std::string engine_health_path(const std::optional<HealthCheckConfig>& health_check) {
    if (health_check && health_check->path) return *health_check->path;
    return "/health";
}

EngineArgs build_engine_args(const ArgsMap& args_map, const json::Value& recipe_params,
                             const std::optional<std::string>& fixed_args, const LaunchFacts& facts) {
    EngineArgs built;
    std::set<std::string, std::less<>> mapped;
    for (const auto& entry : args_map) {
        // Recorded before anything can skip the entry: a mapped key that yields nothing must still
        // not pass through as a long option below.
        mapped.insert(entry.key);
        if (!entry.mapping) continue;
        const auto value = mapping_value(entry.key, *entry.mapping, recipe_params, facts);
        if (!value) continue;
        const std::string& flag = entry.mapping->flag;
        // Tested before the boolean case, so a boolean bound for the environment is written as
        // text instead of choosing a flag. For example, "env:PORT" with the value 8000 gives the
        // pair PORT and 8000.
        if (flag.starts_with("env:")) {
            built.env_pairs.emplace_back(flag.substr(4), json_arg_text(*value));
        } else if (value->is_boolean()) {
            // A boolean puts no value on the command line: true gives the flag, false the negative
            // flag or nothing.
            if (value->get<bool>()) {
                built.args.push_back(flag);
            } else if (entry.mapping->negative_flag) {
                built.args.push_back(*entry.mapping->negative_flag);
            }
        } else {
            built.args.push_back(flag);
            built.args.push_back(json_arg_text(*value));
        }
    }
    if (recipe_params.is_object()) {
        for (const auto& [key, value] : recipe_params.items()) {
            if (mapped.contains(key) || value.is_null()) continue;
            // "max-len" becomes "--max-len", while a key that brings its own dash, such as "-v",
            // is used unchanged.
            const std::string option = key.starts_with('-') ? key : "--" + key;
            // An unmapped false has no negative flag to turn to, so it is dropped.
            if (value.is_boolean()) {
                if (value.get<bool>()) built.args.push_back(option);
                continue;
            }
            built.args.push_back(option);
            built.args.push_back(json_arg_text(value));
        }
    }
    if (fixed_args) {
        std::istringstream lines(*fixed_args);
        for (std::string line; std::getline(lines, line);) {
            const std::string_view trimmed = util::trim_white_space(line);
            if (trimmed.empty() || trimmed.starts_with('#')) continue;
            std::istringstream words{std::string(trimmed)};
            // Words split at white space alone; quotes have no meaning, so --name "a b" gives
            // three arguments with the quote marks kept.
            for (std::string word; words >> word;) built.args.push_back(word);
        }
    }
    return built;
}

std::vector<std::string> apply_memory_fraction(std::vector<std::string> args, const std::optional<protocol::VramClass>& vram) {
    const double reserve = vram ? vram->reserved_per_gpu_gb : 0.0;
    const double physical = vram ? vram->physical_per_gpu_gb : 0.0;
    // Written as negated comparisons so that a NaN also leaves the arguments unchanged. Requiring
    // the reserve to lie between 0 and the physical size keeps the factor positive and no greater
    // than 1.
    if (!(reserve > 0) || !std::isfinite(reserve) || !std::isfinite(physical) || !(physical > 0) || !(reserve < physical)) {
        return args;
    }
    // With 24 GB physical and 6 GB reserved the factor is (24 - 6) / 24 = 0.75.
    const double factor = (physical - reserve) / physical;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto equals = args[i].find('=');
        if (equals != std::string::npos) {
            const std::string option = args[i].substr(0, equals);
            if (std::ranges::find(kMemoryFractionOptions, option) != kMemoryFractionOptions.end()) {
                args[i] = option + "=" + scaled_or_same(args[i].substr(equals + 1), factor);
            }
            // An argument with "=" carries its own value, so the next one is never taken for it.
            continue;
        }
        if (std::ranges::find(kMemoryFractionOptions, args[i]) != kMemoryFractionOptions.end() && i + 1 < args.size()) {
            args[i + 1] = scaled_or_same(args[i + 1], factor);
            // Steps over the value just scaled, so it is not examined as an option itself.
            ++i;
        }
    }
    return args;
}

bool engine_family_matches(std::string_view family, const std::optional<std::string>& engine_name, std::string_view image) {
    if (family == "*") return true;
    const std::string wanted = ascii_lower(family);
    if (engine_name && ascii_lower(*engine_name) == wanted) return true;
    std::string rest = ascii_lower(image.substr(0, image.find('@')));
    const auto colon = rest.rfind(':');
    const auto slash = rest.rfind('/');
    // A colon after the last slash starts a tag, one before it belongs to a registry port.
    // "host:5000/team/engine:v1@sha256:ab" thus becomes "host:5000/team/engine", which matches as
    // a whole or by "host:5000", "team" or "engine".
    if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) rest.resize(colon);
    if (rest == wanted) return true;
    std::istringstream segments(rest);
    for (std::string segment; std::getline(segments, segment, '/');) {
        if (segment == wanted) return true;
    }
    return false;
}

std::vector<std::string> build_engine_env(const EngineEnvInputs& inputs) {
    std::vector<std::string> env{
        "HF_HOME=" + inputs.container_path,
        "HUGGING_FACE_HUB_TOKEN=" + inputs.hf_token.value_or(""),
        "HF_HUB_OFFLINE=1",
        "TRANSFORMERS_OFFLINE=1",
    };
    for (const auto& [name, value] : inputs.env_pairs) env.push_back(name + "=" + value);
    // Any text but "process" counts as Docker.
    const auto runtime = inputs.runtime == "process" ? protocol::EngineRuntime::Process : protocol::EngineRuntime::Docker;
    for (const auto& action : inputs.actions) {
        const auto& order = std::get<protocol::EnginePolicyAction::CudaDeviceOrder>(action.action);
        if (std::ranges::find(order.runtimes, runtime) == order.runtimes.end()) continue;
        const bool family = std::ranges::any_of(order.engine_families, [&](const std::string& candidate) {
            return engine_family_matches(candidate, inputs.engine_name, inputs.image);
        });
        // Runs on the environment built so far, so the "env:" pairs are already in it.
        if (family) apply_cuda_device_order(env);
    }
    const double reserve = inputs.vram ? inputs.vram->reserved_per_gpu_gb : 0.0;
    if (reserve > 0) {
        const std::string identity = ascii_lower(fmt::format("{} {}", inputs.engine_name.value_or(""), inputs.image));
        if (identity.find("ollama") != std::string::npos) {
            const double bytes = std::round(reserve * 1024.0 * 1024.0 * 1024.0);
            // Converting a double outside the range of uint64_t is undefined, hence the clamp
            // before the cast. The literal rounds up to 2^64 as a double, so >= catches the first
            // value that no longer fits. A reserve of 2 gives 2147483648.
            const auto clamped = bytes >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : static_cast<std::uint64_t>(std::max(bytes, 0.0));
            env.push_back(fmt::format("OLLAMA_GPU_OVERHEAD={}", clamped));
        }
    }
    return env;
}

}  // namespace tamber_worker::engine
