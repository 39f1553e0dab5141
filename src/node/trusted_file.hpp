// The reader of the files the worker trusts (core/trusted_file.hpp), with the
// folders on the way judged as node/path_trust judges the path to a folder
// the worker writes into.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/config.hpp"
#include "core/trusted_file.hpp"
#include "node/path_trust.hpp"
#include "util/atomic_file.hpp"

namespace tamber_worker::node {

using core::as_io_error;
using core::kIdentityFileLimit;
using core::kIdFileLimit;
using core::kManifestFileLimit;
using core::kWorkerStateFileLimit;
using core::Links;
using core::TrustedFile;
using core::TrustedFileError;

// `core::read_trusted_file`: a link is followed only in a folder that
// `judge_path_entry` finds only root or the worker's user can change.
[[nodiscard]] std::expected<TrustedFile, TrustedFileError> read_trusted_file(const std::filesystem::path& path,
                                                                          std::size_t max_bytes,
                                                                          Links links = Links::FollowTrusted,
                                                                          uid_t worker = ::geteuid());

// The folder of the trusted file at `path`, opened and judged from `/` as
// `read_trusted_file` opens it, for a caller that reads more than one file
// of it as a set (`read_trusted_file_beneath`); the error is the one
// `read_trusted_file` gives of that file.
[[nodiscard]] std::expected<util::UniqueFd, TrustedFileError> open_trusted_file_folder(const std::filesystem::path& path,
                                                                                      uid_t worker = ::geteuid());

// `read_trusted_file` of the file `path` names, looked up beneath `folder`
// (its folder as `open_trusted_file_folder` or the walker opened and judged
// it) instead of a folder opened anew: whatever the path leads to meanwhile,
// the file is the one in the folder judged. `path` names it in messages.
[[nodiscard]] std::expected<TrustedFile, TrustedFileError> read_trusted_file_beneath(
    int folder, const std::filesystem::path& path, std::size_t max_bytes, Links links = Links::FollowTrusted,
    uid_t worker = ::geteuid());

// Why nothing of the worker's may be read or kept at `path`: it lies at or
// below a mount point the system declares with nothing mounted on it now
// (core/mount_table.hpp), its links followed as walked (a link to nothing
// too). What is there lies on the file system beneath the disk, and another
// one once it is mounted. "{path} lies on a disk that is not mounted: {mount
// point} is a mount point in {declaration} with nothing mounted on it";
// nothing when it lies on the disk meant for it.
[[nodiscard]] std::optional<std::string> on_unmounted_disk(const std::filesystem::path& path);

// The folders of a trusted file at `path` as `read_trusted_file` takes them.
[[nodiscard]] core::TrustedFolders judged_folders(const std::filesystem::path& path, uid_t worker = ::geteuid());

// The node id's folder taken as every other trusted file's: read and written
// beneath it as opened and judged from `/` (core::WorkerConfig::from_env).
[[nodiscard]] core::NodeIdStore judged_node_id_store();

// Why a file the worker keeps was not written.
struct TrustedWriteError {
    // The folder cannot be written beneath: another user can change it (or
    // it is missing, or no folder); `folder` says which and the fix.
    std::optional<UntrustedFolder> folder;
    // Else the step of the whole-file write that failed, and the system's error.
    util::AtomicWriteStep step = util::AtomicWriteStep::Stage;
    std::error_code error;
    std::string path;

    // Why, with the fix when there is one; a missing folder as the system says it.
    [[nodiscard]] std::string reason() const;
    // "{path}: {reason}".
    [[nodiscard]] std::string text() const;
};

// Writes `contents` whole as the file at `path` (util::write_file_atomic_at)
// beneath its folder as `open_judged_folder` opened and judged it from `/`:
// root never writes into a folder another user can change, nor follows a
// path they could exchange on the way. With MakeMissing::Yes the missing
// folders are made on the way (0755), judged as well.
[[nodiscard]] std::expected<void, TrustedWriteError> write_trusted_file(const std::filesystem::path& path,
                                                                       std::string_view contents,
                                                                       const util::AtomicWriteOptions& options,
                                                                       MakeMissing make = MakeMissing::No,
                                                                       uid_t worker = ::geteuid());

// The error as the file operations' error: a write that failed as the system
// said it; a folder that cannot be written beneath with why and the fix.
[[nodiscard]] core::IoError as_io_error(const TrustedWriteError& error);

// The folder of a file the worker keeps, opened and judged as
// `write_trusted_file` does, for a caller that does more in it than one
// write (a link, an exchange, a lock); the error as that of a write there.
// A folder on a disk that is not mounted (`on_unmounted_disk`) is neither
// made nor written beneath.
[[nodiscard]] std::expected<JudgedFolder, TrustedWriteError> open_trusted_folder_of(const std::filesystem::path& path,
                                                                                   MakeMissing make = MakeMissing::No,
                                                                                   uid_t worker = ::geteuid());

// A folder the worker keeps files in (made where missing, 0755), opened and
// judged from `/` as `write_trusted_file` does, for a caller that then works
// in it by path: every folder on the way is one only root or the worker's
// user can change, so the path keeps leading where it was judged to.
[[nodiscard]] std::expected<JudgedFolder, TrustedWriteError> make_trusted_folder(const std::filesystem::path& folder,
                                                                                uid_t worker = ::geteuid());

}  // namespace tamber_worker::node
