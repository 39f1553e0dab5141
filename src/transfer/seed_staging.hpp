// What a seed stages in a shared origin: the worker's own record of the
// staging folder it made there, kept in the worker's state folder and never in
// the origin, so that only a folder the worker can prove it made is
// continued; and the seed into an origin mounted as a path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cache/cache_copy.hpp"
#include "transfer/seed_origin.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::transfer::seed_staging {

// What the worker made, in its own state folder: the origin, the repository
// and revision, the staging folder's name and its identity (device and inode
// on a mounted origin, the file handle over NFS).
struct StagingRecord {
    std::string origin;
    std::string repo;
    std::string revision;
    std::string name;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string handle;
};

// Where the record of the staging of `dir_name` is kept: beside the manifest.
[[nodiscard]] std::filesystem::path staging_record_path(const std::filesystem::path& manifest_path,
                                                        const std::string& dir_name);
// The record at `path`; none when absent, too large, a link or unreadable.
[[nodiscard]] std::optional<StagingRecord> read_staging_record(const std::filesystem::path& path);
// Writes the record whole (0600); a failure is one WARN: the next seed starts afresh.
void write_staging_record(const std::filesystem::path& path, const StagingRecord& record);
void drop_staging_record(const std::filesystem::path& path);
// Sixteen random hex digits, for names the worker chooses.
[[nodiscard]] std::string random_suffix();

// The hub folder of the origin at `root`, made when absent; the root is the
// one path resolved by name.
[[nodiscard]] std::expected<util::UniqueFd, CopyError> open_origin_hub(const std::filesystem::path& root,
                                                                       const std::string& hub);
// See `SeedServices::copy_to_mounted_origin`. Blocking.
[[nodiscard]] std::expected<void, CopyError> seed_into_mounted_origin(const MountedSeed& request,
                                                                      const cache::SharedCopyOptions& options);

}  // namespace tamber_worker::transfer::seed_staging
