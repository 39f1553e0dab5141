// A folder of raw weights imported as a private model "tmbr/{slug}": every
// file hashed into a weights manifest whose root digest is the revision, a
// sidecar with the manifest and a few architecture figures, the files copied,
// hard-linked or moved into a staging repository and published into the
// primary hub cache. Blocking jobs of the import engine.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "cache/private_metadata.hpp"
#include "model_import/import_error.hpp"
#include "model_import/operation.hpp"
#include "model_import/staging_files.hpp"
#include "protocol/weights_manifest.hpp"
#include "util/json.hpp"

namespace tamber_worker::model_import {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t kConfigReadLimit = 4 * 1024 * 1024;

// What a file looked like when it was hashed.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    timespec modified{};
    timespec changed{};
};

struct PrivateSourceFile {
    std::string rel_path;
    fs::path source_path;  // the file, or a link's resolved target
    std::string sha256;    // filled by hashing
    std::uint64_t size_bytes = 0;
    FileIdentity identity;  // filled by hashing
};

// Lists the files of a raw folder (links inside it listed under their own
// path); refuses reserved ".tmbr." entries, links leaving the folder, special
// files and more than 16 levels. Ends once the walk it runs in is given up
// on (`walk_import_source`), which the operation's cancel does.
[[nodiscard]] ImportResult<> walk_private_model_tree(const fs::path& root, const fs::path& dir, const std::string& prefix,
                                                     unsigned depth, std::vector<PrivateSourceFile>& files,
                                                     bool& has_absolute_symlink);

// The first key giving a whole number from 1 to 2^31-1 (also as decimal
// text), looked up in `first` and, only when nothing is found there, in `second`.
[[nodiscard]] std::optional<std::uint64_t> lookup_architecture_value(const json::Value* first,
                                                                     const json::Value* second,
                                                                     std::span<const std::string_view> keys);
// The architecture figures of a parsed "config.json".
[[nodiscard]] cache::PrivateModelArchitecture architecture_from_config(const json::Value& config);

struct PrivateHashResult {
    std::vector<PrivateSourceFile> files;
    protocol::WeightsManifest manifest;
    std::uint64_t total_size = 0;
    bool has_absolute_symlink = false;
    cache::PrivateModelMetadata metadata;
};

[[nodiscard]] ImportResult<PrivateHashResult> hash_private_model_task(const ImportOperation& operation,
                                                                      const fs::path& source, ImportProgress& progress);

// Stages and publishes the private repository in `staging` as `destination`.
[[nodiscard]] ImportResult<> import_private_model_task(const ImportOperation& operation,
                                                       const PrivateHashResult& hashed, const fs::path& staging,
                                                       const fs::path& destination, ImportProgress& progress);

[[nodiscard]] fs::path snapshot_dir(const fs::path& repo_dir, std::string_view revision);

}  // namespace tamber_worker::model_import
