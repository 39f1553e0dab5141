/*
 * Copies regular files by descriptor and notices when the source changed underneath.
 * copy_whole_file opens the file, compares its mount if asked to and hands it to an attempt, which
 * can call copy_whole_bytes. A false from the attempt means the bytes do not match the status
 * taken at opening, and only that leads to a second opening; an error ends the work at once.
 */
#include "cache/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "cache/cache_copy.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::cache {

namespace {

CopyError whole_file_write_failed(const std::string& path, std::error_code error) {
    return {CopyError::Kind::Context, fmt::format("cannot write {}", path), error};
}

CopyError whole_file_read_failed(const std::string& path, std::error_code error) {
    return CopyError::read_failure(fmt::format("cannot read {}: {}", path, error.message()), error.value());
}

bool same_change_time(const struct timespec& first, const struct timespec& second) {
    return first.tv_sec == second.tv_sec && first.tv_nsec == second.tv_nsec;
}

}  // namespace

// write may take fewer bytes than asked, so the loop goes on from where it stopped. On an error
// the bytes already taken stay in `fd`, and the caller must treat the output as partial.
std::expected<void, std::error_code> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(util::last_system_error());
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

std::expected<bool, CopyError> copy_whole_bytes(const SourceFile& source, int out, std::uint64_t offset,
                                                const std::string& path, const BlockCheck& check) {
    // The length at opening is the limit: bytes appended later are not read, and the status
    // comparison at the end reports the growth.
    const auto size = static_cast<std::uint64_t>(source.status.st_size);
    if (offset > 0 && ::lseek(out, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return std::unexpected(whole_file_write_failed(path, util::last_system_error()));
    }
    // The inner min keeps the subtraction from wrapping. With size 100 and offset 150 it gives 100
    // - 100 = 0, an empty buffer, and the loop below does not run.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlockBytes, size - std::min(size, offset))));
    // A sparse file (fewer blocks than its length needs) stays sparse: blocks
    // of zeros are skipped over rather than written, and the length is set
    // at the end. A dense file is written as it reads.
    const bool sparse = static_cast<std::uint64_t>(source.status.st_blocks) * 512 < size;
    bool hole_at_end = false;
    std::uint64_t at = offset;
    while (at < size) {
        if (auto checked = check(std::nullopt); !checked) return std::unexpected(std::move(checked.error()));
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        // pread leaves the source's own position alone, so only `at` decides what is read, while
        // `out` advances by its own position.
        const ssize_t got = ::pread(source.fd.get(), buffer.data(), want, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(whole_file_read_failed(path, util::last_system_error()));
        }
        // Shorter than when it was opened: truncated meanwhile.
        if (got == 0) return false;
        const auto count = static_cast<std::size_t>(got);
        // The flag is set anew for each block, so after the loop it tells whether the last one was
        // skipped. A dense file is not scanned for zeros.
        hole_at_end = sparse && std::all_of(buffer.data(), buffer.data() + count, [](char c) { return c == 0; });
        if (hole_at_end) {
            if (::lseek(out, static_cast<off_t>(count), SEEK_CUR) < 0) {
                return std::unexpected(whole_file_write_failed(path, util::last_system_error()));
            }
        } else if (auto written = write_all(out, buffer.data(), count); !written) {
            return std::unexpected(whole_file_write_failed(path, written.error()));
        }
        at += static_cast<std::uint64_t>(got);
        if (auto checked = check(static_cast<std::uint64_t>(got)); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    // Seeking past the end does not lengthen a file. Without this, a copy ending in skipped zeros
    // would be too short.
    if (hole_at_end && ::ftruncate(out, static_cast<off_t>(at)) != 0) {
        return std::unexpected(whole_file_write_failed(path, util::last_system_error()));
    }
    // A write anywhere in the file, an append or a truncation moves the
    // change time; equal length alone would miss a rewrite in place.
    struct stat now {};
    if (::fstat(source.fd.get(), &now) != 0) return std::unexpected(whole_file_read_failed(path, util::last_system_error()));
    return now.st_size == source.status.st_size && same_change_time(now.st_ctim, source.status.st_ctim);
}

std::optional<CopyError> other_mount_problem(const MountIdentity& repository, int fd, const std::string& path) {
    const auto entry = mount_identity(fd);
    if (!entry) return whole_file_read_failed(path, util::last_system_error());
    if (same_mount(*entry, repository)) return std::nullopt;
    return CopyError::refusal(
        fmt::format("refusing {}: it lies on another file system than the repository (a mount inside it)", path));
}

std::expected<void, CopyError> copy_whole_file(const SourceFolder& from, std::string_view name,
                                               const MountIdentity* repository, const FileAttempt& attempt) {
    // Each round opens the name afresh, so the second attempt is measured against a new status and
    // also follows a file replaced under the same name.
    for (const bool again : {false, true}) {
        auto source = from.file(name);
        if (!source) return std::unexpected(std::move(source.error()));
        if (repository != nullptr) {
            if (auto problem = other_mount_problem(*repository, source->fd.get(), from.display(name))) {
                return std::unexpected(std::move(*problem));
            }
        }
        auto done = attempt(*source, again);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) return {};
    }
    // Not a refusal: once the file holds still, a next attempt copies it.
    CopyError changed = CopyError::refusal(fmt::format("{} changed while it was copied", from.display(name)));
    changed.cause = CopyError::Cause::Transient;
    return std::unexpected(std::move(changed));
}

// The owner matters even when the mode denies writing, since an owner can change the mode. Root's
// file with 0644 passes, with 0664 it does not.
bool may_hard_link(const struct stat& status) {
    const bool owner = status.st_uid == 0 || status.st_uid == ::geteuid();
    return owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// For example 04775 becomes 0755, 0664 becomes 0644, and 0600 stays as it is.
mode_t copied_mode(mode_t mode) { return mode & 0755; }

}  // namespace tamber_worker::cache
