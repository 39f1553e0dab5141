// Placing a repository staged in the cache's private staging area into the
// primary hub cache: the ownership marker first, then one rename; a destination that already holds the same
// revision is accepted, one with another revision is never overwritten. And
// the move of a whole repository directory, renamed back when publication fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "cache/staging_area.hpp"
#include "model_import/import_error.hpp"
#include "model_import/operation.hpp"
#include "model_import/staging_files.hpp"

namespace tamber_worker::model_import {

namespace fs = std::filesystem;

struct PublishRequest {
    fs::path staging;
    fs::path destination;
    std::string repo_id;
    std::string revision;
    std::string node_id;
    // "import", or "selected-folder-import".
    std::string source_label = "import";
    bool cancellable = true;
    // The staging directory holds the operator's own files (a move): it is
    // discarded in favour of an existing destination only when that
    // destination is proven to be the same complete model.
    bool staging_holds_source = false;
    bool is_private = false;
    std::uint64_t size_bytes = 0;
};

// Blocking.
[[nodiscard]] ImportResult<> publish_imported_repository(const PublishRequest& request,
                                                         const ImportOperation& operation);

struct MoveRequest {
    fs::path source_repo_dir;
    PublishRequest publish;
    std::uint64_t size_bytes = 0;
};

// Blocking: renames the source repository into the staging name, publishes it,
// and renames it back when publication fails.
[[nodiscard]] ImportResult<> move_repository_task(const MoveRequest& request, const ImportOperation& operation,
                                                  ImportProgress& progress);

// The import's staging folder for `destination`, "<repo dir>.import-{key}"
// (`key` a `source_staging_key`: named by the source, never by what it
// claims) inside the area the import holds (0700, the worker's own), as a path
// through the area's descriptor: what the import writes there no other user
// can reach, and it is published into the hub with one rename between the
// area's and the hub's descriptors. What earlier releases staged for it
// beside the repository in the hub (".<repo dir>.tmbr-import-…",
// "<repo dir>.staging-tmp…") is removed when it is the worker's own, and so
// is every other copy staging "<repo dir>.import-…" of the area (one with an
// identity): a staging is continued only by an import of its own source.
// (The caller holds the repository's target lock.)
[[nodiscard]] ImportResult<fs::path> import_staging_name(const ImportOperation& operation, const fs::path& destination,
                                                         std::string_view key);

// Writes the repository's ownership marker whole (temporary file and rename).
[[nodiscard]] std::expected<void, std::string> write_import_marker(const fs::path& repo_dir, std::string_view repo_id,
                                                                   std::string_view revision, std::string_view node_id,
                                                                   std::string_view source_label);

}  // namespace tamber_worker::model_import
