// What one import ends with (the repositories published, found already
// present, or failed, with a status and a one-line summary), and the check of
// what already lies at a repository's destination in the primary hub cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model_import/import_error.hpp"
#include "util/json.hpp"

namespace tamber_worker::model_import {

namespace fs = std::filesystem;

struct PublishedRepository {
    std::string hf_repo;
    std::string revision;
    std::uint64_t size_bytes = 0;
    bool already_present = false;
    // Copied although a link or a move was asked for: the source can be
    // changed by another user. Said in the summary.
    bool copied_instead = false;
};

struct FailedRepository {
    std::string hf_repo;
    std::string reason;
};

enum class ImportStatus { Completed, Partial, Failed };

struct ImportOutcome {
    std::string operation_id;
    std::vector<PublishedRepository> published;
    std::vector<FailedRepository> failed;
    std::string summary;
    ImportStatus status = ImportStatus::Completed;

    [[nodiscard]] static ImportOutcome make(std::string operation_id, std::vector<PublishedRepository> published,
                                            std::vector<FailedRepository> failed);
    // {"operationId", "status", "published", "failed", "summary"}
    [[nodiscard]] json::Value to_value() const;
};

struct PlannedRepository {
    std::string hf_repo;
    std::string revision;
    std::uint64_t size_bytes = 0;
};

struct DestinationAbsent {};
struct DestinationPresent {
    std::uint64_t size_bytes = 0;
};
struct DestinationConflict {
    std::string reason;
};
using DestinationState = std::variant<DestinationAbsent, DestinationPresent, DestinationConflict>;

// Blocking. `is_private`: a raw-weights import, checked through its sidecar
// and verification marker instead of being measured.
[[nodiscard]] ImportResult<DestinationState> check_import_destination(const fs::path& repo_dir,
                                                                      const PlannedRepository& planned,
                                                                      bool is_private);
// The same for the repository folder `name` of the hub folder held by `hub`
// (shown as `hub_path`): the hub is never looked up by its name.
[[nodiscard]] ImportResult<DestinationState> check_import_destination(int hub, const fs::path& hub_path,
                                                                      std::string_view name,
                                                                      const PlannedRepository& planned,
                                                                      bool is_private);
// Bytes of the regular files below `dir`, links not followed, at most 16 levels deep.
[[nodiscard]] ImportResult<std::uint64_t> destination_tree_size(const fs::path& dir, unsigned depth = 0);

}  // namespace tamber_worker::model_import
