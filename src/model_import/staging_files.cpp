/*
 * Prepares the staging folder of a model import and fills it with copies or hard links of the
 * source files. A staging named x has two siblings: x.identity says what it was made for, and
 * x.sources holds one record per large source file. Copying goes through `create_import_staging`,
 * which keeps an earlier staging only when its identity matches, then `ensure_import_parent_dirs`
 * and `copy_import_file` for each file, which continues from bytes already there once record and
 * content both agree. Linking starts from an emptied staging every time. Resets go through the
 * staging area the operation holds, so the staging path must be one built by `held_staging_path`.
 */
#include "model_import/staging_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/staging_area.hpp"
#include "cache/tree_removal.hpp"
#include "model_import/fs_walk.hpp"
#include "model_import/source_reads.hpp"
#include "util/atomic_file.hpp"
#include "util/hashing.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::model_import {

namespace {

// The hub that holds import stagings may be writable by others: removed
// from the parent's descriptor, links never followed.
std::expected<void, std::string> remove_tree(const fs::path& path) {
    if (auto removed = cache::remove_entry(path); !removed) return std::unexpected(removed.error().display());
    return {};
}

// Makes a single read of at most 4096 bytes, and any failure to open or read yields an empty
// string. Callers compare the result with the text they expect, so a missing file counts as a
// mismatch, not as an error. With O_NOFOLLOW a symbolic link in the file's place does not open.
std::string read_small_file(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return {};
    std::string text(4096, '\0');
    const ssize_t got = ::read(fd.get(), text.data(), text.size());
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// Reads exactly `length` bytes at the file's position; false on an early end.
std::expected<bool, int> read_exact(int fd, unsigned char* buffer, std::size_t length) {
    // A read may return fewer bytes than asked, so the rest is asked for until `length` is
    // reached. An interrupted call is repeated and does not lose what was read before it.
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::read(fd, buffer + done, length - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

// Takes the error number as a value: errno has to be handed over before another call can overwrite
// it.
ModelImportError io_failure(std::string_view context, int error) {
    return ModelImportError::io(fmt::format("{}: {}", context, system_text(error)));
}

// The context is kept as a pointer and must outlive this object. The tracker is built from the
// members, since the parameters have been moved from by then, which needs `operation_id_` and
// `name_` declared before `tracker_`.
ImportProgress::ImportProgress(const router::ModuleContext& context, std::string operation_id, std::string name)
    : context_(&context),
      operation_id_(std::move(operation_id)),
      name_(std::move(name)),
      tracker_(transfer::ActivityProgress::new_model(context, operation_id_, name_)) {}

// Puts a fresh tracker for the same operation and name in place of the old one, so a new phase
// does not report on top of the last one's progress.
void ImportProgress::reset(std::string_view detail) {
    tracker_ = transfer::ActivityProgress::new_model(*context_, operation_id_, name_);
    tracker_.emit_detail(detail);
}

// Reports first and looks for a cancel afterwards. Called with 0 bytes it serves as a cancel
// checkpoint that adds nothing to the bytes done, which is how the copy loops use it.
ImportResult<> advance_import_progress(const ImportOperation& operation, const ImportProgress& progress,
                                       std::string_view detail, std::uint64_t bytes, std::uint64_t expected) {
    progress.advance(detail, bytes, expected);
    if (operation.cancelled()) return std::unexpected(ModelImportError::cancelled());
    return {};
}

// Staging "x" gets "x.identity" next to it, not inside it, so the file never mixes with the model
// files. A path ending in a slash has no file name and is rejected.
ImportResult<fs::path> import_staging_identity_path(const fs::path& staging) {
    const std::string name = staging.filename().string();
    if (name.empty() || !util::is_valid_utf8(name)) {
        return std::unexpected(ModelImportError::rejected("import staging name is not valid UTF-8"));
    }
    return staging.parent_path() / (name + ".identity");
}

fs::path import_resume_records_path(const fs::path& staging) {
    return staging.parent_path() / (staging.filename().string() + ".sources");
}

// The relative path is hashed so that a nested path becomes one flat name: "a/b.bin" gives 64 hex
// digits directly under the records folder, and no subfolders are needed there.
fs::path import_resume_record_path(const fs::path& staging, std::string_view rel_path) {
    util::Sha256 hasher;
    hasher.update(rel_path);
    return import_resume_records_path(staging) / util::to_hex(hasher.finish());
}

// The numbers come first, one to a line, and the free `text` last, so two different sets of inputs
// cannot run together into the same hashed bytes. The first 32 hex digits (128 bits) are kept. The
// same folder read as another user gets another key.
std::string source_staging_key(const struct stat& folder, uid_t reader, std::string_view text) {
    util::Sha256 hasher;
    hasher.update(fmt::format("import-source-v1\n{}\n{}\n{}\n{}\n", static_cast<std::uint64_t>(folder.st_dev),
                              static_cast<std::uint64_t>(folder.st_ino), folder.st_uid, reader));
    hasher.update(text);
    return util::to_hex(hasher.finish()).substr(0, 32);
}

ImportResult<std::string> source_staging_key_of(const fs::path& folder, uid_t reader, std::string_view text) {
    // O_PATH needs no read permission on the folder itself, and taking the status from the
    // descriptor ties device, inode and owner to the one folder that was opened.
    const util::UniqueFd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!opened.valid() || ::fstat(opened.get(), &status) != 0) {
        return std::unexpected(io_failure(fmt::format("inspect import source {}", folder.string()), errno));
    }
    return source_staging_key(status, reader, text);
}

// Succeeds when nothing is at `path`, so callers need not look first. A folder is removed with its
// contents, anything else is unlinked.
ImportResult<> remove_stale_import_entry(const fs::path& path) {
    auto status = entry_status(path);
    if (!status) {
        if (status.error() == ENOENT) return {};
        return std::unexpected(io_failure("inspect stale import entry", status.error()));
    }
    if (S_ISDIR(status->st_mode)) {
        if (auto removed = remove_tree(path); !removed) {
            return std::unexpected(ModelImportError::io("remove stale directory: " + removed.error()));
        }
        return {};
    }
    // ENOENT is accepted here too: the entry may have gone since its status was read, and its
    // absence is all that is wanted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(io_failure("remove stale file", errno));
    }
    return {};
}

// A folder already there is left with its contents, which lets a resumed import keep its files.
// Anything else at the path is removed before the folder is created.
ImportResult<> ensure_import_dir(const fs::path& path) {
    auto status = entry_status(path);
    if (status && S_ISDIR(status->st_mode)) return {};
    if (!status && status.error() != ENOENT) return std::unexpected(io_failure("inspect import directory", status.error()));
    if (status) {
        if (auto removed = remove_stale_import_entry(path); !removed) return removed;
    }
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return std::unexpected(ModelImportError::io("create safe import directory: " + error.message()));
    return {};
}

// Creates the folders above a staged file one level at a time, so that each passes through
// `ensure_import_dir`. For "a/b/c.bin" these are the root, root/a and root/a/b.
ImportResult<> ensure_import_parent_dirs(const fs::path& root, std::string_view rel_path) {
    if (auto ensured = ensure_import_dir(root); !ensured) return ensured;
    const fs::path relative(rel_path);
    fs::path current = root;
    std::vector<fs::path> components(relative.begin(), relative.end());
    if (components.empty()) return {};
    // The last component is the file's own name and gets no folder; for "c.bin" only the root is
    // ensured.
    components.pop_back();
    for (const fs::path& component : components) {
        const std::string text = component.string();
        // Each folder component is checked before it is joined, because ".." would climb out of
        // the root and a component with a root path would replace `current` altogether.
        if (text.empty() || text == "." || text == ".." || component.has_root_path()) {
            return std::unexpected(ModelImportError::rejected("private import path is no longer canonical"));
        }
        current /= component;
        if (auto ensured = ensure_import_dir(current); !ensured) return ensured;
    }
    // Catches a path such as "/", whose only component was dropped above before the loop could
    // look at it.
    if (relative.has_root_path() || rel_path.empty()) {
        return std::unexpected(ModelImportError::rejected("private import path is no longer canonical"));
    }
    return {};
}

// Hands out shared ownership, so the area and its descriptor stay alive while the caller works
// with them. An operation without an area is an error here, so callers can dereference the result.
ImportResult<std::shared_ptr<const cache::StagingArea>> import_staging_area(const ImportOperation& operation) {
    if (!operation.area()) return std::unexpected(ModelImportError::io("the import holds no staging area"));
    return operation.area();
}

namespace {

// A path that reaches the folder open at `fd` through this process's descriptor table.
fs::path held_folder_path(int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }

}  // namespace

// With the area open at descriptor 7, "x" becomes /proc/self/fd/7/x. Such a path leads to the held
// folder even if that folder is renamed meanwhile, but it works only in this process and only
// while the descriptor stays open.
ImportResult<fs::path> held_staging_path(const ImportOperation& operation, std::string_view name) {
    auto area = import_staging_area(operation);
    if (!area) return std::unexpected(std::move(area.error()));
    return held_folder_path((*area)->fd()) / name;
}

// Paths under /proc/self/fd mean nothing to a user, so the error is given the area's real path to
// show instead. Without an area the error stays as it is.
void show_held_folders(const ImportOperation& operation, ModelImportError& error) {
    if (const auto& area = operation.area()) {
        error.show_folder_as(held_folder_path(area->fd()).native(), area->path().native());
    }
}

ImportResult<std::string> staging_name_in(const cache::StagingArea& area, const fs::path& staging) {
    // The parent is compared as text, so the staging must be spelled through the descriptor; the
    // area's real path is rejected even though it names the same folder. With descriptor 7,
    // /proc/self/fd/7/x passes and yields "x", while /proc/self/fd/7/x/y does not.
    if (staging.parent_path() != held_folder_path(area.fd()) || !staging.has_filename()) {
        return std::unexpected(ModelImportError::rejected(fmt::format(
            "import staging {} lies outside the staging area {}", staging.string(), area.path().string())));
    }
    return staging.filename().string();
}

// Removes the folder, its identity and its resume records by name within the held area. The first
// failure ends it. If the folder is gone but the identity remains, `create_import_staging` still
// starts over, since it wants both.
ImportResult<> reset_import_staging(const ImportOperation& operation, const fs::path& staging) {
    auto area = import_staging_area(operation);
    if (!area) return std::unexpected(std::move(area.error()));
    auto name = staging_name_in(**area, staging);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto removed = (*area)->remove(*name); !removed) {
        return std::unexpected(ModelImportError::io("reset import staging: " + removed.error().display()));
    }
    if (auto removed = (*area)->remove(*name + ".identity"); !removed) {
        return std::unexpected(ModelImportError::io("reset import staging identity: " + removed.error().display()));
    }
    if (auto removed = (*area)->remove(*name + ".sources"); !removed) {
        return std::unexpected(ModelImportError::io("reset import resume records: " + removed.error().display()));
    }
    return {};
}

// Leaves a staging folder that belongs to `identity`: an earlier one with its files if it was made
// for the same identity, else an empty one. The stored text is trimmed before the comparison but
// `identity` is not, so an identity with outer white space, or one longer than 4096 bytes, never
// matches and nothing is kept.
ImportResult<> create_import_staging(const ImportOperation& operation, const fs::path& staging,
                                     std::string_view identity) {
    auto identity_path = import_staging_identity_path(staging);
    if (!identity_path) return std::unexpected(std::move(identity_path.error()));
    auto identity_status = entry_status(*identity_path);
    auto staging_status = entry_status(staging);
    const bool keep = identity_status && S_ISREG(identity_status->st_mode) && staging_status &&
                      S_ISDIR(staging_status->st_mode) &&
                      util::trim_white_space(read_small_file(*identity_path)) == identity;
    if (!keep) {
        if (auto reset = reset_import_staging(operation, staging); !reset) return reset;
    }
    std::error_code error;
    fs::create_directories(staging, error);
    if (error) return std::unexpected(ModelImportError::io("create import staging: " + error.message()));
    // Written after the reset and the folder's creation. A stop before this point leaves a new
    // staging without an identity, which the next attempt discards; writing it first could vouch
    // for files of another import.
    if (auto written = util::write_file_atomic(*identity_path, identity); !written) {
        return std::unexpected(ModelImportError::io("write import staging identity: " + written.error().message()));
    }
    return {};
}

// Only tells how much may be left from an earlier attempt, for planning the disk space;
// `copy_import_file` decides for itself what it keeps. Both paths are resolved, so a file reached
// through a link that leads out of `dir` does not count.
std::optional<std::uint64_t> staged_file_resume_size(const fs::path& dir, std::string_view rel_path) {
    const fs::path path = dir / fs::path(rel_path);
    auto status = entry_status(path);
    if (!status || !S_ISREG(status->st_mode)) return std::nullopt;
    auto canonical_dir = canonical_path(dir);
    auto canonical_file = canonical_path(path);
    if (!canonical_dir || !canonical_file || !lies_strictly_within(*canonical_file, *canonical_dir)) return std::nullopt;
    return static_cast<std::uint64_t>(status->st_size);
}

namespace {

// The record of the source file open at `status`: what a resumed copy must
// find again before it continues from the bytes kept.
std::string source_record(const struct stat& status) {
    // Any change of size, time, inode, device or owner makes the line differ. Nanoseconds are
    // padded to nine digits: 7 s and 5 ns read as 7.000000005.
    return fmt::format("import-source-file-v1 device={} inode={} size={} modified={}.{:09} owner={}\n",
                       static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                       static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                       static_cast<std::int64_t>(status.st_mtim.tv_nsec), status.st_uid);
}

// Whether the `kept` bytes at the start of `destination` are the first
// bytes of `source`, both read from their start; the kept bytes go into
// `hasher` as they are read. `destination` is left at `kept` when they are.
// A source that stops answering fails as `source_failure` words it.
template <typename SourceFailure>
ImportResult<bool> kept_prefix_matches(SourceFile& source, int destination, std::uint64_t kept, util::Sha256* hasher,
                                       const CopyRequest& request, const ImportOperation& operation,
                                       const ImportProgress& progress, const SourceFailure& source_failure) {
    std::vector<unsigned char> ours(kCopyChunkBytes);
    for (std::uint64_t read = 0; read < kept;) {
        if (auto step = advance_import_progress(operation, progress, request.detail, 0, request.expected_total); !step) {
            return std::unexpected(std::move(step.error()));
        }
        // The source may give fewer bytes than asked. The same number is then read from the staged
        // file and `read` advances by it, which keeps both sides in step.
        auto original = source.read(read, static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, kept - read)));
        if (!original) return std::unexpected(source_failure("read", original.error()));
        const std::size_t length = original->size();
        // A source that ends before the kept bytes do is a mismatch, not an error: the caller then
        // copies from the start.
        if (length == 0) return false;
        auto staged = read_exact(destination, ours.data(), length);
        if (!staged) {
            return std::unexpected(
                io_failure(fmt::format("read resumed copy {}", request.destination.string()), staged.error()));
        }
        // Earlier chunks are already in `hasher` when this returns false, so the caller has to
        // begin a new hash.
        if (!*staged || std::memcmp(ours.data(), original->data(), length) != 0) return false;
        if (hasher != nullptr) hasher->update(std::span<const unsigned char>(ours.data(), length));
        read += length;
    }
    return true;
}

}  // namespace

// Copies one file up to its planned size, or continues an earlier copy after checking its record
// and comparing the bytes kept. A cancel or a failed read or write leaves the partial file in
// place for a later attempt; only a wrong hash removes it.
ImportResult<> copy_import_file(const CopyRequest& request, const ImportOperation& operation,
                                const ImportProgress& progress) {
    const std::string destination_text = request.destination.string();
    const std::string source_text = request.source.string();
    // What an earlier attempt kept is a candidate for resuming only when it
    // is a regular file no longer than the source, of a file large enough to
    // be worth it, with a record; anything else in the way goes.
    std::uint64_t kept = 0;
    if (auto status = entry_status(request.destination); status) {
        const auto size = static_cast<std::uint64_t>(status->st_size);
        if (!S_ISREG(status->st_mode)) {
            if (auto removed = remove_stale_import_entry(request.destination); !removed) return removed;
        } else if (request.record && request.planned_size > kRecopiedFileBytes && size <= request.planned_size) {
            // Only a candidate: the record and then the comparison with the source can each set it
            // back to 0. A file kept at its full planned size is compared in the same way, and
            // then the copy loop has nothing to do.
            kept = size;
        }
    } else if (status.error() != ENOENT) {
        return std::unexpected(io_failure("inspect copy destination", status.error()));
    }

    // A source whose file system (or owner's process) stops answering ends
    // the copy, as a cancel or a shutdown does.
    const TreeAccess& access = request.access != nullptr ? *request.access : *TreeAccess::worker();
    const auto source_failure = [&](std::string_view what, int error) -> ModelImportError {
        // Asked first, because a cancel also ends the wait for the source with an error, which
        // would otherwise be reported as an I/O failure.
        if (operation.cancelled()) return ModelImportError::cancelled();
        return ModelImportError::io(fmt::format("{} copy source {}{}: {}", what, source_text,
                                                what == "open" ? access.rights_text() : "",
                                                source_error_text(error, &access)));
    };
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the check
    // for a regular file below then turns it away.
    auto opened = open_source(access, request.source, O_RDONLY | O_NONBLOCK,
                              SourceWait{[&operation] { return operation.cancelled(); }});
    if (!opened) return std::unexpected(source_failure("open", opened.error()));
    SourceFile& source = *opened;
    // Taken from the open descriptor, so the type check and the record describe the very file that
    // is read, whatever happens to its path later.
    auto source_status = source.status();
    if (!source_status) return std::unexpected(source_failure("inspect", source_status.error()));
    if (!S_ISREG(source_status->st_mode)) {
        return std::unexpected(ModelImportError::changed(fmt::format("copy source {} is not a regular file", source_text)));
    }
    const std::string record = source_record(*source_status);
    // The record must name the very source file opened now, unchanged since
    // the kept bytes were written.
    if (kept > 0 && util::trim_white_space(read_small_file(*request.record)) != util::trim_white_space(record)) kept = 0;

    // Opened for reading as well, since kept bytes are compared with the source, and without
    // O_TRUNC, which would destroy them. O_NOFOLLOW refuses a link in the file's place.
    util::UniqueFd destination(::open(request.destination.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!destination.valid()) {
        return std::unexpected(io_failure(fmt::format("open copy destination {}", destination_text), errno));
    }
    std::optional<util::Sha256> hasher;
    if (request.planned_sha256) hasher.emplace();
    if (kept > 0) {
        auto same = kept_prefix_matches(source, destination.get(), kept, hasher ? &*hasher : nullptr, request,
                                        operation, progress, source_failure);
        if (!same) return std::unexpected(std::move(same.error()));
        if (!*same) {
            // The hash has already taken in the chunks that did match, so it starts anew along
            // with the copy.
            kept = 0;
            if (hasher) hasher.emplace();
        }
    }
    std::uint64_t offset = kept;
    if (offset == 0) {
        // A fresh start: nothing of an earlier attempt stays, and the record
        // of this source is on the disk before its first byte is copied.
        if (::ftruncate(destination.get(), 0) != 0) {
            return std::unexpected(io_failure(fmt::format("truncate copy destination {}", destination_text), errno));
        }
        // The same size condition as for resuming, so a small file gets no record. The record
        // comes after the truncation: the other way round, a stop in between could leave old bytes
        // beside a record of the new source.
        if (request.record && request.planned_size > kRecopiedFileBytes) {
            std::error_code error;
            fs::create_directories(request.record->parent_path(), error);
            if (error) return std::unexpected(ModelImportError::io("create import resume records: " + error.message()));
            if (auto written = util::write_file_atomic(*request.record, record); !written) {
                return std::unexpected(ModelImportError::io("write import resume record: " + written.error().message()));
            }
        }
    }
    // Needed even at offset 0: the comparison moved the file position and ftruncate does not move
    // it back, so writing on from there would leave a gap of zeros at the start.
    if (::lseek(destination.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return std::unexpected(io_failure(fmt::format("seek copy destination {}", destination_text), errno));
    }

    // Bounded by the planned size, so bytes added to the source since are not copied. With a
    // planned size of 0 the loop is skipped and the file stays empty.
    while (offset < request.planned_size) {
        if (auto step = advance_import_progress(operation, progress, request.detail, 0, request.expected_total); !step) {
            return step;
        }
        if (request.reservation != nullptr) {
            if (auto headroom = request.reservation->check_headroom(); !headroom) {
                return std::unexpected(ModelImportError::io(headroom.error().display()));
            }
        }
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, request.planned_size - offset));
        // The bytes are valid only until the next call on `source`, so they are written and hashed
        // before the loop comes round again.
        auto read = source.read(offset, wanted);
        if (!read) return std::unexpected(source_failure("read", read.error()));
        const std::size_t got = read->size();
        if (got == 0) {
            return std::unexpected(
                ModelImportError::io(fmt::format("copy source {} ended before its planned size", source_text)));
        }
        // The read may have waited a long time, so a cancel is looked for again before the chunk
        // is written.
        if (auto step = advance_import_progress(operation, progress, request.detail, 0, request.expected_total); !step) {
            return step;
        }
        const std::string_view chunk(reinterpret_cast<const char*>(read->data()), got);
        if (!util::write_all(destination.get(), chunk)) {
            return std::unexpected(io_failure("write copy destination", errno));
        }
        // Chunks follow the kept prefix in file order, so the hash covers the whole file even when
        // the copy was resumed.
        if (hasher) hasher->update(*read);
        if (request.reservation != nullptr) request.reservation->consume(static_cast<std::uint64_t>(got));
        progress.advance(request.detail, static_cast<std::uint64_t>(got), request.expected_total);
        offset += static_cast<std::uint64_t>(got);
    }
    // A finished copy must be on the disk before anything relies on it: a
    // power loss could otherwise leave a zero-filled tail that a resumed
    // copy keeps as done.
    if (::fsync(destination.get()) != 0) {
        return std::unexpected(io_failure(fmt::format("sync copy destination {}", destination_text), errno));
    }

    if (hasher && request.planned_sha256) {
        // The file is removed so that no later attempt takes it for a usable start. A failure to
        // remove it is ignored, as the mismatch is what the caller has to learn.
        if (util::to_hex(hasher->finish()) != *request.planned_sha256) {
            std::error_code ignored;
            fs::remove(request.destination, ignored);
            return std::unexpected(ModelImportError::changed(
                fmt::format("copied file {} does not match its planned sha256", destination_text)));
        }
    }
    return {};
}

// Move is refused, Copy resumes what it can, and any other mode makes hard links with no fallback
// to copying. The files' sizes are summed before anything on disk is touched.
ImportResult<> stage_selected_files_task(const std::vector<StagedFile>& files, const fs::path& staging,
                                         protocol::ImportMode mode, const ImportOperation& operation,
                                         ImportProgress& progress) {
    std::uint64_t total = 0;
    for (const StagedFile& file : files) {
        if (__builtin_add_overflow(total, file.size_bytes, &total)) {
            return std::unexpected(ModelImportError::rejected("selected import size overflow"));
        }
    }
    if (mode == protocol::ImportMode::Move) {
        return std::unexpected(ModelImportError::rejected("partial move cannot stage selected files"));
    }
    if (mode == protocol::ImportMode::Copy) {
        constexpr std::string_view kDetail = "copying selected model files";
        progress.reset(kDetail);
        if (auto created = create_import_staging(operation, staging, kSelectedFilesIdentity); !created) return created;
        std::uint64_t resumed = 0;
        for (const StagedFile& file : files) {
            // Files no larger than `kRecopiedFileBytes` are copied again in full and earn no
            // credit. The cap keeps one file from counting for more than its own size.
            const std::uint64_t kept =
                file.size_bytes > kRecopiedFileBytes
                    ? std::min(file.size_bytes, staged_file_resume_size(staging, file.rel_path).value_or(0))
                    : 0;
            if (__builtin_add_overflow(resumed, kept, &resumed)) {
                return std::unexpected(ModelImportError::rejected("selected copy progress overflow"));
            }
        }
        // For two files above that limit, of sizes 100 and 50, with 30 of the first already
        // staged, 150 - 30 = 120 is reserved and is also the total that progress is measured
        // against.
        const std::uint64_t remaining = total > resumed ? total - resumed : 0;
        auto reservation = cache::DiskReservation::reserve(staging, remaining);
        if (!reservation) return std::unexpected(ModelImportError::io(reservation.error().display()));
        for (const StagedFile& file : files) {
            if (operation.cancelled()) return std::unexpected(ModelImportError::cancelled());
            if (auto parents = ensure_import_parent_dirs(staging, file.rel_path); !parents) return parents;
            // No planned hash is given, so these copies are not checked against one. The
            // reservation and the access are passed as plain pointers; their owners here outlive
            // the call.
            const CopyRequest request{file.source_path,     staging / file.rel_path,
                                      file.size_bytes,      std::string(kDetail),
                                      remaining,            &*reservation,
                                      std::nullopt,         file.access.get(),
                                      import_resume_record_path(staging, file.rel_path)};
            if (auto copied = copy_import_file(request, operation, progress); !copied) return copied;
        }
        return {};
    }
    // A hard link is the same file under a second name, so whoever can write to the source could
    // change the staged model afterwards.
    if (std::ranges::any_of(files, [](const StagedFile& file) { return file.access && file.access->foreign(); })) {
        return std::unexpected(ModelImportError::rejected("a source another user can change is only copied"));
    }
    constexpr std::string_view kDetail = "linking selected model files";
    progress.reset(kDetail);
    // Nothing is resumed when linking, and no identity is written. A later copy into this staging
    // therefore resets it first, instead of opening the links for writing and truncating the
    // user's own files.
    if (auto reset = reset_import_staging(operation, staging); !reset) return reset;
    std::error_code error;
    fs::create_directories(staging, error);
    if (error) return std::unexpected(ModelImportError::io("create selected import staging: " + error.message()));
    // Links take up no space for file data, hence 0 bytes.
    auto reservation = cache::DiskReservation::reserve(staging, 0);
    if (!reservation) return std::unexpected(ModelImportError::io(reservation.error().display()));
    for (const StagedFile& file : files) {
        if (operation.cancelled()) return std::unexpected(ModelImportError::cancelled());
        if (auto parents = ensure_import_parent_dirs(staging, file.rel_path); !parents) return parents;
        const fs::path destination = staging / file.rel_path;
        // link(2) fails when the name exists. Should `files` name one `rel_path` twice, the later
        // entry replaces the earlier.
        if (auto removed = remove_stale_import_entry(destination); !removed) return removed;
        // Fails when source and staging lie on different file systems; the error goes back to the
        // caller and nothing is copied instead.
        if (::link(file.source_path.c_str(), destination.c_str()) != 0) {
            return std::unexpected(io_failure(fmt::format("hardlink {} without fallback", file.source_path.string()), errno));
        }
        // A link takes the whole file at once, so its full size is reported and the sum reaches
        // `total` after the last one.
        progress.advance(kDetail, file.size_bytes, total);
    }
    return {};
}

}  // namespace tamber_worker::model_import
