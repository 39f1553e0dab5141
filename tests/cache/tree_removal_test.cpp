// The remover of trees in folders others may write: what it removes, what it
// refuses, its bounds, and another user racing it at every level of the tree
// under 0777 and 1777 hubs: no host file is ever removed.
#include "cache/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/cache_copy.hpp"
#include "cache/foreign_staging.hpp"
#include "cache/racing_user.hpp"
#include "cache/source_tree.hpp"
#include "support/config_fixtures.hpp"
#include "support/private_mounts.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::tree_removal_tests {
namespace {

namespace fs = std::filesystem;
using foreign_staging::give_to;
using foreign_staging::HostFolder;
using foreign_staging::kOtherUser;
using foreign_staging::RaceMoves;
using foreign_staging::RacingUser;
using test_support::write_text_file;
using testing::TempDir;

util::UniqueFd open_folder(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    return fd;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

class TreeRemovalTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(hub);
    }

    TempDir temp;
    fs::path hub = temp / "hub";
};

TEST_F(TreeRemovalTest, RemovesTheTreeAndOnlyTheTreeCountingEachFileOnce) {
    const HostFolder host(temp / "host");
    const fs::path tree = hub / "models--org--name";
    write_text_file(tree / "blobs" / "a", std::string(1000, 'a'));
    write_text_file(tree / "snapshots" / "rev" / "deep" / "b", std::string(24, 'b'));
    fs::create_hard_link(tree / "blobs" / "a", tree / "snapshots" / "rev" / "a-again");
    fs::create_symlink("../../blobs/a", tree / "snapshots" / "rev" / "a");
    fs::create_directory_symlink(host.dir, tree / "snapshots" / "rev" / "host");
    fs::create_symlink(host.dir / "canary", tree / "snapshots" / "rev" / "canary");
    write_text_file(hub / "models--org--other" / "kept", "kept");

    const auto fd = open_folder(hub);
    const auto removed = cache::remove_tree_at(fd.get(), "models--org--name", tree);
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_TRUE(removed->existed);
    EXPECT_EQ(removed->bytes, 1024u);
    EXPECT_EQ(names_in(hub), std::vector<std::string>{"models--org--other"});
    host.expect_untouched();

    const auto absent = cache::remove_tree_at(fd.get(), "models--org--name", tree);
    ASSERT_TRUE(absent) << absent.error().display();
    EXPECT_FALSE(absent->existed);
}

TEST_F(TreeRemovalTest, ALinkOrFileUnderTheNameIsRemovedItselfNeverFollowed) {
    const HostFolder host(temp / "host");
    fs::create_directory_symlink(host.dir, hub / "linked");
    write_text_file(hub / "plain", "12345");
    const auto fd = open_folder(hub);
    for (const std::string name : {"linked", "plain"}) {
        SCOPED_TRACE(name);
        const auto removed = cache::remove_tree_at(fd.get(), name, hub / name);
        ASSERT_TRUE(removed) << removed.error().display();
        EXPECT_TRUE(removed->existed);
    }
    EXPECT_TRUE(names_in(hub).empty());
    host.expect_untouched();
}

// The system reads a name only up to a NUL byte: a name holding one is
// refused, by the judgement and by both removals, never taken for the entry
// its first part names.
TEST_F(TreeRemovalTest, ANameWithANulByteIsRefusedAndTheEntryBeforeItIsLeft) {
    write_text_file(hub / "model" / "file", "kept");
    const auto fd = open_folder(hub);
    struct stat status {};
    ASSERT_EQ(::fstatat(fd.get(), "model", &status, AT_SYMLINK_NOFOLLOW), 0);
    const std::string name("model\0other", 11);
    const fs::path shown = hub / "model";
    EXPECT_FALSE(cache::judge_own_entry(fd.get(), name, shown));
    EXPECT_FALSE(cache::remove_judged_at(fd.get(), name, cache::EntryIdentity::of(status), nullptr, shown));
    EXPECT_FALSE(cache::remove_tree_at(fd.get(), name, shown));
    EXPECT_TRUE(fs::exists(hub / "model" / "file"));
}

TEST_F(TreeRemovalTest, BoundsEndTheWalkAndLeaveTheRestAside) {
    const fs::path tree = hub / "big";
    for (int i = 0; i < 40; ++i) write_text_file(tree / fmt::format("f{}", i), "x");
    std::atomic<bool> stop{true};
    struct Case {
        std::string name;
        cache::WalkBounds bounds;
        bool shutdown = false;
        std::string text;
        bool refused = false;
    };
    const std::vector<Case> cases = {
        {"past the entry limit", cache::WalkBounds{.entry_limit = 5}, false,
         fmt::format("the tree holds more than {} entries", cache::removal_entry_limit({.entry_limit = 5})), true},
        {"stopped", cache::WalkBounds{.stop = &stop}, false, std::string(cache::kCancelledByOperator), false},
        {"cancelled", cache::WalkBounds{.cancelled = [] { return true; }}, false,
         std::string(cache::kCancelledByOperator), false},
        {"shutting down", cache::WalkBounds{}, true, std::string(cache::kCancelledByOperator), false},
    };
    const auto fd = open_folder(hub);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache::stop_walks_for_shutdown(c.shutdown);
        const auto removed = cache::remove_tree_at(fd.get(), "big", tree, c.bounds);
        cache::stop_walks_for_shutdown(false);
        ASSERT_FALSE(removed);
        EXPECT_NE(removed.error().display().find(c.text), std::string::npos) << removed.error().display();
        EXPECT_EQ(removed.error().refused(), c.refused);
    }
    // Whatever was moved aside is removed by a later, unbounded removal.
    std::vector<std::string> left = names_in(hub);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".discarded-big-")) << left[0];
    const auto removed = cache::remove_tree_at(fd.get(), left[0], hub / left[0]);
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_TRUE(names_in(hub).empty());
}

TEST_F(TreeRemovalTest, AMountInsideTheTreeIsRefusedByNameNeverEmptied) {
    const fs::path tree = hub / "tree";
    fs::create_directories(tree / "mounted");
    write_text_file(tree / "before", "b");
    const int status = testing::in_private_tmpfs(tree / "mounted", [&] {
        write_text_file(tree / "mounted" / "kept", "kept");
        const auto fd = open_folder(hub);
        const auto removed = cache::remove_tree_at(fd.get(), "tree", tree);
        if (removed) return 2;
        const std::string text = removed.error().display();
        if (text.find("another file system") == std::string::npos || text.find("/mounted") == std::string::npos ||
            !removed.error().refused()) {
            std::fprintf(stderr, "%s\n", text.c_str());
            return 3;
        }
        // The mount is found under the name moved aside.
        for (const auto& entry : fs::directory_iterator(hub)) {
            if (fs::exists(entry.path() / "mounted" / "kept")) return 0;
        }
        return 4;
    });
    if (status == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0);
}

// One bound for the listing, the written tree and the remover: a tree of
// exactly the listing's limit is admitted, its staging (the tree and the
// staging's own files) is read back with the written tree's bound, and the
// remover with the same bounds removes it whole.
TEST_F(TreeRemovalTest, ATreeAtTheListingsLimitIsReadWrittenAndRemovedWithTheSameBound) {
    const fs::path source = temp / "source";
    for (int i = 0; i < 30; ++i) write_text_file(source / fmt::format("d{}", i % 3) / fmt::format("f{}", i), "w");
    auto folder = cache::SourceFolder::open_root(source);
    ASSERT_TRUE(folder) << folder.error().display();
    const auto counted = cache::read_tree_shape(*folder);
    ASSERT_TRUE(counted);
    const std::uint64_t entries = counted->directories.size() + counted->files.size() + counted->links.size();
    const cache::WalkBounds bounds{.entry_limit = entries};
    ASSERT_TRUE(cache::read_tree_shape(*folder, nullptr, bounds)) << "the listing admits a tree of its limit";
    ASSERT_FALSE(cache::read_tree_shape(*folder, nullptr, {.entry_limit = entries - 1}));

    const fs::path staged = hub / "staged";
    fs::copy(source, staged, fs::copy_options::recursive);
    write_text_file(staged / std::string(cache::kStagingIdentityName), "rev");
    write_text_file(staged / std::string(cache::kStagingReaderMarkName), "");
    auto written = cache::SourceFolder::open_root(staged);
    ASSERT_TRUE(written);
    const auto read_back = cache::read_tree_shape(*written, nullptr, cache::written_tree_bounds(bounds));
    EXPECT_TRUE(read_back) << read_back.error().display();

    const auto fd = open_folder(hub);
    const auto removed = cache::remove_tree_at(fd.get(), "staged", staged, bounds);
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_TRUE(names_in(hub).empty());
}

// Another user's entry under the name is never removed: refused by name with
// its owner, left there, one WARN.
TEST_F(TreeRemovalTest, AnotherUsersEntryIsRefusedAndLeftThere) {
    fs::permissions(hub, fs::perms::all | fs::perms::sticky_bit);
    write_text_file(hub / "theirs" / "file", "theirs");
    give_to(hub / "theirs", kOtherUser);
    const auto fd = open_folder(hub);
    test_support::LogCapture capture;
    const auto refused = cache::remove_tree_at(fd.get(), "theirs", hub / "theirs");
    const auto warnings = test_support::lines_with_message(
        capture.finish(), "not removing another user's entry under a name the worker removes; it is left there");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().refused());
    EXPECT_EQ(refused.error().display(),
              fmt::format("refusing to remove {}: it is owned by uid 65534 (nobody), not by the worker",
                          (hub / "theirs").string()));
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_EQ(names_in(hub), std::vector<std::string>{"theirs"});
    EXPECT_TRUE(fs::exists(hub / "theirs" / "file"));
}

// Another user exchanges one level of the tree (a folder of theirs) with a
// link to a host folder, again and again, while the tree is removed; at level
// 0 they also plant a link under the freed name. Nothing outside the tree is
// removed, under either kind of hub others may write.
TEST_F(TreeRemovalTest, AnotherUserExchangingAnyLevelNeverGetsAHostFileRemoved) {
    constexpr int kRounds = 6;
    constexpr int kLevels = 4;
    constexpr int kFilesPerLevel = 40;
    HostFolder host(temp / "host");
    write_text_file(host.dir / "inner" / "file", "inner");
    host = HostFolder(host.dir);
    const auto fd = open_folder(hub);
    for (const fs::perms mode : {fs::perms::all, fs::perms::all | fs::perms::sticky_bit}) {
        fs::permissions(hub, mode);
        for (int level = 0; level < kLevels; ++level) {
            SCOPED_TRACE(fmt::format("hub mode {:04o}, level {}", static_cast<unsigned>(mode), level));
            for (int round = 0; round < kRounds; ++round) {
                // hub/tree/l1/l2/l3, every folder another user's, each with files.
                fs::path at = hub / "tree";
                fs::path exchanged;
                for (int depth = 0; depth < kLevels; ++depth) {
                    if (depth > 0) at /= fmt::format("l{}", depth);
                    for (int i = 0; i < kFilesPerLevel; ++i) write_text_file(at / fmt::format("f{}", i), "t");
                    if (depth == level) exchanged = at;
                }
                const fs::path swap = exchanged.parent_path() / "swap";
                fs::create_directory_symlink(host.dir, swap);
                // The tree is the worker's; every folder below it another user's.
                give_to(hub / "tree", kOtherUser);
                ASSERT_EQ(::lchown((hub / "tree").c_str(), 0, 0), 0);
                ::lchown(swap.c_str(), kOtherUser, kOtherUser);
                RaceMoves moves{.exchanges = {{exchanged, swap}}, .plants = {}};
                if (level == 0) moves.plants.emplace_back(hub / "tree", host.dir);
                {
                    const RacingUser racer(moves);
                    ::usleep(200);
                    (void)cache::remove_tree_at(fd.get(), "tree", hub / "tree");
                }
                host.expect_untouched();
                if (::testing::Test::HasFailure()) return;
                for (const std::string& name : names_in(hub)) fs::remove_all(hub / name);
            }
        }
    }
}

}  // namespace
}  // namespace tamber_worker::tree_removal_tests
