#include "model_import/published_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "model_import/fs_walk.hpp"
#include "model_import/source_reads.hpp"
#include "model_import/staging_files.hpp"

namespace tamber_worker::model_import {

std::string snapshot_entry(std::string_view revision, std::string_view relative) {
    return fmt::format("snapshots/{}/{}", revision, relative);
}

namespace {

// Whether the file open at `published` and the source file hold the same
// bytes, read from their start to their end: the source as every read of an
// import source is, so one whose file system (or owner's process) stops
// answering ends the comparison, as cancellation does.
ImportResult<bool> same_bytes(int published, SourceFile& source, const fs::path& shown, const TreeAccess& access,
                              const ImportOperation& operation) {
    std::vector<char> ours(kSourceReadBytes);
    // Up to `wanted` bytes of the published file at its position.
    const auto fill = [&](std::size_t wanted) -> std::expected<std::size_t, int> {
        std::size_t done = 0;
        while (done < wanted) {
            const ssize_t got = ::read(published, ours.data() + done, wanted - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(errno);
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    };
    for (std::uint64_t offset = 0;;) {
        if (operation.cancelled()) return std::unexpected(ModelImportError::cancelled());
        auto theirs = source.read(offset, kSourceReadBytes);
        if (!theirs) {
            if (operation.cancelled()) return std::unexpected(ModelImportError::cancelled());
            return std::unexpected(ModelImportError::io(
                fmt::format("read import source file {}: {}", shown.string(), source_error_text(theirs.error(), &access))));
        }
        // At the source's end the published file must end too.
        const std::size_t wanted = theirs->empty() ? 1 : theirs->size();
        const auto ours_read = fill(wanted);
        if (!ours_read) return std::unexpected(io_failure("read published file", ours_read.error()));
        if (theirs->empty()) return *ours_read == 0;
        if (*ours_read != theirs->size() || std::memcmp(ours.data(), theirs->data(), theirs->size()) != 0) return false;
        offset += theirs->size();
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
    auto opened = open_source(access, source, O_RDONLY | O_NONBLOCK,
                              SourceWait{[&operation] { return operation.cancelled(); }});
    if (!opened) {
        if (operation.cancelled()) return std::unexpected(ModelImportError::cancelled());
        return std::unexpected(ModelImportError::io(
            fmt::format("open import source {}: {}", source.string(), source_error_text(opened.error(), &access))));
    }
    return same_bytes(published->get(), *opened, source, access, operation);
}

}  // namespace tamber_worker::model_import
