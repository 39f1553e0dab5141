#include "cache/plan_publish.hpp"

#include <cerrno>
#include <exception>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/ownership_marker.hpp"
#include "cache/weights_manifest.hpp"
#include "util/blocking.hpp"
#include "util/system_text.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNextRefName = ".main.tmbr-publish";

// The entry at `path` itself (a link is not followed); none when absent.
struct Entry {
    bool exists = false;
    bool regular = false;
    std::uint64_t size = 0;
};

std::expected<Entry, int> inspect(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return Entry{};
        return std::unexpected(errno);
    }
    return Entry{true, S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
}

bool published(const Entry& entry, std::uint64_t size) { return entry.exists && entry.regular && entry.size == size; }

// Whether `dir` (links resolved) is the snapshot directory or below it. A
// link planted among the snapshot's directories must not carry staged files,
// or the worker's view of a published file, anywhere else on the host.
bool inside_snapshot(const fs::path& dir, const fs::path& repo_dir, std::string_view revision) {
    std::error_code error;
    const fs::path resolved = fs::canonical(dir, error);
    if (error) return false;
    const fs::path snapshot = fs::canonical(repo_dir, error) / "snapshots" / std::string(revision);
    if (error) return false;
    const fs::path relative = resolved.lexically_relative(snapshot);
    return !relative.empty() && *relative.begin() != "..";
}

// The destination's directory when it exists already, else its nearest existing ancestor.
fs::path existing_ancestor(fs::path dir) {
    std::error_code error;
    while (!dir.empty() && !fs::exists(dir, error)) dir = dir.parent_path();
    return dir;
}

// Changes nothing: every file is either already in the snapshot with its size
// or staged as a regular file of that size.
std::expected<void, std::string> check_files(const std::vector<PublishedFile>& files, const fs::path& staging_root,
                                             const fs::path& repo_dir, std::string_view revision) {
    const fs::path snapshot = repo_dir / "snapshots" / std::string(revision);
    for (const PublishedFile& file : files) {
        if (auto checked = cache::check_relative_path(file.rel_path, kPublishedPathLabel); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        const fs::path ancestor = existing_ancestor((snapshot / file.rel_path).parent_path());
        if (fs::exists(fs::symlink_status(snapshot)) && !inside_snapshot(ancestor, repo_dir, revision)) {
            return std::unexpected(
                fmt::format("publish conflict: destination directory of {} leaves the snapshot", file.rel_path));
        }
        auto destination = inspect(snapshot / file.rel_path);
        if (!destination) {
            return std::unexpected(fmt::format("inspect destination file {} before publication: {}", file.rel_path,
                                               util::system_text(destination.error())));
        }
        if (destination->exists) {
            if (!destination->regular) {
                return std::unexpected(
                    fmt::format("publish conflict: destination file {} is not a regular file", file.rel_path));
            }
            if (destination->size != file.size_bytes) {
                return std::unexpected(fmt::format("publish conflict: destination file {} is {} bytes, expected {}",
                                                   file.rel_path, destination->size, file.size_bytes));
            }
            continue;
        }
        auto source = inspect(staging_root / file.rel_path);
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

// A repository the worker creates is marked as its own before anything is
// put into it, so a publish cut short leaves a repository a later staging
// may still complete or remove.
std::expected<void, std::string> create_owned_repository(const fs::path& repo_dir, std::string_view record) {
    std::error_code error;
    fs::create_directories(repo_dir.parent_path(), error);
    if (error) return std::unexpected(fmt::format("create repository directory: {}", error.message()));
    if (auto marked = write_ownership_marker(repo_dir, record); !marked) {
        return std::unexpected(fmt::format("write ownership marker: {}", marked.error()));
    }
    if (::mkdir(repo_dir.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("create repository directory: {}", util::system_text(errno)));
    }
    return {};
}

std::expected<void, std::string> move_files(const std::vector<PublishedFile>& files, const fs::path& staging_root,
                                            const fs::path& repo_dir, std::string_view revision) {
    const fs::path snapshot = repo_dir / "snapshots" / std::string(revision);
    for (const PublishedFile& file : files) {
        const fs::path destination = snapshot / file.rel_path;
        auto entry = inspect(destination);
        if (entry && published(*entry, file.size_bytes)) continue;
        std::error_code error;
        fs::create_directories(destination.parent_path(), error);
        if (error) return std::unexpected(fmt::format("create snapshot subdirectory: {}", error.message()));
        if (!inside_snapshot(destination.parent_path(), repo_dir, revision)) {
            return std::unexpected(
                fmt::format("publish conflict: destination directory of {} leaves the snapshot", file.rel_path));
        }
        if (::rename((staging_root / file.rel_path).c_str(), destination.c_str()) != 0) {
            return std::unexpected(fmt::format("publish staged file {}: {}", file.rel_path, util::system_text(errno)));
        }
    }
    return {};
}

// refs/main through a temporary ref and a rename, so readers see the old
// revision or the new one.
std::expected<void, std::string> write_main_ref(const fs::path& repo_dir, std::string_view revision) {
    const fs::path refs = repo_dir / "refs";
    std::error_code error;
    fs::create_directories(refs, error);
    if (error) return std::unexpected(fmt::format("create refs directory: {}", error.message()));

    const fs::path next = refs / std::string(kNextRefName);
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(fmt::format("write next refs/main: {}", util::system_text(errno)));
    int failure = 0;
    std::string_view left = revision;
    while (!left.empty() && failure == 0) {
        const ssize_t written = ::write(fd, left.data(), left.size());
        if (written < 0) {
            if (errno != EINTR) failure = errno;
            continue;
        }
        left.remove_prefix(static_cast<std::size_t>(written));
    }
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) return std::unexpected(fmt::format("write next refs/main: {}", util::system_text(failure)));
    if (::rename(next.c_str(), (refs / "main").c_str()) != 0) {
        return std::unexpected(fmt::format("publish refs/main: {}", util::system_text(errno)));
    }
    return {};
}

std::expected<void, std::string> publish_files(const std::vector<PublishedFile>& files, const fs::path& staging_root,
                                               const fs::path& repo_dir, std::string_view revision,
                                               std::string_view ownership_record) {
    std::error_code error;
    const bool repository_exists = fs::exists(repo_dir, error);
    if (repository_exists && !has_ownership_marker(repo_dir)) return std::unexpected(std::string(kNotOwnedRefusal));

    const fs::path snapshot = repo_dir / "snapshots" / std::string(revision);
    if (auto checked = check_files(files, staging_root, repo_dir, revision); !checked) return checked;

    if (!repository_exists) {
        if (auto created = create_owned_repository(repo_dir, ownership_record); !created) return created;
    }
    fs::create_directories(snapshot, error);
    if (error) return std::unexpected(fmt::format("create destination snapshot: {}", error.message()));
    if (auto moved = move_files(files, staging_root, repo_dir, revision); !moved) return moved;
    return write_main_ref(repo_dir, revision);
}

}  // namespace

std::expected<void, std::string> publish_planned_model_blocking(const std::vector<PublishedFile>& files,
                                                                const fs::path& staging_root, const fs::path& repo_dir,
                                                                std::string_view revision,
                                                                std::string_view ownership_record) {
    auto done = publish_files(files, staging_root, repo_dir, revision, ownership_record);
    if (!done) return done;
    std::error_code ignored;
    fs::remove_all(staging_root, ignored);
    return {};
}

asio::awaitable<std::expected<void, std::string>> publish_planned_model(std::vector<PublishedFile> files,
                                                                        fs::path staging_root, fs::path repo_dir,
                                                                        std::string revision,
                                                                        std::string ownership_record,
                                                                        asio::thread_pool& blocking) {
    // The job borrows from this frame, which waits for it.
    try {
        co_return co_await util::run_blocking(blocking, [&] {
            return publish_planned_model_blocking(files, staging_root, repo_dir, revision, ownership_record);
        });
    } catch (const std::exception& failure) {
        co_return std::unexpected(fmt::format("publish task failed: {}", failure.what()));
    }
}

}  // namespace tamber_worker::cache
