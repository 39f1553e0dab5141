// The private model sidecar ".tmbr-private.json" inside a private repository
// directory (ids "tmbr/" + slug): the weights manifest the worker computed when
// it imported the model, plus a few architecture figures. This is the one
// reader of the format for every caller (the import, the inventory, the
// origin listing): it refuses unknown and repeated keys at every level and a
// missing "architecture", and a sidecar that reads is used only when it is
// valid for the repository and revision and agrees with the snapshot's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/source_tree.hpp"
#include "protocol/weights_manifest.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::cache {

struct PrivateModelArchitecture {
    std::optional<std::uint64_t> num_attention_heads;
    std::optional<std::uint64_t> num_key_value_heads;
    std::optional<std::uint64_t> max_position_embeddings;
    std::optional<std::uint64_t> hidden_size;
    std::optional<std::uint64_t> num_hidden_layers;

    bool operator==(const PrivateModelArchitecture&) const = default;
};

struct PrivateModelMetadata {
    std::uint32_t version = 1;
    // "tmbr/" and the slug: the repository id.
    std::string handle;
    protocol::WeightsManifest manifest;
    PrivateModelArchitecture architecture;

    bool operator==(const PrivateModelMetadata&) const = default;

    // Version 1; the handle is `repo_id`, "tmbr/" and a slug of 1 to 64 bytes
    // of lower-case letters, digits, "-", "." and "_" that begins and ends with
    // a letter or digit and holds no "--" or ".."; a version-1 manifest of 1 to
    // 100000 files whose root digest is `revision` (64 lower-case hex digits),
    // consistent, below 2^53 bytes in all; architecture figures in 1 to 2^31-1;
    // each file path canonical, no component beginning ".tmbr.", listed once,
    // with a lower-case SHA-256 and a size below 2^53.
    [[nodiscard]] bool is_valid_for(std::string_view repo_id, std::string_view revision) const;
    // {"version", "handle", "manifest", "architecture"}; absent figures as null.
    [[nodiscard]] json::Value to_json() const;
};

// The sidecar read from its text (shape only; validity is `is_valid_for`).
[[nodiscard]] json::Result<PrivateModelMetadata> parse_private_model_metadata(std::string_view text);

// Valid for the repository and revision, and every manifest file is among the
// listed (path, size) pairs with its size (a path listed twice counts with its last size).
[[nodiscard]] bool private_metadata_matches_files(const PrivateModelMetadata& metadata, std::string_view repo_id,
                                                  std::string_view revision,
                                                  const std::vector<std::pair<std::string, std::uint64_t>>& files);

// The private model naming rule's normal form of a slug ("model" when nothing usable remains).
[[nodiscard]] std::string normalize_private_slug(std::string_view text);

// The repository's sidecar when it is a regular file (never a link) of at most
// 64 MiB, valid for the repository and revision, and every manifest file of
// the snapshot is a regular file of the manifest's size, or a link that
// resolves inside the repository to one; none otherwise. The repository is
// read through descriptors (cache/source_tree.hpp): no link is followed on
// the disk, none into a linked folder.
[[nodiscard]] std::optional<PrivateModelMetadata> read_private_metadata(const std::filesystem::path& repo_dir,
                                                                       std::string_view repo_id,
                                                                       std::string_view revision);
// The same for the repository folder held open at `repo`.
[[nodiscard]] std::optional<PrivateModelMetadata> read_private_metadata_at(int repo, std::string_view repo_id,
                                                                          std::string_view revision);
// The same for a repository already opened and read (`shape` and `sizes` of
// the whole repository, from `read_tree_shape`).
[[nodiscard]] std::optional<PrivateModelMetadata> read_private_metadata(
    const SourceFolder& repo, const TreeShape& shape, const std::map<std::string, std::uint64_t>& sizes,
    std::string_view repo_id, std::string_view revision);
[[nodiscard]] std::optional<json::Value> private_metadata_json(const std::filesystem::path& repo_dir,
                                                               std::string_view repo_id, std::string_view revision);
[[nodiscard]] std::optional<json::Value> private_metadata_json(const SourceFolder& repo, const TreeShape& shape,
                                                               const std::map<std::string, std::uint64_t>& sizes,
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
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject};
};

template <>
struct Codec<cache::PrivateModelMetadata> : RecordCodec<cache::PrivateModelMetadata> {
    using T = cache::PrivateModelMetadata;
    static constexpr std::string_view name = "struct PrivateModelMetadata";
    static constexpr auto fields = std::tuple{
        required("version", &T::version),
        required("handle", &T::handle),
        required("manifest", &T::manifest),
        required("architecture", &T::architecture),
    };
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject};
};

}  // namespace tamber_worker::json
