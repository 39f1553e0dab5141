#include "cache/hub_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "router/model_inventory.hpp"
#include "cache/repo_watch.hpp"
#include "core/task.hpp"
#include "router/events.hpp"
#include "router/outbound_queue.hpp"
#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"
#include "support/session_harness.hpp"
#include "util/json.hpp"

namespace tamber_worker {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test_support::write_text_file;

// The quiet period of the watches these tests start: short, so a test waits
// little, yet far longer than the pauses inside a burst of changes.
constexpr auto kQuiet = 600ms;

// Above this many queued events, overflowing the queue takes too many files.
constexpr std::size_t kQueueLimitFilledQuickly = 65536;

// An inventory of the hub's repositories; each entry's "revision" is the
// number of files below it, so any added file changes the inventory.
class HubCountingInventory final : public router::ModelInventory {
public:
    explicit HubCountingInventory(fs::path hub) : hub_(std::move(hub)) {}

    router::InventorySnapshot latest_snapshot() const override {
        const std::lock_guard lock(mutex_);
        return snapshot_;
    }
    void rescan(const fs::path& /*manifest_path*/) override {
        router::InventorySnapshot fresh;
        std::error_code error;
        for (fs::directory_iterator it(hub_, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            std::error_code type_error;
            if (!name.starts_with("models--") || !it->is_directory(type_error) ||
                name.find(".staging-tmp") != std::string::npos) {
                continue;
            }
            std::size_t files = 0;
            std::error_code walk_error;
            for (fs::recursive_directory_iterator file(it->path(), walk_error), last; !walk_error && file != last;
                 file.increment(walk_error)) {
                files += file->is_regular_file() ? 1 : 0;
            }
            fresh.entries.push_back(
                json::Value{{"hfRepo", *cache::repo_id_from_dir_name(name)}, {"revision", std::to_string(files)}});
        }
        const std::lock_guard lock(mutex_);
        snapshot_ = std::move(fresh);
        ++rescans;
    }

    std::atomic<int> rescans{0};

private:
    fs::path hub_;
    mutable std::mutex mutex_;
    router::InventorySnapshot snapshot_;
};

struct SeenEvent {
    std::chrono::steady_clock::time_point at;
    json::Value payload;
};

class HubWatch : public ::testing::Test {
protected:
    void SetUp() override {
        primary = temp / "primary";
        hub = cache::hub_dir(primary);
        // The disk is mounted: a cache disk whose folder is missing is left out.
        fs::create_directories(primary);
        write_manifest(primary);
    }
    void TearDown() override {
        task.abort();
        channel.receiver.close();
    }

    void write_manifest(const fs::path& primary_root) {
        write_text_file(temp / "manifest.json",
                        json::dump(json::Value{{"image", "tamber/worker:test"},
                                               {"dataRoot", temp.path().string()},
                                               {"cacheDisks", json::Value::array({json::Value{
                                                                  {"hostPath", primary_root.string()}}})}}));
    }

    void start() {
        router::ModuleContext base = *test_support::make_context(runtime, channel.sender, inventory);
        base.manifest_path = temp / "manifest.json";
        context = std::make_shared<const router::ModuleContext>(std::move(base));
        task = core::spawn_task(runtime.executor(), "hub watch", cache::watch_primary_hub(context, {.quiet = kQuiet}));
        // The start scan comes first, the watch right after it.
        for (int i = 0; i < 200 && inventory->rescans.load() == 0; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);
    }

    // Models events that arrived within `window`.
    std::vector<SeenEvent> models_events_within(std::chrono::steady_clock::duration window) {
        const auto deadline = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto message = channel.receiver.try_receive()) {
                if (message->type == router::kModelsEventType) {
                    seen.push_back(SeenEvent{std::chrono::steady_clock::now(), message->payload});
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return seen;
    }

    testing::TempDir temp;
    fs::path primary;
    fs::path hub;
    test_support::RunningRuntime runtime;
    router::OutboundChannel channel = router::make_outbound_queue(runtime.executor());
    std::shared_ptr<HubCountingInventory> inventory = std::make_shared<HubCountingInventory>(temp / "primary" / "hub");
    std::shared_ptr<const router::ModuleContext> context;
    core::TaskHandle task;
    std::vector<SeenEvent> seen;
};

TEST_F(HubWatch, HandCopiedRepositoryGivesOneExternalEventAQuietPeriodAfterTheLastChange) {
    start();
    // Copied by hand in a burst, into directories created on the way.
    write_text_file(hub / "models--org--hand" / "refs" / "main", std::string(test_support::kRevisionA));
    std::this_thread::sleep_for(kQuiet / 4);
    write_text_file(hub / "models--org--hand" / "snapshots" / std::string(test_support::kRevisionA) / "a" / "w.bin",
                    "weights");
    std::this_thread::sleep_for(kQuiet / 4);
    write_text_file(hub / "models--org--hand" / "blobs" / "x.bin", "more");
    const auto last_change = std::chrono::steady_clock::now();

    const auto events = models_events_within(4 * kQuiet);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_GE(events[0].at - last_change, kQuiet - 100ms);
    EXPECT_EQ(events[0].payload["reason"], "external");
    ASSERT_TRUE(events[0].payload.contains("added"));
    EXPECT_EQ(events[0].payload["added"][0]["hfRepo"], "org/hand");
    // The watch reached the directory created during the burst.
    EXPECT_EQ(events[0].payload["added"][0]["revision"], "3");

    // A later revision of the new repository is seen as well.
    write_text_file(hub / "models--org--hand" / "snapshots" / "fedcba9876543210fedcba9876543210fedcba98" / "y.bin", "late");
    EXPECT_EQ(models_events_within(3 * kQuiet).size(), 2u);
}

TEST_F(HubWatch, WritesUnderALiveGuardAndItsQuietPeriodStaySilent) {
    start();
    {
        const auto guard = cache::RepoWatchGuard::acquire("org/name");
        write_text_file(hub / "models--org--name" / "refs" / "main", std::string(test_support::kRevisionA));
        write_text_file(hub / "models--org--name" / "snapshots" / std::string(test_support::kRevisionA) / "w.bin", "w");
        write_text_file(cache::ownership_marker_path(hub / "models--org--name"), "{}");
        // Longer than the watch's quiet period: an event would have gone out.
        std::this_thread::sleep_for(2 * kQuiet);
        write_text_file(hub / "models--org--name.tmbr.manifest.ok", "{}");
    }
    // The tail of the worker's own changes falls into the repository's quiet period.
    std::this_thread::sleep_for(500ms);
    write_text_file(hub / "models--org--name.tmbr.lock", "{\"again\":true}");
    EXPECT_TRUE(models_events_within(4 * kQuiet).empty());

    // Another repository written while org/name is guarded is announced.
    const auto guard = cache::RepoWatchGuard::acquire("org/name");
    write_text_file(hub / "models--other--model" / "refs" / "main", std::string(test_support::kRevisionA));
    const auto events = models_events_within(3 * kQuiet);
    ASSERT_EQ(events.size(), 1u);
    // The diff also carries org/name, which no event announced before.
    std::vector<std::string> added;
    for (const auto& entry : events[0].payload["added"]) added.push_back(entry["hfRepo"].get<std::string>());
    EXPECT_NE(std::find(added.begin(), added.end(), "other/model"), added.end());
}

// Waits at most `limit` for changes; false when none came (or the stream
// ended). Changes read before the time ran out stay queued.
asio::awaitable<bool> changes_within(cache::HubChangeStream& stream, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (stream.wait() || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0 ? std::get<0>(first) : stream.has_pending();
}

// The kernel's inotify queue length, read afresh; none when unreadable.
std::optional<std::size_t> inotify_queue_limit() {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    std::size_t limit = 0;
    if (!(in >> limit)) return std::nullopt;
    return limit;
}

// A queue that overflows while nobody reads is reported as a watch error,
// and directories created meanwhile are watched afterwards.
TEST(HubChangeStream, QueueOverflowIsAnErrorAndTheTreeIsWatchedAfresh) {
    const auto limit = inotify_queue_limit();
    if (!limit) GTEST_SKIP() << "/proc/sys/fs/inotify/max_queued_events cannot be read";
    if (*limit > kQueueLimitFilledQuickly) {
        GTEST_SKIP() << "the inotify queue holds " << *limit << " events (more than " << kQueueLimitFilledQuickly
                     << "): too many files to overflow it quickly";
    }
    testing::TempDir temp;
    const fs::path hub = temp / "hub";
    fs::create_directories(hub);
    test_support::RunningRuntime runtime{1, 1};
    auto stream = cache::HubChangeStream::create(runtime.executor());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->watch_tree(hub));
    // Every new file queues two events (created, written).
    for (std::size_t i = 0; i < *limit / 2 + 200; ++i) write_text_file(hub / ("f" + std::to_string(i)), "x");
    fs::create_directories(hub / "models--late--dir");

    // Nothing more is written: the queue drains and a read finding nothing ends the loop.
    bool overflowed = false;
    while (!overflowed && runtime.run(changes_within(**stream, 5s))) {
        while (auto change = (*stream)->pop()) overflowed = overflowed || change->error.has_value();
    }
    ASSERT_TRUE(overflowed) << "no overflow reported for a queue of " << *limit << " events";
    write_text_file(hub / "models--late--dir" / "w.bin", "w");
    bool seen = false;
    while (!seen && runtime.run(changes_within(**stream, 5s))) {
        while (auto change = (*stream)->pop()) {
            for (const auto& path : change->paths) seen = seen || path == hub / "models--late--dir" / "w.bin";
        }
    }
    EXPECT_TRUE(seen);
}

// One watch for the hub, each repository folder and the folders directly in
// it: folders any user makes deeper, by the thousand, take none, and a link
// at a name leads none elsewhere. Past the
// cap the folders left unwatched are looked at again, and a change among
// them is reported.
TEST(HubChangeStream, WatchesRepositoriesTopFoldersOnlyAndPastTheCapRescans) {
    testing::TempDir temp;
    const fs::path hub = temp / "hub";
    for (const std::string top : {"refs", "snapshots", "blobs"}) fs::create_directories(hub / "models--org--deep" / top);
    for (int i = 0; i < 2'000; ++i) fs::create_directory(hub / "models--org--deep" / "snapshots" / fmt::format("d{}", i));
    fs::create_directories(hub / "not-a-repository" / "inside");
    // A link at a repository's name leads no watch to the host folder it names.
    for (const std::string top : {"refs", "snapshots", "blobs"}) fs::create_directories(temp / "host" / top);
    fs::create_directory_symlink(temp / "host", hub / "models--org--linked");
    test_support::RunningRuntime runtime{1, 1};
    {
        auto stream = cache::HubChangeStream::create(runtime.executor());
        ASSERT_TRUE(stream) << stream.error();
        ASSERT_TRUE((*stream)->watch_tree(hub));
        // The hub, the repository, its three top folders.
        EXPECT_EQ((*stream)->watch_count(), 5u);
    }
    {
        // A shutdown ends the listing: the hub alone is watched.
        cache::stop_walks_for_shutdown(true);
        auto stream = cache::HubChangeStream::create(runtime.executor());
        const bool watched = stream && (*stream)->watch_tree(hub).has_value();
        cache::stop_walks_for_shutdown(false);
        ASSERT_TRUE(watched);
        EXPECT_EQ((*stream)->watch_count(), 1u);
    }

    for (int i = 0; i < 10; ++i) fs::create_directories(hub / fmt::format("models--org--r{}", i) / "refs");
    test_support::LogCapture capture;
    auto stream = cache::HubChangeStream::create(runtime.executor(), {.watches = 3, .rescan = 200ms});
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->watch_tree(hub));
    EXPECT_EQ((*stream)->watch_count(), 3u);
    // A change in folders no watch sees is found by the rescan.
    for (int i = 0; i < 10; ++i) fs::create_directory(hub / fmt::format("models--org--r{}", i) / "refs" / "new");
    bool seen = false;
    while (!seen && runtime.run(changes_within(**stream, 3s))) {
        while (auto change = (*stream)->pop()) seen = seen || (!change->paths.empty() && change->paths[0] == hub);
    }
    EXPECT_TRUE(seen) << "the rescan reported no change";
    EXPECT_EQ((*stream)->watch_count(), 3u);
    EXPECT_EQ(test_support::lines_with_message(
                  capture.finish(),
                  "the primary hub holds more folders than can be watched; past the limit they are looked at again "
                  "periodically")
                  .size(),
              1u);
}

TEST_F(HubWatch, PrimaryHubThatCannotBeCreatedEndsTheTask) {
    // The disk is there; its hub folder's name is taken by a file.
    fs::create_directories(temp / "disk");
    write_text_file(temp / "disk" / "hub", "file");
    write_manifest(temp / "disk");
    start();
    for (int i = 0; i < 200 && !task.finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(models_events_within(200ms).empty());
}

}  // namespace
}  // namespace tamber_worker
