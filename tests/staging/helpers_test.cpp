// The staging commands' file-system and record helpers, on real folders.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "staging/helpers.hpp"
#include "staging/staging_fixture.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using staging_test::TempDir;

// Sets access and modification time to the same whole second. A failed assertion here returns from
// this helper only, so the calling test carries on with the failure recorded.
void set_mtime(const fs::path& path, std::time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(StagingHelpers, LatestSubdirectoryComparesFoldersOnly) {
    TempDir temp;
    const fs::path dir = temp.path();
    fs::create_directories(dir / "old");
    fs::create_directories(dir / "new");
    // The plain file gets the latest time of the three, so a helper that did not skip files would
    // return it.
    std::ofstream(dir / "newest-file") << "x";
    set_mtime(dir / "old", 1'000);
    set_mtime(dir / "new", 2'000);
    set_mtime(dir / "newest-file", 3'000);

    auto latest = staging::latest_subdirectory(dir, std::nullopt);
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->first, dir / "new");
    // Times are set in seconds and returned in milliseconds: 2'000 s becomes 2'000'000.
    EXPECT_EQ(latest->second, 2'000'000);

    const fs::path start = temp.path() / "start";
    fs::create_directories(start);
    set_mtime(start, 5'000);
    // "old" has no subfolders, so the starting candidate is returned as it is. Without one, a
    // missing folder gives no value and raises no error.
    latest = staging::latest_subdirectory(dir / "old", start);
    EXPECT_EQ(latest->first, start) << "the starting candidate wins over an empty folder";
    EXPECT_FALSE(staging::latest_subdirectory(dir / "missing", std::nullopt).has_value());

    EXPECT_EQ(staging::modified_epoch_ms(dir / "missing"), 0);
    // Five seconds before the epoch would be -5000 ms. The result is held at 0, the same answer as
    // for a missing path.
    set_mtime(dir / "old", -5);
    EXPECT_EQ(staging::modified_epoch_ms(dir / "old"), 0) << "before the epoch";
}

TEST(StagingHelpers, HubFoldersAndCandidates) {
    TempDir temp;
    EXPECT_EQ(staging::hub_repo_dir("/cache", "org/model"), fs::path("/cache/hub/models--org--model"));
    EXPECT_FALSE(staging::dir_has_hub_repos(temp.path()));
    EXPECT_FALSE(staging::dir_has_hub_repos(temp.path() / "missing"));
    // A plain file is enough, so the check goes by the name of the entry and not by its type.
    std::ofstream(temp.path() / "models--org--file") << "";
    EXPECT_TRUE(staging::dir_has_hub_repos(temp.path()));

    const fs::path home = temp.path() / "home";
    // Seventy users exceed the limit of 64 candidates. The user folders are empty, so a candidate
    // is a path to try and need not exist. Which users are kept is not checked.
    for (int i = 0; i < 70; ++i) fs::create_directories(home / ("user" + std::to_string(i)));
    const auto candidates = staging::home_hub_cache_candidates(home);
    ASSERT_EQ(candidates.size(), 64u);
    EXPECT_EQ(candidates[0].parent_path().parent_path().parent_path(), home);
    EXPECT_EQ(candidates[0].filename(), "huggingface");
    EXPECT_TRUE(staging::home_hub_cache_candidates(temp.path() / "nowhere").empty());

    EXPECT_TRUE(staging::paths_contain({"/a/b", "/srv/models/"}, "/srv/models/"));
    // Doubled slashes are normalised before comparing, and whole paths must match: "/a/b" does not
    // contain "/a/bc".
    EXPECT_TRUE(staging::paths_contain({"/a//b"}, "/a/b"));
    EXPECT_FALSE(staging::paths_contain({"/a/b"}, "/a/bc"));
}

TEST(StagingHelpers, LenientKeysCountAnythingUnexpectedAsAbsent) {
    const json::Value payload{{"repoId", "org/model"}, {"days", 7}, {"negative", -1}, {"measure", "yes"}, {"kinds", json::Value::array({"models"})}};
    EXPECT_EQ(staging::lenient_key<std::string>(payload, "repoId"), "org/model");
    EXPECT_EQ(staging::lenient_key<std::uint64_t>(payload, "days"), 7u);
    EXPECT_EQ(staging::lenient_key<std::vector<std::string>>(payload, "kinds"), std::vector<std::string>{"models"});
    EXPECT_FALSE(staging::lenient_key<std::string>(payload, "days").has_value());
    // A negative number must not wrap round to a huge unsigned value; it counts as absent.
    EXPECT_FALSE(staging::lenient_key<std::uint64_t>(payload, "negative").has_value());
    EXPECT_FALSE(staging::lenient_key<bool>(payload, "measure").has_value());
    EXPECT_FALSE(staging::lenient_key<std::string>(payload, "missing").has_value());
    // A payload that is no object has no keys, even when it is, or contains, the very text asked
    // for.
    EXPECT_FALSE(staging::lenient_key<std::string>(json::Value("repoId"), "repoId").has_value());
    EXPECT_FALSE(staging::lenient_key<std::string>(json::Value::array({"repoId"}), "repoId").has_value());
}

TEST(StagingHelpers, RecordsAsTheControllerReadsThem) {
    EXPECT_EQ(json::dump(staging::freed_space_result("/cache/hub/models--a--b", 1.5)),
              R"({"path":"/cache/hub/models--a--b","freedGb":1.5})");
    // A whole number of gigabytes is still written as a floating-point value, 0.0 and not 0.
    EXPECT_EQ(json::dump(staging::freed_space_result("/x", 0)), R"({"path":"/x","freedGb":0.0})");

    // Row "b" has no critical key and counts as not critical. Both "c" and "d" are critical, so
    // the result shows that the first in list order wins.
    const std::vector<json::Value> rows{json::Value{{"id", "a"}, {"critical", false}}, json::Value{{"id", "b"}},
                                        json::Value{{"id", "c"}, {"critical", true}}, json::Value{{"id", "d"}, {"critical", true}}};
    EXPECT_EQ(staging::first_critical_disk(rows).value()["id"], "c");
    EXPECT_FALSE(staging::first_critical_disk({rows[0], rows[1]}).has_value());
}

}  // namespace
}  // namespace tamber_worker
