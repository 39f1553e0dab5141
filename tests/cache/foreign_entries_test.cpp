// Another user's thousands of entries in a sticky 1777 hub, under the names
// earlier releases staged a repository under beside it: a staging of that
// repository leaves every one of them there and says so in one WARN (their
// count and the first few names), removes the worker's own, and a stop or a
// shutdown ends the loop over them at once.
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
#include "cache/other_user.hpp"
#include "cache/source_tree.hpp"
#include "cache/staging_area.hpp"
#include "cache/staging_purge.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::foreign_entries_tests {
namespace {

namespace fs = std::filesystem;
using foreign_staging::as_other_user;
using foreign_staging::kOtherUser;
using test_support::HubRepo;
using testing::TempDir;

constexpr int kForeign = 3000;
constexpr int kOwn = 40;
const std::string kName = "models--org--name";
const std::string kLeftThere =
    "other users' entries under names earlier releases staged the repository under are left there, not removed";

std::vector<json::Value> warnings(const std::vector<json::Value>& lines) {
    std::vector<json::Value> found;
    for (const json::Value& line : lines) {
        if (line["level"] == "WARN") found.push_back(line);
    }
    return found;
}

class ForeignEntries : public ::testing::Test {
protected:
    void SetUp() override {
        source.add_linked_file("model.safetensors", std::string(4096, 'm'));
        fs::create_directories(hub);
        foreign_staging::open_hub_to_others(hub, temp.path().parent_path());
        // The other user's files, then the worker's own earlier stagings.
        ASSERT_TRUE(as_other_user([this] {
            for (int i = 0; i < kForeign; ++i) {
                const fs::path name = hub / fmt::format("{}.staging-tmp-{:05}", kName, i);
                const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0 || ::close(fd) != 0) return false;
            }
            return true;
        }));
        for (int i = 0; i < kOwn; ++i) fs::create_directory(hub / fmt::format("{}.staging-tmp-own{:02}", kName, i));
    }
    void TearDown() override { cache::stop_walks_for_shutdown(false); }

    [[nodiscard]] std::size_t left(std::string_view infix) const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(hub)) {
            if (entry.path().filename().string().find(infix) != std::string::npos) ++count;
        }
        return count;
    }

    TempDir temp;
    HubRepo source{temp / "origin" / "hub", kName};
    fs::path hub = temp / "primary" / "hub";
};

TEST_F(ForeignEntries, AStagingWarnsOnceForAllOfThem) {
    test_support::LogCapture capture;
    const auto staged = cache::stage_from_shared_cache(source.dir(), hub / kName, {});
    const auto warned = warnings(capture.finish());
    ASSERT_TRUE(staged) << staged.error().display();

    ASSERT_EQ(warned.size(), 1u) << (warned.empty() ? std::string() : json::dump(warned.front()));
    EXPECT_EQ(warned[0]["fields"]["message"], kLeftThere);
    EXPECT_EQ(warned[0]["fields"]["count"], kForeign);
    EXPECT_EQ(warned[0]["fields"]["path"], hub.string());
    // The first ten by name, each with its owner.
    const std::string named = warned[0]["fields"]["entries"].get<std::string>();
    const std::string owner = " (" + cache::owner_text(kOtherUser) + ")";
    std::size_t listed = 0;
    for (std::size_t at = named.find(owner); at != std::string::npos; at = named.find(owner, at + 1)) ++listed;
    EXPECT_EQ(listed, 10u) << named;
    EXPECT_NE(named.find(kName + ".staging-tmp-"), std::string::npos) << named;

    EXPECT_EQ(left(".staging-tmp-own"), 0u);
    EXPECT_EQ(left(".staging-tmp-0"), static_cast<std::size_t>(kForeign));
}

// A purge of the repository's stagings meets another user's folders under
// its staging names: all left there, one WARN for all of them.
TEST_F(ForeignEntries, APurgeWarnsOnceForAllOfThem) {
    constexpr int kFolders = 500;
    ASSERT_TRUE(as_other_user([this] {
        for (int i = 0; i < kFolders; ++i) {
            const fs::path name = hub / fmt::format("{}.staging-tmp-dir{:04}", kName, i);
            if (::mkdir(name.c_str(), 0755) != 0) return false;
        }
        return true;
    }));
    test_support::LogCapture capture;
    const auto purged = cache::purge_repo_staging_task(temp / "primary", "org/name");
    const auto warned = warnings(capture.finish());
    ASSERT_TRUE(purged) << purged.error();
    ASSERT_EQ(warned.size(), 1u) << (warned.empty() ? std::string() : json::dump(warned.front()));
    EXPECT_EQ(warned[0]["fields"]["count"], kFolders);
    EXPECT_EQ(left(".staging-tmp-dir"), static_cast<std::size_t>(kFolders));
    EXPECT_EQ(left(".staging-tmp-own"), 0u);
}

// A shutdown raised before the loop: nothing is looked at, nothing logged,
// nothing removed; a stop of the staging's own after a few entries ends it
// there, with the one WARN for what was met until then.
TEST_F(ForeignEntries, AStopOrAShutdownEndsTheLoop) {
    auto area = cache::StagingArea::of(temp / "primary");
    ASSERT_TRUE(area) << area.error().display();

    cache::stop_walks_for_shutdown(true);
    test_support::LogCapture capture;
    (*area)->remove_old_stagings(kName);
    EXPECT_TRUE(warnings(capture.finish()).empty());
    cache::stop_walks_for_shutdown(false);
    EXPECT_EQ(left(".staging-tmp-own"), static_cast<std::size_t>(kOwn));

    std::atomic<int> looked{0};
    constexpr int kLooks = 50;
    const cache::WalkBounds bounds{.cancelled = [&looked] { return ++looked > kLooks; }};
    test_support::LogCapture stopped;
    (*area)->remove_old_stagings(kName, bounds);
    const auto warned = warnings(stopped.finish());
    EXPECT_LE(looked.load(), kLooks + 2);
    ASSERT_LE(warned.size(), 1u);
    if (!warned.empty()) EXPECT_LT(warned[0]["fields"]["count"].get<int>(), kLooks);
    EXPECT_EQ(left(".staging-tmp-0"), static_cast<std::size_t>(kForeign));
}

}  // namespace
}  // namespace tamber_worker::foreign_entries_tests
