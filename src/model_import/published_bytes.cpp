#include "model_import/published_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "model_import/fs_walk.hpp"
#include "model_import/staging_files.hpp"

namespace tamber_worker::model_import {

std::string snapshot_entry(std::string_view revision, std::string_view relative) {
    return fmt::format("snapshots/{}/{}", revision, relative);
}

namespace {

// Whether the files open at `published` and `source` hold the same bytes,
// read from their start to their end; cancellation stops it.
ImportResult<bool> same_bytes(int published, int source, const ImportOperation& operation) {
    std::vector<char> ours(kCopyChunkBytes);
    std::vector<char> theirs(kCopyChunkBytes);
    const auto fill = [](int fd, std::vector<char>& buffer) -> std::expected<std::size_t, int> {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t got = ::read(fd, buffer.data() + done, buffer.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(errno);
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    };
    for (;;) {
        if (operation.cancelled()) return std::unexpected(ModelImportError::cancelled());
        const auto ours_read = fill(published, ours);
        if (!ours_read) return std::unexpected(io_failure("read published file", ours_read.error()));
        const auto theirs_read = fill(source, theirs);
        if (!theirs_read) return std::unexpected(io_failure("read import source file", theirs_read.error()));
        if (*ours_read != *theirs_read || std::memcmp(ours.data(), theirs.data(), *ours_read) != 0) return false;
        if (*ours_read < ours.size()) return true;
    }
}

}  // namespace

// Whether the file `relative` of the snapshot of `revision` of the
// repository folder held holds the bytes of the source file `source` (read
// with `access`): the published file is opened beneath the folder, never
// through a link of its own. Errors name the file.
ImportResult<bool> published_file_matches(const cache::Repository& folder, std::string_view revision,
                                          std::string_view relative, const fs::path& source, const TreeAccess& access,
                                          const ImportOperation& operation) {
    auto published = folder.open_beneath(snapshot_entry(revision, relative), O_RDONLY | O_NONBLOCK);
    if (!published) {
        if (published.error().value() == ENOENT) return false;
        return std::unexpected(ModelImportError::io(
            fmt::format("open published file {}: {}", relative, system_text(published.error().value()))));
    }
    struct stat status {};
    if (::fstat(published->get(), &status) != 0) {
        return std::unexpected(io_failure(fmt::format("inspect published file {}", relative), errno));
    }
    if (!S_ISREG(status.st_mode)) return false;
    auto opened = access.open(source, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(io_failure(fmt::format("open import source {}", source.string()), opened.error()));
    return same_bytes(published->get(), opened->get(), operation);
}

}  // namespace tamber_worker::model_import
