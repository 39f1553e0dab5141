#include "cache/origin_copy.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <functional>
#include <optional>
#include <span>
#include <set>
#include <unordered_map>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "cache/origin_root.hpp"
#include "cache/staging_area.hpp"
#include "cache/staging_sources.hpp"
#include "cache/staging_tree.hpp"
#include "util/file_at.hpp"
#include "util/hashing.hpp"
#include "util/log.hpp"
#include "nfs/origin.hpp"
#include "util/bandwidth_limiter.hpp"
#include "cache/weights_manifest.hpp"
#include "util/blocking.hpp"
#include "util/saturating.hpp"
#include "util/system_text.hpp"
#include "util/white_space.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

const log::Target origin_copy_logger{"tamber_worker::cache::origin::nfs::repo"};

// An attempt's failure; a permanent one (the origin's tree itself is unsafe)
// is not retried.
struct AttemptError {
    std::string text;
    bool permanent = false;
};

struct RemoteTree {
    std::string revision;
    nfs::NfsRepoTree tree;
};

void report(const OriginCopyRequest& request, ProgressUpdate kind, std::uint64_t bytes) {
    if (request.progress) request.progress(kind, bytes);
}

// The operation was cancelled or the process is shutting down: every loop
// of the fetch ends at its next entry, and what was fetched stays.
bool stop_requested(const OriginCopyRequest& request) {
    return (request.cancelled && request.cancelled()) || stopping_for_shutdown();
}
constexpr std::string_view kShuttingDown = "nfs origin: the worker is shutting down (what was fetched is kept)";
std::string stopped_text(const OriginCopyRequest& request) {
    return request.cancelled && request.cancelled() ? std::string(kCancelledByOperator) : std::string(kShuttingDown);
}

// The hub and the repository folder are entered by handle: one that is a link
// (to a folder outside, say) is refused by name rather than met as a lookup
// error on every attempt.
std::optional<AttemptError> not_a_folder(const nfs::NfsFound& found, std::string_view name) {
    if (!found.attributes || found.attributes->is(nfs::NfsEntryKind::directory)) return std::nullopt;
    const bool link = found.attributes->is(nfs::NfsEntryKind::symlink);
    return AttemptError{fmt::format("nfs origin: refusing {}: it is {}, not a folder", name,
                                    link ? "a symbolic link" : "a file"),
                        true};
}

// Looks the repository up and walks it on the attempt's session.
asio::awaitable<std::expected<RemoteTree, AttemptError>> list_remote_repo(nfs::NfsOriginClient& client,
                                                                          nfs::NfsSession& session,
                                                                          const std::string& dir_name) {
    const std::string hub_name(kHubDirName);
    auto hub = co_await session.lookup(session.root(), hub_name);
    if (!hub) co_return std::unexpected(AttemptError{hub.error()});
    if (!*hub) co_return std::unexpected(AttemptError{"nfs origin: hub dir not found"});
    if (auto refused = not_a_folder(**hub, hub_name)) co_return std::unexpected(std::move(*refused));
    auto repo = co_await session.lookup((*hub)->handle, dir_name);
    if (!repo) co_return std::unexpected(AttemptError{repo.error()});
    if (!*repo) co_return std::unexpected(AttemptError{fmt::format("nfs origin: repo {} not found", dir_name)});
    if (auto refused = not_a_folder(**repo, dir_name)) co_return std::unexpected(std::move(*refused));
    auto revision = co_await client.resolve_ref_revision(session, (*repo)->handle);
    if (!revision) co_return std::unexpected(AttemptError{revision.error()});
    if (!*revision) {
        co_return std::unexpected(AttemptError{fmt::format("nfs origin: repo {} has no valid revision", dir_name)});
    }
    auto tree = co_await client.walk_repo_tree(session, (*repo)->handle);
    if (!tree) {
        // A mount inside the repository stays there for the next attempt.
        const bool mounted = tree.error().ends_with(nfs::kNfsOtherFileSystem);
        co_return std::unexpected(AttemptError{std::move(tree.error()), mounted});
    }
    co_return RemoteTree{std::move(**revision), std::move(*tree)};
}

// Every path of the walk must be a plain relative path listed once, every
// link must stay inside the repository as resolved through the walked tree's
// own links: the tree is recreated locally as the origin says. A judgement
// `stopped` ends early finds no problem: its caller looks at the stop.
std::optional<std::string> unsafe_tree_problem(const nfs::NfsRepoTree& tree, const std::filesystem::path& destination,
                                               const std::function<bool()>& stopped) {
    TreeShape shape;
    // Judged as a mounted origin's tree is: where it will be published.
    shape.above = published_names(destination);
    std::set<std::string> listed;
    auto check = [&listed](const std::string& path) -> std::optional<std::string> {
        auto checked = cache::check_relative_path(path, "origin repository path");
        if (!checked) return checked.error();
        if (!listed.insert(path).second) return fmt::format("origin repository path {} is listed twice", path);
        return std::nullopt;
    };
    for (const std::string& dir : tree.directories) {
        if (auto problem = check(dir)) return problem;
        shape.directories.insert(dir);
    }
    for (const nfs::NfsTreeFile& file : tree.files) {
        if (auto problem = check(file.path)) return problem;
        shape.files.insert(file.path);
    }
    for (const nfs::NfsTreeLink& link : tree.links) {
        if (auto problem = check(link.path)) return problem;
        shape.links.emplace(link.path, link.target);
    }
    auto refused = first_refused_link(shape, stopped);
    if (refused && *refused) return std::move((*refused)->problem);
    return std::nullopt;
}

// The folder of `relative` below the staging root and the entry's own name.
struct StagedEntry {
    std::shared_ptr<const StagingFolder> parent;
    std::string name;
};

// The folders of one attempt's staging tree, each entered (and made) once
// from its parent's descriptor as `StagingFolder::folder` does, then kept
// open for every file below it: a repository of many small files opens its
// folders once, not once a file. The staging folder lies in the worker's
// private area, where nobody else can move or replace what was entered.
// Safe to use from several threads at once.
class StagedFolders {
public:
    explicit StagedFolders(StagingFolder root) : root_(std::move(root)) {}

    [[nodiscard]] const StagingFolder& root() const { return root_; }

    std::expected<StagedEntry, CopyError> entry(const std::string& relative) const {
        const std::size_t slash = relative.rfind('/');
        const std::string_view folder =
            slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
        const std::lock_guard lock(mutex_);
        auto parent = folder_locked(folder);
        if (!parent) return std::unexpected(std::move(parent.error()));
        return StagedEntry{std::move(*parent), relative.substr(slash == std::string::npos ? 0 : slash + 1)};
    }

    // The folder at `relative`, made when absent.
    std::expected<std::shared_ptr<const StagingFolder>, CopyError> folder(std::string_view relative) const {
        const std::lock_guard lock(mutex_);
        return folder_locked(relative);
    }

private:
    std::expected<std::shared_ptr<const StagingFolder>, CopyError> folder_locked(std::string_view relative) const {
        const std::string key(relative);
        if (const auto found = open_.find(key); found != open_.end()) return found->second;
        auto made = [&]() -> std::expected<StagingFolder, CopyError> {
            if (relative.empty()) return root_.descend({});
            const std::size_t slash = relative.rfind('/');
            const bool top = slash == std::string_view::npos;
            auto parent = folder_locked(top ? std::string_view() : relative.substr(0, slash));
            if (!parent) return std::unexpected(std::move(parent.error()));
            return (*parent)->folder(top ? relative : relative.substr(slash + 1));
        }();
        if (!made) return std::unexpected(std::move(made.error()));
        auto held = std::make_shared<const StagingFolder>(std::move(*made));
        open_.emplace(key, held);
        return held;
    }

    StagingFolder root_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, std::shared_ptr<const StagingFolder>> open_;
};

// The length of the regular file `name` in `parent`; 0 for anything else.
std::uint64_t local_length(const StagingFolder& parent, const std::string& name) {
    const auto status = parent.status(name);
    return status && S_ISREG(status->st_mode) ? static_cast<std::uint64_t>(status->st_size) : 0;
}

// Blocking: brings the staging folder `staged` of the area to the state an
// attempt starts from (see the file comment of the header); reports a reset.
// Only a folder the worker wrote for this revision is continued
// (`StagingArea::resume`), and every folder of the tree is made from its
// parent's descriptor.
struct PreparedStaging {
    // The staging folder and the folders below it (held where it is, while
    // the prepared staging itself is moved).
    std::unique_ptr<StagedFolders> tree;
    std::shared_ptr<StagingSources> sources;
    // An earlier attempt's folder is continued: files may lie in it already.
    bool resumed = false;
};
std::expected<PreparedStaging, AttemptError> prepare_staging(const OriginCopyRequest& request, const StagingArea& area,
                                                             const std::string& staged, const RemoteTree& remote) {
    // A refusal (another user's entry where the staging goes, a link) is
    // final: a next attempt would meet it again.
    const auto failed = [](std::string_view context, const CopyError& error) {
        return std::unexpected(AttemptError{fmt::format("{}: {}", context, error.display()), error.refused()});
    };
    auto resumed = area.resume(staged, {.identity_name = kStagingIdentityName,
                                        .identity = remote.revision,
                                        .destination = request.repo_dir});
    if (!resumed) return failed("create staging dir", resumed.error());
    if (resumed->discarded) report(request, ProgressUpdate::Restart, 0);
    auto sources = StagingSources::open(area, staged, resumed->discarded);
    if (!sources) return failed("create staging dir", sources.error());
    StagingFolder root = std::move(resumed->folder);
    auto identity = root.file(kStagingIdentityName, O_WRONLY | O_CREAT | O_TRUNC);
    if (!identity) return failed("write staging identity", identity.error());
    const ssize_t written = ::write(identity->get(), remote.revision.data(), remote.revision.size());
    if (written != static_cast<ssize_t>(remote.revision.size())) {
        return std::unexpected(AttemptError{fmt::format("write staging identity: {}", util::system_text(errno))});
    }
    const bool continued = resumed->resumed;
    auto tree = std::make_unique<StagedFolders>(std::move(root));
    for (const std::string& dir : remote.tree.directories) {
        if (stop_requested(request)) return std::unexpected(AttemptError{stopped_text(request)});
        if (auto made = tree->folder(dir); !made) return failed("create dir", made.error());
    }
    return PreparedStaging{std::move(tree), std::move(*sources), continued};
}

// What tells one version of an origin file from another, as the listing saw
// it; none when the server sent no attributes (nothing kept of it is proven).
std::optional<std::string> nfs_source_identity(const nfs::NfsTreeFile& file) {
    if (!file.attributes) return std::nullopt;
    const nfs::NfsAttributes& seen = *file.attributes;
    return fmt::format("nfs handle={} fsid={} fileid={} size={} mtime={} ctime={}",
                       util::to_hex(std::span<const unsigned char>(file.handle.data(), file.handle.size())), seen.fsid,
                       seen.fileid, seen.size, seen.mtime_ns, seen.ctime_ns);
}

std::uint64_t staged_baseline(const PreparedStaging& staging, const nfs::NfsRepoTree& tree) {
    std::uint64_t total = 0;
    // A new staging folder holds nothing yet.
    if (!staging.resumed) return total;
    for (const nfs::NfsTreeFile& file : tree.files) {
        if (stopping_for_shutdown()) break;
        auto entry = staging.tree->entry(file.path);
        if (!entry) continue;
        total = util::saturating_add(total, std::min(local_length(*entry->parent, entry->name), file.size));
    }
    return total;
}

// Writes `data` whole at the end of `out`, and flushes the file when `last`.
std::expected<void, std::string> write_piece(const util::UniqueFd& out, std::string_view data, bool last) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(out.get(), data.data() + done, data.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("write file: {}", util::system_text(errno)));
        }
        done += static_cast<std::size_t>(written);
    }
    if (last && ::fsync(out.get()) != 0) return std::unexpected(fmt::format("flush file: {}", util::system_text(errno)));
    return {};
}

// The sequential path for small remainders, on the attempt's one session
// (many of these run at once, their READs in flight together on its
// connection): reads of the server's preferred size appended to the local
// file, which is flushed with its last piece, in the same blocking job.
asio::awaitable<std::expected<void, std::string>> copy_sequentially(const OriginCopyRequest& request,
                                                                     nfs::NfsSession& session,
                                                                     const nfs::NfsTreeFile& file,
                                                                     const util::UniqueFd& out, std::uint64_t have) {
    const std::uint64_t chunk = std::max<std::uint64_t>(session.read_size(), 4096);
    nfs::NfsFileWatch watch;
    for (std::uint64_t offset = have; offset < file.size;) {
        if (stop_requested(request)) co_return std::unexpected(stopped_text(request));
        auto bytes = co_await session.read_exact_watched(file.handle, offset, std::min(chunk, file.size - offset),
                                                         watch);
        if (!bytes) co_return std::unexpected(bytes.error());
        if (request.limiter) co_await request.limiter->acquire(bytes->size());
        const std::string& data = *bytes;
        const bool last = offset + data.size() >= file.size;
        auto write = [&out, &data, last] { return write_piece(out, data, last); };
        if (auto written = co_await util::run_blocking(*request.blocking, write); !written) {
            co_return std::unexpected(std::move(written.error()));
        }
        report(request, ProgressUpdate::Received, data.size());
        offset += data.size();
    }
    if (have >= file.size) {
        // Nothing was read (an empty file): flushed all the same.
        auto flush = [&out]() -> int { return ::fsync(out.get()) == 0 ? 0 : errno; };
        if (const int failed = co_await util::run_blocking(*request.blocking, flush); failed != 0) {
            co_return std::unexpected(fmt::format("flush file: {}", util::system_text(failed)));
        }
    }
    co_return std::expected<void, std::string>{};
}

// The local file of `file`, opened for the copy: its parent folder entered
// from the staging root's descriptor, an oversized partial or anything but a
// regular file under its name removed first.
struct LocalFile {
    util::UniqueFd out;
    // Where it lies, for the striped reader, which opens it again from the
    // folder's descriptor.
    util::FileAt at;
    std::uint64_t have = 0;
    // The bytes staged before that were thrown away.
    std::uint64_t discarded = 0;
};
std::expected<LocalFile, std::string> open_local_file(const StagedFolders& tree, StagingSources& sources,
                                                      const nfs::NfsTreeFile& file) {
    auto entry = tree.entry(file.path);
    if (!entry) return std::unexpected(fmt::format("open file: {}", entry.error().display()));
    LocalFile local;
    bool kept = false;
    // Kept bytes are continued only from the very file they came from.
    const auto identity = nfs_source_identity(file);
    const StagingFolder& parent = *entry->parent;
    if (const auto present = parent.status(entry->name)) {
        const bool regular = S_ISREG(present->st_mode);
        const auto length = static_cast<std::uint64_t>(present->st_size);
        kept = regular && length <= file.size && identity && sources.proven(file.path, *identity);
        if (regular && !kept) local.discarded = length > file.size ? file.size : length;
        if (kept) {
            local.have = length;
        } else if (auto removed = parent.remove(entry->name); !removed) {
            return std::unexpected(fmt::format("reset partial: {}", removed.error().display()));
        }
    }
    // Complete (an empty file too, once it exists).
    if (kept && local.have == file.size) return local;
    if (identity) {
        if (auto recorded = sources.record(file.path, *identity); !recorded) {
            return std::unexpected(recorded.error().display());
        }
    }
    auto out = parent.file(entry->name, O_WRONLY | O_CREAT | (local.have > 0 ? O_APPEND : O_TRUNC));
    if (!out) return std::unexpected(fmt::format("open file: {}", out.error().display()));
    local.out = std::move(*out);
    // Only the striped reader opens the file again.
    if (file.size - local.have < kStripedReadThreshold) return local;
    auto held = util::hold_folder(parent.fd());
    if (!held) return std::unexpected(fmt::format("open file: {}", held.error().message()));
    local.at = util::FileAt{std::move(*held), entry->name, parent.child(entry->name)};
    return local;
}

// The origin as one attempt reaches it: the client, the origin's settings
// (the striped reader opens sessions of its own) and the attempt's session.
struct RemoteOrigin {
    nfs::NfsOriginClient& client;
    const nfs::NfsOrigin& origin;
    nfs::NfsSession& session;
};

// What storing a file read whole did: the bytes written and those staged
// before that were thrown away.
struct Stored {
    std::uint64_t written = 0;
    std::uint64_t discarded = 0;
};

// Blocking: the file read whole (`data`) written beside what the staging
// holds of it, and flushed.
std::expected<Stored, std::string> store_whole(const PreparedStaging& staging, const nfs::NfsTreeFile& file,
                                               std::string_view data) {
    auto local = open_local_file(*staging.tree, *staging.sources, file);
    if (!local) return std::unexpected(std::move(local.error()));
    Stored stored{.discarded = local->discarded};
    if (!local->out.valid()) return stored;
    const std::string_view rest = data.substr(std::min<std::size_t>(local->have, data.size()));
    if (auto written = write_piece(local->out, rest, true); !written) return std::unexpected(std::move(written.error()));
    stored.written = rest.size();
    return stored;
}

void report_stored(const OriginCopyRequest& request, const Stored& stored) {
    if (stored.discarded > 0) report(request, ProgressUpdate::Discarded, stored.discarded);
    if (stored.written > 0) report(request, ProgressUpdate::Received, stored.written);
}

// The file is read first, by one READ, and stored in one blocking job: it
// fits in one READ and the staging folder held nothing before this attempt.
bool read_first(const PreparedStaging& staging, const nfs::NfsSession& session, const nfs::NfsTreeFile& file) {
    const std::uint64_t chunk = std::max<std::uint64_t>(session.read_size(), 4096);
    return !staging.resumed && file.size > 0 && file.size <= chunk;
}

asio::awaitable<std::expected<void, std::string>> copy_file_once(const OriginCopyRequest& request,
                                                                  const RemoteOrigin& remote,
                                                                  const PreparedStaging& staging,
                                                                  const nfs::NfsTreeFile& file) {
    // A file one READ brings whole: one hand-over to the blocking pool, not two.
    if (read_first(staging, remote.session, file)) {
        nfs::NfsFileWatch watch;
        auto bytes = co_await remote.session.read_exact_watched(file.handle, 0, file.size, watch);
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        if (request.limiter) co_await request.limiter->acquire(bytes->size());
        auto store = [&staging, &file, &bytes] { return store_whole(staging, file, *bytes); };
        auto stored = co_await util::run_blocking(*request.blocking, store);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        report_stored(request, *stored);
        co_return std::expected<void, std::string>{};
    }
    auto open = [&staging, &file] { return open_local_file(*staging.tree, *staging.sources, file); };
    auto local = co_await util::run_blocking(*request.blocking, open);
    if (!local) co_return std::unexpected(std::move(local.error()));
    if (local->discarded > 0) report(request, ProgressUpdate::Discarded, local->discarded);
    if (!local->out.valid()) co_return std::expected<void, std::string>{};
    const std::uint64_t have = local->have;
    if (file.size - have >= kStripedReadThreshold) {
        auto progress = [&request](std::uint64_t bytes) { report(request, ProgressUpdate::Received, bytes); };
        std::optional<nfs::LimiterPacer<util::BandwidthLimiter>> pacer;
        if (request.limiter) pacer.emplace(*request.limiter);
        // The striped reader opens the file again from its folder's
        // descriptor: no path below the staging folder is looked up.
        local->out.reset();
        co_return co_await remote.client.read_striped(remote.origin, file.handle, local->at, have, file.size, progress,
                                                      pacer ? &*pacer : nullptr);
    }
    co_return co_await copy_sequentially(request, remote.session, file, local->out, have);
}

// One file; a file whose READ replies showed it change while it was read is
// copied once more from its start, and a second change fails the copy by
// name. What was read of a changed file is never kept.
asio::awaitable<std::expected<void, std::string>> copy_one_file(const OriginCopyRequest& request,
                                                                 const RemoteOrigin& remote,
                                                                 const PreparedStaging& staging,
                                                                 const nfs::NfsTreeFile& file) {
    // The bytes thrown away.
    auto discard = [&staging, &file]() -> std::expected<std::uint64_t, std::string> {
        auto entry = staging.tree->entry(file.path);
        if (!entry) return std::unexpected(fmt::format("open file: {}", entry.error().display()));
        const auto present = entry->parent->status(entry->name);
        if (auto removed = entry->parent->remove(entry->name); !removed) {
            return std::unexpected(fmt::format("reset changed file: {}", removed.error().display()));
        }
        return present && S_ISREG(present->st_mode) ? static_cast<std::uint64_t>(present->st_size) : 0;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto copied = co_await copy_file_once(request, remote, staging, file);
        if (copied || copied.error().find(nfs::kNfsFileChanged) == std::string::npos) co_return copied;
        auto discarded = co_await util::run_blocking(*request.blocking, discard);
        if (!discarded) co_return std::unexpected(std::move(discarded.error()));
        report(request, ProgressUpdate::Discarded, *discarded);
    }
    co_return std::unexpected(fmt::format("copy failed: {} changed while it was copied", file.path));
}

// `count` runs of `task()` at once, awaited together (halved at each level,
// so the nesting stays shallow); cancelling the caller cancels them all.
template <class Task>
asio::awaitable<void> all_at_once(Task& task, std::size_t count) {
    if (count == 0) co_return;
    if (count == 1) {
        co_await task();
        co_return;
    }
    co_await (all_at_once(task, count / 2) && all_at_once(task, count - count / 2));
}

// Copies the files, the first failure ending the attempt (no further file
// is started). Files below the striped reader's threshold are many at once
// on the attempt's session, whose connection carries all their READs (tiny
// ones more at once, and over further sessions when there are many: a
// server answers one connection's calls largely in turn); larger ones at
// most three at a time, each through the striped reader's sessions of its
// own. Every kind is taken in walk order. The copiers resume on
// whichever thread of the runtime is free, so the next file is taken with one
// atomic step (two copiers must never take the same file: both would append
// to it) and the failure is kept under a lock.
asio::awaitable<std::expected<void, std::string>> copy_files(const OriginCopyRequest& request,
                                                             const RemoteOrigin& remote,
                                                             const PreparedStaging& staging,
                                                             const nfs::NfsRepoTree& tree) {
    struct Queue {
        std::vector<std::size_t> files;
        std::atomic<std::size_t> next{0};
    };
    Queue tiny;
    Queue small;
    Queue large;
    for (std::size_t index = 0; index < tree.files.size(); ++index) {
        const std::uint64_t size = tree.files[index].size;
        (size <= kTinyFileSize ? tiny : size < kStripedReadThreshold ? small : large).files.push_back(index);
    }
    // The further sessions for many tiny files; one that cannot be opened
    // leaves the work to the others.
    std::vector<std::unique_ptr<nfs::NfsSession>> extra;
    if (tiny.files.size() >= kManyTinyFiles) {
        for (std::size_t opened = 1; opened < kTinyFileSessions && !stop_requested(request); ++opened) {
            auto session = co_await remote.client.open(remote.origin);
            if (!session) break;
            extra.push_back(std::move(*session));
        }
    }
    std::vector<RemoteOrigin> reached{remote};
    for (const auto& session : extra) {
        reached.push_back(RemoteOrigin{.client = remote.client, .origin = remote.origin, .session = *session});
    }
    std::atomic<std::size_t> tiny_started{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::optional<std::string> failure;
    auto fail = [&](std::string text) {
        const std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::move(text);
        failed.store(true);
    };
    auto worker = [&](Queue& queue, const RemoteOrigin& on) -> asio::awaitable<void> {
        while (!failed.load()) {
            const std::size_t taken = queue.next.fetch_add(1);
            if (taken >= queue.files.size()) break;
            if (stop_requested(request)) {
                fail(stopped_text(request));
                break;
            }
            auto copied = co_await copy_one_file(request, on, staging, tree.files[queue.files[taken]]);
            if (!copied) fail(std::move(copied.error()));
        }
    };
    // Tiny files read first are taken a batch at a time: read one after
    // another, then stored together in one blocking job.
    auto tiny_batches = [&](const RemoteOrigin& on) -> asio::awaitable<void> {
        struct Read {
            const nfs::NfsTreeFile* file;
            std::string data;
        };
        std::vector<Read> batch;
        while (!failed.load()) {
            const std::size_t first = tiny.next.fetch_add(kTinyFileBatch);
            if (first >= tiny.files.size()) break;
            const std::size_t end = std::min(first + kTinyFileBatch, tiny.files.size());
            batch.clear();
            for (std::size_t taken = first; taken < end && !failed.load(); ++taken) {
                if (stop_requested(request)) {
                    fail(stopped_text(request));
                    break;
                }
                const nfs::NfsTreeFile& file = tree.files[tiny.files[taken]];
                std::optional<std::string> read;
                if (read_first(staging, on.session, file)) {
                    nfs::NfsFileWatch watch;
                    auto bytes = co_await on.session.read_exact_watched(file.handle, 0, file.size, watch);
                    if (bytes) {
                        read = std::move(*bytes);
                    } else if (bytes.error().find(nfs::kNfsFileChanged) == std::string::npos) {
                        fail(std::move(bytes.error()));
                        break;
                    }
                }
                if (!read) {
                    // Copied on its own (a file that changed while it was read included).
                    if (auto copied = co_await copy_one_file(request, on, staging, file); !copied) {
                        fail(std::move(copied.error()));
                        break;
                    }
                    continue;
                }
                if (request.limiter) co_await request.limiter->acquire(read->size());
                batch.push_back(Read{&file, std::move(*read)});
            }
            if (batch.empty()) continue;
            auto store = [&staging, &batch]() -> std::pair<std::vector<Stored>, std::optional<std::string>> {
                std::vector<Stored> done;
                for (const Read& read : batch) {
                    auto stored = store_whole(staging, *read.file, read.data);
                    if (!stored) return {std::move(done), std::move(stored.error())};
                    done.push_back(*stored);
                }
                return {std::move(done), std::nullopt};
            };
            auto [stored, problem] = co_await util::run_blocking(*request.blocking, store);
            for (const Stored& each : stored) report_stored(request, each);
            if (problem) fail(std::move(*problem));
        }
    };
    auto tiny_worker = [&] {
        const RemoteOrigin& on = reached[tiny_started.fetch_add(1) % reached.size()];
        return staging.resumed ? worker(tiny, on) : tiny_batches(on);
    };
    auto small_worker = [&] { return worker(small, remote); };
    auto large_worker = [&] { return worker(large, remote); };
    co_await (all_at_once(tiny_worker, std::min(kTinyFilesInFlight, tiny.files.size())) &&
              all_at_once(small_worker, std::min(kSmallFilesInFlight, small.files.size())) &&
              all_at_once(large_worker, std::min(kWholeRepoFilesInFlight, large.files.size())));
    for (const auto& session : extra) co_await session->close();
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return std::expected<void, std::string>{};
}

// Each link made from its parent folder's descriptor, replacing whatever
// lies under its name there (a folder of an earlier attempt included).
std::expected<void, std::string> recreate_links(const OriginCopyRequest& request, const StagedFolders& root,
                                                const nfs::NfsRepoTree& tree) {
    for (const nfs::NfsTreeLink& link : tree.links) {
        if (stop_requested(request)) return std::unexpected(stopped_text(request));
        auto entry = root.entry(link.path);
        if (!entry) return std::unexpected(fmt::format("recreate symlink: {}", entry.error().display()));
        if (auto made = entry->parent->link(entry->name, link.target); !made) {
            return std::unexpected(fmt::format("recreate symlink: {}", made.error().display()));
        }
    }
    return {};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> fetch_whole_repo_nfs(const OriginCopyRequest& request) {
    const auto* origin = std::get_if<nfs::NfsOrigin>(&request.origin.origin);
    if (origin == nullptr || request.blocking == nullptr) {
        co_return std::unexpected(std::string("nfs origin: not an NFS origin"));
    }
    const std::shared_ptr<nfs::NfsOriginClient> client = nfs::origin_client();
    const std::string dir_name = repo_dir_name(request.repo_id);
    // Staged in the private area of the destination's cache root, under the
    // name it keeps for the repository's whole-repository staging.
    const std::string local_name = request.repo_dir.filename().string();
    const std::string staged = StagingArea::repo_staging_name(local_name);
    std::shared_ptr<StagingArea> area;
    std::string last_error;
    bool baseline_reported = false;
    bool fetched = false;

    for (unsigned attempt = 1; attempt <= kWholeRepoFetchAttempts && !fetched; ++attempt) {
        if (attempt > 1) {
            origin_copy_logger.warn("nfs origin: whole-repo fetch interrupted; resuming from the partial staging dir",
                        {{"attempt", attempt}, {"error", last_error}});
            asio::steady_timer pause(co_await asio::this_coro::executor, kWholeRepoRetryPause);
            co_await pause.async_wait(asio::use_awaitable);
        }
        // One session carries the attempt: the listing, then every READ of
        // the files below the striped reader's threshold.
        auto attempt_on = [&](nfs::NfsSession& session) -> asio::awaitable<std::expected<void, AttemptError>> {
            auto remote = co_await list_remote_repo(*client, session, dir_name);
            if (!remote) co_return std::unexpected(std::move(remote.error()));
            if (auto problem = unsafe_tree_problem(remote->tree, request.repo_dir,
                                                   [&request] { return stop_requested(request); })) {
                co_return std::unexpected(AttemptError{fmt::format("nfs origin: {}", *problem), true});
            }
            if (stop_requested(request)) co_return std::unexpected(AttemptError{stopped_text(request)});
            const RemoteTree& tree = *remote;
            // Blocking jobs return default-constructible values: the folder goes in an optional.
            auto prepare = [&request, &area, &staged, &tree]() -> std::expected<std::optional<PreparedStaging>, AttemptError> {
                if (!area) {
                    auto held = request.area ? std::expected<std::shared_ptr<StagingArea>, CopyError>(request.area)
                                             : staging_area_of(request.repo_dir);
                    if (!held) {
                        return std::unexpected(AttemptError{
                            fmt::format("create staging dir: {}", held.error().display()), held.error().refused()});
                    }
                    area = std::move(*held);
                    // What earlier releases left beside the repository is never continued.
                    area->remove_old_stagings(request.repo_dir.filename().string(),
                                              WalkBounds{.cancelled = [&request] { return stop_requested(request); }});
                }
                auto prepared = prepare_staging(request, *area, staged, tree);
                if (!prepared) return std::unexpected(std::move(prepared.error()));
                return std::optional<PreparedStaging>(std::move(*prepared));
            };
            auto prepared = co_await util::run_blocking(*request.blocking, prepare);
            if (!prepared) co_return std::unexpected(std::move(prepared.error()));
            const PreparedStaging& staging = **prepared;
            const StagedFolders& root = *staging.tree;
            if (!baseline_reported) {
                auto measure = [&staging, &tree] { return staged_baseline(staging, tree.tree); };
                report(request, ProgressUpdate::Baseline, co_await util::run_blocking(*request.blocking, measure));
                baseline_reported = true;
            }
            const RemoteOrigin reached{.client = *client, .origin = *origin, .session = session};
            if (auto copied = co_await copy_files(request, reached, staging, tree.tree); !copied) {
                co_return std::unexpected(AttemptError{std::move(copied.error())});
            }
            auto links = [&request, &root, &tree] { return recreate_links(request, root, tree.tree); };
            if (auto linked = co_await util::run_blocking(*request.blocking, links); !linked) {
                co_return std::unexpected(AttemptError{std::move(linked.error())});
            }
            co_return std::expected<void, AttemptError>{};
        };
        auto outcome = co_await [&]() -> asio::awaitable<std::expected<void, AttemptError>> {
            auto opened = co_await client->open(*origin);
            if (!opened) co_return std::unexpected(AttemptError{std::move(opened.error())});
            auto attempted = co_await attempt_on(**opened);
            co_await (*opened)->close();
            co_return attempted;
        }();
        if (outcome) {
            fetched = true;
        } else {
            last_error = std::move(outcome.error().text);
            if (outcome.error().permanent) co_return std::unexpected(std::move(last_error));
            if (stop_requested(request)) co_return std::unexpected(std::move(last_error));
        }
    }
    if (!fetched) {
        co_return std::unexpected(fmt::format("nfs origin: whole-repo fetch failed after {} attempts: {}",
                                              kWholeRepoFetchAttempts, last_error));
    }
    // The identity file leaves with the tree and is deleted only once the
    // tree lies under its final name: a failed move stays resumable.
    auto move_in = [&request, &area, &staged] {
        return replace_repository(*area, staged, request.repo_dir, request.policy, kStagingIdentityName);
    };
    auto moved = co_await util::run_blocking(*request.blocking, move_in);
    if (!moved) co_return std::unexpected(moved.error().display());
    StagingSources::remove(*area, staged);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, SeedError>> copy_repository_from_origin(OriginCopyRequest request) {
    if (const auto* mounted = std::get_if<node::SharedOrigin::Path>(&request.origin.origin)) {
        const std::filesystem::path root = mounted->host_path;
        const std::string repo_name = repo_dir_name(request.repo_id);
        // Raised when this task is cancelled (the stage operation was
        // cancelled, or the session ends): the copy then ends at its next
        // block, also while the limiter or a pressure pause holds it.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto copy = [&request, &root, &repo_name, stop]() -> std::expected<void, CopyError> {
            // Read beneath the origin's root as the walker judged and holds it.
            auto source = open_origin_repository(root, repo_name);
            if (!source) return std::unexpected(std::move(source.error()));
            return stage_from_shared_cache(*source, request.repo_dir,
                                           SharedCopyOptions{.progress = request.progress,
                                                             .limiter = request.limiter.get(),
                                                             .cancelled = request.cancelled,
                                                             .stop = stop.get(),
                                                             .policy = request.policy,
                                                             .replace_other_revision = true,
                                                             .area = request.area});
        };
        auto copied = co_await util::run_blocking(*request.blocking, stop, std::move(copy));
        if (!copied) {
            SeedError error;
            error.kind = SeedError::Kind::Copy;
            error.copy = std::move(copied.error());
            co_return std::unexpected(std::move(error));
        }
        co_return std::expected<void, SeedError>{};
    }
    auto fetched = co_await fetch_whole_repo_nfs(request);
    if (!fetched) {
        SeedError error;
        error.kind = SeedError::Kind::Remote;
        error.text = std::move(fetched.error());
        co_return std::unexpected(std::move(error));
    }
    co_return std::expected<void, SeedError>{};
}

}  // namespace tamber_worker::cache
