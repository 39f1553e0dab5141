/*
 * Builds the manifest of a cached snapshot in two passes. The first walks the folders and notes
 * each file's path, size, device and inode; the second opens each path again and hashes it only if
 * it still leads to that same file. Before hashing, a recorded manifest is tried and used if its
 * paths and sizes match a new listing. A manifest is recorded only when every file has been
 * hashed, so a failure on the way leaves no new record.
 */
#include "staging/cache_snapshot_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "cache/folder_listing.hpp"
#include "transfer/weights_verification.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::staging {

using cache::WeightsError;

namespace {

constexpr std::string_view kSnapshotPathLabel = "model snapshot file path";

// For a snapshot whose shape cannot be accepted; `weights_error_category` gives this kind no
// category.
cache::WeightsError refusal(std::string message) {
    return cache::WeightsError{cache::WeightsError::Kind::InvalidManifest, std::move(message), {}};
}

// For a file that is no longer the one listed; this kind maps to category 8.
cache::WeightsError changed(std::string message) { return cache::WeightsError{cache::WeightsError::Kind::Mismatch, std::move(message), {}}; }

std::error_code errno_code() { return {errno, std::system_category()}; }

// The snapshot of `revision` below the repository folder.
std::string snapshot_of(std::string_view revision) { return fmt::format("snapshots/{}", revision); }

// Passed unchanged through the recursion. `files` refers to the caller's vector, so the file limit
// counts the whole snapshot and not a single folder.
struct SnapshotWalk {
    const cache::Repository& repository;
    std::string snapshot;
    std::vector<SnapshotFile>& files;
};

// Lists the held folder `directory` (at `prefix` below the snapshot,
// "" or ending in "/"): folders are entered by descriptor, never through a
// link; every other entry is resolved beneath the repository and must be a
// regular file.
std::expected<void, cache::WeightsError> list_snapshot_dir(const SnapshotWalk& walk, int directory,
                                                           const std::string& prefix, unsigned depth) {
    // The snapshot folder itself is depth 0, so folders nested 64 deep are still listed and one at
    // 65 is refused.
    if (depth > kSnapshotMaxDepth) {
        return std::unexpected(refusal(fmt::format("model snapshot exceeds the maximum depth of {}", kSnapshotMaxDepth)));
    }
    // Names are gathered first, so that they can be sorted and the visit is over before any
    // subfolder is entered.
    std::vector<std::string> names;
    const auto visited = cache::visit_folder(directory, [&names](std::string_view name, unsigned char) {
        names.emplace_back(name);
        return cache::Listing::Continue;
    });
    if (!visited) {
        return std::unexpected(cache::with_io_context("read model snapshot", {visited.error(), std::system_category()}));
    }
    // Makes the result independent of the order the file system returns. It sorts names within a
    // folder, not whole paths: with a folder "a" and a file "a.txt", "a/x" comes before "a.txt",
    // although a plain sort of the paths would put "a.txt" first.
    std::ranges::sort(names);

    for (const std::string& name : names) {
        const std::string relative = prefix + name;
        // Both name checks come before the marker test, so a malformed name fails the listing even
        // when it starts with ".tmbr.".
        if (!util::is_valid_utf8(relative)) return std::unexpected(refusal("model snapshot path is not valid UTF-8"));
        if (auto checked = cache::check_relative_path(relative, kSnapshotPathLabel); !checked) {
            return std::unexpected(refusal(std::move(checked.error())));
        }
        // The worker's own markers, and everything below a folder of its own.
        if (name.starts_with(".tmbr.")) continue;

        // Describes the entry itself, not what it points to. A link to a folder is therefore not
        // entered here but goes on to the file branch, where a target that is not a regular file
        // is refused.
        struct stat own {};
        if (::fstatat(directory, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(cache::with_io_context("inspect model snapshot entry", errno_code()));
        }
        if (S_ISDIR(own.st_mode)) {
            // O_NOFOLLOW makes the open fail if the folder was replaced by a link after the check
            // above. The descriptor stays open during the recursion, so one is held for each
            // level.
            const util::UniqueFd below(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below.valid()) {
                return std::unexpected(cache::with_io_context("read model snapshot", errno_code()));
            }
            if (auto listed = list_snapshot_dir(walk, below.get(), relative + "/", depth + 1); !listed) return listed;
            continue;
        }
        // Looked at only: nothing of it is opened for reading here.
        auto target = cache::open_file_beneath(walk.repository, walk.snapshot, relative, O_PATH);
        if (!target) return std::unexpected(std::move(target.error()));
        // Taken from the opened target, so for a link the size, device and inode recorded are
        // those of the file it leads to.
        struct stat resolved {};
        if (::fstat(target->get(), &resolved) != 0) {
            return std::unexpected(
                cache::with_io_context(fmt::format("inspect model snapshot file {}", relative), errno_code()));
        }
        if (!S_ISREG(resolved.st_mode)) {
            return std::unexpected(refusal(fmt::format("unsupported non-file model snapshot entry \"{}\"", relative)));
        }
        // Checked before adding, so exactly 100,000 files pass and the next one is refused.
        if (walk.files.size() >= kSnapshotMaxFiles) {
            return std::unexpected(refusal(fmt::format("model snapshot exceeds the limit of {} files", kSnapshotMaxFiles)));
        }
        walk.files.push_back({relative, static_cast<std::uint64_t>(resolved.st_size), resolved.st_dev, resolved.st_ino});
    }
    return {};
}

// The marker's manifest, when it still vouches for exactly the files the snapshot lists now.
std::optional<protocol::WeightsManifest> vouched_listing(const cache::Repository& repository, std::string_view revision) {
    auto vouched = cache::vouched_manifest(repository, snapshot_of(revision));
    if (!vouched) return std::nullopt;
    // A listing failure is not reported from here: the caller then lists again itself and returns
    // whatever error that meets.
    auto listed = resolve_snapshot_files(repository, revision);
    if (!listed) return std::nullopt;
    std::vector<std::pair<std::string, std::uint64_t>> now;
    for (const SnapshotFile& file : *listed) now.emplace_back(file.relative_path, file.size);
    std::vector<std::pair<std::string, std::uint64_t>> recorded;
    for (const auto& file : vouched->files) recorded.emplace_back(file.path, file.size);
    // Both sides are sorted because walk order and recorded order may differ. Only paths and sizes
    // are compared; no file is hashed on this route.
    std::ranges::sort(now);
    std::ranges::sort(recorded);
    if (now != recorded) return std::nullopt;
    return vouched;
}

// The digest of one listed file, read through a descriptor opened beneath
// the repository: only while it is the file listed, unchanged meanwhile.
std::expected<std::string, cache::WeightsError> hash_listed_file(const cache::Repository& repository,
                                                                 const std::string& snapshot, const SnapshotFile& file) {
    // O_NONBLOCK keeps the open from waiting should a FIFO now stand at this path, and O_NOCTTY
    // keeps a terminal from becoming the controlling one; the type check below then turns either
    // away.
    auto opened = cache::open_file_beneath(repository, snapshot, file.relative_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) return std::unexpected(std::move(opened.error()));
    struct stat before {};
    if (::fstat(opened->get(), &before) != 0) {
        return std::unexpected(cache::with_io_context(
            fmt::format("inspect model file {} before hashing", file.relative_path), errno_code()));
    }
    // Size alone would miss a link now leading to another file of equal length; device and inode
    // catch that.
    if (!S_ISREG(before.st_mode) || before.st_dev != file.device || before.st_ino != file.inode ||
        static_cast<std::uint64_t>(before.st_size) != file.size) {
        return std::unexpected(changed(fmt::format("model file \"{}\" changed before hashing", file.relative_path)));
    }
    const std::string name = (repository.path() / snapshot / file.relative_path).string();
    // The callback returns success each time, so it never asks for the hashing to stop.
    auto digest = transfer::sha256_open_file(opened->get(), name,
                                             [](std::uint64_t) { return std::expected<void, cache::WeightsError>{}; });
    if (!digest) return digest;
    struct stat after {};
    if (::fstat(opened->get(), &after) != 0) {
        return std::unexpected(cache::with_io_context(
            fmt::format("inspect model file {} after hashing", file.relative_path), errno_code()));
    }
    // A rewrite of the same length leaves the size alone but normally moves the modification time,
    // so both are compared, the time down to nanoseconds.
    const bool same_time =
        before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
    if (static_cast<std::uint64_t>(after.st_size) != file.size || !same_time) {
        return std::unexpected(changed(fmt::format("model file \"{}\" changed while it was hashed", file.relative_path)));
    }
    return digest;
}

}  // namespace

std::expected<std::vector<SnapshotFile>, cache::WeightsError> resolve_snapshot_files(const cache::Repository& repository,
                                                                              std::string_view revision) {
    const std::string snapshot = snapshot_of(revision);
    auto folder = repository.open_beneath(snapshot, O_RDONLY | O_DIRECTORY);
    if (!folder) {
        // This error is taken to mean that the path leads out of the repository, so it becomes a
        // refusal; other failures keep their own error code.
        if (folder.error() == std::errc::cross_device_link) {
            return std::unexpected(refusal("model snapshot resolves outside its repository"));
        }
        return std::unexpected(cache::with_io_context("resolve model snapshot", folder.error()));
    }
    std::vector<SnapshotFile> files;
    if (auto listed = list_snapshot_dir(SnapshotWalk{repository, snapshot, files}, folder->get(), "", 0); !listed) {
        return std::unexpected(std::move(listed.error()));
    }
    return files;
}

// Limits are checked on the whole listing before the first file is read, so an empty or oversized
// snapshot costs no hashing.
std::expected<protocol::WeightsManifest, cache::WeightsError> describe_snapshot_files(std::string_view node_id,
                                                                               const cache::Repository& repository,
                                                                               std::string_view revision) {
    if (auto vouched = vouched_listing(repository, revision)) return std::move(*vouched);

    auto listed = resolve_snapshot_files(repository, revision);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (listed->empty()) return std::unexpected(refusal("model snapshot contains no transferable files"));
    std::uint64_t total = 0;
    for (const SnapshotFile& file : *listed) {
        // Written as a subtraction so the sum cannot overflow; `total` never passes the limit, so
        // the difference cannot wrap. With a limit of 10 and a total of 7, a size of 3 is accepted
        // and 4 is refused.
        if (file.size > kSnapshotMaxTotalBytes - total) {
            return std::unexpected(refusal("model snapshot size exceeds the protocol limit"));
        }
        total += file.size;
    }

    const std::string snapshot = snapshot_of(revision);
    protocol::WeightsManifest manifest;
    manifest.version = 1;
    for (const SnapshotFile& file : *listed) {
        auto digest = hash_listed_file(repository, snapshot, file);
        if (!digest) return std::unexpected(std::move(digest.error()));
        manifest.files.push_back({file.relative_path, std::move(*digest), file.size});
    }
    manifest.total_size = total;
    // Computed from the finished list, so it has to follow the loop that fills in the digests.
    manifest.root_sha256 = protocol::manifest_root_sha256(manifest.files);
    // Lets a later call return through `vouched_listing` while the marker holds and the paths and
    // sizes stay the same.
    cache::record_weights_verified(repository, snapshot, manifest, node_id);
    return manifest;
}

std::optional<router::FailureCategory> weights_error_category(const cache::WeightsError& error) {
    switch (error.kind) {
        case cache::WeightsError::Kind::Mismatch:
            return 8;
        case cache::WeightsError::Kind::Io:
        case cache::WeightsError::Kind::MarkerPath:
            return 10;
        case cache::WeightsError::Kind::TaskPanicked:
            return 0;
        // Takes in the InvalidManifest errors made by `refusal`, and any kind added later without
        // a case of its own.
        default:
            return std::nullopt;
    }
}

}  // namespace tamber_worker::staging
