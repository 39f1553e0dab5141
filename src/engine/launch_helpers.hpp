// The small checks and conversions a recipe launch relies on: the recipe's
// failure patterns, the models destination, the engine baked into the host,
// recipe values rendered as command-line text, the records of the recipe's
// health check and argument map, and a few list and environment helpers.
// Nothing here logs; every failure is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/failure_classifier.hpp"
#include "engine/runtime.hpp"
#include "protocol/launch_recipe.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::engine {

// Checks the recipe's failure patterns by the rules the failure classifier
// applies: count, ids (unique, [a-z0-9][a-z0-9._-]{0,63}), pattern lengths
// and that every pattern compiles within the memory limit; the first failure wins.
[[nodiscard]] std::expected<void, std::string> validate_failure_patterns(
    std::span<const protocol::FailurePattern> patterns);

// Whether the primary models cache of the node manifest at `manifest_path`
// exists, can be listed and has usable space (free space less the 100 MiB
// kept for the system). Failures are command messages.
[[nodiscard]] std::expected<void, LaunchError> check_models_destination(const std::filesystem::path& manifest_path);
// The same checks for a folder already resolved.
[[nodiscard]] std::expected<void, LaunchError> check_models_folder(const std::filesystem::path& folder);

// Space the worker leaves free on a models cache for the system.
inline constexpr std::uint64_t kModelsCacheReserveBytes = 100ull << 20;

inline constexpr std::string_view kEngineImageDigestVariable = "TMBR_ENGINE_IMAGE_DIGEST";

// The engine baked into the host (TMBR_ENGINE_IMAGE_DIGEST, compared byte for
// byte, untrimmed) must be the requested image.
[[nodiscard]] std::expected<void, std::string> check_baked_engine_image(std::string_view requested_image);

// A recipe value as it stands on a command line: null, true/false, integers
// as integers, other numbers in their shortest form ("2.0" for a whole one),
// texts as they are, arrays as their elements' texts joined by ",", objects
// as "[object Object]".
[[nodiscard]] std::string json_arg_text(const json::Value& value);

// A fraction text in (0, 1] times `factor`, rounded to three decimals and
// written in its shortest form ("72", "0.123"); nothing for any other text.
[[nodiscard]] std::optional<std::string> scaled_fraction_text(double factor, std::string_view text);

// The member `key` of an object; nothing when absent, null, or `object` is no object.
[[nodiscard]] const json::Value* json_member_non_null(const json::Value& object, std::string_view key);

inline constexpr std::string_view kCudaDeviceOrderEntry = "CUDA_DEVICE_ORDER=PCI_BUS_ID";

// False for an environment entry that sets CUDA_DEVICE_ORDER.
[[nodiscard]] bool is_not_cuda_device_order_entry(std::string_view entry);
// Carries out the "cuda_device_order" engine action: any CUDA_DEVICE_ORDER
// entry is replaced by one that orders devices by PCI bus id.
void apply_cuda_device_order(std::vector<std::string>& env);

// The GPU ids that name a GPU index (0 to 2^32-1), in order; others skipped.
[[nodiscard]] std::vector<std::uint32_t> gpu_index_values(std::span<const std::int64_t> gpu_ids);

// Where a recipe argument's value comes from.
enum class ArgSource {
    ModelHfRepo,
    ModelLocalFile,
    RuntimePort,
    GpuCount,
    RecipeParams,
    Fixed,
    Default,
};

// One entry of the recipe's argument map.
struct ArgMapping {
    std::string flag;
    ArgSource source = ArgSource::Fixed;
    std::optional<json::Value> value;
    // Used for a false boolean.
    std::optional<std::string> negative_flag;

    bool operator==(const ArgMapping&) const = default;
};

// The recipe's health check.
struct HealthCheckConfig {
    std::optional<std::string> path;
    std::string port_source;
    std::optional<std::uint16_t> port;

    bool operator==(const HealthCheckConfig&) const = default;
};

}  // namespace tamber_worker::engine

namespace tamber_worker::json {

template <>
struct Codec<engine::ArgSource> : EnumCodec<engine::ArgSource> {
    using E = engine::ArgSource;
    static constexpr std::string_view name = "string or map";
    static constexpr std::array entries{
        EnumEntry<E>{"model.hfRepo", E::ModelHfRepo},   EnumEntry<E>{"model.localFile", E::ModelLocalFile},
        EnumEntry<E>{"runtime.port", E::RuntimePort},   EnumEntry<E>{"gpu.count", E::GpuCount},
        EnumEntry<E>{"recipe.params", E::RecipeParams}, EnumEntry<E>{"fixed", E::Fixed},
        EnumEntry<E>{"default", E::Default},
    };
};

template <>
struct Codec<engine::ArgMapping> : RecordCodec<engine::ArgMapping> {
    using T = engine::ArgMapping;
    static constexpr std::string_view name = "struct ArgMapping";
    static constexpr auto fields = std::tuple{
        required("flag", &T::flag),
        required("source", &T::source),
        optional("value", &T::value),
        optional("negative_flag", &T::negative_flag),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<engine::HealthCheckConfig> : RecordCodec<engine::HealthCheckConfig> {
    using T = engine::HealthCheckConfig;
    static constexpr std::string_view name = "struct HealthCheckConfig";
    static constexpr auto fields = std::tuple{
        optional("path", &T::path),
        required("port_source", &T::port_source),
        optional("port", &T::port),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

}  // namespace tamber_worker::json
