// The private model sidecar ".tmbr-private.json" inside a private repository
// directory (ids "tmbr/" + slug): the weights manifest the worker computed when
// it imported the model, plus a few architecture figures. The inventory and
// the origin listing report it only when it is valid for the repository and
// revision and agrees with the files of the snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/weights_manifest.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::cache {

struct PrivateModelArchitecture {
    std::optional<std::uint32_t> num_attention_heads;
    std::optional<std::uint32_t> num_key_value_heads;
    std::optional<std::uint32_t> max_position_embeddings;
    std::optional<std::uint32_t> hidden_size;
    std::optional<std::uint32_t> num_hidden_layers;

    bool operator==(const PrivateModelArchitecture&) const = default;
};

struct PrivateModelMetadata {
    std::uint32_t version = 1;
    // "tmbr/" and the slug: the repository id.
    std::string handle;
    protocol::WeightsManifest manifest;
    PrivateModelArchitecture architecture;

    bool operator==(const PrivateModelMetadata&) const = default;

    // Version 1, the handle is `repo_id` ("tmbr/" and a slug in normal form),
    // the manifest is consistent, its paths canonical, and its root digest is `revision`.
    [[nodiscard]] bool is_valid_for(std::string_view repo_id, std::string_view revision) const;
    // {"version", "handle", "manifest", "architecture"}; absent figures as null.
    [[nodiscard]] json::Value to_json() const;
};

// The private model naming rule's normal form of a slug ("model" when nothing usable remains).
[[nodiscard]] std::string normalize_private_slug(std::string_view text);

// The repository's sidecar when it is a regular file (never a link) of at most
// 64 MiB, valid for the repository and revision, and every manifest file of
// the snapshot resolves inside the repository directory to a regular file of
// the manifest's size; none otherwise.
[[nodiscard]] std::optional<PrivateModelMetadata> read_private_metadata(const std::filesystem::path& repo_dir,
                                                                       std::string_view repo_id,
                                                                       std::string_view revision);
[[nodiscard]] std::optional<json::Value> private_metadata_json(const std::filesystem::path& repo_dir,
                                                               std::string_view repo_id, std::string_view revision);

}  // namespace tamber_worker::cache

namespace tamber_worker::json {

template <>
struct Codec<cache::PrivateModelArchitecture> : RecordCodec<cache::PrivateModelArchitecture> {
    using T = cache::PrivateModelArchitecture;
    static constexpr std::string_view name = "struct PrivateModelArchitecture";
    static constexpr auto fields = std::tuple{
        optional("numAttentionHeads", &T::num_attention_heads),
        optional("numKeyValueHeads", &T::num_key_value_heads),
        optional("maxPositionEmbeddings", &T::max_position_embeddings),
        optional("hiddenSize", &T::hidden_size),
        optional("numHiddenLayers", &T::num_hidden_layers),
    };
};

template <>
struct Codec<cache::PrivateModelMetadata> : RecordCodec<cache::PrivateModelMetadata> {
    using T = cache::PrivateModelMetadata;
    static constexpr std::string_view name = "struct PrivateModelMetadata";
    static constexpr auto fields = std::tuple{
        required("version", &T::version),
        required("handle", &T::handle),
        required("manifest", &T::manifest),
        defaulted("architecture", &T::architecture),
    };
};

}  // namespace tamber_worker::json
