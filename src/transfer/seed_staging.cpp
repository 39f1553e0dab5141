// What a seed stages in a shared origin: the worker's own record of the
// staging folder it made there (so that only a folder it can prove it made is
// continued), and the whole seed into an origin mounted as a path.
#include "transfer/seed_staging.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <set>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/cache_copy.hpp"
#include "cache/hub_layout.hpp"
#include "cache/in_place_replace.hpp"
#include "cache/name_moves.hpp"
#include "cache/origin_file.hpp"
#include "cache/origin_root.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/source_tree.hpp"
#include "cache/staging_tree.hpp"
#include "cache/tree_removal.hpp"
#include "node/path_trust.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::transfer::seed_staging {

namespace {
const log::Target seed_origin_logger{"tamber_worker::cache::origin::nfs::seed"};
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

std::filesystem::path staging_sources_path(const std::filesystem::path& staging_record) {
    return std::filesystem::path(staging_record.string() + std::string(cache::kStagingSourcesSuffix));
}

void drop_staging_record(const std::filesystem::path& path) {
    // The sources of the staging's kept files go with it.
    for (const std::filesystem::path& file : {path, staging_sources_path(path)}) {
        std::error_code error;
        std::filesystem::remove(file, error);
    }
}

std::expected<std::shared_ptr<cache::StagingSources>, CopyError> open_staging_sources(
    const std::filesystem::path& staging_record, bool fresh) {
    // The worker's own state folder, named by its configuration.
    const util::UniqueFd folder(::open(staging_record.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        const int error = errno;
        return std::unexpected(CopyError{CopyError::Kind::Context,
                                         fmt::format("cannot open the source record of {}", staging_record.string()),
                                         {error, std::generic_category()}});
    }
    const std::filesystem::path sources = staging_sources_path(staging_record);
    return cache::StagingSources::open_at(folder.get(), sources.filename().string(), sources.string(), fresh);
}

namespace {

class RecordedSeedSources final : public nfs::NfsSeedSources {
public:
    explicit RecordedSeedSources(std::shared_ptr<cache::StagingSources> record) : record_(std::move(record)) {}

    bool proven(const std::string& path, const struct stat& source) const override {
        return record_->proven(path, cache::mounted_source_identity(source));
    }
    nfs::NfsResult<void> record(const std::string& path, const struct stat& source) override {
        auto recorded = record_->record(path, cache::mounted_source_identity(source));
        if (!recorded) return std::unexpected(recorded.error().display());
        return {};
    }

private:
    std::shared_ptr<cache::StagingSources> record_;
};

}  // namespace

std::expected<std::unique_ptr<nfs::NfsSeedSources>, CopyError> open_nfs_seed_sources(
    const std::filesystem::path& staging_record, bool fresh) {
    auto opened = open_staging_sources(staging_record, fresh);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::make_unique<RecordedSeedSources>(std::move(*opened));
}

std::string random_suffix() {
    std::random_device random;
    return fmt::format("{:08x}{:08x}", random(), random());
}

std::string chosen_name(const std::string& dir_name, std::string_view role) {
    return fmt::format("{}{}-{}-{}", dir_name, cache::kStagingSuffix, role, random_suffix());
}

// ---------------------------------------------------------------------------
// Mounted origin

CopyError seed_refusal(std::string text) { return CopyError::refusal(std::move(text)); }
CopyError marker_failure(const std::string& text) {
    return CopyError{CopyError::Kind::Text, fmt::format("write ownership marker: {}", text), {}};
}
CopyError seed_context(std::string context, int error) {
    return CopyError{CopyError::Kind::Context, std::move(context), std::error_code(error, std::generic_category())};
}

CopyError origin_root_refusal(const std::filesystem::path& root, const node::UntrustedFolder& problem) {
    return seed_refusal(cache::origin_write_refusal(root, problem));
}

// The hub folder of the origin at `root`, made when absent. The root is
// opened from `/` one entry at a time and judged (a link or a folder another
// user may change on the way is refused, never written through); the hub is
// reached beneath the root held and judged as the primary cache's hub is.
std::expected<util::UniqueFd, CopyError> open_origin_hub(const std::filesystem::path& root, const std::string& hub) {
    if (hub != cache::kHubDirName) return std::unexpected(seed_context("open shared origin hub failed", EINVAL));
    auto judged = cache::judge_origin_to_write(root, node::MakeMissing::Yes);
    if (!judged) return std::unexpected(origin_root_refusal(root, judged.error()));
    if (!judged->hub) return std::unexpected(seed_context("open shared origin hub failed", ENOENT));
    return std::move(judged->hub->fd);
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

// A staging folder the worker's record names that is not continued (made
// for another revision, or the copy is in already) goes while it still is
// the folder the worker made; anything else under its name is left there.
void remove_recorded_staging(int hub, const StagingRecord& record) {
    const auto proven = proven_staging(hub, record);
    struct stat status {};
    if (!proven || ::fstat(proven->get(), &status) != 0) return;
    if (auto removed = cache::remove_judged_at(hub, record.name, cache::EntryIdentity::of(status), nullptr, record.name);
        !removed) {
        seed_origin_logger.warn("could not delete a staging folder an earlier seed left in the origin",
                                {{"name", record.name}, {"error", removed.error().display()}});
    }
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
        made.name = chosen_name(dir_name, "seed");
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

int rename_noreplace(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return -1;
    struct stat taken {};
    if (::fstatat(dir, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) return -1;
    return ::renameat(dir, from.c_str(), dir, to.c_str());
}

ContentCheck::ContentCheck(int local_fd, std::string sha256) : local_fd_(local_fd), sha256_(std::move(sha256)) {
    if (!sha256_.empty()) hash_ = std::make_unique<util::Sha256>();
}

bool ContentCheck::feed(std::uint64_t offset, std::string_view block) {
    if (!same_) return false;
    if (hash_) {
        hash_->update(block);
        return true;
    }
    local_block_.resize(block.size());
    std::size_t got = 0;
    while (got < block.size()) {
        const ssize_t read = ::pread(local_fd_, local_block_.data() + got, block.size() - got,
                                     static_cast<off_t>(offset + got));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        got += static_cast<std::size_t>(read);
    }
    same_ = got == block.size() && std::string_view(local_block_.data(), got) == block;
    return same_;
}

bool ContentCheck::matches() {
    if (!same_) return false;
    if (!hash_) return true;
    const auto digest = hash_->finish();
    hash_.reset();
    std::string expected = sha256_;
    std::ranges::transform(expected, expected.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    same_ = util::to_hex(digest) == expected;
    return same_;
}

CopyError foreign_copy_refusal(const std::string& destination, const PresentCopy& present) {
    return seed_refusal(fmt::format(
        "refusing to publish {}: another user's copy lies there ({}, {}), and it does not hold this node's verified "
        "files ({}); it is left as it is and not marked",
        destination, cache::owner_text(present.owner),
        present.revision.empty() ? std::string("no revision") : fmt::format("revision {}", present.revision),
        present.difference));
}

namespace {

// The first file of `local` the folder `present` (opened) does not hold with
// the vouched bytes; none when it holds them all.
std::expected<std::optional<std::string>, CopyError> first_difference(int present, const std::filesystem::path& source,
                                                                      const OriginSnapshotListing& local,
                                                                      const VerifiedDigests& digests,
                                                                      const std::atomic<bool>* stop) {
    const auto open_theirs = [present, &local](const std::string& path) {
        auto root = cache::SourceFolder::open_root(fmt::format("/proc/self/fd/{}", present));
        if (!root) return std::expected<cache::SourceFile, CopyError>(std::unexpected(std::move(root.error())));
        return cache::open_snapshot_file(std::move(*root), local.revision, path);
    };
    // Names and sizes first: an incomplete copy is told without reading its bytes.
    for (const auto& [path, size] : local.files) {
        auto theirs = open_theirs(path);
        if (!theirs || !S_ISREG(theirs->status.st_mode) || static_cast<std::uint64_t>(theirs->status.st_size) != size) {
            return fmt::format("{} missing or of another size", path);
        }
    }
    std::vector<char> block(1 << 20);
    for (const auto& [path, size] : local.files) {
        auto theirs = open_theirs(path);
        if (!theirs || static_cast<std::uint64_t>(theirs->status.st_size) != size) {
            return fmt::format("{} missing or of another size", path);
        }
        auto ours = cache::open_snapshot_file(source, local.revision, path);
        if (!ours) return std::unexpected(std::move(ours.error()));
        const auto digest = digests.find(path);
        ContentCheck check(ours->fd.get(), digest == digests.end() ? std::string() : digest->second);
        for (std::uint64_t offset = 0; offset < size;) {
            if (cache::stopping_for_shutdown() || (stop != nullptr && stop->load())) {
                return std::unexpected(CopyError{CopyError::Kind::Cancelled, {}, {}});
            }
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
            const ssize_t got = ::pread(theirs->fd.get(), block.data(), want, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || !check.feed(offset, std::string_view(block.data(), static_cast<std::size_t>(got)))) {
                return fmt::format("{} holds other bytes", path);
            }
            offset += static_cast<std::uint64_t>(got);
        }
        if (!check.matches()) return fmt::format("{} holds other bytes", path);
    }
    return std::optional<std::string>{};
}

// The first file of the snapshot of `local`'s revision in the repository
// `repo` (the origin's copy) that the local snapshot does not hold; none when
// the origin's snapshot holds the local files only.
std::expected<std::optional<std::string>, CopyError> extra_snapshot_file(const cache::SourceFolder& repo,
                                                                         const std::string& dir_name,
                                                                         const OriginSnapshotListing& local,
                                                                         const std::atomic<bool>* stop) {
    auto tree = cache::read_tree(repo, cache::WalkBounds{.stop = stop});
    if (!tree) return std::unexpected(std::move(tree.error()));
    tree->shape.above = {dir_name, std::string(cache::kHubDirName)};
    const cache::ListedFiles listed =
        cache::files_below(tree->shape, tree->sizes, fmt::format("snapshots/{}/", local.revision));
    if (listed.stopped) return std::unexpected(CopyError{CopyError::Kind::Cancelled, {}, {}});
    std::set<std::string_view> ours;
    for (const auto& file : local.files) ours.insert(file.first);
    for (const auto& [path, size] : listed.files) {
        if (!ours.contains(path)) return path;
    }
    return std::optional<std::string>{};
}

}  // namespace

std::expected<PresentCopy, CopyError> judge_present_copy(int hub, const std::string& dir_name,
                                                         const OriginSnapshotListing& local,
                                                         const std::filesystem::path& source,
                                                         const VerifiedDigests& digests,
                                                         const std::atomic<bool>* stop) {
    PresentCopy present;
    struct stat status {};
    if (::fstatat(hub, dir_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return present;
        return std::unexpected(seed_context(fmt::format("read {}", dir_name), errno));
    }
    present.identity = cache::EntryIdentity::of(status);
    present.owner = status.st_uid;
    present.own = cache::workers_entry_in(hub, status);
    if (!S_ISDIR(status.st_mode)) {
        present.kind = PresentCopy::Kind::NotAFolder;
        return present;
    }
    const util::UniqueFd folder(::openat(hub, dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!folder.valid() || ::fstat(folder.get(), &opened) != 0 ||
        cache::EntryIdentity::of(opened) != present.identity) {
        // Exchanged between the two looks: judged as another user's.
        present.kind = PresentCopy::Kind::Differs;
        present.own = false;
        present.difference = "it changed while it was judged";
        return present;
    }
    auto root = cache::SourceFolder::open_root(fmt::format("/proc/self/fd/{}", folder.get()));
    if (!root) return std::unexpected(std::move(root.error()));
    present.revision = cache::read_ref_revision(*root).value_or("");
    if (!present.revision.empty() && present.revision != local.revision) {
        // Refs naming a revision whose snapshot is missing: an incomplete copy.
        auto snapshots = root->folder("snapshots");
        if (snapshots && snapshots->folder(present.revision)) {
            present.kind = PresentCopy::Kind::OtherRevision;
            return present;
        }
        present.kind = PresentCopy::Kind::Differs;
        present.difference = fmt::format("its refs name revision {} without its snapshot", present.revision);
        return present;
    }
    present.kind = PresentCopy::Kind::Differs;
    if (present.revision.empty()) {
        present.difference = "no revision in its refs";
        return present;
    }
    auto difference = first_difference(folder.get(), source, local, digests, stop);
    if (!difference) return std::unexpected(std::move(difference.error()));
    if (*difference) {
        present.difference = std::move(**difference);
        return present;
    }
    // A file the local snapshot lacks would be served with the model.
    auto extra = extra_snapshot_file(*root, dir_name, local, stop);
    if (!extra) return std::unexpected(std::move(extra.error()));
    if (*extra) {
        present.difference = fmt::format("{} is not in this node's copy", **extra);
        return present;
    }
    present.kind = PresentCopy::Kind::Matches;
    return present;
}

std::filesystem::path aside_record_path(const std::filesystem::path& staging_record) {
    return std::filesystem::path(staging_record.string() + ".aside");
}

namespace {

// The identity under `name` in `dir`, read without following; none when absent.
std::optional<cache::EntryIdentity> identity_at(int dir, const std::string& name) {
    struct stat status {};
    if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return cache::EntryIdentity::of(status);
}

// Puts back an old copy an earlier seed moved aside and could not put back,
// when the name is free and the recorded folder still lies under its name.
void restore_aside(int hub, const std::string& dir_name, const std::filesystem::path& record_path) {
    const auto record = read_staging_record(record_path);
    if (!record || record->repo != dir_name) return;
    const auto found = identity_at(hub, record->name);
    if (!found || found->device != record->device || found->inode != record->inode) {
        drop_staging_record(record_path);
        return;
    }
    if (rename_noreplace(hub, record->name, dir_name) == 0) {
        seed_origin_logger.info("put back the origin's copy an earlier seed had moved aside",
                                {{"repository", dir_name}, {"from", record->name}});
        drop_staging_record(record_path);
    }
}

// Puts the staging folder under `dir_name` and checks that the name holds
// it. An old copy there (judged) is never moved off the name first: in a hub
// others write, a name freed for a moment is anyone's. Where the file system
// exchanges two names in one step, the staging folder and the old copy
// change places and the old copy is removed from the staging name; where it
// cannot (NFS, FUSE), the new copy's entries move into the old folder, which
// keeps serving until the new one is in, and the replace is refused when
// another user may write inside it.
struct Publish {
    int hub;
    const std::string& dir_name;
    const std::filesystem::path& destination;
    const MadeStaging& staging;
    // Where the old copy lies once exchanged: the staging folder's name.
    std::optional<std::string> aside;
    // The folder that holds the new copy under the name.
    cache::EntryIdentity published = cache::EntryIdentity::of(staging.status);

    std::expected<void, CopyError> replace(const PresentCopy& old) {
        const util::UniqueFd held(::openat(hub, dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!held.valid() || ::fstat(held.get(), &status) != 0 || cache::EntryIdentity::of(status) != old.identity) {
            return std::unexpected(seed_refusal(fmt::format(
                "refusing to replace {}: what lies there changed while the seed ran", destination.string())));
        }
        if (cache::rename_between(hub, staging.name, hub, dir_name, RENAME_EXCHANGE)) {
            aside = staging.name;
            if (identity_at(hub, staging.name) != old.identity) {
                // Another user put something of theirs under the name just
                // before: it now lies under the staging name and is left there.
                seed_origin_logger.warn("the origin's copy was exchanged while it was replaced; what came in its "
                                        "place is left under the staging name",
                                        {{"path", destination.string()}, {"name", staging.name}});
                aside.reset();
            }
            return {};
        }
        if (errno != EINVAL) return std::unexpected(seed_context("rename staged dir failed", errno));
        if (auto replaced = cache::replace_in_place(staging.fd.get(), held.get(), destination); !replaced) {
            return replaced;
        }
        published = old.identity;
        // What is left of the staging folder: its empty folders.
        const cache::StagingFolder hub_folder = cache::StagingFolder::adopt(util::UniqueFd(::dup(hub)));
        if (auto removed = hub_folder.remove(staging.name); !removed) {
            seed_origin_logger.warn("could not delete what was left of the seed's staging folder",
                                    {{"name", staging.name}, {"error", removed.error().display()}});
        }
        return {};
    }

    std::expected<void, CopyError> run(const std::optional<PresentCopy>& old) {
        if (old) {
            if (auto replaced = replace(*old); !replaced) return replaced;
        } else if (rename_noreplace(hub, staging.name, dir_name) != 0) {
            return std::unexpected(seed_context("rename staged dir failed", errno));
        }
        // What landed under the final name must be the folder the worker made
        // (or filled): another user may have exchanged its name meanwhile.
        if (identity_at(hub, dir_name) != published) {
            if (published == cache::EntryIdentity::of(staging.status)) {
                const std::string away = chosen_name(dir_name, "discarded");
                (void)rename_noreplace(hub, dir_name, away);
            }
            return std::unexpected(seed_refusal(fmt::format(
                "refusing to publish {}: the staging folder was exchanged while it was moved", destination.string())));
        }
        return {};
    }
};

// Writes the worker's marker beside a copy already present when the copy is
// the worker's own and has none of the worker's (a seed stopped between its
// rename and its marker); the worker's marker there is kept, another user's
// file or link under its name is replaced.
std::expected<void, CopyError> mark_present(int hub, const std::string& dir_name, const PresentCopy& present,
                                            const std::string& marker) {
    if (!present.own || !cache::check_ownership_marker_place(hub, dir_name) ||
        cache::workers_marker_at(hub, dir_name)) {
        return {};
    }
    if (auto marked = cache::write_ownership_marker_at(hub, dir_name, marker); !marked) {
        return std::unexpected(marker_failure(marked.error()));
    }
    return {};
}

// What lies under the name decides: the same bytes are already present
// (returned, kind Matches), another revision conflicts, another user's copy
// is refused by name, a copy of the worker's own that differs is returned to
// be replaced; none for a free name.
std::expected<std::optional<PresentCopy>, CopyError> settle(int hub, const std::filesystem::path& destination,
                                                            const OriginSnapshotListing& local,
                                                            const std::filesystem::path& source,
                                                            const VerifiedDigests& digests,
                                                            const std::atomic<bool>* stop) {
    auto present = judge_present_copy(hub, destination.filename().string(), local, source, digests, stop);
    if (!present) return std::unexpected(std::move(present.error()));
    switch (present->kind) {
        case PresentCopy::Kind::Absent: return std::optional<PresentCopy>{};
        case PresentCopy::Kind::Matches: return present;
        case PresentCopy::Kind::OtherRevision:
            return std::unexpected(CopyError{CopyError::Kind::PublishConflict, present->revision, {}});
        case PresentCopy::Kind::NotAFolder:
            return std::unexpected(
                CopyError{CopyError::Kind::Text,
                          fmt::format("refusing to replace {}: it is not a repository directory (owned by {})",
                                      destination.string(), cache::owner_text(present->owner)),
                          {}});
        case PresentCopy::Kind::Differs:
            if (!present->own) return std::unexpected(foreign_copy_refusal(destination.string(), *present));
            return present;
    }
    return present;
}

}  // namespace

std::expected<bool, CopyError> mounted_copy_present(int hub, const std::filesystem::path& destination,
                                                    const OriginSnapshotListing& local,
                                                    const std::filesystem::path& source,
                                                    const VerifiedDigests& digests, const std::string& marker,
                                                    const std::atomic<bool>* stop) {
    auto present = settle(hub, destination, local, source, digests, stop);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present || (*present)->kind != PresentCopy::Kind::Matches) return false;
    if (auto marked = mark_present(hub, destination.filename().string(), **present, marker); !marked) {
        return std::unexpected(std::move(marked.error()));
    }
    return true;
}

// Byte by byte, the published snapshot (below the folder `published` holds)
// holds the local one: on an origin where another user owns what the worker
// makes, what was published is checked before it is called seeded.
std::expected<void, CopyError> published_matches(int published, const std::filesystem::path& source,
                                                 const OriginSnapshotListing& local) {
    auto difference = first_difference(published, source, local, {}, nullptr);
    if (!difference) return std::unexpected(std::move(difference.error()));
    if (*difference) return std::unexpected(seed_refusal(fmt::format("the published {}", **difference)));
    return {};
}

// See `SeedServices::copy_to_mounted_origin`. Blocking.
std::expected<SeedOutcome, CopyError> seed_into_mounted_origin(const MountedSeed& request,
                                                               const cache::SharedCopyOptions& options) {
    const std::filesystem::path& destination = request.destination;
    const std::string dir_name = destination.filename().string();
    auto hub_fd = open_origin_hub(destination.parent_path().parent_path(), destination.parent_path().filename());
    if (!hub_fd) return std::unexpected(std::move(hub_fd.error()));
    const int hub = hub_fd->get();
    auto read = read_local_repository(request.source, options.stop);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!read->listing || read->listing->revision != request.revision) {
        return std::unexpected(seed_refusal("source repo has no valid revision"));
    }
    const OriginSnapshotListing& local = *read->listing;
    restore_aside(hub, dir_name, aside_record_path(request.record));

    // The staging folder an earlier seed of this repository into this origin made, by the worker's record.
    const std::string origin_root = destination.parent_path().parent_path().string();
    std::optional<StagingRecord> recorded = read_staging_record(request.record);
    if (recorded && (recorded->origin != origin_root || recorded->repo != dir_name)) recorded.reset();

    auto before = settle(hub, destination, local, request.source, request.digests, options.stop);
    if (!before) return std::unexpected(std::move(before.error()));
    if (*before && (*before)->kind == PresentCopy::Kind::Matches) {
        if (auto marked = mark_present(hub, dir_name, **before, request.marker); !marked) {
            return std::unexpected(std::move(marked.error()));
        }
        // Nothing is left to continue.
        if (recorded) {
            remove_recorded_staging(hub, *recorded);
            drop_staging_record(request.record);
        }
        return SeedOutcome::AlreadyPresent;
    }

    // The staging folder: the one the record proves the worker made, else a new one.
    std::optional<MadeStaging> staging;
    bool resumed = false;
    if (recorded && recorded->revision == request.revision) {
        const auto& record = recorded;
        if (auto proven = proven_staging(hub, *record)) {
            staging.emplace();
            staging->name = record->name;
            staging->fd = std::move(*proven);
            (void)::fstat(staging->fd.get(), &staging->status);
            resumed = true;
        }
    }
    if (!staging) {
        if (recorded) remove_recorded_staging(hub, *recorded);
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
    // A kept file is continued only from the very local file it was copied
    // from. A new staging keeps nothing yet: without a record of its sources
    // (a state folder that cannot be written) the next attempt proves none.
    std::shared_ptr<cache::StagingSources> sources;
    if (auto opened = open_staging_sources(request.record, !resumed)) {
        sources = std::move(*opened);
    } else if (resumed) {
        return std::unexpected(std::move(opened.error()));
    }
    cache::SharedCopyOptions copy_options = options;
    copy_options.sources = sources.get();
    const cache::StagingFolder hub_folder = cache::StagingFolder::adopt(util::UniqueFd(::dup(hub)));
    const cache::StagingFolder into = cache::StagingFolder::adopt(util::UniqueFd(::dup(staging->fd.get())));
    const auto discard = [&] {
        (void)hub_folder.remove(staging->name);
        drop_staging_record(request.record);
    };
    if (auto copied = cache::copy_tree_into(request.source, into, destination, copy_options); !copied) {
        if (copied.error().refused() || staging->squashed) {
            discard();
        } else if (copied.error().transient() && copied.error().kind == CopyError::Kind::Message) {
            copied.error().text =
                fmt::format("{} (what was copied is kept; the next staging resumes it)", copied.error().text);
        }
        return std::unexpected(std::move(copied.error()));
    }
    // The marker's place is checked before anything is published.
    if (auto usable = cache::check_ownership_marker_place(hub, dir_name); !usable) {
        return std::unexpected(marker_failure(usable.error()));
    }

    // Judged again: another writer may have put a copy there meanwhile.
    auto now = settle(hub, destination, local, request.source, request.digests, options.stop);
    if (!now) return std::unexpected(std::move(now.error()));
    if (*now && (*now)->kind == PresentCopy::Kind::Matches) {
        discard();
        if (auto marked = mark_present(hub, dir_name, **now, request.marker); !marked) {
            return std::unexpected(std::move(marked.error()));
        }
        return SeedOutcome::AlreadyPresent;
    }
    Publish publish{hub, dir_name, destination, *staging, std::nullopt};
    if (auto published = publish.run(*now); !published) {
        // A staging that could not go in is not continued: it goes, while
        // its name still holds the folder the worker made.
        if (identity_at(hub, staging->name) == cache::EntryIdentity::of(staging->status)) {
            (void)hub_folder.remove(staging->name);
        }
        drop_staging_record(request.record);
        return std::unexpected(std::move(published.error()));
    }
    drop_staging_record(request.record);
    const bool in_place = publish.published != cache::EntryIdentity::of(staging->status);
    // Readable by the origin's other readers once in place.
    if (!in_place && ::fchmod(staging->fd.get(), 0755) != 0) {
        return std::unexpected(seed_context("publish staged dir failed", errno));
    }
    if (publish.aside && identity_at(hub, *publish.aside) == (*now)->identity) (void)hub_folder.remove(*publish.aside);
    const auto discard_published = [&] {
        const std::string away = chosen_name(dir_name, "discarded");
        (void)rename_noreplace(hub, dir_name, away);
    };
    if (staging->squashed) {
        if (auto matches = published_matches(staging->fd.get(), request.source, local); !matches) {
            discard_published();
            return std::unexpected(seed_refusal(fmt::format(
                "{} differs from the local copy; the origin squashes root, so another user owns what this node "
                "writes there",
                matches.error().display())));
        }
    }
    if (auto marked = cache::write_ownership_marker_at(hub, dir_name, request.marker); !marked) {
        return std::unexpected(marker_failure(marked.error()));
    }
    // Never seeded while the name holds anything but the worker's folder.
    if (identity_at(hub, dir_name) != publish.published) {
        (void)::unlinkat(hub, fmt::format("{}{}", dir_name, cache::kOwnershipMarkerSuffix).c_str(), 0);
        return std::unexpected(seed_refusal(fmt::format(
            "refusing to call {} seeded: another user put something else under its name", destination.string())));
    }
    return SeedOutcome::Seeded;
}

}  // namespace tamber_worker::transfer::seed_staging
