// Planning one hub repository found in an import source: the regular files of
// its active snapshot, the units it offers (the whole repository, or one unit
// per GGUF quantisation carrying the shared files), the files of each unit,
// the stable id of every unit, and whether the repository may be linked,
// moved or copied into the primary cache. Reads the file system only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "model_import/owner_access.hpp"
#include "protocol/probe_response.hpp"
#include "router/module.hpp"

namespace tamber_worker::model_import {

namespace fs = std::filesystem;

// Walks stop this many directory levels below where they start.
inline constexpr unsigned kMaxSourceDepth = 16;
inline constexpr std::size_t kMaxImportUnits = 2048;
// Byte sums reported to the controller stay below this, so JSON keeps them exact.
inline constexpr std::uint64_t kSafeIntegerLimit = 1ull << 53;

inline constexpr std::string_view kOtherFilesystemReason = "source files and primary cache are on different filesystems";

// Run once per entry a walk reads; an error ends the walk with that very error.
using ImportCheck = std::function<std::expected<void, router::CommandError>()>;
[[nodiscard]] ImportCheck never_cancelled();
// Ends a walk at its next entry once the worker shuts down (a termination
// signal), with `kShutdownStopText`: no probe or cleanup holds the end of the
// process up.
[[nodiscard]] ImportCheck until_shutdown();
inline constexpr std::string_view kShutdownStopText = "stopped: the worker is shutting down";

using CommandFailure = std::unexpected<router::CommandError>;
// The plain-message command error.
[[nodiscard]] CommandFailure fail(std::string text);

struct PlannedFile {
    std::string rel_path;    // relative to the snapshot, "/"-separated
    fs::path source_path;    // the file, or a link's resolved target
    std::uint64_t size_bytes = 0;
    bool same_filesystem = false;  // on the primary cache's file system
    // Who besides root and the worker's user could have chosen its path
    // (`PathJudge`): the owner of a link that leads to it and of every entry
    // on the way, the link's and its own. It is read only with the rights
    // of each of them; by the worker when there are none.
    PathChoosers choosers;

    bool operator==(const PlannedFile&) const = default;
};

struct UnitSelection {
    std::string unit_id;
    std::vector<std::size_t> file_indices;         // ascending, every file the unit brings
    std::vector<std::size_t> weight_file_indices;  // its weight files

    bool operator==(const UnitSelection&) const = default;
};

struct RepositoryPlan {
    fs::path repo_dir;
    protocol::ProbeRepository repository;
    std::vector<PlannedFile> files;  // sorted by rel_path
    std::vector<UnitSelection> selections;
    std::vector<protocol::ProbeImportUnit> units;
    // Someone besides root and the worker's user can change the repository,
    // the path to it or to a file of it, or add entries to a folder of it:
    // it is only copied, each file with the rights `PlannedFile::choosers`
    // names.
    std::optional<ForeignTree> foreign;
};

struct PlanInput {
    std::string hf_repo;
    std::string revision;
    fs::path repo_dir;
    fs::path source_root;  // what sourceRelativePath is relative to
    fs::path boundary;     // link targets must stay inside it
    dev_t primary_device = 0;
    protocol::SourceOwnership ownership = protocol::SourceOwnership::External;
    std::uint64_t size_bytes = 0;
    bool has_absolute_symlink = false;
    // `SourceTreeTotals::foreign` and `own_foreign` of the repository.
    std::optional<ForeignTree> foreign;
    std::optional<ForeignTree> own_foreign;
    // Who could have chosen the path to the selected folder.
    PathChoosers chosen;
};

[[nodiscard]] std::expected<RepositoryPlan, router::CommandError> plan_repository(const PlanInput& input,
                                                                                const ImportCheck& check);

// SHA-256 over "tamber-model-import-unit-v1\0" and each text as a 64-bit
// big-endian length and its bytes; 64 lower-case hex digits.
[[nodiscard]] std::string import_unit_id(std::string_view kind, std::string_view hf_repo, std::string_view revision,
                                         std::string_view group_key);

[[nodiscard]] bool is_gguf_file(std::string_view rel_path);
[[nodiscard]] bool is_projector_file(std::string_view rel_path);
[[nodiscard]] bool is_weight_file(std::string_view rel_path);
// A final ".gguf" in any case removed.
[[nodiscard]] std::string strip_gguf_suffix(std::string_view text);
// The quantisation label of a GGUF file stem: the capture of the last
// quantisation token that starts the stem or follows "-", "." or "_" and ends
// it or is followed by one of them; the stem itself when there is none.
[[nodiscard]] std::string gguf_quant_label(std::string_view stem);

// Errors: "source size overflow", "source size exceeds the protocol's safe integer range".
[[nodiscard]] std::expected<std::uint64_t, router::CommandError> add_source_size(std::uint64_t sum, std::uint64_t add);
[[nodiscard]] protocol::ModeAvailability mode_availability(bool available, std::string_view reason);
// Why a source another user can change is neither linked nor moved.
[[nodiscard]] std::string foreign_source_reason(const ForeignTree& foreign);
// A link or a move unavailable for that reason only: the source is copied
// instead.
[[nodiscard]] bool copied_instead(const protocol::ModeAvailability& mode);

}  // namespace tamber_worker::model_import
