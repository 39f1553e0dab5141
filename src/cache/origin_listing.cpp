/*
 * Finds out what a shared origin holds, either as an inventory of its repositories up to a limit
 * or as the file list of one repository's current snapshot. A mounted origin is read through
 * folder descriptors in a job on the blocking pool, which a shared stop flag can end early. An NFS
 * origin is read by coroutines on one session, which `with_nfs_session` opens and closes around
 * them. Both ways go from hub to repository to revision to snapshot, and take a missing step as
 * "not there" and not as an error. The process-wide cache holds one inventory and the last failure
 * behind a mutex, and a digest condenses inventory entries into one comparable string.
 */
#include "cache/origin_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <map>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cache/entry_owner.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin_root.hpp"
#include "cache/source_tree.hpp"
#include "router/model_inventory.hpp"
#include "cache/private_metadata.hpp"
#include "nfs/origin.hpp"
#include "util/blocking.hpp"
#include "util/hashing.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Repositories whose id starts with this are listed only when their sidecar metadata can be read
// and fits the snapshot; otherwise the inventory leaves them out.
constexpr std::string_view kPrivateRepoPrefix = "tmbr/";
// The names the NFS lookups take by reference: named, never temporaries of a
// co_await expression (GCC 12 destroys those twice).
const std::string kHubName(kHubDirName);
const std::string kSnapshotsName = "snapshots";

// Null for a mounted origin. The pointer goes into `origin` itself, so it is valid only as long as
// that object is.
const nfs::NfsOrigin* nfs_settings(const node::SharedOrigin& origin) {
    return std::get_if<node::SharedOrigin::Nfs>(&origin.origin);
}

// ---------------------------------------------------------------------------
// Mounted origin

const log::Target origin_listing_logger{"tamber_worker::cache::origin_listing"};

// The text of a walk's failure, as the listing has always worded it.
std::string reason(const CopyError& error) { return error.text.empty() ? error.display() : error.text; }

// A repository whose walk failed is left out of the listing, with a warning
// when its tree was refused (too many entries, a mount inside); false when
// the listing was stopped and ends here.
bool left_out(const fs::path& dir, const CopyError& error, const WalkBounds& bounds) {
    // Asked first because a stopped walk also arrives here as an error, and that is no fault of
    // the repository to warn about. On false the caller breaks out of its loop and still returns
    // the entries it has found so far.
    if (SourceWalk(bounds).stopped()) return false;
    // The listing's budget is spent: it ends here, as one truncated.
    if (bounds.scan != nullptr && bounds.scan->spent()) return false;
    origin_listing_logger.warn("shared origin repository left out of the inventory",
                               {{"repository", dir.string()}, {"error", reason(error)}});
    return true;
}

// The files of a snapshot as the listing names them: "/"-separated.
ListedFiles listing_files(const TreeShape& shape, const std::map<std::string, std::uint64_t>& sizes,
                          const std::string& prefix, const WalkBounds& bounds = {}) {
    ListedFiles listed = files_below(shape, sizes, prefix, bounds);
    for (auto& [name, size] : listed.files) std::ranges::replace(name, '\\', '/');
    return listed;
}

// An empty result has two meanings, told apart by `failure`: left empty, the repository or its
// snapshot is not on the origin; filled, the listing went wrong. The caller tests only `failure`,
// so each new error path must set it, or the error will pass for an absent repository.
std::optional<OriginSnapshot> path_origin_snapshot(const fs::path& host_path, const std::string& repo_id,
                                                   const WalkBounds& bounds, std::string& failure) {
    const fs::path dir = hub_repo_dir(host_path, repo_id).lexically_normal();
    // The origin's root judged and held: a path another user may change is
    // refused, never followed.
    auto hub = open_origin_hub_to_read(host_path);
    if (!hub) {
        failure = fmt::format("list origin snapshot: {}", reason(hub.error()));
        return std::nullopt;
    }
    if (!*hub) return std::nullopt;
    // Absent, or a linked repository or hub folder: not on the origin.
    auto repo = SourceFolder::open_repository_at((*hub)->fd.get(), dir.filename().native(), dir);
    if (!repo) return std::nullopt;
    const auto revision = read_ref_revision(*repo);
    if (!revision) return std::nullopt;
    auto snapshots = repo->folder("snapshots");
    // The ref may name a revision whose folder is not there; that counts as no snapshot, and is
    // found out before the costlier walk of the tree.
    if (!snapshots || !snapshots->folder(*revision)) return std::nullopt;
    std::map<std::string, std::uint64_t> sizes;
    // The walk covers the whole repository and not just the snapshot folder, because a snapshot's
    // files are usually links into the repository's blobs.
    auto shape = read_tree_shape(*repo, &sizes, bounds);
    if (!shape) {
        // `origin_snapshot_refused` recognises a refusal by this very lead, so it must stay at the
        // start of the text.
        const std::string_view lead = shape.error().refused() ? kOriginSnapshotRefused : "list origin snapshot: ";
        failure = fmt::format("{}{}", lead, reason(shape.error()));
        return std::nullopt;
    }
    // Nearest folder first: the repository's own, then the hub. It has to be set before
    // `listing_files` is given the shape.
    shape->above = {dir.filename().native(), std::string(kHubDirName)};
    ListedFiles listed = listing_files(*shape, sizes, fmt::format("snapshots/{}/", *revision), bounds);
    // A listing cut short would look like a complete but smaller snapshot, so it is reported as
    // cancelled and its files are dropped.
    if (listed.stopped) {
        failure = fmt::format("list origin snapshot: {}", CopyError{CopyError::Kind::Cancelled, {}, {}}.display());
        return std::nullopt;
    }
    OriginSnapshot snapshot{.revision = *revision, .files = std::move(listed.files), .total_bytes = listed.total};
    struct stat status {};
    // Read from the descriptor the walk used, so the owner belongs to the very folder that was
    // listed, even if the name now leads elsewhere.
    if (::fstat(repo->fd(), &status) != 0) {
        failure = fmt::format("list origin snapshot: cannot read the owner of {}", dir.string());
        return std::nullopt;
    }
    snapshot.owner = status.st_uid;
    // Root counts as the worker too: with an effective user of 1000, owners 0 and 1000 both give
    // true and owner 1001 gives false. Only in that last case is it worth asking whether the
    // export squashes users.
    snapshot.workers = status.st_uid == 0 || status.st_uid == ::geteuid();
    // An export that squashes root gives the worker's files there a user
    // every client's root, and every local process of that user, writes as:
    // that owner tells nothing of who wrote the copy.
    if (!snapshot.workers) snapshot.squashed = workers_entry_in((*hub)->fd.get(), status);
    return snapshot;
}

// ---------------------------------------------------------------------------
// NFS origin

template <class T>
using NfsResult = nfs::NfsResult<T>;

// The files of a private model's sidecar agree with the snapshot's listing.
bool sidecar_matches_files(const PrivateModelMetadata& metadata, const std::string& repo_id,
                           const std::string& revision, const std::vector<OriginSnapshotFile>& files) {
    std::vector<std::pair<std::string, std::uint64_t>> listed(files.begin(), files.end());
    return private_metadata_matches_files(metadata, repo_id, revision, listed);
}

// The sidecar of a private repository as JSON; none when it is missing or not
// valid for the snapshot; an error when an NFS call fails.
asio::awaitable<NfsResult<std::optional<json::Value>>> nfs_private_metadata(nfs::NfsOriginClient& client,
                                                                            nfs::NfsSession& session,
                                                                            const nfs::NfsFileHandle& repo,
                                                                            const std::string& repo_id,
                                                                            const std::string& revision) {
    using Result = NfsResult<std::optional<json::Value>>;
    // The directory is read in full because its entries bring attributes and handle along, so type
    // and size can be checked before a byte of the sidecar is fetched.
    auto entries = co_await session.read_dir_all(repo);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    const auto sidecar = std::ranges::find_if(
        *entries, [](const nfs::NfsDirEntry& entry) { return entry.name == kPrivateSidecarName; });
    // Only a regular file passes, so a link in the sidecar's place counts as no sidecar. The size
    // check also bounds the read below, which asks for exactly the size given here.
    if (sidecar == entries->end() || !sidecar->attributes || !sidecar->handle ||
        !sidecar->attributes->is(nfs::NfsEntryKind::regular) || sidecar->attributes->size > kPrivateSidecarLimit) {
        co_return Result{std::nullopt};
    }
    auto bytes = co_await session.read_exact(*sidecar->handle, 0, sidecar->attributes->size);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!util::is_valid_utf8(*bytes)) co_return Result{std::nullopt};
    auto metadata = parse_private_model_metadata(*bytes);
    if (!metadata) co_return Result{std::nullopt};

    auto snapshots = co_await session.lookup(repo, kSnapshotsName);
    if (!snapshots) co_return std::unexpected(std::move(snapshots.error()));
    if (!*snapshots) co_return Result{std::nullopt};
    auto snapshot = co_await session.lookup((*snapshots)->handle, revision);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    if (!*snapshot) co_return Result{std::nullopt};
    // A named chain: GCC 12 cannot take a braced list inside a co_await.
    const std::vector<nfs::NfsFileHandle> chain{repo, (*snapshots)->handle, (*snapshot)->handle};
    auto files = co_await client.snapshot_files(session, chain);
    if (!files) co_return std::unexpected(std::move(files.error()));
    // Metadata that parses but disagrees with the files of the snapshot is treated like a missing
    // sidecar, and `nfs_listing` then skips the repository.
    if (!sidecar_matches_files(*metadata, repo_id, revision, *files)) co_return Result{std::nullopt};
    co_return Result{metadata->to_json()};
}

// A failed NFS call ends the whole listing with an error and drops the entries already found,
// whereas something merely absent skips that one repository. The mounted listing differs: there a
// repository that cannot be walked is left out and the rest goes on.
asio::awaitable<NfsResult<std::vector<OriginInventoryEntry>>> nfs_listing(nfs::NfsOriginClient& client,
                                                                          nfs::NfsSession& session,
                                                                          std::size_t limit) {
    std::vector<OriginInventoryEntry> found;
    auto hub = co_await session.lookup(session.root(), kHubName);
    if (!hub) co_return std::unexpected(std::move(hub.error()));
    if (!*hub) co_return found;
    auto entries = co_await session.read_dir_all((*hub)->handle);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    // Sorted so that the limit cuts at the same place each time: with a limit of 2 and usable
    // repositories `a`, `b` and `c`, the result is `a` and `b` in whatever order the server names
    // them.
    std::ranges::sort(*entries, {}, &nfs::NfsDirEntry::name);

    for (const nfs::NfsDirEntry& entry : *entries) {
        // The limit counts repositories that made it into the list, not those looked at, so
        // skipped ones do not use it up.
        if (found.size() >= limit) break;
        // An entry that came without attributes or handle is passed over; no separate lookup is
        // made for it.
        if (!entry.attributes || !entry.attributes->is(nfs::NfsEntryKind::directory) || !entry.handle) continue;
        const auto repo_id = repo_id_from_dir_name(entry.name);
        if (!repo_id) continue;
        const nfs::NfsFileHandle& repo = *entry.handle;

        auto revision = co_await client.resolve_ref_revision(session, repo);
        if (!revision) co_return std::unexpected(std::move(revision.error()));
        if (!*revision) continue;
        auto snapshots = co_await session.lookup(repo, kSnapshotsName);
        if (!snapshots) co_return std::unexpected(std::move(snapshots.error()));
        if (!*snapshots) continue;
        auto snapshot_entries = co_await session.read_dir_all((*snapshots)->handle);
        if (!snapshot_entries) co_return std::unexpected(std::move(snapshot_entries.error()));
        // An empty snapshots folder is treated like an absent one.
        if (snapshot_entries->empty()) continue;

        std::optional<json::Value> private_metadata;
        if (repo_id->starts_with(kPrivateRepoPrefix)) {
            auto metadata = co_await nfs_private_metadata(client, session, repo, *repo_id, **revision);
            if (!metadata) co_return std::unexpected(std::move(metadata.error()));
            if (!*metadata) continue;
            private_metadata = std::move(**metadata);
        }
        // The size covers the repository folder, not one snapshot. It comes last so that
        // repositories dropped by the checks above are not walked for it.
        auto size = co_await client.walk_dir_size(session, repo, entry.name);
        if (!size) co_return std::unexpected(std::move(size.error()));
        // The revision is moved out here, so whatever needs it, such as the sidecar check, has to
        // come earlier.
        found.push_back({.hf_repo = *repo_id,
                         .revision = std::move(**revision),
                         .private_metadata = std::move(private_metadata),
                         .size_bytes = *size});
    }
    co_return found;
}

// The user an NFS export maps root (and, squashing all, every user) to.
constexpr std::uint32_t kNfsSquashUser = 65534;

// An empty optional means that the hub, the repository, its revision or the snapshot folder is
// missing; an error means that a call failed. `own_uid` is the user the origin is configured to be
// used as, and serves only to judge who owns the copy.
asio::awaitable<NfsResult<std::optional<OriginSnapshot>>> nfs_snapshot(nfs::NfsOriginClient& client,
                                                                       nfs::NfsSession& session,
                                                                       const std::string& repo_id,
                                                                       std::uint32_t own_uid) {
    using Result = NfsResult<std::optional<OriginSnapshot>>;
    auto hub = co_await session.lookup(session.root(), kHubName);
    if (!hub) co_return std::unexpected(std::move(hub.error()));
    if (!*hub) co_return Result{std::nullopt};
    const std::string repo_name = repo_dir_name(repo_id);
    auto repo = co_await session.lookup((*hub)->handle, repo_name);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    if (!*repo) co_return Result{std::nullopt};
    auto revision = co_await client.resolve_ref_revision(session, (*repo)->handle);
    if (!revision) co_return std::unexpected(std::move(revision.error()));
    if (!*revision) co_return Result{std::nullopt};
    auto snapshots = co_await session.lookup((*repo)->handle, kSnapshotsName);
    if (!snapshots) co_return std::unexpected(std::move(snapshots.error()));
    if (!*snapshots) co_return Result{std::nullopt};
    auto snapshot = co_await session.lookup((*snapshots)->handle, **revision);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    if (!*snapshot) co_return Result{std::nullopt};
    const std::vector<nfs::NfsFileHandle> chain{(*repo)->handle, (*snapshots)->handle, (*snapshot)->handle};
    auto files = co_await client.snapshot_files(session, chain);
    if (!files) co_return std::unexpected(std::move(files.error()));
    OriginSnapshot result{.revision = std::move(**revision), .files = std::move(*files), .total_bytes = 0};
    // The worker writes there as the origin's configured user; when that is
    // the user exports squash root to, every client's root writes as it too.
    result.owner = (*repo)->attributes ? (*repo)->attributes->uid : 0;
    // With a configured user of 1000 and owner 1000, `workers` is true and `squashed` false; with
    // both at 65534 it is the other way round. When the server gave no attributes, `owner` is 0
    // but both flags stay false, even for a configured user of 0, because the owner is not known.
    const bool as_configured = (*repo)->attributes && result.owner == own_uid;
    result.squashed = as_configured && own_uid == kNfsSquashUser;
    result.workers = as_configured && !result.squashed;
    for (const auto& [path, size] : result.files) {
        // The sizes come from the server, so the sum stops at the largest value; wrapping round
        // would make a huge snapshot look small.
        result.total_bytes = util::saturating_add(result.total_bytes, size);
    }
    co_return Result{std::move(result)};
}

// Opens a session, runs `body` on it and closes the session whatever the
// outcome (an exception included), so no listing ever leaves a mount behind.
template <class T, class Body>
asio::awaitable<NfsResult<T>> with_nfs_session(const nfs::NfsOrigin& settings, Body body) {
    // Held by this coroutine until the end, so the client outlives the session opened from it.
    const std::shared_ptr<nfs::NfsOriginClient> client = nfs::origin_client();
    auto opened = co_await client->open(settings);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::unique_ptr<nfs::NfsSession> session = std::move(*opened);
    NfsResult<T> result = std::unexpected(std::string("nfs origin: listing ended without a result"));
    std::exception_ptr failure;
    try {
        result = co_await body(*client, *session);
    } catch (...) {
        // C++ allows no `co_await` inside a handler, so the exception is kept, the session is
        // closed below, and only then is it thrown again.
        failure = std::current_exception();
    }
    co_await session->close();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace

std::string describe_shared_origin(const node::SharedOrigin& origin) {
    if (const auto* nfs = nfs_settings(origin)) return nfs::origin_label(*nfs);
    return std::get<node::SharedOrigin::Path>(origin.origin).host_path;
}

std::string shared_origin_label(const node::SharedOrigin& origin) { return describe_shared_origin(origin); }

bool is_nfs_origin(const node::SharedOrigin& origin) { return nfs_settings(origin) != nullptr; }

// ---------------------------------------------------------------------------

OriginInventoryCache::OriginInventoryCache(Clock clock) : clock_(std::move(clock)) {}

// Serves a request from the stored listing if it can prove the answer is whole. Fewer entries than
// the limit they were taken with means the origin had no more: 40 entries under a limit of 100
// also answer a request for 500. With 50 entries under a limit of 50 there may be more, so a
// request for 100 misses, while one for 20 gets the first 20. The result is a copy, so it can be
// used without the lock.
std::optional<std::vector<OriginInventoryEntry>> OriginInventoryCache::get(
    std::string_view label, std::size_t limit, std::chrono::steady_clock::duration ttl) const {
    // The clock runs outside the lock, so another thread's `put` may be stamped later than `now`;
    // the age is then negative and counts as fresh.
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (!stored_ || stored_->label != label) return std::nullopt;
    // An age of exactly `ttl` is still a hit.
    if (now - stored_->taken_at > ttl) return std::nullopt;
    const bool complete = stored_->entries.size() < stored_->limit;
    if (stored_->limit < limit && !complete) return std::nullopt;
    const std::size_t count = std::min(limit, stored_->entries.size());
    return std::vector<OriginInventoryEntry>(stored_->entries.begin(),
                                             stored_->entries.begin() + static_cast<std::ptrdiff_t>(count));
}

// There is one slot, so a listing under another label replaces the former one. `limit` must be the
// limit the entries were really taken with, because `get` judges completeness by it.
void OriginInventoryCache::put(std::string label, std::size_t limit, std::vector<OriginInventoryEntry> entries) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    // A success ends the run of failures, so the same error coming back later is reported as new.
    last_failure_.reset();
    stored_ = Stored{.label = std::move(label), .entries = std::move(entries), .taken_at = now, .limit = limit};
}

// Only the latest failure is remembered: the same one twice in a row gives true, then false, but
// failures A, B, A give true each time. Comparing and storing happen under one lock, so of two
// threads bringing the same failure only one is told it is new.
bool OriginInventoryCache::failure_is_new(std::string_view label, std::string_view error) {
    std::string failure = fmt::format("{}\n{}", label, error);
    std::lock_guard lock(mutex_);
    if (last_failure_ == failure) return false;
    last_failure_ = std::move(failure);
    return true;
}

void OriginInventoryCache::clear() {
    std::lock_guard lock(mutex_);
    stored_.reset();
    last_failure_.reset();
}

// Built on first use, which the language makes safe against concurrent first calls, and then
// shared by the whole process.
OriginInventoryCache& process_origin_inventory_cache() {
    static OriginInventoryCache cache;
    return cache;
}

// ---------------------------------------------------------------------------

std::vector<OriginInventoryEntry> list_path_origin_inventory(const fs::path& root, std::size_t limit,
                                                            WalkBounds bounds) {
    // One budget of entries for the whole listing, every repository.
    ScanBudget budget;
    // `bounds` is this function's own copy, so pointing it at the local budget changes nothing for
    // the caller; a budget the caller brought along is used instead.
    if (bounds.scan == nullptr) bounds.scan = &budget;
    std::vector<OriginInventoryEntry> found;
    // The origin's root judged and held: a path another user may change is
    // refused (said once while it stays refused), never followed.
    auto opened = open_origin_hub_to_read(root);
    if (!opened) {
        const std::string error = reason(opened.error());
        // Callers get an empty list and no error for a refused origin, so this warning is the only
        // sign of it. A changed error text, a `put` or a `clear` on the cache lets it be logged
        // again.
        if (process_origin_inventory_cache().failure_is_new(root.string(), error)) {
            origin_listing_logger.warn("shared origin left out of the inventory",
                                       {{"origin", root.string()}, {"error", error}});
        }
        return found;
    }
    if (!*opened) return found;
    const OriginHub& hub = **opened;
    std::vector<std::string> names = list_repo_dir_names_at(hub.fd.get());
    std::ranges::sort(names);
    for (const std::string& name : names) {
        if (found.size() >= limit) break;
        const fs::path dir = hub.path / name;
        // Read through descriptors: a linked repository is left out, no
        // linked folder is entered, so no host tree is listed or counted.
        auto repo = SourceFolder::open_repository_at(hub.fd.get(), name, dir);
        if (!repo) continue;
        auto revision = read_ref_revision(*repo);
        if (!revision) continue;
        auto snapshots = repo->folder("snapshots");
        if (!snapshots || !snapshots->folder(*revision)) continue;
        auto repo_id = repo_id_from_dir_name(name);
        if (!repo_id) continue;
        std::optional<json::Value> private_metadata;
        // The sidecar is checked against the repository's files, so a private repository needs its
        // shape read here, before its size is taken. Both steps get the same bounds and so the
        // same budget.
        if (repo_id->starts_with(kPrivateRepoPrefix)) {
            std::map<std::string, std::uint64_t> sizes;
            const auto shape = read_tree_shape(*repo, &sizes, bounds);
            if (!shape) {
                // Break when the listing was stopped or its budget is spent, since every further
                // repository would fail the same way; continue when only this one could not be
                // read.
                if (!left_out(dir, shape.error(), bounds)) break;
                continue;
            }
            private_metadata = private_metadata_json(*repo, *shape, sizes, *repo_id, *revision);
            if (!private_metadata) continue;
        }
        const auto bytes = source_tree_bytes(*repo, bounds);
        if (!bytes) {
            if (!left_out(dir, bytes.error(), bounds)) break;
            continue;
        }
        found.push_back({.hf_repo = std::move(*repo_id),
                         .revision = std::move(revision),
                         .private_metadata = std::move(private_metadata),
                         .size_bytes = *bytes});
    }
    return found;
}

asio::awaitable<std::expected<std::vector<OriginInventoryEntry>, std::string>> list_nfs_origin_inventory(
    const node::SharedOrigin::Nfs& settings, std::size_t limit) {
    // The limit is captured by value and the lambda is no coroutine itself: it only passes its
    // arguments on to `nfs_listing`, which keeps its own copy of the limit.
    auto body = [limit](nfs::NfsOriginClient& client, nfs::NfsSession& session) {
        return nfs_listing(client, session, limit);
    };
    co_return co_await with_nfs_session<std::vector<OriginInventoryEntry>>(settings, body);
}

asio::awaitable<std::expected<std::vector<OriginInventoryEntry>, std::string>> list_origin_inventory(
    const node::SharedOrigin& origin, std::size_t limit, asio::thread_pool& blocking) {
    // The NFS listing is awaited directly, while the mounted one makes blocking file calls and so
    // goes to the pool.
    if (const auto* settings = nfs_settings(origin)) co_return co_await list_nfs_origin_inventory(*settings, limit);
    const fs::path root = std::get<node::SharedOrigin::Path>(origin.origin).host_path;
    // Raised when the awaiting task is cancelled: the walk ends at its next entry.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The job refers to `root` and `stop` in this coroutine's frame, so `run_blocking` must not
    // come back, even when cancelled, before the job has ended.
    co_return co_await util::run_blocking(blocking, stop, [&root, limit, &stop] {
        return list_path_origin_inventory(root, limit, WalkBounds{.stop = stop.get()});
    });
}

// Appends to `files` without clearing it, and only after the whole tree has been read, so a failed
// walk leaves the list as it was. No bounds are passed, so a caller has no stop flag to end it
// with.
std::expected<void, std::string> walk_snapshot_files(const fs::path& root, const fs::path& directory,
                                                     std::vector<OriginSnapshotFile>& files) {
    auto folder = SourceFolder::open_root(directory);
    if (!folder) return std::unexpected(reason(folder.error()));
    std::map<std::string, std::uint64_t> sizes;
    auto shape = read_tree_shape(*folder, &sizes);
    if (!shape) return std::unexpected(reason(shape.error()));
    const fs::path relative = directory.lexically_relative(root);
    // Names are given relative to `root`: for root `/a` and directory `/a/b/c`, the file `d`
    // becomes `b/c/d`. When both are the same folder the relative path is `.`, and the prefix has
    // to be empty or the names would start with `./`.
    const std::string prefix = relative.empty() || relative == "." ? std::string() : relative.generic_string() + "/";
    // Looping over the member keeps the whole temporary alive until the loop ends; going through a
    // function that returns a reference into it would not.
    for (auto& [path, size] : listing_files(*shape, sizes, "").files) files.emplace_back(prefix + path, size);
    return {};
}

bool origin_snapshot_refused(std::string_view error) { return error.starts_with(kOriginSnapshotRefused); }

asio::awaitable<std::expected<std::optional<OriginSnapshot>, std::string>> list_origin_snapshots(
    const node::SharedOrigin& origin, std::string repo_id, asio::thread_pool& blocking) {
    using Result = std::expected<std::optional<OriginSnapshot>, std::string>;
    // The system would look up the id only up to the NUL: another repository.
    if (repo_id.find('\0') != std::string::npos) {
        co_return std::unexpected(std::string("list origin snapshot: the repository id holds a NUL byte"));
    }
    if (const auto* settings = nfs_settings(origin)) {
        const std::uint32_t own_uid = settings->uid.value_or(0);
        // `repo_id` is captured by reference, which holds because it is a by-value parameter and
        // lives in this coroutine's frame until the session is done.
        auto body = [&repo_id, own_uid](nfs::NfsOriginClient& client, nfs::NfsSession& session) {
            return nfs_snapshot(client, session, repo_id, own_uid);
        };
        co_return co_await with_nfs_session<std::optional<OriginSnapshot>>(*settings, body);
    }
    const fs::path host_path = std::get<node::SharedOrigin::Path>(origin.origin).host_path;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto job = [&host_path, &repo_id, &stop]() -> Result {
        std::string failure;
        auto snapshot = path_origin_snapshot(host_path, repo_id, WalkBounds{.stop = stop.get()}, failure);
        if (!failure.empty()) return std::unexpected(std::move(failure));
        return snapshot;
    };
    co_return co_await util::run_blocking(blocking, stop, job);
}

// ---------------------------------------------------------------------------

std::string models_inventory_digest(const std::vector<json::Value>& entries) {
    // A missing key gives the `absent` text, while a key holding something other than a string
    // gives an empty one: without `disk` an entry counts as `primary`, but with a null `disk` that
    // field is empty.
    auto text_of = [](const json::Value& entry, const char* key, std::string_view absent) -> std::string {
        const auto found = entry.find(key);
        if (found == entry.end()) return std::string(absent);
        return found->is_string() ? found->get<std::string>() : std::string();
    };
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const json::Value& entry : entries) {
        if (!entry.is_object()) {
            // The same line an object without any of these fields gives, provided its quants and
            // metadata come out empty, so every entry adds exactly one line.
            lines.emplace_back("@@primary@@");
            continue;
        }
        const std::string quants = router::joined_quants(entry);
        const std::string metadata = router::compact_private_metadata(entry);
        lines.push_back(fmt::format("{}@{}@{}@{}@{}", text_of(entry, "hfRepo", ""), text_of(entry, "revision", ""),
                                    text_of(entry, "disk", "primary"), quants, metadata));
    }
    // Sorting makes the digest independent of the order of the entries. Duplicates stay, so an
    // entry listed twice changes the digest.
    std::ranges::sort(lines);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The newline stands between lines only and keeps their borders in the digest: `ab` and
        // `c` must not hash like `a` and `bc`.
        if (i > 0) joined.push_back('\n');
        joined += lines[i];
    }
    return util::fnv1a_hex_digest(joined);
}

}  // namespace tamber_worker::cache
