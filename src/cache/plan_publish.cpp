/*
 * Moves a model's staged files into its repository in the hub and then points refs/main at the new
 * revision. A publish keeps one order: the repository is opened and its ownership judged, the
 * whole file list is checked without changes, a missing repository is marked and made, the files
 * are renamed one by one, and the ref is written last. Folders are reached step by step from held
 * descriptors, so a folder swapped for a link is refused and not followed. Files already in place
 * are skipped, which lets a repeated call finish an interrupted one.
 */
#include "cache/plan_publish.hpp"

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/entry_owner.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/repository.hpp"
#include "cache/source_tree.hpp"
#include "cache/weights_manifest.hpp"
#include "util/blocking.hpp"
#include "util/system_text.hpp"
#include "util/unique_fd.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The name is fixed, so a leftover of an interrupted write is opened again and truncated by the
// next one and leftovers cannot pile up in refs.
constexpr std::string_view kNextRefName = ".main.tmbr-publish";
// Used for entries found by name, where a link must make the open fail; the folder a walk starts
// from is already held and is opened without O_NOFOLLOW.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The entry `name` of the folder `dir` itself (a link is not followed); none when absent.
struct Entry {
    bool exists = false;
    // The size is compared after this is known to be true, since the size of a folder or a link
    // says nothing about a model file.
    bool regular = false;
    std::uint64_t size = 0;
};

// Absence is an answer, not an error: ENOENT gives an Entry with exists false, while another errno
// is returned as the error for the caller to put in its text.
std::expected<Entry, int> inspect(int dir, const std::string& name) {
    struct stat info {};
    // A negative descriptor stands for a folder that is not there, so nothing can exist in it.
    // Passing it on to fstatat would turn plain absence into an error.
    if (dir < 0) return Entry{};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Entry{};
        return std::unexpected(errno);
    }
    return Entry{true, S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
}

// The test for a finished file, by type and size alone; the content is not read. It is applied to
// staged sources and to destinations alike.
bool published(const Entry& entry, std::uint64_t size) { return entry.exists && entry.regular && entry.size == size; }

// A relative path split into its folders and its name.
struct Split {
    std::vector<std::string> folders;
    std::string name;
};
// Cuts at each slash and drops empty folder parts: "a//b/c.bin" gives the folders "a" and "b" and
// the name "c.bin". A path without a slash gives no folders and is all name.
Split split(std::string_view relative) {
    Split parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos) break;
        if (slash > start) parts.folders.emplace_back(relative.substr(start, slash - start));
        start = slash + 1;
    }
    parts.name = std::string(relative.substr(start));
    return parts;
}

// The folder `folders` below `top`, each entered without following a link
// and, with `make`, made when absent. A link or anything but a folder on the
// way: `leaves` is set. Absent without `make`: an invalid descriptor.
util::UniqueFd enter(int top, const std::vector<std::string>& folders, bool make, bool& leaves) {
    // Opening "." gives the walk a descriptor of its own, so the caller's `top` stays open and an
    // empty folder list still returns a usable folder.
    util::UniqueFd at(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& folder : folders) {
        if (!at.valid()) return at;
        util::UniqueFd below(::openat(at.get(), folder.c_str(), kFolderFlags));
        if (!below.valid() && errno == ENOENT && make) {
            // EEXIST is accepted because another process may make the folder between the two
            // calls. The second open uses the same flags, so a link put there meanwhile is still
            // refused.
            if (::mkdirat(at.get(), folder.c_str(), 0755) != 0 && errno != EEXIST) return {};
            below.reset(::openat(at.get(), folder.c_str(), kFolderFlags));
        }
        // Both codes are tested because a link opened with O_DIRECTORY and O_NOFOLLOW together can
        // be reported as either one, and a plain file gives ENOTDIR.
        if (!below.valid() && (errno == ELOOP || errno == ENOTDIR)) leaves = true;
        // The next name is looked up in this held folder, so renaming or replacing a parent during
        // the walk cannot redirect it.
        at = std::move(below);
    }
    return at;
}

// The held folders of one publish: the hub and the repository in it.
struct Held {
    // Borrowed by reference: the staging folder must outlive this struct, which lives for one
    // blocking call.
    const StagingFolder& staging;
    // Borrowed too; nothing here closes the hub's descriptor.
    int hub = -1;
    std::string repo_name;
    // Serves the message texts and gives `Repository::open` its parent path; the files themselves
    // are moved through descriptors.
    fs::path repo_dir;
};

// A publish cut short by the shutdown leaves the files moved so far in the
// snapshot and the rest staged, with no ref naming the revision yet: the next
// staging finishes it.
std::expected<void, std::string> not_stopped() {
    // Asked before each file in both the check and the move loop, so a shutdown waits for at most
    // the file in hand.
    if (stopping_for_shutdown()) return std::unexpected(std::string("publish stopped: the worker is shutting down"));
    return {};
}

// Revision "abc" with `below` {"onnx"} gives {"snapshots", "abc", "onnx"}, in the order `enter`
// walks them from the repository.
std::vector<std::string> snapshot_folders(std::string_view revision, const std::vector<std::string>& below = {}) {
    std::vector<std::string> folders{"snapshots", std::string(revision)};
    folders.insert(folders.end(), below.begin(), below.end());
    return folders;
}

// Changes nothing: every file is either already in the snapshot with its size
// or staged as a regular file of that size.
std::expected<void, std::string> check_files(const std::vector<PublishedFile>& files, const Held& held, int repo,
                                             std::string_view revision) {
    for (const PublishedFile& file : files) {
        if (auto running = not_stopped(); !running) return running;
        // Comes before the path is split, so no lookup is made with a path the check refuses.
        if (auto checked = cache::check_relative_path(file.rel_path, kPublishedPathLabel); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        const Split parts = split(file.rel_path);
        bool leaves = false;
        // Without a repository there is nothing to walk; the invalid descriptor makes `inspect`
        // report the destination as absent, so the file must be found in staging.
        const util::UniqueFd destination_dir =
            repo < 0 ? util::UniqueFd() : enter(repo, snapshot_folders(revision, parts.folders), false, leaves);
        if (leaves) {
            return std::unexpected(
                fmt::format("publish conflict: destination directory of {} leaves the snapshot", file.rel_path));
        }
        auto destination = inspect(destination_dir.get(), parts.name);
        if (!destination) {
            return std::unexpected(fmt::format("inspect destination file {} before publication: {}", file.rel_path,
                                               util::system_text(destination.error())));
        }
        if (destination->exists) {
            if (!destination->regular) {
                return std::unexpected(
                    fmt::format("publish conflict: destination file {} is not a regular file", file.rel_path));
            }
            // A file of another size is never overwritten: 90 bytes in the snapshot against 100
            // expected ends the publish while nothing has been moved.
            if (destination->size != file.size_bytes) {
                return std::unexpected(fmt::format("publish conflict: destination file {} is {} bytes, expected {}",
                                                   file.rel_path, destination->size, file.size_bytes));
            }
            // A file moved by an earlier call no longer has a staged source, so looking for one
            // here would make the repeated call fail.
            continue;
        }
        bool staged_leaves = false;
        const util::UniqueFd source_dir = enter(held.staging.fd(), parts.folders, false, staged_leaves);
        // A link or non-folder on the staged path is turned into an entry that exists but is not
        // regular, so it ends in the refusal below and is not reported as a missing file.
        auto source = staged_leaves ? std::expected<Entry, int>(Entry{true, false, 0}) : inspect(source_dir.get(), parts.name);
        if (!source) {
            return std::unexpected(fmt::format("inspect publish source {} before publication: {}", file.rel_path,
                                               util::system_text(source.error())));
        }
        if (!source->exists) {
            return std::unexpected(fmt::format("inspect publish source {} before publication: {}", file.rel_path,
                                               util::system_text(ENOENT)));
        }
        if (!published(*source, file.size_bytes)) {
            return std::unexpected(fmt::format("publish source {} is not an exact regular file", file.rel_path));
        }
    }
    return {};
}

// The repository folder held: a real folder of the worker's own, never a
// link; none when absent.
std::expected<util::UniqueFd, std::string> open_repository(const Held& held) {
    // Has three outcomes: an error, a valid descriptor, or success with an invalid descriptor when
    // the folder is absent. Callers must test `valid()` as well as the result.
    util::UniqueFd repo(::openat(held.hub, held.repo_name.c_str(), kFolderFlags));
    if (!repo.valid()) {
        if (errno == ENOENT) return util::UniqueFd();
        return std::unexpected(fmt::format("open repository directory {}: {}", held.repo_dir.string(),
                                           util::system_text(errno)));
    }
    struct stat status {};
    // The status is read from the open descriptor, so the owner judged belongs to the very folder
    // that is used afterwards, whatever its name holds by then.
    if (::fstat(repo.get(), &status) != 0) {
        return std::unexpected(fmt::format("open repository directory {}: {}", held.repo_dir.string(),
                                           util::system_text(errno)));
    }
    if (!workers_entry_in(held.hub, status)) {
        return std::unexpected(fmt::format("{}: {} is owned by {}", kNotOwnedRefusal, held.repo_dir.string(),
                                           owner_text(status.st_uid)));
    }
    return repo;
}

// A repository the worker creates is marked as its own before anything is
// put into it, so a publish cut short leaves a repository a later staging
// may still complete or remove.
std::expected<util::UniqueFd, std::string> create_owned_repository(const Held& held, std::string_view record) {
    if (auto marked = write_ownership_marker_at(held.hub, held.repo_name, record); !marked) {
        return std::unexpected(fmt::format("write ownership marker: {}", marked.error()));
    }
    // The umask narrows the mode. EEXIST is accepted because the open that follows refuses a link
    // or a folder of another user.
    if (::mkdirat(held.hub, held.repo_name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("create repository directory {}: {}", held.repo_dir.string(),
                                           util::system_text(errno)));
    }
    auto repo = open_repository(held);
    // Here absence is a failure: the folder was just made, so it must have been removed again.
    // Callers can therefore rely on a valid descriptor on success.
    if (repo && !repo->valid()) {
        return std::unexpected(fmt::format("create repository directory {}: {}", held.repo_dir.string(),
                                           util::system_text(ENOENT)));
    }
    return repo;
}

// Relies on `check_files` having passed for the same list, but looks at each destination again
// because time has gone by since then.
std::expected<void, std::string> move_files(const std::vector<PublishedFile>& files, const Held& held, int repo,
                                            std::string_view revision) {
    for (const PublishedFile& file : files) {
        if (auto running = not_stopped(); !running) return running;
        const Split parts = split(file.rel_path);
        bool leaves = false;
        // Subfolders are made as files need them, inside the snapshot folder that `publish_files`
        // has already made.
        const util::UniqueFd destination_dir = enter(repo, snapshot_folders(revision, parts.folders), true, leaves);
        if (leaves) {
            return std::unexpected(
                fmt::format("publish conflict: destination directory of {} leaves the snapshot", file.rel_path));
        }
        if (!destination_dir.valid()) {
            return std::unexpected(fmt::format("create snapshot subdirectory for {}: {}", file.rel_path,
                                               util::system_text(errno)));
        }
        auto entry = inspect(destination_dir.get(), parts.name);
        // Leaves a finished file alone; its staged source may be gone, and the rename would then
        // fail with ENOENT.
        if (entry && published(*entry, file.size_bytes)) continue;
        bool staged_leaves = false;
        const util::UniqueFd source_dir = enter(held.staging.fd(), parts.folders, false, staged_leaves);
        // A rename works within one filesystem only, so the staging folder must lie on the same
        // one as the repository; otherwise this fails with EXDEV. Within it the file appears under
        // its final name whole, never half copied.
        if (!source_dir.valid() ||
            ::renameat(source_dir.get(), parts.name.c_str(), destination_dir.get(), parts.name.c_str()) != 0) {
            return std::unexpected(fmt::format("publish staged file {}: {}", file.rel_path,
                                               util::system_text(staged_leaves ? ELOOP : errno)));
        }
    }
    return {};
}

// refs/main through a temporary ref and a rename, so readers see the old
// revision or the new one.
std::expected<void, std::string> write_main_ref(int repo, std::string_view revision) {
    bool leaves = false;
    const util::UniqueFd refs = enter(repo, {"refs"}, true, leaves);
    if (!refs.valid()) {
        return std::unexpected(fmt::format("create refs directory: {}", util::system_text(leaves ? ELOOP : errno)));
    }
    const std::string next(kNextRefName);
    // O_TRUNC drops what an interrupted write left, O_NOFOLLOW refuses a link under the name, and
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
    const int fd = ::openat(refs.get(), next.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return std::unexpected(fmt::format("write next refs/main: {}", util::system_text(errno)));
    int failure = 0;
    struct stat status {};
    // The failure is recorded instead of returned, so the write is skipped but the descriptor is
    // still closed below.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) failure = EINVAL;
    std::string_view left = revision;
    while (!left.empty() && failure == 0) {
        // A write may take fewer bytes than asked: if 16 of 40 are written, 24 stay in `left` for
        // the next round. An interrupted call is simply repeated. No line end is added.
        const ssize_t written = ::write(fd, left.data(), left.size());
        if (written < 0) {
            if (errno != EINTR) failure = errno;
            continue;
        }
        left.remove_prefix(static_cast<std::size_t>(written));
    }
    // Synced before the rename, so that after a crash refs/main does not name a file whose bytes
    // never reached the disk.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // An error from close counts too, but does not replace an earlier one, which is closer to the
    // cause.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) return std::unexpected(fmt::format("write next refs/main: {}", util::system_text(failure)));
    if (::renameat(refs.get(), next.c_str(), refs.get(), "main") != 0) {
        return std::unexpected(fmt::format("publish refs/main: {}", util::system_text(errno)));
    }
    return {};
}

std::expected<void, std::string> publish_files(const std::vector<PublishedFile>& files, const Held& held,
                                               std::string_view revision, std::string_view ownership_record) {
    auto repo = open_repository(held);
    if (!repo) return std::unexpected(std::move(repo.error()));
    const bool repository_exists = repo->valid();
    if (repository_exists) {
        // The one question of ownership, asked of the held hub.
        const auto own = Repository::open(held.hub, held.repo_name, held.repo_dir.parent_path());
        // A failed open, no repository and a repository without the worker's marker all end in the
        // same refusal, before any file is looked at.
        if (!own || !*own || !(*own)->marked()) return std::unexpected(std::string(kNotOwnedRefusal));
    }

    // Must run before the repository is created, so a bad file list leaves neither a marker nor an
    // empty folder behind.
    if (auto checked = check_files(files, held, repo->get(), revision); !checked) return checked;

    if (!repository_exists) {
        auto created = create_owned_repository(held, ownership_record);
        if (!created) return std::unexpected(std::move(created.error()));
        *repo = std::move(*created);
    }
    bool leaves = false;
    // Makes the snapshot folder even when `files` is empty; otherwise refs/main could name a
    // revision that has no folder.
    if (!enter(repo->get(), snapshot_folders(revision), true, leaves).valid()) {
        if (leaves) {
            // The empty list needs its own text because `front()` may not be called on it.
            return std::unexpected(files.empty() ? std::string("publish conflict: the snapshot leaves the repository")
                                                 : fmt::format("publish conflict: destination directory of {} leaves "
                                                               "the snapshot", files.front().rel_path));
        }
        return std::unexpected(fmt::format("create destination snapshot: {}", util::system_text(errno)));
    }
    if (auto moved = move_files(files, held, repo->get(), revision); !moved) return moved;
    // Comes last: a failure in any step above leaves refs/main as it was.
    return write_main_ref(repo->get(), revision);
}

}  // namespace

std::expected<void, std::string> publish_planned_model_blocking(const std::vector<PublishedFile>& files,
                                                                const StagingFolder& staging, int hub_fd,
                                                                const fs::path& repo_dir, std::string_view revision,
                                                                std::string_view ownership_record) {
    const Held held{staging, hub_fd, repo_dir.filename().string(), repo_dir};
    // "." and ".." would name the hub itself or its parent instead of an entry in it. The name is
    // empty when the path ends in a slash, as in "/cache/hub/".
    if (held.repo_name.empty() || held.repo_name == "." || held.repo_name == "..") {
        return std::unexpected(fmt::format("invalid repository directory {}", repo_dir.string()));
    }
    return publish_files(files, held, revision, ownership_record);
}

std::expected<void, std::string> publish_planned_model_blocking(const std::vector<PublishedFile>& files,
                                                                const StagingArea& area, std::string_view staged,
                                                                const fs::path& repo_dir, std::string_view revision,
                                                                std::string_view ownership_record) {
    if (!area.status(staged)) {
        return std::unexpected(fmt::format("open staging folder {}: {}", area.display(staged), util::system_text(ENOENT)));
    }
    auto staging = area.folder(staged);
    if (!staging) return std::unexpected(staging.error().display());
    // The hub comes from the area itself, so the files are staged and published under the same
    // held hub.
    auto done = publish_planned_model_blocking(files, *staging, area.hub_fd(), repo_dir, revision, ownership_record);
    // Returns before the cleanup, so the files not yet moved stay staged for the next call.
    if (!done) return done;
    (void)area.remove(staged);
    // The repository's folder in the area goes too once no revision is staged in it.
    if (const std::size_t slash = staged.rfind('/'); slash != std::string_view::npos) {
        // For "repo/abc" this is "repo". AT_REMOVEDIR removes an empty folder only, so it stays
        // while another revision is staged in it, and that failure is ignored.
        const std::string above(staged.substr(0, slash));
        (void)::unlinkat(area.fd(), above.c_str(), AT_REMOVEDIR);
    }
    return {};
}

// The arguments are taken by value so that they live in the coroutine's frame while it is
// suspended; the job refers to them from a pool thread. The pool is a reference and must outlive
// the job.
asio::awaitable<std::expected<void, std::string>> publish_planned_model(std::vector<PublishedFile> files,
                                                                        std::shared_ptr<const StagingArea> area,
                                                                        std::string staged, fs::path repo_dir,
                                                                        std::string revision,
                                                                        std::string ownership_record,
                                                                        asio::thread_pool& blocking) {
    // An exception from the job or from handing it over becomes an error text, so callers have one
    // way of failure to handle for these.
    try {
        co_return co_await util::run_blocking(blocking, [&] {
            return publish_planned_model_blocking(files, *area, staged, repo_dir, revision, ownership_record);
        });
    } catch (const std::exception& failure) {
        co_return std::unexpected(fmt::format("publish task failed: {}", failure.what()));
    }
}

}  // namespace tamber_worker::cache
