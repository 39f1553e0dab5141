// The payload of cmd:launch_recipe and the records inside it: the engine, its
// failure patterns and image registry, the model reference (shared with
// cmd:stage_resources), the VRAM class and the engine policy actions.
//
// Reading: unknown keys ignored (the engine action refuses them), a repeated
// key refused, positional form in table order where trailing optional
// positions may be left off, enumerations as "name" or {"name": null}.
// A model's "hfRepo" must be a complete safe repository id, since staging
// turns it into a cache path.
//
//     json::read<LaunchRecipePayload>(payload)        // from the envelope's value
//     json::read_text<LaunchRecipePayload>(bytes)     // from raw text
//
// `FailurePattern` and `EnginePolicyAction` are also written (json::write):
// {"id", "failure_class", "pattern"} and {"type", "value", "engine_families",
// "runtimes"}, each enumeration by its name; both read back unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/record_support.hpp"
#include "protocol/source_plan.hpp"
#include "protocol/weights_manifest.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::protocol {

enum class FailureClass {
    Oom,
    EngineArg,
    UnsupportedQuant,
    ModelLoad,
    ImagePull,
    DriverMismatch,
    BootTimeout,
    Preflight,
    RuntimeTimeout,
    NoProgress,
    Unknown,
};

// One regular expression over the engine's log that classifies a failure.
struct FailurePattern {
    std::string id;
    FailureClass failure_class = FailureClass::Unknown;
    std::string pattern;

    bool operator==(const FailurePattern&) const = default;
};

// A LAN image registry that serves the engine image.
struct LanRegistrySource {
    std::string host;
    std::uint16_t port = 0;
    std::string grant;
    std::string serving_node_id;

    bool operator==(const LanRegistrySource&) const = default;
};

// The model to stage; also the "model" of cmd:stage_resources.
struct ModelRef {
    // "owner/name", checked safe when read.
    std::string hf_repo;
    // Where the model comes from, as the controller names it.
    std::string source;
    std::optional<WeightsManifest> manifest;
    // False: the model must already be local or in the shared origin.
    bool downloadable = false;
    std::optional<std::string> revision;
    std::optional<std::string> gguf_file;
};

// Per-GPU memory figures, in GiB.
struct VramClass {
    double physical_per_gpu_gb = 0;
    double reserved_per_gpu_gb = 0;
};

enum class CudaDeviceOrderValue { PciBusId };

enum class EngineRuntime { Docker, Process };

// A launch policy, tagged by "type".
struct EnginePolicyAction {
    // Sets the engine's CUDA device order when its family is listed ("*" for
    // every engine) and it runs under one of the runtimes.
    struct CudaDeviceOrder {
        CudaDeviceOrderValue value = CudaDeviceOrderValue::PciBusId;
        std::vector<std::string> engine_families;
        std::vector<EngineRuntime> runtimes;

        bool operator==(const CudaDeviceOrder&) const = default;
    };

    std::variant<CudaDeviceOrder> action;

    bool operator==(const EnginePolicyAction&) const = default;
};

struct LaunchEngine {
    std::optional<std::string> name;
    std::string docker_image;
    // JSON text of the engine's argument map; read by the launch handler.
    std::optional<std::string> args_map;
    std::optional<std::string> process_command;
    // JSON text of the engine's health check; read by the launch handler.
    std::optional<std::string> health_check;
    std::vector<FailurePattern> failure_patterns;
    std::optional<LanRegistrySource> source;
};

struct LaunchRecipePayload {
    std::string name;
    // GPU indices; signed, as the controller sends them.
    std::vector<std::int64_t> gpu_ids;
    LaunchEngine engine;
    ModelRef model;
    // Parameter name to any JSON value, in the order given.
    json::Value recipe_params = json::Value::object();
    // Literal engine arguments, one or more lines.
    std::optional<std::string> fixed_args;
    std::vector<EnginePolicyAction> engine_actions;
    std::optional<VramClass> vram;
    std::optional<std::string> hf_token;
    std::optional<ModelSourcePlan> source_plan;
};

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

// Enumerations of the command payloads: a value that is neither a string nor
// a one-key object is refused as not being a "string or map".
template <>
struct Codec<protocol::FailureClass> : EnumCodec<protocol::FailureClass> {
    using E = protocol::FailureClass;
    static constexpr std::string_view name = "string or map";
    static constexpr std::array entries{
        EnumEntry<E>{"oom", E::Oom},
        EnumEntry<E>{"engine_arg", E::EngineArg},
        EnumEntry<E>{"unsupported_quant", E::UnsupportedQuant},
        EnumEntry<E>{"model_load", E::ModelLoad},
        EnumEntry<E>{"image_pull", E::ImagePull},
        EnumEntry<E>{"driver_mismatch", E::DriverMismatch},
        EnumEntry<E>{"boot_timeout", E::BootTimeout},
        EnumEntry<E>{"preflight", E::Preflight},
        EnumEntry<E>{"runtime_timeout", E::RuntimeTimeout},
        EnumEntry<E>{"no_progress", E::NoProgress},
        EnumEntry<E>{"unknown", E::Unknown},
    };
};

template <>
struct Codec<protocol::CudaDeviceOrderValue> : EnumCodec<protocol::CudaDeviceOrderValue> {
    using E = protocol::CudaDeviceOrderValue;
    static constexpr std::string_view name = "string or map";
    static constexpr std::array entries{EnumEntry<E>{"pci_bus_id", E::PciBusId}};
};

template <>
struct Codec<protocol::EngineRuntime> : EnumCodec<protocol::EngineRuntime> {
    using E = protocol::EngineRuntime;
    static constexpr std::string_view name = "string or map";
    static constexpr std::array entries{EnumEntry<E>{"docker", E::Docker}, EnumEntry<E>{"process", E::Process}};
};

template <>
struct Codec<protocol::FailurePattern> : RecordCodec<protocol::FailurePattern> {
    using T = protocol::FailurePattern;
    static constexpr std::string_view name = "struct FailurePattern";
    static constexpr auto fields = std::tuple{
        required("id", &T::id),
        required("failure_class", &T::failure_class),
        required("pattern", &T::pattern),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<protocol::LanRegistrySource> : RecordCodec<protocol::LanRegistrySource> {
    using T = protocol::LanRegistrySource;
    static constexpr std::string_view name = "struct LanRegistrySource";
    static constexpr auto fields = std::tuple{
        required("host", &T::host),
        required("port", &T::port),
        required("grant", &T::grant),
        required("servingNodeId", &T::serving_node_id),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<protocol::ModelRef> : RecordCodec<protocol::ModelRef> {
    using T = protocol::ModelRef;
    static constexpr std::string_view name = "struct ModelRef";
    static constexpr auto fields = std::tuple{
        required("hfRepo", &T::hf_repo),
        required("source", &T::source),
        optional("manifest", &T::manifest),
        required("downloadable", &T::downloadable),
        optional("revision", &T::revision),
        optional("ggufFile", &T::gguf_file),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
    static std::optional<std::string> check(const T& model);
};

template <>
struct Codec<protocol::VramClass> : RecordCodec<protocol::VramClass> {
    using T = protocol::VramClass;
    static constexpr std::string_view name = "struct VramClass";
    static constexpr auto fields = std::tuple{
        required("physical_per_gpu_gb", &T::physical_per_gpu_gb),
        required("reserved_per_gpu_gb", &T::reserved_per_gpu_gb),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

// Inside an engine action an enumeration may also be given by its position.
template <>
struct Codec<protocol::EnginePolicyAction::CudaDeviceOrder>
    : RecordCodec<protocol::EnginePolicyAction::CudaDeviceOrder> {
    using T = protocol::EnginePolicyAction::CudaDeviceOrder;
    static constexpr std::string_view name = "struct variant EnginePolicyAction::CudaDeviceOrder";
    static constexpr auto fields = std::tuple{
        required("value", &T::value)
            .read_with(&protocol::records::read_enum_or_position<protocol::CudaDeviceOrderValue>),
        required("engine_families", &T::engine_families),
        required("runtimes", &T::runtimes)
            .read_with(
                &protocol::records::read_list_with<protocol::EngineRuntime,
                                                   &protocol::records::read_enum_or_position<protocol::EngineRuntime>>),
    };
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject, .array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<protocol::EnginePolicyAction> : TaggedUnionCodec<protocol::EnginePolicyAction> {
    using T = protocol::EnginePolicyAction;
    static constexpr std::string_view name = "internally tagged enum EnginePolicyAction";
    static constexpr std::string_view tag = "type";
    static constexpr auto alternatives = &T::action;
    static constexpr auto variants = std::tuple{variant<T::CudaDeviceOrder>("cuda_device_order")};
};

template <>
struct Codec<protocol::LaunchEngine> : RecordCodec<protocol::LaunchEngine> {
    using T = protocol::LaunchEngine;
    static constexpr std::string_view name = "struct LaunchEngine";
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
struct Codec<protocol::LaunchRecipePayload> : RecordCodec<protocol::LaunchRecipePayload> {
    using T = protocol::LaunchRecipePayload;
    static constexpr std::string_view name = "struct LaunchRecipePayload";
    static constexpr auto fields = std::tuple{
        required("name", &T::name),
        required("gpuIds", &T::gpu_ids),
        required("engine", &T::engine),
        required("model", &T::model),
        defaulted("recipeParams", &T::recipe_params).read_with(&protocol::records::read_json_object),
        optional("fixedArgs", &T::fixed_args),
        defaulted("engineActions", &T::engine_actions),
        optional("vram", &T::vram),
        optional("hfToken", &T::hf_token),
        optional("sourcePlan", &T::source_plan),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

}  // namespace tamber_worker::json
