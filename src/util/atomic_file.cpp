/*
 * Replaces a file in one step: the new contents go to a temporary file beside the target, are
 * synced to disk, and are then renamed over the target. A reader that opens the target therefore
 * finds either the old contents or the complete new ones. One writer works by path and the other
 * relative to an open folder descriptor; both share the step that fills and closes the temporary
 * file. When a step up to the rename fails, the target is left as it was and the failed step is
 * reported.
 */
#include "util/atomic_file.hpp"

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::util {

namespace {

const log::Target atomic_file_logger{"tamber_worker::util::atomic_file"};

// The process id plus 64 random bits in 16 hex digits, so concurrent writers of one target pick
// different names; process 42 gets ".tmp.42." and then the digits.
std::string temporary_suffix() {
    std::random_device source;
    return fmt::format(".tmp.{}.{:08x}{:08x}", ::getpid(), source(), source());
}

}  // namespace

// A write may accept only part of the bytes, so the rest is offered again: 4 of 10 written leaves
// 6. On false, errno still holds the cause and a part may already be written.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

std::expected<void, std::error_code> fsync_directory(const std::filesystem::path& directory) {
    // A bare file name such as "state.json" has an empty parent path, which means the current
    // directory.
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_system_error());
    const int status = ::fsync(fd);
    // Taken before the close, which could overwrite errno.
    const std::error_code error = status == 0 ? std::error_code{} : last_system_error();
    ::close(fd);
    if (error) return std::unexpected(error);
    return {};
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                                                       const AtomicWriteOptions& options) {
    auto written = write_file_atomic_steps(target, contents, options);
    if (!written) return std::unexpected(written.error().error);
    return {};
}

namespace {

// Writes, owns, secures and syncs the new file, then closes it (also when a
// step failed); the error of the first step that failed, else none.
std::error_code persist_temporary(int fd, std::string_view contents, const AtomicWriteOptions& options) {
    std::error_code error;
    if (!write_all(fd, contents)) error = last_system_error();
    // An id of -1 tells fchown to leave that one unchanged, so owner and group can be set
    // separately.
    if (!error && (options.owner || options.group) &&
        ::fchown(fd, options.owner.value_or(static_cast<uid_t>(-1)), options.group.value_or(static_cast<gid_t>(-1))) != 0) {
        error = last_system_error();
    }
    // Follows the ownership change, which can clear set-id bits, and unlike the mode given at
    // creation is not reduced by the umask.
    if (!error && ::fchmod(fd, options.mode) != 0) error = last_system_error();
    // Must precede the rename, or a crash could leave the target's name on incomplete data.
    if (!error && ::fsync(fd) != 0) error = last_system_error();
    if (::close(fd) != 0 && !error) error = last_system_error();
    return error;
}

}  // namespace

std::expected<void, AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& target,
                                                                std::string_view contents,
                                                                const AtomicWriteOptions& options) {
    const std::filesystem::path directory = target.parent_path();
    // The same folder keeps both names on one file system, which rename requires.
    std::filesystem::path temporary = target;
    temporary += temporary_suffix();

    // A mode of 0644 starts as 0600, so group and others get no access until the owner and final
    // mode are set.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode & 0600);
    // Nothing is unlinked here: with O_EXCL, a name that already exists belongs to someone else.
    if (fd < 0) return std::unexpected(AtomicWriteFailure{AtomicWriteStep::Stage, last_system_error()});
    if (const std::error_code error = persist_temporary(fd, contents, options)) {
        ::unlink(temporary.c_str());
        return std::unexpected(AtomicWriteFailure{AtomicWriteStep::Persist, error});
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const std::error_code error = last_system_error();
        ::unlink(temporary.c_str());
        return std::unexpected(AtomicWriteFailure{AtomicWriteStep::Publish, error});
    }
    // The new contents are in place once renamed: reporting a failure now
    // would make the caller believe the old file still stands. A directory
    // that cannot be synced only leaves the rename's durability in doubt.
    if (auto synced = fsync_directory(directory); !synced) {
        atomic_file_logger.warn("could not sync the directory after replacing a file",
                                {{"path", target.string()}, {"error", synced.error().message()}});
    }
    return {};
}

// The descriptor keeps naming the same folder even if its path is renamed meanwhile. It stays open
// for the caller, and `display` serves only the log.
std::expected<void, AtomicWriteFailure> write_file_atomic_at(int folder, std::string_view name,
                                                             std::string_view display, std::string_view contents,
                                                             const AtomicWriteOptions& options) {
    const std::string target(name);
    const std::string temporary = target + temporary_suffix();

    const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            options.mode & 0600);
    if (fd < 0) return std::unexpected(AtomicWriteFailure{AtomicWriteStep::Stage, last_system_error()});
    if (const std::error_code error = persist_temporary(fd, contents, options)) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return std::unexpected(AtomicWriteFailure{AtomicWriteStep::Persist, error});
    }
    if (::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0) {
        const std::error_code error = last_system_error();
        ::unlinkat(folder, temporary.c_str(), 0);
        return std::unexpected(AtomicWriteFailure{AtomicWriteStep::Publish, error});
    }
    // As above: in place once renamed.
    if (::fsync(folder) != 0) {
        atomic_file_logger.warn("could not sync the directory after replacing a file",
                                {{"path", std::string(display)}, {"error", last_system_error().message()}});
    }
    return {};
}

}  // namespace tamber_worker::util
