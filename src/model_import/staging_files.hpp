// The building blocks with which an import assembles files in a staging
// directory beside their destination before publication: progress with its
// cancellation points, staging directories guarded by an identity file and
// named by the source they copy (so an interrupted copy resumes into the same
// directory, and only from the same source), directories that are real
// directories, and a resumable chunked copy that keeps its disk reservation
// honest, continues a file only from the same source file's bytes and can
// check a SHA-256. All blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "cache/disk_reservation.hpp"
#include "model_import/import_error.hpp"
#include "model_import/operation.hpp"
#include "protocol/model_import.hpp"
#include "transfer/activity_progress.hpp"

namespace tamber_worker::cache {
class StagingArea;
}  // namespace tamber_worker::cache

namespace tamber_worker::model_import {

namespace fs = std::filesystem;

inline constexpr std::size_t kCopyChunkBytes = 1024 * 1024;
// A kept copy of a file up to this size is copied again rather than resumed.
inline constexpr std::uint64_t kRecopiedFileBytes = 1024 * 1024;
inline constexpr std::string_view kSelectedFilesIdentity = "selected-files-v1";

// The "worker:activity" reporting of one import; restarting it begins a new
// phase with fresh counters.
class ImportProgress {
public:
    ImportProgress(const router::ModuleContext& context, std::string operation_id, std::string name);

    // Fresh counters, and the detail announced at once.
    void reset(std::string_view detail);
    void emit_detail(std::string_view detail) const { tracker_.emit_detail(detail); }
    void advance(std::string_view detail, std::uint64_t bytes, std::uint64_t expected) const {
        tracker_.advance(detail, bytes, expected);
    }
    [[nodiscard]] const transfer::ActivityProgress& tracker() const { return tracker_; }

private:
    const router::ModuleContext* context_;
    std::string operation_id_;
    std::string name_;
    transfer::ActivityProgress tracker_;
};

// Progress, then `Cancelled` when the operation was cancelled: the
// cancellation point of every loop of the import's blocking jobs.
[[nodiscard]] ImportResult<> advance_import_progress(const ImportOperation& operation, const ImportProgress& progress,
                                                     std::string_view detail, std::uint64_t bytes,
                                                     std::uint64_t expected);

[[nodiscard]] ImportResult<fs::path> import_staging_identity_path(const fs::path& staging);
// The folder beside the staging `staging` that holds the resume record of
// each file copied there ("<staging>.sources"), and the record of the file
// `rel_path` in it.
[[nodiscard]] fs::path import_resume_records_path(const fs::path& staging);
[[nodiscard]] fs::path import_resume_record_path(const fs::path& staging, std::string_view rel_path);
// What names an import's staging: the source folder `folder` (its device,
// inode and owner) read with the rights of `reader`, and `text` (a content
// digest where there is one), hashed. Nothing the source claims about itself
// (its repository's name, its refs) enters it, so no other user's source can
// choose the staging of the operator's import, nor the other way round.
[[nodiscard]] std::string source_staging_key(const struct stat& folder, uid_t reader, std::string_view text);
// The same for the folder `folder` as it is now, only looked at (O_PATH).
[[nodiscard]] ImportResult<std::string> source_staging_key_of(const fs::path& folder, uid_t reader,
                                                              std::string_view text);
// Removes whatever is at the path without following links; nothing when absent.
[[nodiscard]] ImportResult<> remove_stale_import_entry(const fs::path& path);
// A real directory at the path, replacing a file or link found there.
[[nodiscard]] ImportResult<> ensure_import_dir(const fs::path& path);
[[nodiscard]] ImportResult<> ensure_import_parent_dirs(const fs::path& root, std::string_view rel_path);
// The staging area the import holds since its start (`ImportOperation::area`);
// refused when it holds none.
[[nodiscard]] ImportResult<std::shared_ptr<const cache::StagingArea>> import_staging_area(
    const ImportOperation& operation);
// The entry `name` of the area the import holds, as a path through this
// process's descriptor table (/proc/self/fd/N/<name>): code that takes a path
// reaches the area judged at the start, whatever the hub's name holds later.
// Valid while the operation lives.
[[nodiscard]] ImportResult<fs::path> held_staging_path(const ImportOperation& operation, std::string_view name);
// The area's folder in the text of `error` named where it lies, not by the
// path `held_staging_path` reached it through.
void show_held_folders(const ImportOperation& operation, ModelImportError& error);
// The name inside `area` of the staging folder `staging`, a path
// `held_staging_path` handed out; any other is refused ("import staging {}
// lies outside the staging area {}").
[[nodiscard]] ImportResult<std::string> staging_name_in(const cache::StagingArea& area, const fs::path& staging);
// Removes the staging folder `staging` (see `staging_name_in`), its identity
// file and its resume records through the area the import holds, beneath its
// descriptor without following a link; nothing when absent.
[[nodiscard]] ImportResult<> reset_import_staging(const ImportOperation& operation, const fs::path& staging);
// Keeps a staging directory filled for the same identity, resets any other.
[[nodiscard]] ImportResult<> create_import_staging(const ImportOperation& operation, const fs::path& staging,
                                                   std::string_view identity);
// The size of a regular file staged at dir/rel_path (inside dir, not a link).
[[nodiscard]] std::optional<std::uint64_t> staged_file_resume_size(const fs::path& dir, std::string_view rel_path);

struct CopyRequest {
    fs::path source;
    fs::path destination;
    std::uint64_t planned_size = 0;
    std::string detail;
    std::uint64_t expected_total = 0;
    cache::DiskReservation* reservation = nullptr;
    std::optional<std::string> planned_sha256;
    // How the source is opened; the worker itself by path when none.
    const TreeAccess* access = nullptr;
    // Where the copy keeps the record of the source file it copies
    // (`import_resume_record_path`); without one a kept copy is never resumed.
    std::optional<fs::path> record;
};

// Copies source to destination, 1 MiB at a time, checking the free space of
// the destination's file system before every chunk and giving the written
// bytes back to the reservation; the finished file (an empty one too) is
// synced to disk before it is reported done. A copy an earlier attempt kept
// there is continued only when it is larger than `kRecopiedFileBytes`, its
// record names the source file opened now (device, inode, size,
// modification time, owner) and its bytes are the source's first bytes;
// otherwise the file is copied again from its start.
[[nodiscard]] ImportResult<> copy_import_file(const CopyRequest& request, const ImportOperation& operation,
                                              const ImportProgress& progress);

struct StagedFile {
    std::string rel_path;
    fs::path source_path;
    std::uint64_t size_bytes = 0;
    // How the source is opened: with the rights of the user who could have
    // put it there; the worker itself by path when none.
    std::shared_ptr<const TreeAccess> access;
};

// Links or copies the files of the selected units into `staging` (move is
// refused: a whole repository is moved by `move_repository_task`). A file
// read with another user's rights is only copied.
[[nodiscard]] ImportResult<> stage_selected_files_task(const std::vector<StagedFile>& files, const fs::path& staging,
                                                       protocol::ImportMode mode, const ImportOperation& operation,
                                                       ImportProgress& progress);

// The system's text for an errno value / error code joined to a context.
[[nodiscard]] ModelImportError io_failure(std::string_view context, int error);

}  // namespace tamber_worker::model_import
