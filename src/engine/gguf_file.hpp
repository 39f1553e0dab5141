// The one GGUF file an engine that loads a local file is handed: found in the
// staged snapshot of the model, a sharded set counting as one file (its first
// shard), a recipe's pin choosing among several quantisations.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/launch_recipe.hpp"

namespace tamber_worker::engine {

// "hub/models--{owner}--{name}/snapshots/{revision}/{file}".
[[nodiscard]] std::string snapshot_file_path(std::string_view repo_id, std::string_view revision,
                                             std::string_view file);

// Whether `text` names exactly one entry of a folder: not empty, not "." or
// "..", without "/" or NUL.
[[nodiscard]] bool is_plain_path_component(std::string_view text);

// Blocking. The engine-side path of the model's one GGUF file: the storage
// root (the container path under the "docker" runtime, else the host path)
// joined with the file's place in the snapshot. The snapshot is the model's
// "revision" when it is one plain path component staged under the host path,
// else the revision its refs name. Fails with the operator-facing text when
// the model is not staged, has no GGUF file, or stages several quantisations
// and the recipe pins none of them (or one that is not staged), or when a
// file of the chosen one leads out of the repository (a link leaving it).
[[nodiscard]] std::expected<std::string, std::string> resolve_gguf_file(const std::filesystem::path& host_path,
                                                                        std::string_view container_path,
                                                                        std::string_view runtime_name,
                                                                        const protocol::ModelRef& model);

}  // namespace tamber_worker::engine
