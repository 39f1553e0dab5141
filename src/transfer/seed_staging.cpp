// What a seed stages in a shared origin: the worker's own record of the
// staging folder it made there (so that only a folder it can prove it made is
// continued), and the whole seed into an origin mounted as a path.
#include "transfer/seed_staging.hpp"

#include <cstring>
#include <random>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/cache_copy.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin_file.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/staging_tree.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::transfer::seed_staging {

namespace {
const log::Target seed_origin_logger{"tamber_worker::cache::origin::nfs::seed"};
// The folder of a repository's snapshots.
constexpr std::string_view kStagedSnapshotsName = "snapshots";
}  // namespace

// ---------------------------------------------------------------------------
// The worker's record of a staging folder it made in the origin

// A record larger than this is not the worker's.
constexpr std::uintmax_t kRecordLimit = 4096;

std::filesystem::path staging_record_path(const std::filesystem::path& manifest_path, const std::string& dir_name) {
    return manifest_path.parent_path() / fmt::format("seed-staging-{}.json", dir_name);
}

std::optional<StagingRecord> read_staging_record(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > kRecordLimit) return std::nullopt;
    const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string text(kRecordLimit + 1, '\0');
    const ssize_t got = ::read(fd.get(), text.data(), text.size());
    if (got <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(got));
    auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    StagingRecord record;
    for (auto [key, into] : {std::pair{"origin", &record.origin}, std::pair{"repo", &record.repo},
                             std::pair{"revision", &record.revision}, std::pair{"name", &record.name},
                             std::pair{"handle", &record.handle}}) {
        if (const std::string* member = json::text_member(*value, key)) *into = *member;
    }
    record.device = json::unsigned_member(*value, "device").value_or(0);
    record.inode = json::unsigned_member(*value, "inode").value_or(0);
    if (record.name.empty()) return std::nullopt;
    return record;
}

void write_staging_record(const std::filesystem::path& path, const StagingRecord& record) {
    const json::Value value{{"origin", record.origin}, {"repo", record.repo},     {"revision", record.revision},
                            {"name", record.name},     {"device", record.device}, {"inode", record.inode},
                            {"handle", record.handle}};
    if (auto written = util::write_file_atomic(path, json::dump(value), {.mode = 0600}); !written) {
        // Without its record the staging is not continued: a next seed starts afresh.
        seed_origin_logger.warn("could not record the seed's staging folder; a next seed starts afresh",
                                {{"path", path.string()}, {"error", written.error().message()}});
    }
}

void drop_staging_record(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
}

std::string random_suffix() {
    std::random_device random;
    return fmt::format("{:08x}{:08x}", random(), random());
}

// ---------------------------------------------------------------------------
// Mounted origin

CopyError seed_refusal(std::string text) { return CopyError::refusal(std::move(text)); }
CopyError seed_context(std::string context, int error) {
    return CopyError{CopyError::Kind::Context, std::move(context), std::error_code(error, std::generic_category())};
}

// The hub folder of the origin at `root`, made when absent; the root is the
// one path resolved by name.
std::expected<util::UniqueFd, CopyError> open_origin_hub(const std::filesystem::path& root, const std::string& hub) {
    const util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return std::unexpected(seed_context("create shared origin hub failed", errno));
    for (int attempt = 0; attempt < 2; ++attempt) {
        util::UniqueFd fd(::openat(root_fd.get(), hub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid()) return fd;
        if (errno != ENOENT) return std::unexpected(seed_context("open shared origin hub failed", errno));
        if (::mkdirat(root_fd.get(), hub.c_str(), 0755) != 0 && errno != EEXIST) {
            return std::unexpected(seed_context("create shared origin hub failed", errno));
        }
    }
    return std::unexpected(seed_context("open shared origin hub failed", ENOENT));
}

bool same_inode(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The staging folder `name` of the hub `hub` that the record proves the
// worker made: the same inode, the worker's own, 0700. None otherwise.
std::optional<util::UniqueFd> proven_staging(int hub, const StagingRecord& record) {
    util::UniqueFd fd(::openat(hub, record.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || status.st_dev != record.device || status.st_ino != record.inode ||
        status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0700) {
        return std::nullopt;
    }
    return fd;
}

struct MadeStaging {
    std::string name;
    util::UniqueFd fd;
    struct stat status {};
    // The file system gives the worker's creations another owner.
    bool squashed = false;
};

// A new, empty staging folder under a name chosen at random.
std::expected<MadeStaging, CopyError> make_staging(int hub, const std::string& dir_name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        MadeStaging made;
        made.name = fmt::format("{}{}-seed-{}", dir_name, cache::kStagingSuffix, random_suffix());
        if (::mkdirat(hub, made.name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(seed_context(fmt::format("create staging dir {} failed", made.name), errno));
        }
        made.fd.reset(::openat(hub, made.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.fd.valid() || ::fstat(made.fd.get(), &made.status) != 0) {
            return std::unexpected(seed_context(fmt::format("open staging dir {} failed", made.name), errno));
        }
        const uid_t own = ::geteuid();
        made.squashed = made.status.st_uid != own;
        const bool ours =
            !made.squashed || made.status.st_uid == cache::creation_owner(hub).value_or(own);
        // A folder another user put under the name between the two calls is
        // theirs (or not empty): never written into.
        bool empty = true;
        if (ours) {
            DIR* listing = ::fdopendir(::dup(made.fd.get()));
            if (listing == nullptr) return std::unexpected(seed_context("read staging dir failed", errno));
            while (const dirent* entry = ::readdir(listing)) {
                const std::string_view name(entry->d_name);
                if (name != "." && name != "..") empty = false;
            }
            ::closedir(listing);
        }
        if (!ours || !empty || !S_ISDIR(made.status.st_mode)) {
            return std::unexpected(seed_refusal(
                fmt::format("refusing the staging folder {}: another user put a folder under its name", made.name)));
        }
        // The mode asked for is narrowed by the umask only; make it exact.
        if (::fchmod(made.fd.get(), 0700) != 0) {
            return std::unexpected(seed_context(fmt::format("create staging dir {} failed", made.name), errno));
        }
        return made;
    }
    return std::unexpected(seed_context("create staging dir failed", EEXIST));
}

// What the origin holds under the repository's name.
enum class Held { Absent, Complete, OtherRevision, Incomplete, NotAFolder };

Held held_at(int hub, const std::filesystem::path& destination, const std::string& revision,
             const OriginSnapshotListing& local) {
    struct stat status {};
    if (::fstatat(hub, destination.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Held::Absent : Held::NotAFolder;
    }
    if (!S_ISDIR(status.st_mode)) return Held::NotAFolder;
    const auto listing = local_snapshot_listing(destination);
    if (!listing) return Held::Incomplete;
    if (listing->revision != revision) return Held::OtherRevision;
    return origin_snapshot_complete(local, *listing) ? Held::Complete : Held::Incomplete;
}

// Byte by byte, the published snapshot (below the folder `published` holds)
// holds the local one: on an origin where another user owns what the worker
// makes, what was published is checked before it is called seeded.
std::expected<void, CopyError> published_matches(int published, const std::filesystem::path& source,
                                                 const OriginSnapshotListing& local) {
    for (const auto& [path, size] : local.files) {
        auto root = cache::SourceFolder::open_root(fmt::format("/proc/self/fd/{}", published));
        if (!root) return std::unexpected(std::move(root.error()));
        auto theirs = cache::open_snapshot_file(std::move(*root), local.revision, path);
        if (!theirs) return std::unexpected(std::move(theirs.error()));
        const util::UniqueFd ours(
            ::open((source / kStagedSnapshotsName / local.revision / path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!ours.valid()) return std::unexpected(seed_context("read local file failed", errno));
        if (static_cast<std::uint64_t>(theirs->status.st_size) != size) {
            return std::unexpected(seed_refusal(fmt::format("the published {} differs from the local copy", path)));
        }
        std::vector<char> first(1 << 20);
        std::vector<char> second(1 << 20);
        for (std::uint64_t offset = 0; offset < size;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(first.size(), size - offset));
            const ssize_t a = ::pread(theirs->fd.get(), first.data(), want, static_cast<off_t>(offset));
            const ssize_t b = ::pread(ours.get(), second.data(), want, static_cast<off_t>(offset));
            if (a <= 0 || a != b || std::memcmp(first.data(), second.data(), static_cast<std::size_t>(a)) != 0) {
                return std::unexpected(
                    seed_refusal(fmt::format("the published {} differs from the local copy", path)));
            }
            offset += static_cast<std::uint64_t>(a);
        }
    }
    return {};
}

// See `SeedServices::copy_to_mounted_origin`. Blocking.
std::expected<void, CopyError> seed_into_mounted_origin(const MountedSeed& request,
                                                        const cache::SharedCopyOptions& options) {
    const std::filesystem::path& destination = request.destination;
    const std::string dir_name = destination.filename().string();
    auto hub_fd = open_origin_hub(destination.parent_path().parent_path(), destination.parent_path().filename());
    if (!hub_fd) return std::unexpected(std::move(hub_fd.error()));
    const int hub = hub_fd->get();
    const auto local = local_snapshot_listing(request.source);
    if (!local || local->revision != request.revision) {
        return std::unexpected(seed_refusal("source repo has no valid revision"));
    }
    const auto not_a_folder = [&destination] {
        return std::unexpected(CopyError{
            CopyError::Kind::Text,
            fmt::format("refusing to replace {}: it is not a repository directory", destination.string()), {}});
    };
    switch (held_at(hub, destination, request.revision, *local)) {
        case Held::Complete:
            // Another writer published it first; a marker there is kept.
            if (cache::check_ownership_marker_place(hub, dir_name) &&
                ::faccessat(hub, fmt::format("{}{}", dir_name, cache::kOwnershipMarkerSuffix).c_str(), F_OK,
                            AT_SYMLINK_NOFOLLOW) != 0) {
                if (auto marked = cache::write_ownership_marker_at(hub, dir_name, request.marker); !marked) {
                    return std::unexpected(CopyError{CopyError::Kind::Text,
                                                     fmt::format("write ownership marker: {}", marked.error()), {}});
                }
            }
            return {};
        case Held::OtherRevision: {
            const auto listing = local_snapshot_listing(destination);
            return std::unexpected(CopyError{CopyError::Kind::PublishConflict,
                                             listing ? listing->revision : std::string("unknown"), {}});
        }
        case Held::NotAFolder: return not_a_folder();
        case Held::Absent:
        case Held::Incomplete: break;
    }

    // The staging folder: the one the record proves the worker made, else a new one.
    const std::string origin_root = destination.parent_path().parent_path().string();
    std::optional<MadeStaging> staging;
    if (const auto record = read_staging_record(request.record);
        record && record->origin == origin_root && record->repo == dir_name && record->revision == request.revision) {
        if (auto proven = proven_staging(hub, *record)) {
            staging.emplace();
            staging->name = record->name;
            staging->fd = std::move(*proven);
            (void)::fstat(staging->fd.get(), &staging->status);
        }
    }
    if (!staging) {
        drop_staging_record(request.record);
        auto made = make_staging(hub, dir_name);
        if (!made) return std::unexpected(std::move(made.error()));
        staging = std::move(*made);
        // An origin that squashes root gives the worker no proof: never resumed.
        if (!staging->squashed) {
            write_staging_record(request.record,
                                 {.origin = origin_root, .repo = dir_name, .revision = request.revision,
                                  .name = staging->name, .device = static_cast<std::uint64_t>(staging->status.st_dev),
                                  .inode = static_cast<std::uint64_t>(staging->status.st_ino), .handle = {}});
        }
    }
    const cache::StagingFolder hub_folder = cache::StagingFolder::adopt(util::UniqueFd(::dup(hub)));
    const cache::StagingFolder into = cache::StagingFolder::adopt(util::UniqueFd(::dup(staging->fd.get())));
    const auto discard = [&] {
        (void)hub_folder.remove(staging->name);
        drop_staging_record(request.record);
    };
    if (auto copied = cache::copy_tree_into(request.source, into, destination, options); !copied) {
        if (copied.error().refused() || staging->squashed) {
            discard();
        } else if (copied.error().transient() && copied.error().kind == CopyError::Kind::Message) {
            copied.error().text =
                fmt::format("{} (what was copied is kept; the next staging resumes it)", copied.error().text);
        }
        return copied;
    }
    // The marker's place is checked before anything is published.
    if (auto usable = cache::check_ownership_marker_place(hub, dir_name); !usable) {
        return std::unexpected(
            CopyError{CopyError::Kind::Text, fmt::format("write ownership marker: {}", usable.error()), {}});
    }

    // Published with one rename; an incomplete copy under the name is moved
    // aside first and put back when the rename fails.
    const Held now = held_at(hub, destination, request.revision, *local);
    if (now == Held::NotAFolder) return not_a_folder();
    if (now == Held::Complete) {
        discard();
        return {};
    }
    std::optional<std::string> aside;
    if (now != Held::Absent) {
        aside = fmt::format("{}{}-replaced-{}", dir_name, cache::kStagingSuffix, random_suffix());
        if (::renameat(hub, dir_name.c_str(), hub, aside->c_str()) != 0) {
            return std::unexpected(seed_context("move replaced repository aside failed", errno));
        }
    }
    const auto put_back = [&] {
        if (aside) (void)::renameat2(hub, aside->c_str(), hub, dir_name.c_str(), RENAME_NOREPLACE);
    };
    if (::renameat2(hub, staging->name.c_str(), hub, dir_name.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        put_back();
        return std::unexpected(seed_context("rename staged dir failed", error));
    }
    // What landed under the final name must be the folder the worker made:
    // another user may have exchanged the staging folder's name meanwhile.
    struct stat landed {};
    const util::UniqueFd landed_fd(::openat(hub, dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!landed_fd.valid() || ::fstat(landed_fd.get(), &landed) != 0 || !same_inode(landed, staging->status)) {
        const std::string away = fmt::format("{}{}-discarded-{}", dir_name, cache::kStagingSuffix, random_suffix());
        (void)::renameat2(hub, dir_name.c_str(), hub, away.c_str(), RENAME_NOREPLACE);
        put_back();
        drop_staging_record(request.record);
        return std::unexpected(seed_refusal(fmt::format(
            "refusing to publish {}: the staging folder was exchanged while it was moved", destination.string())));
    }
    drop_staging_record(request.record);
    // Readable by the origin's other readers once in place.
    if (::fchmod(staging->fd.get(), 0755) != 0) return std::unexpected(seed_context("publish staged dir failed", errno));
    if (aside) (void)hub_folder.remove(*aside);
    if (staging->squashed) {
        if (auto matches = published_matches(staging->fd.get(), request.source, *local); !matches) {
            const std::string away = fmt::format("{}{}-discarded-{}", dir_name, cache::kStagingSuffix, random_suffix());
            (void)::renameat2(hub, dir_name.c_str(), hub, away.c_str(), RENAME_NOREPLACE);
            return std::unexpected(seed_refusal(fmt::format(
                "{}; the origin squashes root, so another user owns what this node writes there",
                matches.error().display())));
        }
    }
    if (auto marked = cache::write_ownership_marker_at(hub, dir_name, request.marker); !marked) {
        return std::unexpected(
            CopyError{CopyError::Kind::Text, fmt::format("write ownership marker: {}", marked.error()), {}});
    }
    return {};
}


}  // namespace tamber_worker::transfer::seed_staging
