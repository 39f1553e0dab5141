// Whole-file writes: a reader sees the old file or the new one, never a part.
// The data goes to a fresh temporary file beside the target (created with the
// final permission bits, never through a symbolic link), is fsynced, renamed
// over the target, and the directory is fsynced so the rename survives power loss.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace tamber_worker::util {

struct AtomicWriteOptions {
    // Permission bits of the new file (applied with fchmod, so the umask does not narrow them).
    mode_t mode = 0644;
    // Owner to set before the rename; nothing: keep the creating user.
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
};

[[nodiscard]] std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                                     std::string_view contents,
                                                                     const AtomicWriteOptions& options = {});

// Which step of a whole-file write failed, for callers whose errors name it.
enum class AtomicWriteStep {
    Stage,          // creating the temporary file
    Persist,        // writing, owning, securing or syncing it
    Publish,        // renaming it over the target
};

struct AtomicWriteFailure {
    AtomicWriteStep step;
    std::error_code error;
};

// write_file_atomic, telling which step failed.
[[nodiscard]] std::expected<void, AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& target,
                                                                              std::string_view contents,
                                                                              const AtomicWriteOptions& options = {});

// write_file_atomic_steps for the file `name` (one plain entry name) of the
// folder held by `folder` (O_RDONLY|O_DIRECTORY): the temporary file, the
// rename and the sync all go through that descriptor, so nothing renamed or
// exchanged on the path to the folder can move the write elsewhere. `display`
// names the file in the log.
[[nodiscard]] std::expected<void, AtomicWriteFailure> write_file_atomic_at(int folder, std::string_view name,
                                                                           std::string_view display,
                                                                           std::string_view contents,
                                                                           const AtomicWriteOptions& options = {});

// Writes all of `bytes` to `fd`, again after an interruption; false on any
// other failure, with errno telling why.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// fsync of a directory, so that a rename or a new entry in it is durable.
[[nodiscard]] std::expected<void, std::error_code> fsync_directory(const std::filesystem::path& directory);

}  // namespace tamber_worker::util
