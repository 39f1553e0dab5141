#include "cache/staging_purge.hpp"

#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "cache/repo_watch.hpp"
#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::HubRepo;
using test_support::write_text_file;

TEST(StagingPurge, BlankIdTouchesNothing) {
    TempDir root;
    fs::create_directories(root / "hub" / "models--x.staging-tmp");
    const auto outcome = cache::purge_repo_staging_task(root.path(), "   ");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "purge_repo_required: a repo id is required");
    EXPECT_TRUE(fs::exists(root / "hub" / "models--x.staging-tmp"));
}

TEST(StagingPurge, CompleteRepositoryKeptItsStagingSiblingsRemoved) {
    TempDir root;
    const fs::path hub = root / "hub";
    HubRepo repo(hub, "models--org--name");
    repo.add_linked_file("w.bin", "complete");
    write_text_file(cache::ownership_marker_path(repo.dir()), "{}");
    write_text_file(hub / ".staging-tmp" / "models--org--name" / "part", std::string(100, 'p'));
    write_text_file(hub / "models--org--name.staging-tmp" / "a", std::string(10, 'a'));
    write_text_file(hub / ("models--org--name.staging-tmp-" + std::string(40, 'e')) / "b", std::string(20, 'b'));
    write_text_file(hub / "models--org--name.staging-tmpXYZ" / "c", std::string(30, 'c'));
    // Moved aside by the staging writer and left when its removal failed.
    write_text_file(hub / ".discarded-models--org--name.staging-tmp-0123abcd" / "e", "e");
    write_text_file(hub / ".discarded-models--org--name2.staging-tmp-0123abcd" / "f", "f");
    // Not a directory: left in place.
    write_text_file(hub / "models--org--name.staging-tmp.note", "keep");
    // Another repository's staging is not ours.
    write_text_file(hub / "models--org--name2.staging-tmp" / "d", "d");

    const auto outcome = cache::purge_repo_staging_task(root.path(), " org/name ");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (cache::StagingPurgeOutcome{0.0, true, false}));
    EXPECT_TRUE(fs::exists(repo.snapshot() / "w.bin"));
    EXPECT_TRUE(fs::exists(cache::ownership_marker_path(repo.dir())));
    EXPECT_FALSE(fs::exists(hub / ".staging-tmp" / "models--org--name"));
    EXPECT_FALSE(fs::exists(hub / "models--org--name.staging-tmp"));
    EXPECT_FALSE(fs::exists(hub / ("models--org--name.staging-tmp-" + std::string(40, 'e'))));
    EXPECT_FALSE(fs::exists(hub / "models--org--name.staging-tmpXYZ"));
    EXPECT_TRUE(fs::exists(hub / "models--org--name.staging-tmp.note"));
    EXPECT_TRUE(fs::exists(hub / "models--org--name2.staging-tmp"));
    EXPECT_FALSE(fs::exists(hub / ".discarded-models--org--name.staging-tmp-0123abcd"));
    EXPECT_TRUE(fs::exists(hub / ".discarded-models--org--name2.staging-tmp-0123abcd"));
    // The purge held the repository's guard: its removals fall in the quiet period.
    EXPECT_TRUE(cache::process_repo_watch_registry().is_quiet("models--org--name"));
}

TEST(StagingPurge, IncompleteRepositoryRemovedWithItsMarkerAndFreedSpaceCounted) {
    TempDir root;
    const fs::path hub = root / "hub";
    const fs::path repo = hub / "models--org--name";
    // No refs: nothing resolves. One sparse file of 1.5 GiB.
    fs::create_directories(repo / "blobs");
    write_text_file(repo / "blobs" / "big", "");
    ASSERT_EQ(::truncate((repo / "blobs" / "big").c_str(), 1610612736), 0);
    write_text_file(cache::ownership_marker_path(repo), "{}");

    const auto outcome = cache::purge_repo_staging_task(root.path(), "org/name");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (cache::StagingPurgeOutcome{1.5, false, true}));
    EXPECT_FALSE(fs::exists(repo));
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(repo)));
}

TEST(StagingPurge, NothingToRemove) {
    TempDir root;
    const auto outcome = cache::purge_repo_staging_task(root.path(), "org/name");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (cache::StagingPurgeOutcome{0.0, false, false}));
}

}  // namespace
}  // namespace tamber_worker
