// The judgements of a whole tree's links run over up to a million links in
// memory, with no file-system call between two links: they look at the stop,
// the cancellation and the shutdown every few thousand links, so a worker
// told to end leaves a judgement within a fraction of a second, and a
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

// A stop that answers true from its `ends_at`-th question on (0: never),
// counting the questions.
struct CountedStop {
    std::size_t ends_at = 0;
    std::size_t asked = 0;
    bool operator()() { return ++asked == ends_at || (ends_at != 0 && asked > ends_at); }
};

TEST(JudgementStop, EveryWholeTreeJudgementAsksEveryFewThousandLinksAndEndsWhenTold) {
    const LinkedTree tree;
    // Asked before the first link and then every kJudgementCheckLinks links.
    const std::size_t questions = (kLinks + kJudgementCheckLinks - 1) / kJudgementCheckLinks;
    struct Case {
        const char* name;
        std::size_t ends_at;
    };
    for (const Case& c : {Case{"never told", 0}, Case{"told at once", 1}, Case{"told midway", 3}}) {
        SCOPED_TRACE(c.name);
        const bool told = c.ends_at != 0;
        const std::size_t asked = told ? c.ends_at : questions;
        {
            CountedStop stop{.ends_at = c.ends_at};
            const auto judged = first_refused_link(tree.shape, [&stop] { return stop(); });
            EXPECT_EQ(judged.has_value(), !told);
            if (judged) {
                EXPECT_FALSE(*judged);
            }
            EXPECT_EQ(stop.asked, asked);
        }
        {
            CountedStop stop{.ends_at = c.ends_at};
            const ListedFiles listed = files_below(tree.shape, tree.sizes, "snapshots/r/",
                                                   WalkBounds{.cancelled = [&stop] { return stop(); }});
            EXPECT_EQ(listed.stopped, told);
            EXPECT_EQ(listed.files.size(), told ? (c.ends_at - 1) * kJudgementCheckLinks : kLinks);
            EXPECT_EQ(stop.asked, asked);
        }
    }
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
