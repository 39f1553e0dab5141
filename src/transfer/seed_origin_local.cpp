// What a seed knows of the node's own copy: the local repository read in one
// bounded walk beneath its own folder, the digests the node vouches for, and
// whether an origin's listing holds every local file; and the seed's errors.
#include <map>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/entry_owner.hpp"
#include "cache/hub_layout.hpp"
#include "cache/repository.hpp"
#include "cache/source_tree.hpp"
#include "cache/staging_tree.hpp"
#include "cache/weights_manifest.hpp"
#include "transfer/seed_origin.hpp"
#include "transfer/seed_origin_parts.hpp"

namespace tamber_worker::transfer {

namespace origin_seed {

SeedError origin_seed_error(SeedError::Kind kind, std::string text) {
    SeedError error;
    error.kind = kind;
    error.text = std::move(text);
    return error;
}

SeedError copy_failure(CopyError copy) {
    SeedError error;
    error.kind = SeedError::Kind::Copy;
    error.copy = std::move(copy);
    return error;
}

}  // namespace origin_seed

VerifiedDigests verified_local_digests(const std::optional<protocol::WeightsManifest>& payload_manifest,
                                       const std::filesystem::path& repo_dir, const std::string& revision) {
    std::optional<protocol::WeightsManifest> manifest = payload_manifest;
    if (!manifest) {
        const auto opened = cache::Repository::open_dir(repo_dir);
        if (opened && *opened) {
            manifest = cache::vouched_manifest(**opened, fmt::format("{}/{}", origin_seed::kSnapshotsDirName, revision));
        }
    }
    VerifiedDigests digests;
    if (manifest) {
        for (const auto& file : manifest->files) digests[file.path] = file.sha256;
    }
    return digests;
}

std::expected<LocalRepositoryRead, CopyError> read_local_repository(const std::filesystem::path& repo_dir,
                                                                   const std::atomic<bool>* stop) {
    auto repo = cache::SourceFolder::open_repository(repo_dir);
    // Absent or unreadable: no local copy. A link or anything but a folder is refused.
    if (!repo) {
        if (repo.error().refused()) return std::unexpected(std::move(repo.error()));
        return LocalRepositoryRead{};
    }
    return origin_seed::read_repository_folder(std::move(*repo), repo_dir, stop);
}

std::expected<LocalRepositoryRead, CopyError> origin_seed::read_repository_folder(cache::SourceFolder held,
                                                                                 const std::filesystem::path& repo_dir,
                                                                                 const std::atomic<bool>* stop) {
    LocalRepositoryRead read;
    const cache::SourceFolder* repo = &held;
    struct stat status {};
    // Another user's folder here could hold hard links to any file the worker may read.
    if (::fstat(repo->fd(), &status) != 0 || status.st_uid != ::geteuid()) {
        return std::unexpected(cache::CopyError::refusal(
            fmt::format("the local repository {} is not the worker's own (owned by {}): not seeded", repo_dir.string(),
                        cache::owner_text(status.st_uid))));
    }
    auto tree = cache::read_tree(*repo, cache::WalkBounds{.stop = stop});
    if (!tree) return std::unexpected(std::move(tree.error()));
    read.bytes = tree->bytes;
    if (auto refused = cache::first_refused_link(tree->shape)) {
        read.refused_link = cache::CopyError::refusal(std::move(refused->problem));
    }
    const auto revision = cache::read_ref_revision(*repo);
    if (!revision) return read;
    // A link at snapshots/<rev> is no snapshot: never followed into another folder.
    auto snapshots = repo->folder(origin_seed::kSnapshotsDirName);
    if (!snapshots || !snapshots->folder(*revision)) return read;
    tree->shape.above = {repo_dir.filename().native(), std::string(cache::kHubDirName)};
    cache::ListedFiles listed = cache::files_below(tree->shape, tree->sizes, fmt::format("snapshots/{}/", *revision));
    read.listing = OriginSnapshotListing{*revision, std::move(listed.files), listed.total};
    return read;
}

std::optional<OriginSnapshotListing> local_snapshot_listing(const std::filesystem::path& repo_dir) {
    auto read = read_local_repository(repo_dir);
    if (!read) return std::nullopt;
    return std::move(read->listing);
}

bool origin_snapshot_complete(const OriginSnapshotListing& local, const OriginSnapshotListing& origin) {
    if (local.revision != origin.revision) return false;
    const std::map<std::string, std::uint64_t> held(origin.files.begin(), origin.files.end());
    for (const auto& [path, size] : local.files) {
        const auto found = held.find(path);
        if (found == held.end() || found->second != size) return false;
    }
    return true;
}

}  // namespace tamber_worker::transfer
