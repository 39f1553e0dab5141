// The judgements of a whole tree's links run over up to a million entries in
// memory, with no file-system call between two of them: they look at the
// stop, the cancellation and the shutdown every few thousand entries, as the
// index of the tree's entries is built and as its links are judged, so a
// worker told to end leaves a judgement within a fraction of a second, and a
// judgement ended early is never taken for a finished one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <string>

#include "cache/link_judgement.hpp"
#include "cache/source_tree.hpp"

namespace tamber_worker::cache {
namespace {

// More links than a few checks apart, none of them refused.
constexpr std::size_t kLinks = 5 * kJudgementCheckLinks + 7;

constexpr std::size_t checks_over(std::size_t entries) { return (entries + kJudgementCheckLinks - 1) / kJudgementCheckLinks; }

// A snapshot of `kLinks` links to one blob, with that blob's size.
struct LinkedTree {
    TreeShape shape;
    std::map<std::string, std::uint64_t> sizes;

    LinkedTree() {
        shape.directories = {"blobs", "snapshots", "snapshots/r"};
        shape.files = {"blobs/b"};
        sizes["blobs/b"] = 5;
        for (std::size_t link = 0; link < kLinks; ++link) {
            shape.links.emplace(fmt::format("snapshots/r/f{:07}", link), "../../blobs/b");
        }
    }

};

// Questions a judgement of a LinkedTree asks when never told to end: as the
// index of its entries (its links, three folders, one file) is built, then
// over its links.
constexpr std::size_t kIndexQuestions = checks_over(kLinks + 4);
constexpr std::size_t kQuestions = kIndexQuestions + checks_over(kLinks);

// A stop that answers true from its `ends_at`-th question on (0: never),
// counting the questions.
struct CountedStop {
    std::size_t ends_at = 0;
    std::size_t asked = 0;
    bool operator()() { return ++asked == ends_at || (ends_at != 0 && asked > ends_at); }
};

TEST(JudgementStop, EveryWholeTreeJudgementAsksEveryFewThousandEntriesAndEndsWhenTold) {
    static_assert(kIndexQuestions > 3);
    const std::size_t index_questions = kIndexQuestions;
    struct Case {
        const char* name;
        std::size_t ends_at;
    };
    for (const Case& c : {Case{"never told", 0}, Case{"told at once", 1}, Case{"told while the index is built", 3},
                          Case{"told while the links are judged", index_questions + 3}}) {
        SCOPED_TRACE(c.name);
        const bool told = c.ends_at != 0;
        // Links listed before the question that ended the listing.
        const std::size_t judged_links =
            c.ends_at > index_questions ? (c.ends_at - index_questions - 1) * kJudgementCheckLinks : 0;
        {
            const LinkedTree tree;
            CountedStop stop{.ends_at = c.ends_at};
            const auto judged = first_refused_link(tree.shape, [&stop] { return stop(); });
            EXPECT_EQ(judged.has_value(), !told);
            if (judged) {
                EXPECT_FALSE(*judged);
            }
            EXPECT_EQ(stop.asked, told ? c.ends_at : kQuestions);
        }
        {
            const LinkedTree tree;
            CountedStop stop{.ends_at = c.ends_at};
            const ListedFiles listed = files_below(tree.shape, tree.sizes, "snapshots/r/",
                                                   WalkBounds{.cancelled = [&stop] { return stop(); }});
            EXPECT_EQ(listed.stopped, told);
            EXPECT_EQ(listed.files.size(), told ? judged_links : kLinks);
            EXPECT_EQ(stop.asked, told ? c.ends_at : kQuestions);
        }
    }
}

// A tree of a few links among many other entries: building the index of
// every entry is most of its judgement. A stop there ends the judgement
// before any link is judged, and what was indexed is never taken later for
// the whole index (the link's target is among the last entries indexed).
TEST(JudgementStop, AStopWhileTheIndexIsBuiltEndsTheJudgementAndKeepsNoHalfIndex) {
    TreeShape shape;
    shape.directories = {"snapshots"};
    for (std::size_t file = 0; file < 4 * kJudgementCheckLinks; ++file) {
        shape.files.insert(fmt::format("blobs/b{:07}", file));
    }
    shape.files.insert("zz-last");
    shape.links.emplace("snapshots/l", "../zz-last");
    shape.links.emplace("snapshots/out", "../../etc");
    const std::size_t index_questions = checks_over(shape.directories.size() + shape.files.size() + shape.links.size());
    ASSERT_GT(index_questions, 2U);

    CountedStop stop{.ends_at = 2};
    EXPECT_FALSE(first_refused_link(shape, [&stop] { return stop(); }).has_value());
    EXPECT_EQ(stop.asked, 2U);
    CountedStop listing_stop{.ends_at = 2};
    const ListedFiles listed = files_below(shape, {{"zz-last", 3}}, "snapshots/",
                                           WalkBounds{.cancelled = [&listing_stop] { return listing_stop(); }});
    EXPECT_TRUE(listed.stopped);
    EXPECT_TRUE(listed.files.empty());
    EXPECT_EQ(listing_stop.asked, 2U);

    // Judged again to the end: the whole index, the one refusal.
    EXPECT_EQ(resolve_link(shape, "snapshots/l").outcome, LinkResolution::Outcome::Inside);
    CountedStop never;
    const auto judged = first_refused_link(shape, [&never] { return never(); });
    ASSERT_TRUE(judged.has_value());
    ASSERT_TRUE(judged->has_value());
    EXPECT_EQ((*judged)->path, "snapshots/out");
}

// Shapes as large as those freed on the release thread: judged, copied,
// moved and assigned over each other, each still judges as it did and
// nothing is freed twice or kept (the sanitizers' build sees both).
TEST(JudgementStop, LargeShapesFreedAsideStayWholeWhereTheyWereMoved) {
    const auto large = [](const std::string& target) {
        TreeShape shape;
        shape.directories = {"blobs", "snapshots"};
        shape.files = {"blobs/b"};
        for (std::size_t link = 0; link < kReleaseAsideEntries; ++link) {
            shape.links.emplace(fmt::format("snapshots/f{:07}", link), target);
        }
        return shape;
    };
    TreeShape kept = large("../blobs/b");
    ASSERT_FALSE(first_refused_link(kept).has_value());
    TreeShape other = large("../../out");
    ASSERT_TRUE(first_refused_link(other).has_value());
    other = std::move(kept);
    EXPECT_EQ(resolve_link(other, "snapshots/f0000001").path, "blobs/b");
    kept = other;
    EXPECT_EQ(resolve_link(kept, "snapshots/f0000002").path, "blobs/b");
    other = TreeShape();
    EXPECT_FALSE(first_refused_link(kept).has_value());
}

TEST(JudgementStop, AShutdownEndsTheListingOfASnapshotsFiles) {
    const LinkedTree tree;
    stop_walks_for_shutdown(true);
    const ListedFiles listed = files_below(tree.shape, tree.sizes, "snapshots/r/");
    stop_walks_for_shutdown(false);
    EXPECT_TRUE(listed.stopped);
    EXPECT_TRUE(listed.files.empty());
    // Once the shutdown is over, the listing is whole again.
    const ListedFiles again = files_below(tree.shape, tree.sizes, "snapshots/r/");
    EXPECT_FALSE(again.stopped);
    EXPECT_EQ(again.files.size(), kLinks);
}

}  // namespace
}  // namespace tamber_worker::cache
