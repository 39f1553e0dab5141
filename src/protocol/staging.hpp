// Payloads of the staging commands: stage a model (and an engine image),
// cancel or throttle a running staging operation, give it more sources, report
// inference pressure, describe a cached model's files, publish a model to the
// shared origin. Only read, never written by the worker.
//
// Reading: unknown keys ignored (cmd:describe_model_files refuses them), a
// repeated key refused, positional form with every position present. The value
// checks that must hold before a handler acts are part of the read (their
// texts are the reader's message); repository ids that become cache paths
// must be complete safe ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/launch_recipe.hpp"
#include "protocol/source_plan.hpp"
#include "protocol/weights_manifest.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::protocol {

enum class StorageTarget { Primary, Shared };

// An engine image to stage along with the model.
struct StageEngine {
    std::string docker_image;
    std::optional<LanRegistrySource> source;
};

// cmd:stage_resources
struct StageResourcesPayload {
    ModelRef model;
    std::optional<StageEngine> engine;
    std::optional<std::string> hf_token;
    std::optional<ModelSourcePlan> source_plan;
    // Handed to the staging pipeline unchanged.
    bool direct_download = false;
    StorageTarget target_storage = StorageTarget::Primary;
    std::string operation_id;
    std::optional<std::uint64_t> max_bytes_per_second;
    std::optional<std::uint64_t> max_connections;
};

// cmd:cancel_stage_resources. When "purge" is set, a "repoId" that is given
// must be a complete safe id (blank is left to the purge, which refuses it).
struct StageControlCommand {
    std::string operation_id;
    StorageTarget target_storage = StorageTarget::Primary;
    bool purge = false;
    std::optional<std::string> repo_id;
};

// "repoId is required when purge is true" for a purge without a repository.
// The handler asks this after it has stopped the operation.
[[nodiscard]] std::optional<std::string> purge_target_problem(const StageControlCommand& command);

// cmd:update_stage_limits; checked: no byte rate or a positive one, and a
// positive connection count.
struct StageOperationLimits {
    std::string operation_id;
    std::optional<std::uint64_t> max_bytes_per_second;
    std::uint64_t max_connections = 0;
};

// cmd:extend_stage_sources
struct ExtendStageSourcesPayload {
    std::string operation_id;
    std::vector<ModelSourceRef> sources;
};

// cmd:update_inference_pressure
struct InferencePressure {
    bool active = false;
    // "throttled" keeps transfers at the floor rate; anything else gives none.
    std::string mode = "strict";
    std::optional<std::uint64_t> floor_bytes_per_second;

    // The floor rate transfers keep while pressure is active: the given floor
    // when active, exactly "throttled" and above 0; otherwise 0.
    [[nodiscard]] std::uint64_t floor_rate() const;
};

// cmd:describe_model_files; checked: a complete safe repository id and an
// exact 40- or 64-digit hexadecimal revision.
struct DescribeModelFilesPayload {
    std::string hf_repo;
    std::string revision;
};

// cmd:seed_model_to_origin; checked: "hfRepo", trimmed, is not empty and is a
// complete safe repository id. The handler works with the trimmed id.
struct SeedModelPayload {
    std::string hf_repo;
    std::optional<std::string> revision;
    std::optional<WeightsManifest> manifest;
};

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

template <>
struct Codec<protocol::StorageTarget> : EnumCodec<protocol::StorageTarget> {
    using E = protocol::StorageTarget;
    static constexpr std::string_view name = "string or map";
    static constexpr std::array entries{EnumEntry<E>{"primary", E::Primary}, EnumEntry<E>{"shared", E::Shared}};
};

template <>
struct Codec<protocol::StageEngine> : RecordCodec<protocol::StageEngine> {
    using T = protocol::StageEngine;
    static constexpr std::string_view name = "struct StageEngine";
    static constexpr auto fields = std::tuple{
        required("dockerImage", &T::docker_image),
        optional("source", &T::source),
    };
};

template <>
struct Codec<protocol::StageResourcesPayload> : RecordCodec<protocol::StageResourcesPayload> {
    using T = protocol::StageResourcesPayload;
    static constexpr std::string_view name = "struct StageResourcesPayload";
    static constexpr auto fields = std::tuple{
        required("model", &T::model),
        optional("engine", &T::engine),
        optional("hfToken", &T::hf_token),
        optional("sourcePlan", &T::source_plan),
        defaulted("directDownload", &T::direct_download),
        required("targetStorage", &T::target_storage),
        required("operationId", &T::operation_id),
        optional("maxBytesPerSecond", &T::max_bytes_per_second),
        optional("maxConnections", &T::max_connections),
    };
};

template <>
struct Codec<protocol::StageControlCommand> : RecordCodec<protocol::StageControlCommand> {
    using T = protocol::StageControlCommand;
    static constexpr std::string_view name = "struct StageControlCommand";
    static constexpr auto fields = std::tuple{
        required("operationId", &T::operation_id),
        required("targetStorage", &T::target_storage),
        defaulted("purge", &T::purge),
        optional("repoId", &T::repo_id),
    };
    static std::optional<std::string> check(const T& command);
};

template <>
struct Codec<protocol::StageOperationLimits> : RecordCodec<protocol::StageOperationLimits> {
    using T = protocol::StageOperationLimits;
    static constexpr std::string_view name = "struct StageOperationLimits";
    static constexpr auto fields = std::tuple{
        required("operationId", &T::operation_id),
        optional("maxBytesPerSecond", &T::max_bytes_per_second),
        required("maxConnections", &T::max_connections),
    };
    static std::optional<std::string> check(const T& limits);
};

template <>
struct Codec<protocol::ExtendStageSourcesPayload> : RecordCodec<protocol::ExtendStageSourcesPayload> {
    using T = protocol::ExtendStageSourcesPayload;
    static constexpr std::string_view name = "struct ExtendStageSourcesPayload";
    static constexpr auto fields = std::tuple{
        required("operationId", &T::operation_id),
        required("sources", &T::sources),
    };
};

template <>
struct Codec<protocol::InferencePressure> : RecordCodec<protocol::InferencePressure> {
    using T = protocol::InferencePressure;
    static constexpr std::string_view name = "struct InferencePressure";
    static constexpr auto fields = std::tuple{
        required("active", &T::active),
        defaulted("mode", &T::mode),
        optional("floorBytesPerSecond", &T::floor_bytes_per_second),
    };
};

template <>
struct Codec<protocol::DescribeModelFilesPayload> : RecordCodec<protocol::DescribeModelFilesPayload> {
    using T = protocol::DescribeModelFilesPayload;
    static constexpr std::string_view name = "struct DescribeModelFilesPayload";
    static constexpr auto fields = std::tuple{
        required("hfRepo", &T::hf_repo),
        required("revision", &T::revision),
    };
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject};
    static std::optional<std::string> check(const T& payload);
};

template <>
struct Codec<protocol::SeedModelPayload> : RecordCodec<protocol::SeedModelPayload> {
    using T = protocol::SeedModelPayload;
    static constexpr std::string_view name = "struct SeedModelPayload";
    static constexpr auto fields = std::tuple{
        required("hfRepo", &T::hf_repo),
        optional("revision", &T::revision),
        optional("manifest", &T::manifest),
    };
    static std::optional<std::string> check(const T& payload);
};

}  // namespace tamber_worker::json
