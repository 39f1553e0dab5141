/*
 * Checks which change notifications from the hub count as news while the worker itself is writing
 * a repository. Guards raise a per-repository count in a registry, and once the last one goes the
 * repository stays quiet for two more seconds on the registry's clock. The fixture supplies that
 * clock as a shared time point that the tests advance by hand, so both sides of a limit are hit
 * without sleeping. The process-wide registry gets a repository name of its own.
 */
#include "cache/repo_watch.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RepoWatchTest : public ::testing::Test {
protected:
    // Must be declared before the registry, whose clock lambda copies this pointer; writing
    // through it then moves the registry's time at once.
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
    cache::RepoWatchRegistry registry{[now = now] { return *now; }};
    const fs::path hub = "/cache/hub";

    bool relevant(std::vector<fs::path> paths) { return registry.is_relevant_hub_change(paths, hub); }
};

TEST_F(RepoWatchTest, OwnWritesAndTheirTailAreQuiet) {
    const std::vector<fs::path> own_writes = {
        hub / "models--org--name" / "snapshots" / "r" / "w.bin",
        hub / "models--org--name.tmbr.lock",
        hub / "models--org--name.tmbr.manifest.ok",
        hub / "models--org--name.tmbr.manifest.ok.tmp",
    };
    EXPECT_TRUE(relevant(own_writes));
    {
        const auto guard = cache::RepoWatchGuard::acquire(registry, "org/name");
        EXPECT_FALSE(relevant(own_writes));
        // A model copied in by hand meanwhile is reported.
        EXPECT_TRUE(relevant({hub / "models--other--model" / "x"}));
        // One path outside the guarded repository is enough to make the whole batch relevant.
        EXPECT_TRUE(relevant({hub / "models--org--name" / "x", hub / "models--other--model"}));
    }
    *now += 1999ms;
    EXPECT_FALSE(relevant(own_writes));
    *now += 1ms;
    EXPECT_TRUE(relevant(own_writes));
}

TEST_F(RepoWatchTest, OverlappingGuardsAndNewAcquireEndingTheQuietPeriod) {
    const std::vector<fs::path> change = {hub / "models--org--name" / "refs" / "main"};
    std::optional<cache::RepoWatchGuard> first = cache::RepoWatchGuard::acquire(registry, "org/name");
    std::optional<cache::RepoWatchGuard> second = cache::RepoWatchGuard::acquire(registry, "org/name");
    EXPECT_EQ(registry.active_count("models--org--name"), 2u);
    first.reset();
    *now += 10s;
    EXPECT_FALSE(relevant(change));  // still guarded by the second
    second.reset();
    // Quiet means released but still within the two seconds; a repository that is guarded again is
    // not quiet.
    EXPECT_TRUE(registry.is_quiet("models--org--name"));
    *now += 1s;
    {
        const auto again = cache::RepoWatchGuard::acquire(registry, "org/name");
        EXPECT_FALSE(registry.is_quiet("models--org--name"));
    }
    // The quiet period restarts at the new release.
    *now += 1500ms;
    // Now 2.5 s after the earlier release but 1.5 s after the latest, so the count must run from
    // the latest.
    EXPECT_FALSE(relevant(change));
    *now += 500ms;
    EXPECT_TRUE(relevant(change));
}

TEST_F(RepoWatchTest, NotificationsWithoutARepositoryNameAreRelevant) {
    const auto guard = cache::RepoWatchGuard::acquire(registry, "org/name");
    EXPECT_TRUE(relevant({hub / ".staging-tmp" / "models--org--name" / "part"}));
    EXPECT_TRUE(relevant({hub}));
    EXPECT_TRUE(relevant({"/elsewhere/models--org--name"}));
    EXPECT_TRUE(relevant({}));
    // A staging sibling keeps its whole name, which no guard covers.
    EXPECT_TRUE(relevant({hub / "models--org--name.staging-tmp" / "file"}));
}

TEST(RepoWatchProcess, GuardMovesKeepOneCount) {
    auto guard = cache::RepoWatchGuard::acquire("org/moved");
    cache::RepoWatchGuard moved = std::move(guard);
    // The moved-from guard must give up its claim, or the repository would be counted down twice.
    EXPECT_EQ(cache::process_repo_watch_registry().active_count("models--org--moved"), 1u);
    EXPECT_FALSE(cache::is_relevant_hub_change({"/h/models--org--moved/x"}, "/h"));
}

}  // namespace
}  // namespace tamber_worker
