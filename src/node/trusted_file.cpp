/*
 * Reads and writes files only through folders that were judged on the way down from the root, and
 * turns a failed judgement into an error that names the folder and the fix. Reading goes through
 * judged_folders, whose callbacks let the core reader open and judge folders without knowing the
 * policy. Writing opens the parent with open_trusted_folder_of, then replaces the file beneath
 * that descriptor. Both sides hold on to the opened folder rather than its path, so a folder
 * renamed or swapped afterwards does not redirect the access.
 */
#include "node/trusted_file.hpp"

#include <cerrno>

#include <fcntl.h>

#include <fmt/format.h>

#include "core/mount_table.hpp"
#include "node/path_trust.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::node {

namespace {

// The folder a trusted file is read from, opened from `/` with every folder
// on the way judged on its descriptor (`open_judged_folder`); the file is
// then looked up beneath that descriptor.
std::expected<util::UniqueFd, TrustedFileError> open_trusted_folder(const std::filesystem::path& file,
                                                                    const std::filesystem::path& folder,
                                                                    uid_t worker) {
    // The file serves only to name the error; the folder alone is opened. errno is saved on the
    // next line, before string building or another call can change it.
    auto judged = open_judged_folder(folder, MakeMissing::No, worker);
    const int error = errno;
    if (judged) return std::move(judged->fd);
    const UntrustedFolder& problem = judged.error();
    using Kind = TrustedFileError::Kind;
    // A folder that is not there holds no file; one that is no folder, none either.
    if (problem.missing) {
        // NotFound stays apart from the other kinds so that a caller can tell an absent file from
        // one that must not be read.
        return std::unexpected(TrustedFileError{.kind = Kind::NotFound,
                                                .path = file.string(),
                                                .why = fmt::format("is missing: {} {}", problem.folder, problem.why),
                                                .fix = problem.fix,
                                                .error = ENOENT});
    }
    if (problem.unusable) {
        return std::unexpected(TrustedFileError{.kind = Kind::Unreadable,
                                                .path = file.string(),
                                                .why = fmt::format("cannot be read: {} {}", problem.folder, problem.why),
                                                .fix = problem.fix,
                                                .error = ENOTDIR});
    }
    // Without a status there is no owner or mode to report, so the text leaves them out. EACCES
    // fills in when errno is 0, so that the error never reads as success.
    if (!problem.status_known) {
        return std::unexpected(TrustedFileError{.kind = Kind::Unreadable,
                                                .path = file.string(),
                                                .why = fmt::format("cannot be read: {} {}", problem.folder, problem.why),
                                                .fix = problem.fix,
                                                .error = error != 0 ? error : EACCES});
    }
    return std::unexpected(TrustedFileError{
        .kind = Kind::NotTrusted,
        .path = file.string(),
        .why = fmt::format("lies below {} (owner uid {}, mode {:04o}), which {}: another user could change what is read",
                           problem.folder, problem.owner, problem.mode, problem.why),
        .fix = problem.fix});
}

}  // namespace

std::optional<std::string> on_unmounted_disk(const std::filesystem::path& path) {
    const auto disk = core::unmounted_disk_of(path);
    if (!disk) return std::nullopt;
    return core::unmounted_disk_text(path, *disk);
}

// The callbacks capture the path and the user by value, so the returned object may outlive both
// arguments.
core::TrustedFolders judged_folders(const std::filesystem::path& path, uid_t worker) {
    return core::TrustedFolders{
        .open = [path, worker](const std::filesystem::path& folder) { return open_trusted_folder(path, folder, worker); },
        // Judged already on the way; a link in it is followed only when it stays so.
        .judge_link_folder = [](const std::filesystem::path& folder, const struct stat& status,
                                uid_t user) -> std::optional<core::TrustedFolders::Verdict> {
            // Judges with the user handed to the callback, not a captured one, and from the status
            // already taken, so this callback depends on nothing in judged_folders' arguments.
            auto problem = judge_path_entry(folder.string(), status, user);
            if (!problem) return std::nullopt;
            return core::TrustedFolders::Verdict{.why = problem->why, .fix = problem->fix};
        }};
}

std::expected<TrustedFile, TrustedFileError> read_trusted_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                               Links links, uid_t worker) {
    return core::read_trusted_file(path, max_bytes, links, worker, judged_folders(path, worker));
}

std::expected<util::UniqueFd, TrustedFileError> open_trusted_file_folder(const std::filesystem::path& path, uid_t worker) {
    // A bare file name has no parent and means the current folder: "id" is looked up in ".",
    // "/a/id" in "/a".
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    return open_trusted_folder(path, folder, worker);
}

std::expected<TrustedFile, TrustedFileError> read_trusted_file_beneath(int folder, const std::filesystem::path& path,
                                                                       std::size_t max_bytes, Links links,
                                                                       uid_t worker) {
    // Starts from the usual callbacks and replaces only the opening, so folders behind links are
    // judged as in read_trusted_file. The descriptor must be that of the path's own parent, as
    // open_trusted_file_folder returns it; it is not judged again here.
    core::TrustedFolders held = judged_folders(path, worker);
    const std::filesystem::path own = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    held.open = [folder, path, own, worker](
                    const std::filesystem::path& asked) -> std::expected<util::UniqueFd, TrustedFileError> {
        // Another folder is one a link leads to: opened and judged from `/` as any.
        if (asked != own) return open_trusted_folder(path, asked, worker);
        // The callback gives away ownership of what it returns, so it returns a duplicate and the
        // caller's descriptor stays open. The caller must keep that one open until the read is
        // done.
        util::UniqueFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
        if (!copy.valid()) {
            const int error = errno;
            return std::unexpected(TrustedFileError{.kind = TrustedFileError::Kind::Unreadable,
                                                    .path = path.string(),
                                                    .why = fmt::format("cannot be read: {}", util::system_text(error)),
                                                    .fix = "raise the worker's limit of open files",
                                                    .error = error});
        }
        return copy;
    };
    return core::read_trusted_file(path, max_bytes, links, worker, held);
}

core::NodeIdStore judged_node_id_store() {
    // Taken once, when the store is made: later reads and writes judge against this user even if
    // the effective user changes.
    const uid_t worker = ::geteuid();
    // The folder is opened for the file being read, whichever it is (the
    // node id file, or the one of earlier starts).
    core::TrustedFolders folders{
        .open = [worker](const std::filesystem::path& folder) {
            return open_trusted_folder(folder / core::kNodeIdFileName, folder, worker);
        },
        .judge_link_folder = judged_folders({}, worker).judge_link_folder};
    return core::NodeIdStore{
        .folders = std::move(folders),
        .write = [worker](const core::NodeIdPlace& place, std::string_view id) -> std::expected<void, std::string> {
            // Mode 0644 lets other users read the id but not change it. Missing folders are made
            // only where the place asks for it.
            auto written = write_trusted_file(place.path, id, {.mode = 0644},
                                              place.make_folder ? MakeMissing::Yes : MakeMissing::No, worker);
            if (!written) return std::unexpected(written.error().reason());
            return {};
        }};
}

std::string TrustedWriteError::reason() const {
    // A missing folder is said as the system says it.
    if (!folder || folder->missing) return error.message();
    // The owner and mode are printed only when they were read and are themselves the reason, as in
    // "(owner uid 1000, mode 0775)".
    const UntrustedFolder& problem = *folder;
    if (problem.unusable || !problem.status_known) return fmt::format("{} {}; fix: {}", problem.folder, problem.why, problem.fix);
    return fmt::format("{} (owner uid {}, mode {:04o}) {}: root writes only beneath folders that only root or the "
                       "worker's user may change; fix: {}",
                       problem.folder, problem.owner, problem.mode, problem.why, problem.fix);
}

core::IoError as_io_error(const TrustedWriteError& error) {
    if (!error.folder) return core::IoError::from_code(error.error);
    // A refused folder is passed on as text, since the bare code would lose which folder it was
    // and how to fix it. Only a missing one keeps a kind of its own, so callers can still test for
    // NotFound.
    const core::IoError::Kind kind = error.folder->missing ? core::IoError::Kind::NotFound : core::IoError::Kind::Other;
    return core::IoError{kind, error.reason()};
}

std::string TrustedWriteError::text() const { return fmt::format("{}: {}", path, reason()); }

std::expected<JudgedFolder, TrustedWriteError> open_trusted_folder_of(const std::filesystem::path& path,
                                                                      MakeMissing make, uid_t worker) {
    const std::filesystem::path parent = path.parent_path();
    const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
    // Made or written there, it would land on the file system beneath the disk.
    if (const auto disk = core::unmounted_disk_of(folder)) {
        // Marked unusable so that reason() prints the cause and the fix without an owner and mode,
        // which were never read.
        return std::unexpected(TrustedWriteError{
            .folder = UntrustedFolder{.folder = folder.string(),
                                      .why = fmt::format("lies on a disk that is not mounted: {} is a mount point in "
                                                         "{} with nothing mounted on it",
                                                         disk->path, disk->declared_in),
                                      .fix = fmt::format("mount the disk at {}, or choose a place on a disk that is "
                                                         "mounted",
                                                         disk->path),
                                      .unusable = true},
            .error = std::error_code(ENODEV, std::generic_category()),
            .path = path.string()});
    }
    auto judged = open_judged_folder(folder, make, worker);
    const int system_error = errno;
    if (!judged) {
        // The system's error where the walk met one (a folder that cannot be made).
        const UntrustedFolder& problem = judged.error();
        // The order decides: missing wins, then a non-folder, then the saved errno, so a read-only
        // file system comes through as EROFS. A folder that others may change has no system error
        // and becomes EACCES. The text compared here must stay the same as the one the folder walk
        // gives.
        const int error = problem.missing                   ? ENOENT
                          : problem.why == "is not a folder" ? ENOTDIR
                          : problem.unusable && system_error != 0 ? system_error
                                                                  : EACCES;
        // The code is worked out before this move, because problem refers to the error being moved
        // from.
        return std::unexpected(TrustedWriteError{.folder = std::move(judged.error()),
                                                 .error = std::error_code(error, std::generic_category()),
                                                 .path = path.string()});
    }
    return std::move(*judged);
}

std::expected<JudgedFolder, TrustedWriteError> make_trusted_folder(const std::filesystem::path& folder, uid_t worker) {
    // Adding "." makes the folder itself the parent: "/a/b/." has the parent "/a/b", so b is made
    // and judged too. The error would then name "/a/b/.", hence the path is put back below.
    auto judged = open_trusted_folder_of(folder / ".", MakeMissing::Yes, worker);
    if (!judged) judged.error().path = folder.string();
    return judged;
}

std::expected<void, TrustedWriteError> write_trusted_file(const std::filesystem::path& path, std::string_view contents,
                                                          const util::AtomicWriteOptions& options, MakeMissing make,
                                                          uid_t worker) {
    const std::filesystem::path name = path.filename();
    // Checked before the folder is opened, so a path such as "/a/b/" makes no folders when
    // MakeMissing::Yes is given.
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(TrustedWriteError{.error = std::make_error_code(std::errc::is_a_directory),
                                                 .path = path.string()});
    }
    auto folder = open_trusted_folder_of(path, make, worker);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Only the bare name is looked up, beneath the descriptor just judged; folder must therefore
    // stay alive until the write returns.
    auto written = util::write_file_atomic_at(folder->fd.get(), name.native(), path.native(), contents, options);
    if (!written) {
        // No folder is set here, which is how reason() and as_io_error know to report the plain
        // system error.
        return std::unexpected(
            TrustedWriteError{.step = written.error().step, .error = written.error().error, .path = path.string()});
    }
    return {};
}

}  // namespace tamber_worker::node
