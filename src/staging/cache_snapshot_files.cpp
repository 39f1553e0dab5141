#include "staging/cache_snapshot_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "transfer/weights_verification.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::staging {

namespace fs = std::filesystem;
using cache::WeightsError;

namespace {

constexpr std::string_view kSnapshotPathLabel = "model snapshot file path";

cache::WeightsError refusal(std::string message) {
    return cache::WeightsError{cache::WeightsError::Kind::InvalidManifest, std::move(message), {}};
}

cache::WeightsError changed(std::string message) { return cache::WeightsError{cache::WeightsError::Kind::Mismatch, std::move(message), {}}; }

std::error_code errno_code() { return {errno, std::system_category()}; }

// `path` equals `root` or lies below it, compared component by component.
bool lies_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::expected<void, cache::WeightsError> list_snapshot_dir(const fs::path& repo, const fs::path& snapshot,
                                                    const fs::path& directory, unsigned depth,
                                                    std::vector<SnapshotFile>& files) {
    if (depth > kSnapshotMaxDepth) {
        return std::unexpected(refusal(fmt::format("model snapshot exceeds the maximum depth of {}", kSnapshotMaxDepth)));
    }
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back(it->path());
    if (error) return std::unexpected(cache::with_io_context("read model snapshot", error));
    std::ranges::sort(entries);

    for (const fs::path& entry : entries) {
        const std::string& text = entry.native();
        const std::string& prefix = snapshot.native();
        if (!text.starts_with(prefix) || text.size() <= prefix.size() + 1 || text[prefix.size()] != '/') {
            return std::unexpected(refusal("model snapshot entry escaped its root"));
        }
        const std::string relative = text.substr(prefix.size() + 1);
        if (!util::is_valid_utf8(relative)) return std::unexpected(refusal("model snapshot path is not valid UTF-8"));
        if (auto checked = cache::check_relative_path(relative, kSnapshotPathLabel); !checked) {
            return std::unexpected(refusal(std::move(checked.error())));
        }
        const bool own_marker = std::ranges::any_of(fs::path(relative), [](const fs::path& component) {
            return component.native().starts_with(".tmbr.");
        });
        if (own_marker) continue;

        struct stat own {};
        if (::lstat(entry.c_str(), &own) != 0) {
            return std::unexpected(cache::with_io_context("inspect model snapshot entry", errno_code()));
        }
        if (S_ISDIR(own.st_mode)) {
            if (auto listed = list_snapshot_dir(repo, snapshot, entry, depth + 1, files); !listed) return listed;
            continue;
        }
        fs::path target = fs::canonical(entry, error);
        if (error) {
            return std::unexpected(cache::with_io_context(fmt::format("resolve model snapshot file {}", relative), error));
        }
        if (!lies_within(target, repo)) {
            return std::unexpected(refusal(fmt::format("model snapshot file \"{}\" resolves outside its repository", relative)));
        }
        struct stat resolved {};
        if (::stat(target.c_str(), &resolved) != 0) {
            return std::unexpected(
                cache::with_io_context(fmt::format("inspect model snapshot file {}", relative), errno_code()));
        }
        if (!S_ISREG(resolved.st_mode)) {
            return std::unexpected(refusal(fmt::format("unsupported non-file model snapshot entry \"{}\"", relative)));
        }
        if (files.size() >= kSnapshotMaxFiles) {
            return std::unexpected(refusal(fmt::format("model snapshot exceeds the limit of {} files", kSnapshotMaxFiles)));
        }
        files.push_back({relative, std::move(target), static_cast<std::uint64_t>(resolved.st_size)});
    }
    return {};
}

// The marker's manifest, when it still vouches for exactly the files the snapshot lists now.
std::optional<protocol::WeightsManifest> vouched_manifest(const fs::path& repo_dir, const fs::path& snapshot_dir) {
    const auto marker = cache::read_verification_marker(repo_dir);
    if (!marker || !cache::verification_marker_matches(*marker, marker->manifest, snapshot_dir)) return std::nullopt;
    auto listed = resolve_snapshot_files(repo_dir, snapshot_dir);
    if (!listed) return std::nullopt;
    std::vector<std::pair<std::string, std::uint64_t>> now;
    for (const SnapshotFile& file : *listed) now.emplace_back(file.relative_path, file.size);
    std::vector<std::pair<std::string, std::uint64_t>> vouched;
    for (const auto& file : marker->manifest.files) vouched.emplace_back(file.path, file.size);
    std::ranges::sort(now);
    std::ranges::sort(vouched);
    if (now != vouched) return std::nullopt;
    return marker->manifest;
}

}  // namespace

std::expected<std::vector<SnapshotFile>, cache::WeightsError> resolve_snapshot_files(const fs::path& repo_dir,
                                                                              const fs::path& snapshot_dir) {
    std::error_code error;
    const fs::path repo = fs::canonical(repo_dir, error);
    if (error) return std::unexpected(cache::with_io_context("resolve model repository", error));
    const fs::path snapshot = fs::canonical(snapshot_dir, error);
    if (error) return std::unexpected(cache::with_io_context("resolve model snapshot", error));
    if (!lies_within(snapshot, repo)) return std::unexpected(refusal("model snapshot resolves outside its repository"));
    std::vector<SnapshotFile> files;
    if (auto listed = list_snapshot_dir(repo, snapshot, snapshot, 0, files); !listed) {
        return std::unexpected(std::move(listed.error()));
    }
    return files;
}

std::expected<protocol::WeightsManifest, cache::WeightsError> describe_snapshot_files(std::string_view node_id,
                                                                               const fs::path& repo_dir,
                                                                               const fs::path& snapshot_dir) {
    if (auto vouched = vouched_manifest(repo_dir, snapshot_dir)) return std::move(*vouched);

    auto listed = resolve_snapshot_files(repo_dir, snapshot_dir);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (listed->empty()) return std::unexpected(refusal("model snapshot contains no transferable files"));
    std::uint64_t total = 0;
    for (const SnapshotFile& file : *listed) {
        if (file.size > kSnapshotMaxTotalBytes - total) {
            return std::unexpected(refusal("model snapshot size exceeds the protocol limit"));
        }
        total += file.size;
    }

    protocol::WeightsManifest manifest;
    manifest.version = 1;
    for (const SnapshotFile& file : *listed) {
        struct stat before {};
        if (::stat(file.target.c_str(), &before) != 0) {
            return std::unexpected(cache::with_io_context(
                fmt::format("inspect model file {} before hashing", file.relative_path), errno_code()));
        }
        if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != file.size) {
            return std::unexpected(changed(fmt::format("model file \"{}\" changed before hashing", file.relative_path)));
        }
        auto digest = transfer::sha256_file(file.target, [](std::uint64_t) { return std::expected<void, cache::WeightsError>{}; });
        if (!digest) return std::unexpected(std::move(digest.error()));
        struct stat after {};
        if (::stat(file.target.c_str(), &after) != 0) {
            return std::unexpected(cache::with_io_context(
                fmt::format("inspect model file {} after hashing", file.relative_path), errno_code()));
        }
        const bool same_time = before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
                               before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
        if (static_cast<std::uint64_t>(after.st_size) != file.size || !same_time) {
            return std::unexpected(changed(fmt::format("model file \"{}\" changed while it was hashed", file.relative_path)));
        }
        manifest.files.push_back({file.relative_path, std::move(*digest), file.size});
    }
    manifest.total_size = total;
    manifest.root_sha256 = protocol::manifest_root_sha256(manifest.files);
    cache::record_weights_verified(repo_dir, manifest, snapshot_dir, node_id);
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
        default:
            return std::nullopt;
    }
}

}  // namespace tamber_worker::staging
