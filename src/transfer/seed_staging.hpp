// What a seed stages in a shared origin: the worker's own record of the
// staging folder it made there, kept in the worker's state folder and never in
// the origin, so that only a folder the worker can prove it made is
// continued; and the seed into an origin mounted as a path.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "cache/cache_copy.hpp"
#include "cache/entry_owner.hpp"
#include "cache/staging_sources.hpp"
#include "nfs/origin.hpp"
#include "transfer/seed_origin.hpp"
#include "util/hashing.hpp"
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
// Drops the record and the sources of its staging's kept files.
void drop_staging_record(const std::filesystem::path& path);
// Where the sources of the kept files of the staging a record names are
// recorded (cache/staging_sources.hpp): beside the record.
[[nodiscard]] std::filesystem::path staging_sources_path(const std::filesystem::path& staging_record);
// That record, read; `fresh` (the staging folder was made new) starts it empty.
[[nodiscard]] std::expected<std::shared_ptr<cache::StagingSources>, CopyError> open_staging_sources(
    const std::filesystem::path& staging_record, bool fresh);
// The sources of the kept files of an NFS seed's staging, recorded in that
// record as a mounted seed's are (`mounted_source_identity` of the local file).
[[nodiscard]] std::expected<std::unique_ptr<nfs::NfsSeedSources>, CopyError> open_nfs_seed_sources(
    const std::filesystem::path& staging_record, bool fresh);
// Where the worker records an old copy a seed moved aside and could not put
// back, so that the next seed puts it back: beside the staging record.
[[nodiscard]] std::filesystem::path aside_record_path(const std::filesystem::path& staging_record);

// Sixteen random hex digits, for names the worker chooses.
[[nodiscard]] std::string random_suffix();
// A name the seed chooses in an origin's hub for `dir_name`'s staging
// ("seed"), an old copy moved aside ("replaced") or a foreign folder moved
// off the name ("discarded"): the staging suffix, the role, sixteen random
// hex digits.
[[nodiscard]] std::string chosen_name(const std::string& dir_name, std::string_view role);

// The hub folder of the origin at `root`, made when absent, beneath the root
// opened and judged from `/` (node::open_judged_folder): a root that fails
// the path check is refused with its fix.
[[nodiscard]] std::expected<util::UniqueFd, CopyError> open_origin_hub(const std::filesystem::path& root,
                                                                       const std::string& hub);
// Moves `from` to `to` in the folder `dir` only while `to` is free. Where
// the file system refuses RENAME_NOREPLACE (NFS mounts, FUSE) the name is
// looked at and a plain rename follows: a folder made at `to` in between
// makes the rename fail (a non-empty one) or is an empty folder replaced.
// -1 with errno on failure.
[[nodiscard]] int rename_noreplace(int dir, const std::string& from, const std::string& to);

// Compares the bytes of a copy with what the node vouches for, block by
// block: with the verified SHA-256 when the file has one, else with the
// local file's own bytes.
class ContentCheck {
public:
    ContentCheck(int local_fd, std::string sha256);
    // The copy's next block, at `offset`; false once the copy differs.
    [[nodiscard]] bool feed(std::uint64_t offset, std::string_view block);
    // After the last block: the copy held the vouched bytes.
    [[nodiscard]] bool matches();

private:
    int local_fd_;
    std::string sha256_;
    std::unique_ptr<util::Sha256> hash_;
    std::string local_block_;
    bool same_ = true;
};

// What lies under the repository's name in an origin's hub, judged.
struct PresentCopy {
    enum class Kind {
        Absent,
        // A link, a file, anything but a folder.
        NotAFolder,
        OtherRevision,
        // This revision (or none), but some file is missing, of another
        // size or of other bytes: `difference` names it.
        Differs,
        // Every local file, with the vouched bytes.
        Matches,
    };
    Kind kind = Kind::Absent;
    cache::EntryIdentity identity;
    uid_t owner = 0;
    // Owned by the worker's user (or the user the origin squashes it to).
    bool own = false;
    std::string revision;
    std::string difference;
};

// The refusal of a copy of another user's under the name `destination`
// (display text): names it, its owner and what differs.
[[nodiscard]] CopyError foreign_copy_refusal(const std::string& destination, const PresentCopy& present);

// Blocking. Judges what lies under `dir_name` in the hub `hub` against the
// local snapshot `local` of the repository folder `source` and the verified
// digests; every file is read through descriptors, none through a link
// leading out. Errors: Cancelled at a stop or a shutdown.
[[nodiscard]] std::expected<PresentCopy, CopyError> judge_present_copy(int hub, const std::string& dir_name,
                                                                       const OriginSnapshotListing& local,
                                                                       const std::filesystem::path& source,
                                                                       const VerifiedDigests& digests,
                                                                       const std::atomic<bool>* stop = nullptr);

// Blocking. Whether the hub `hub` already holds, under the name of
// `destination`, the vouched bytes of the local snapshot; a copy of the
// worker's own there without its marker gets `marker`. Another user's other
// copy, another revision (a publish conflict) or anything but a folder is an
// error naming it; false for a free name or a copy of the worker's own that
// a seed replaces.
[[nodiscard]] std::expected<bool, CopyError> mounted_copy_present(int hub, const std::filesystem::path& destination,
                                                                  const OriginSnapshotListing& local,
                                                                  const std::filesystem::path& source,
                                                                  const VerifiedDigests& digests,
                                                                  const std::string& marker,
                                                                  const std::atomic<bool>* stop = nullptr);

// See `SeedServices::copy_to_mounted_origin`. Blocking.
[[nodiscard]] std::expected<SeedOutcome, CopyError> seed_into_mounted_origin(const MountedSeed& request,
                                                                             const cache::SharedCopyOptions& options);

}  // namespace tamber_worker::transfer::seed_staging
