// What the worker knows of a host folder that might be imported into its
// primary model cache. Written as the reply of cmd:probe_model_folder and read
// back when the controller returns it, unchanged, as the plan of an import or
// clean-up. The writer writes every key; the reader ignores keys it does not
// know at every level (the payloads that carry it do not).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json_record.hpp"

namespace tamber_worker::protocol {

enum class ProbeFolderKind { HubCache, HubRepository, RawWeights };

// Where the folder lies in relation to the node's caches.
enum class SourceOwnership { Managed, Referenced, External };

struct ModeAvailability {
    bool available = false;
    std::optional<std::string> reason;  // why not; none when available
};

// One availability per import mode ("link", "move", "copy").
struct ProbeModes {
    ModeAvailability link;
    ModeAvailability move;
    ModeAvailability copy;
};

struct ProbeRepository {
    std::string hf_repo;
    std::string revision;
    std::uint64_t size_bytes = 0;
    std::string source_relative_path;  // "." when the probed folder is the repository
    std::vector<std::string> unit_ids;
    bool root_fully_listed = false;
    ProbeModes modes;
};

// The variants of an importable unit (see ProbeImportUnit).
namespace probe_unit {

// A whole repository snapshot.
struct Repository {
    std::string id;
    std::string label;
    std::uint64_t size_bytes = 0;
    ProbeModes modes;
    std::string hf_repo;
    std::string revision;
};

// One GGUF quantisation inside a repository that holds several.
struct GgufQuant {
    std::string id;
    std::string label;
    std::uint64_t size_bytes = 0;  // weight_bytes + shared_bytes
    ProbeModes modes;
    std::string hf_repo;
    std::string revision;
    std::string group_key;
    std::uint64_t weight_bytes = 0;
    std::uint64_t shared_bytes = 0;
    std::uint64_t shard_count = 0;
};

// The one unit of a folder of raw weights.
struct RawWeights {
    std::string id;
    std::string label;
    std::uint64_t size_bytes = 0;
    ProbeModes modes;
};

}  // namespace probe_unit

// One importable unit, tagged by "kind".
struct ProbeImportUnit {
    using Repository = probe_unit::Repository;
    using GgufQuant = probe_unit::GgufQuant;
    using RawWeights = probe_unit::RawWeights;

    std::variant<Repository, GgufQuant, RawWeights> variant;

    [[nodiscard]] const std::string& id() const;
    [[nodiscard]] std::uint64_t size_bytes() const;
    [[nodiscard]] const ProbeModes& modes() const;
};

struct ProbeModelFolderResponse {
    ProbeFolderKind kind = ProbeFolderKind::HubCache;
    std::string canonical_path;
    std::uint64_t repo_count = 0;
    std::uint64_t total_bytes = 0;
    SourceOwnership source_ownership = SourceOwnership::External;
    std::optional<std::string> suggested_slug;  // raw weights only
    std::vector<ProbeRepository> repositories;
    std::vector<ProbeImportUnit> units;
    ProbeModes modes;

    // The JSON object of every key, in table order (none as null).
    [[nodiscard]] json::Value to_value() const;
    // The record, or the JSON reader's error text.
    [[nodiscard]] static std::expected<ProbeModelFolderResponse, std::string> from_value(const json::Value& value);
};

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

template <>
struct Codec<protocol::ProbeFolderKind> : EnumCodec<protocol::ProbeFolderKind> {
    using E = protocol::ProbeFolderKind;
    static constexpr std::string_view name = "enum ProbeFolderKind";
    static constexpr std::array entries{EnumEntry<E>{"hub_cache", E::HubCache},
                                        EnumEntry<E>{"hub_repository", E::HubRepository},
                                        EnumEntry<E>{"raw_weights", E::RawWeights}};
};

template <>
struct Codec<protocol::SourceOwnership> : EnumCodec<protocol::SourceOwnership> {
    using E = protocol::SourceOwnership;
    static constexpr std::string_view name = "enum SourceOwnership";
    static constexpr std::array entries{EnumEntry<E>{"managed", E::Managed}, EnumEntry<E>{"referenced", E::Referenced},
                                        EnumEntry<E>{"external", E::External}};
};

template <>
struct Codec<protocol::ModeAvailability> : RecordCodec<protocol::ModeAvailability> {
    using T = protocol::ModeAvailability;
    static constexpr std::string_view name = "struct ModeAvailability";
    static constexpr auto fields = std::tuple{required("available", &T::available), optional("reason", &T::reason)};
};

template <>
struct Codec<protocol::ProbeModes> : RecordCodec<protocol::ProbeModes> {
    using T = protocol::ProbeModes;
    static constexpr std::string_view name = "struct ProbeModes";
    static constexpr auto fields =
        std::tuple{required("link", &T::link), required("move", &T::move), required("copy", &T::copy)};
};

template <>
struct Codec<protocol::ProbeRepository> : RecordCodec<protocol::ProbeRepository> {
    using T = protocol::ProbeRepository;
    static constexpr std::string_view name = "struct ProbeRepository";
    static constexpr auto fields = std::tuple{
        required("hfRepo", &T::hf_repo),       required("revision", &T::revision),
        required("sizeBytes", &T::size_bytes), required("sourceRelativePath", &T::source_relative_path),
        required("unitIds", &T::unit_ids),     required("rootFullyListed", &T::root_fully_listed),
        required("modes", &T::modes),
    };
};

template <>
struct Codec<protocol::ProbeImportUnit::Repository> : RecordCodec<protocol::ProbeImportUnit::Repository> {
    using T = protocol::ProbeImportUnit::Repository;
    static constexpr std::string_view name = "struct variant ProbeImportUnit::Repository";
    static constexpr auto fields = std::tuple{
        required("id", &T::id),       required("label", &T::label),     required("size_bytes", &T::size_bytes),
        required("modes", &T::modes), required("hf_repo", &T::hf_repo), required("revision", &T::revision),
    };
};

template <>
struct Codec<protocol::ProbeImportUnit::GgufQuant> : RecordCodec<protocol::ProbeImportUnit::GgufQuant> {
    using T = protocol::ProbeImportUnit::GgufQuant;
    static constexpr std::string_view name = "struct variant ProbeImportUnit::GgufQuant";
    static constexpr auto fields = std::tuple{
        required("id", &T::id),
        required("label", &T::label),
        required("size_bytes", &T::size_bytes),
        required("modes", &T::modes),
        required("hf_repo", &T::hf_repo),
        required("revision", &T::revision),
        required("group_key", &T::group_key),
        required("weight_bytes", &T::weight_bytes),
        required("shared_bytes", &T::shared_bytes),
        required("shard_count", &T::shard_count),
    };
};

template <>
struct Codec<protocol::ProbeImportUnit::RawWeights> : RecordCodec<protocol::ProbeImportUnit::RawWeights> {
    using T = protocol::ProbeImportUnit::RawWeights;
    static constexpr std::string_view name = "struct variant ProbeImportUnit::RawWeights";
    static constexpr auto fields = std::tuple{
        required("id", &T::id),
        required("label", &T::label),
        required("size_bytes", &T::size_bytes),
        required("modes", &T::modes),
    };
};

template <>
struct Codec<protocol::ProbeImportUnit> : TaggedUnionCodec<protocol::ProbeImportUnit> {
    using U = protocol::ProbeImportUnit;
    static constexpr std::string_view name = "internally tagged enum ProbeImportUnit";
    static constexpr std::string_view tag = "kind";
    static constexpr auto alternatives = &U::variant;
    static constexpr auto variants = std::tuple{
        variant<U::Repository>("repository"),
        variant<U::GgufQuant>("gguf_quant"),
        variant<U::RawWeights>("raw_weights"),
    };
};

template <>
struct Codec<protocol::ProbeModelFolderResponse> : RecordCodec<protocol::ProbeModelFolderResponse> {
    using T = protocol::ProbeModelFolderResponse;
    static constexpr std::string_view name = "struct ProbeModelFolderResponse";
    static constexpr auto fields = std::tuple{
        required("kind", &T::kind),
        required("canonicalPath", &T::canonical_path),
        required("repoCount", &T::repo_count),
        required("totalBytes", &T::total_bytes),
        required("sourceOwnership", &T::source_ownership),
        optional("suggestedSlug", &T::suggested_slug),
        required("repositories", &T::repositories),
        required("units", &T::units),
        required("modes", &T::modes),
    };
};

}  // namespace tamber_worker::json
