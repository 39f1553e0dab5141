/*
 * Keeps inotify watches on the folders of the primary hub and tells the router when its models
 * changed. `watch_primary_hub` prepares the hub and a `HubChangeStream`, then stays in
 * `run_hub_watch`, which waits for changes, takes them off the stream's queue and emits one event
 * once a burst has settled. The stream holds two maps, watch descriptor to path and path to watch
 * descriptor, that must change together, and a digest standing in for the folders past the watch
 * limit. `watch_tree` has to succeed before the first `wait`.
 */
#include "cache/hub_watcher.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cache/copy_support.hpp"
#include "cache/hub_layout.hpp"
#include "node/path_trust.hpp"
#include "util/log.hpp"
#include "router/events.hpp"
#include "router/module.hpp"
#include "router/model_inventory.hpp"
#include "util/blocking.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::cache {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

const log::Target hub_watcher_logger{"tamber_worker::cache::watch"};

// Creation, removal, renames, finished writes and attribute changes; no
// IN_MODIFY (see the header).
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// inotify hands out whole events only, so the buffer must hold at least one with the longest
// possible name; this size takes many in one read.
constexpr std::size_t kReadBuffer = 64 * 1024;

// Whether a folder named `name` at `depth` below the hub is watched.
bool watched_level(std::string_view name, unsigned depth) {
    // One return serves both cases: the hub itself (depth 0) gives true, anything past the limit
    // gives false.
    if (depth == 0 || depth > kHubWatchDepthLimit) return depth == 0;
    // Directly below the hub only repository folders count, so `models--org--name` is watched and
    // `.staging-tmp` is not; deeper down, as for `refs` at depth 2, any name will do.
    return depth > 1 || name.starts_with(kRepoDirPrefix);
}

}  // namespace

HubChangeStream::HubChangeStream(const asio::any_io_executor& executor, int fd, HubWatchLimits limits)
    : descriptor_(executor, fd), limits_(limits), buffer_(kReadBuffer) {}

// Closing the inotify descriptor also drops its watches in the kernel, so none is removed one by
// one.
HubChangeStream::~HubChangeStream() {
    boost::system::error_code ignored;
    descriptor_.close(ignored);
}

std::expected<std::unique_ptr<HubChangeStream>, std::string> HubChangeStream::create(
    const asio::any_io_executor& executor, HubWatchLimits limits) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(util::system_text(errno));
    return std::unique_ptr<HubChangeStream>(new HubChangeStream(executor, fd, limits));
}

// Only the root's own watch is required. Folders below it that cannot be opened are skipped
// without failing the call.
std::expected<void, std::string> HubChangeStream::watch_tree(const fs::path& root) {
    auto folder = SourceFolder::open_own(root);
    if (!folder) return std::unexpected(folder.error().display());
    // The opened folder itself, through its descriptor.
    const int wd = ::inotify_add_watch(descriptor_.native_handle(), copy_detail::held_path(folder->fd()).c_str(), kWatchMask);
    if (wd < 0) return std::unexpected(util::system_text(errno));
    watched_[wd] = Watched{root, 0};
    watched_paths_[root] = wd;
    root_ = root;
    // `add_watch` only mixes values into the digest, so it must be zero before a full walk. The
    // result is kept as the baseline; without it the first rescan would report a change merely
    // because some folders are unwatched.
    unwatched_digest_ = 0;
    add_watches(*folder, root, 0);
    last_unwatched_digest_ = unwatched_digest_;
    return {};
}

// Walks down again from the root, one part at a time, each folder opened from the one above. For
// `hub/models--a--b/refs` that is the hub, then `models--a--b`, then `refs`; the root's own path
// gives the part "." and so the root itself. None when a part is gone or the path leads outside
// the root.
std::optional<SourceFolder> HubChangeStream::open_below_root(const fs::path& path) const {
    if (!root_) return std::nullopt;
    auto root = SourceFolder::open_own(*root_);
    if (!root) return std::nullopt;
    std::optional<SourceFolder> folder(std::move(*root));
    for (const fs::path& part : path.lexically_relative(*root_)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        auto below = folder->folder(part.native());
        if (!below) return std::nullopt;
        folder.emplace(std::move(*below));
    }
    return folder;
}

// True only when the folder is now watched. A path already in the map passes even at the limit,
// since renewing its watch takes no new place; with a limit of 2 and two folders watched, a third
// path goes into the digest instead.
bool HubChangeStream::add_watch(const SourceFolder& folder, const fs::path& path, unsigned depth) {
    if (!watched_paths_.contains(path) && watched_.size() >= limits_.watches) {
        // Makes `wait` end its reads at the rescan interval as well. The warning is given once per
        // stream, however often the cap is met again.
        capped_ = true;
        if (!told_capped_) {
            told_capped_ = true;
            hub_watcher_logger.warn(
                "the primary hub holds more folders than can be watched; past the limit they are looked at again "
                "periodically",
                {{"path", root_ ? root_->string() : path.string()},
                 {"watch_limit", limits_.watches},
                 {"rescan_seconds", std::chrono::duration_cast<std::chrono::seconds>(limits_.rescan).count()}});
        }
        // What is not watched is looked at by its time at each rescan.
        struct stat status {};
        // The folder's modification time in nanoseconds (5 s and 7 ns give 5000000007), which
        // moves when an entry is added, removed or renamed in it; 0 when it cannot be read.
        const std::int64_t written =
            ::fstat(folder.fd(), &status) == 0 ? status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec : 0;
        // XOR makes the digest independent of the listing order, so the same folders with the same
        // times give the same value on each walk. The product wraps around, which is well defined
        // for an unsigned type.
        unwatched_digest_ ^= std::hash<std::string>{}(path.native()) +
                             0x9e3779b97f4a7c15ULL * static_cast<std::size_t>(written);
        return false;
    }
    // The folder that was opened, through its descriptor: whatever the name
    // holds by now. An existing watch of the same directory keeps its
    // descriptor; its path is brought up to date (it may have been renamed).
    const int wd = ::inotify_add_watch(descriptor_.native_handle(), copy_detail::held_path(folder.fd()).c_str(), kWatchMask);
    if (wd < 0) return false;
    // inotify returns the same descriptor for the same directory. If descriptor 7 stood for
    // `models--a` and the folder is now `models--b`, the old path must leave the map, or it would
    // still count as watched.
    if (const auto old = watched_.find(wd); old != watched_.end()) watched_paths_.erase(old->second.path);
    watched_[wd] = Watched{path, depth};
    watched_paths_[path] = wd;
    return true;
}

void HubChangeStream::add_watches(const SourceFolder& dir, const fs::path& path, unsigned depth) {
    // One bounded walk, ended by a shutdown, however the hub grew.
    SourceWalk walk;
    add_watches(dir, path, depth, walk);
}

void HubChangeStream::add_watches(const SourceFolder& dir, const fs::path& path, unsigned depth, SourceWalk& walk) {
    // A folder at the depth limit is watched itself, but nothing below it is listed.
    if (depth >= kHubWatchDepthLimit) return;
    auto entries = dir.entries(&walk);
    if (!entries) return;
    for (const SourceEntry& entry : *entries) {
        if (walk.ended()) return;
        // Folders only, reached without following a link.
        if (entry.kind != EntryKind::Folder || !watched_level(entry.name, depth + 1)) continue;
        auto child = dir.folder(entry.name);
        if (!child) continue;
        const fs::path child_path = path / entry.name;
        // Below a folder past the cap, the folders are still looked at, for the digest.
        (void)add_watch(*child, child_path, depth + 1);
        // The child is listed only after its watch was asked for: a folder made in between then
        // shows up in the listing, as an event, or both. The other order could miss it.
        add_watches(*child, child_path, depth + 1, walk);
    }
}

// Needs `root_` to be set, which both callers check. Folders already watched are renewed and new
// ones gain a watch; the root's own watch is left as it is.
void HubChangeStream::add_watches_from_root() {
    if (auto root = open_below_root(*root_)) add_watches(*root, *root_, 0);
}

void HubChangeStream::rescan() {
    if (!root_) return;
    unwatched_digest_ = 0;
    // Set again by the walk only if some folder is still past the limit. Once deletions have freed
    // enough places, the remaining folders get real watches and the timed rescans stop.
    capped_ = false;
    add_watches_from_root();
    // The digest tells that something differs, not where, so the change names the root alone.
    if (unwatched_digest_ != last_unwatched_digest_) pending_.push_back(HubChange{{*root_}, std::nullopt});
    last_unwatched_digest_ = unwatched_digest_;
}

void HubChangeStream::parse(const char* data, std::size_t size) {
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= size) {
        inotify_event event{};
        // The event is copied out because the byte buffer promises no alignment for the struct.
        std::memcpy(&event, data + offset, sizeof(inotify_event));
        const char* name = data + offset + sizeof(inotify_event);
        // Moved on before any `continue`, so a skipped event cannot stall the loop. `len` includes
        // the padding: a 16-byte header with "refs" padded to 16 bytes puts the next event 32
        // bytes on.
        offset += sizeof(inotify_event) + event.len;
        // Tested before the lookup, as this event belongs to no watch. Events were lost, perhaps
        // those of new folders, so the tree is walked again to watch them.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            pending_.push_back(HubChange{{}, std::string("inotify event queue overflowed")});
            if (root_) add_watches_from_root();
            continue;
        }
        const auto dir = watched_.find(event.wd);
        if (dir == watched_.end()) continue;
        if ((event.mask & IN_IGNORED) != 0) {
            // The path may belong to a newer watch by now: a folder deleted under descriptor 3 and
            // made again under 9 must keep its entry for 9.
            if (const auto by_path = watched_paths_.find(dir->second.path);
                by_path != watched_paths_.end() && by_path->second == event.wd) {
                watched_paths_.erase(by_path);
            }
            watched_.erase(dir);
            continue;
        }
        fs::path path = dir->second.path;
        const unsigned depth = dir->second.depth + 1;
        // The name is padded with zero bytes, hence the bounded length. Without a name the event
        // concerns the watched folder itself, and the path stays that folder's.
        const std::string entry = event.len > 0 ? std::string(name, ::strnlen(name, event.len)) : std::string();
        if (!entry.empty()) path /= entry;
        if ((event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && !entry.empty() &&
            watched_level(entry, depth)) {
            // Folders may have been made inside the new one before its watch existed, so it is
            // walked as well.
            if (auto folder = open_below_root(path); folder && add_watch(*folder, path, depth)) {
                add_watches(*folder, path, depth);
            }
        }
        pending_.push_back(HubChange{{std::move(path)}, std::nullopt});
    }
}

// True once a change is queued; false when nothing is watched any more or the read failed. A read
// may yield no change at all, hence the loop.
asio::awaitable<bool> HubChangeStream::wait() {
    while (pending_.empty()) {
        if (watched_.empty()) co_return false;
        std::tuple<boost::system::error_code, std::size_t> got;
        if (capped_) {
            // Past the cap, the read also ends at the next rescan.
            asio::steady_timer timer(co_await asio::this_coro::executor, limits_.rescan);
            // `as_tuple` turns errors into values, so a failed read also wins the race and is
            // handled below instead of being outwaited by the timer.
            auto first = co_await (
                descriptor_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (first.index() == 1) {
                rescan();
                continue;
            }
            got = std::get<0>(first);
        } else {
            got = co_await descriptor_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
        }
        const auto [error, read] = got;
        // Cancellation is thrown rather than reported as a failed watch: `run_hub_watch` cancels
        // this read whenever its quiet timer fires first.
        if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
        if (error) {
            hub_watcher_logger.warn("primary model watch failed", {{"error", error.message()}});
            co_return false;
        }
        parse(buffer_.data(), read);
    }
    co_return true;
}

std::optional<HubChange> HubChangeStream::pop() {
    if (pending_.empty()) return std::nullopt;
    HubChange change = std::move(pending_.front());
    pending_.pop_front();
    return change;
}

// Emits once per burst, after `quiet` has passed without a change. With a quiet time of 2 s,
// changes at 0, 1 and 2.5 s lead to one emit at 4.5 s. Irrelevant changes prolong the wait too,
// but alone cause no emit. Returns when the stream's `wait` gives false.
asio::awaitable<void> run_hub_watch(HubChangeStream& stream, fs::path hub, RepoWatchRegistry& registry,
                                    std::chrono::steady_clock::duration quiet,
                                    std::function<asio::awaitable<void>()> emit) {
    auto take_pending = [&stream, &registry, &hub] {
        bool relevant = false;
        while (auto change = stream.pop()) {
            // Worked out before the `||` below, so the registry is asked about each change without
            // an error, even after a relevant one was found.
            const bool this_one = change->error.has_value() || registry.is_relevant_hub_change(change->paths, hub);
            relevant = relevant || this_one;
        }
        return relevant;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (!stream.has_pending() && !co_await stream.wait()) co_return;
        bool pending = take_pending();
        for (;;) {
            timer.expires_after(quiet);
            auto next = co_await (stream.wait() || timer.async_wait(asio::use_awaitable));
            if (next.index() == 0 && !std::get<0>(next)) co_return;
            // A change read while the timer fired restarts the quiet period.
            if (next.index() == 1 && !stream.has_pending()) break;
            // `take_pending` must stand on the left: were it skipped once `pending` is true, the
            // queue would stay full and `wait` would return at once, over and over.
            pending = take_pending() || pending;
        }
        if (pending) co_await emit();
    }
}

// Holds the context by value, so it lives as long as the watch. File-system work goes through
// `run_blocking`, and each step is awaited before the next begins.
asio::awaitable<void> watch_primary_hub(std::shared_ptr<const router::ModuleContext> context, HubWatchLimits limits) {
    const fs::path manifest_path = context->manifest_path;
    auto load_roots = [&manifest_path] { return load_cache_roots(manifest_path); };
    const node::CacheRoots roots = co_await util::run_blocking(context->blocking.get(), load_roots);
    // Comes before the check for a refused primary, so the inventory is scanned in that case too.
    if (context->inventory) {
        const std::shared_ptr<router::ModelInventory> inventory = context->inventory;
        auto scan = [&inventory, &manifest_path] { inventory->rescan(manifest_path); };
        co_await util::run_blocking(context->blocking.get(), scan);
    }

    // A primary that cannot serve is neither watched nor made: the start
    // said why.
    if (roots.primary_refusal) co_return;
    const fs::path root = roots.primary.host_path;
    const fs::path hub = hub_dir(root);
    // The root the start made, judged from `/`; its hub made beneath it when
    // missing, never by its path.
    auto create_hub = [&root]() -> std::string {
        auto judged = node::open_judged_folder(root, node::MakeMissing::No);
        if (!judged) return judged.error().text();
        auto made = node::open_judged_child(*judged, kHubDirName, node::MakeMissing::Yes, ::geteuid(),
                                            node::LastFolder::OthersMayWrite);
        return made ? std::string() : made.error().text();
    };
    // An empty text means the hub folder is there.
    if (std::string failed = co_await util::run_blocking(context->blocking.get(), create_hub); !failed.empty()) {
        hub_watcher_logger.warn("cannot create primary hub for model watch", {{"path", hub.string()}, {"error", failed}});
        co_return;
    }
    auto stream = HubChangeStream::create(co_await asio::this_coro::executor, limits);
    if (!stream) {
        hub_watcher_logger.warn("cannot create primary model watcher", {{"path", hub.string()}, {"error", stream.error()}});
        co_return;
    }
    HubChangeStream& changes = **stream;
    // Fills the stream's maps on a blocking thread without a lock. This relies on the coroutine
    // waiting for it and on no read having started yet.
    auto watch = [&changes, &hub] { return changes.watch_tree(hub); };
    if (auto watched = co_await util::run_blocking(context->blocking.get(), watch); !watched) {
        hub_watcher_logger.warn("cannot watch primary model hub", {{"path", hub.string()}, {"error", watched.error()}});
        co_return;
    }
    hub_watcher_logger.info("watching primary model hub", {{"path", hub.string()}});
    const router::ModuleContext& session = *context;
    // Captures a plain reference, valid because this coroutine's frame keeps `context` until
    // `run_hub_watch` has returned.
    std::function<asio::awaitable<void>()> emit = [&session]() -> asio::awaitable<void> {
        auto emitting = router::emit_models_event(session, "external");
        co_await std::move(emitting);
    };
    co_await run_hub_watch(changes, hub, process_repo_watch_registry(), limits.quiet, std::move(emit));
}

}  // namespace tamber_worker::cache
