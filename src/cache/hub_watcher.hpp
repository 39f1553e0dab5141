// The watch of the primary hub: models that appear in or vanish from the
// primary cache without the controller asking (copied in by hand, deleted by
// another program) are announced with a "worker:models_event" whose reason is
// "external", once the hub has been quiet for 2 seconds after the last
// change. Changes to repositories the worker itself is writing (held by a
// `RepoWatchGuard`, or in their quiet period) lead to no event.
//
// Changes come from inotify: one watch for the hub, one for each repository
// folder in it ("models--…") and one for each folder directly inside a
// repository (refs, snapshots, blobs), so a model added, removed or given a
// new revision is seen; folders created (or moved in) later at those levels
// are watched as they appear. Deeper folders, which any user may make by the
// thousand, are never watched. Folders are listed and opened from the hub's
// descriptor without following a link (a link another user put at a name
// never leads a watch elsewhere), each listing bounded as every walk of a
// tree others write and ended by a shutdown. The watches are capped: past the cap one WARN
// says so, and the folders left unwatched are looked at again periodically
// (a change among them counts as a change). Content
// writes (IN_MODIFY) are left out of the mask: a download would flood the
// queue; a finished write shows as IN_CLOSE_WRITE. A queue overflow is
// reported as a watch error, which counts as a relevant change, and the tree
// is watched afresh in case directories were missed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "cache/repo_watch.hpp"
#include "cache/source_tree.hpp"

namespace tamber_worker::router {
struct ModuleContext;
}

namespace tamber_worker::cache {

// How long the hub must stay quiet before a models event goes out.
inline constexpr std::chrono::seconds kHubDebounce{2};
// Folders nested deeper below the hub are not watched: the repository
// folders (1) and the folders directly inside them (2).
inline constexpr unsigned kHubWatchDepthLimit = 2;
// Watches one hub holds at most.
inline constexpr std::size_t kHubWatchLimit = 4096;
// How often the folders left unwatched past the cap are looked at again.
inline constexpr std::chrono::seconds kHubRescanInterval{60};

struct HubWatchLimits {
    std::size_t watches = kHubWatchLimit;
    std::chrono::steady_clock::duration rescan = kHubRescanInterval;
    // The quiet period before a models event (`watch_primary_hub`).
    std::chrono::steady_clock::duration quiet = kHubDebounce;
};

// One notification: the paths it names, or a watch error.
struct HubChange {
    std::vector<std::filesystem::path> paths;
    std::optional<std::string> error;
};

// The recursive inotify watch of one directory tree.
class HubChangeStream {
public:
    // The inotify instance; its error text when none can be created.
    [[nodiscard]] static std::expected<std::unique_ptr<HubChangeStream>, std::string> create(
        const boost::asio::any_io_executor& executor, HubWatchLimits limits = {});

    HubChangeStream(const HubChangeStream&) = delete;
    HubChangeStream& operator=(const HubChangeStream&) = delete;
    ~HubChangeStream();

    // Watches `root` and the folders below it the file comment names (links
    // not followed), within the cap. Fails with the error text when `root`
    // itself cannot be watched.
    [[nodiscard]] std::expected<void, std::string> watch_tree(const std::filesystem::path& root);

    // Waits until at least one change is queued; false once the stream has
    // ended (the instance failed, or nothing is watched any more). Changes
    // read are queued before it returns, so a caller that gives up waiting
    // loses none.
    [[nodiscard]] boost::asio::awaitable<bool> wait();
    [[nodiscard]] std::optional<HubChange> pop();
    [[nodiscard]] bool has_pending() const { return !pending_.empty(); }
    // Watches held now.
    [[nodiscard]] std::size_t watch_count() const { return watched_.size(); }

private:
    struct Watched {
        std::filesystem::path path;
        unsigned depth = 0;
    };

    HubChangeStream(const boost::asio::any_io_executor& executor, int fd, HubWatchLimits limits);
    // The folder at `path` (the root or below it), opened from the root's
    // descriptor one name at a time without following a link.
    [[nodiscard]] std::optional<SourceFolder> open_below_root(const std::filesystem::path& path) const;
    // Watches the folders below `dir` (opened at `path`, `depth` below the
    // root) the file comment names, listed from its descriptor on one
    // bounded walk.
    void add_watches(const SourceFolder& dir, const std::filesystem::path& path, unsigned depth);
    void add_watches(const SourceFolder& dir, const std::filesystem::path& path, unsigned depth, SourceWalk& walk);
    void add_watches_from_root();
    // Watches the opened folder `folder` (at `path`, `depth` below the
    // root); false when it is not watched (past the cap, gone).
    bool add_watch(const SourceFolder& folder, const std::filesystem::path& path, unsigned depth);
    // Past the cap: the folders left unwatched looked at again; a change
    // among them is queued.
    void rescan();
    void parse(const char* data, std::size_t size);

    boost::asio::posix::stream_descriptor descriptor_;
    HubWatchLimits limits_;
    std::map<int, Watched> watched_;
    std::map<std::filesystem::path, int> watched_paths_;
    // The folders left unwatched (their paths and times), as a digest.
    std::size_t unwatched_digest_ = 0;
    std::size_t last_unwatched_digest_ = 0;
    bool capped_ = false;
    bool told_capped_ = false;
    std::optional<std::filesystem::path> root_;
    std::deque<HubChange> pending_;
    std::vector<char> buffer_;
};

// The watch loop over `stream` for the hub at `hub`: after each change, wait
// until `quiet` passes without one, then call `emit` when any change of the
// burst was relevant (`RepoWatchRegistry::is_relevant_hub_change`). Ends when
// the stream ends.
[[nodiscard]] boost::asio::awaitable<void> run_hub_watch(HubChangeStream& stream, std::filesystem::path hub,
                                                         RepoWatchRegistry& registry,
                                                         std::chrono::steady_clock::duration quiet,
                                                         std::function<boost::asio::awaitable<void>()> emit);

// The session task: scans the inventory once, makes sure the primary hub
// exists, and watches it until the session ends, sending
// "worker:models_event" "external" for outside changes. Setup failures are
// logged (WARN) and end the task.
[[nodiscard]] boost::asio::awaitable<void> watch_primary_hub(std::shared_ptr<const router::ModuleContext> context,
                                                            HubWatchLimits limits = {});

}  // namespace tamber_worker::cache
