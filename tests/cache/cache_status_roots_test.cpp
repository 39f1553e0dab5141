// The cache status of folders whose path others can change, and the model
// sizes of a hub where one entry cannot be sized.
#include "cache/cache_status.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "cache/listing_fixture.hpp"
#include "core/task.hpp"
#include "support/enrollment_env.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::cache_status_tests {
namespace {

namespace fs = std::filesystem;
using namespace listing_fixture;
using testing::TempDir;
using testing::run_to_end;

// The disk's folder lies in a folder everyone may write, not sticky.
class OpenPath : public ::testing::Test {
protected:
    OpenPath() {
        fs::create_directories(disk());
        ::chmod((dir.path() / "open").c_str(), 0777);
    }
    [[nodiscard]] fs::path disk() const { return dir.path() / "open" / "disk"; }
    [[nodiscard]] std::string fix() const { return "chmod o-w " + (dir.path() / "open").string(); }

    TempDir dir;
};

TEST_F(OpenPath, TheRowsSayWhyAFolderIsNotUsed) {
    node::CacheRoots roots = primary_roots(dir.path() / "safe");
    fs::create_directories(dir.path() / "safe");
    roots.untrusted_roots.push_back(
        {node::StorageRoot{.host_path = disk().string(), .label = "nvme0"}, "the reason resolution gave"});
    roots.shared_origin = node::SharedOrigin{node::SharedOrigin::Path{(dir.path() / "origin").string()}};
    boost::asio::thread_pool pool(1);
    const auto rows = run_to_end(cache::cache_disk_status_rows(roots, pool));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].enabled);
    EXPECT_EQ(rows[0].reason, std::nullopt);
    EXPECT_EQ(rows[1].id, 1u);
    EXPECT_EQ(rows[1].path, disk().string());
    EXPECT_FALSE(rows[1].enabled);
    EXPECT_TRUE(rows[1].exists);
    EXPECT_EQ(rows[1].reason, "the reason resolution gave");
    EXPECT_EQ(rows[1].used_by_models_gb, std::nullopt);  // never walked
    EXPECT_EQ(rows[2].id, 2u);
    EXPECT_TRUE(rows[2].shared);
    const std::string text = json::dump(json::write(rows[1]));
    EXPECT_NE(text.find(R"("enabled":false,"reason":"the reason resolution gave","budget_gb":null)"),
              std::string::npos)
        << text;
}

// A primary that could not be passed over (nothing else could serve) is
// judged again by the row and by the readiness: not ready, and why.
TEST_F(OpenPath, APrimaryOthersCanChangeIsNotReady) {
    const node::CacheRoots roots = primary_roots(disk());
    const cache::CacheDiskStatus row = cache::cache_disk_row(0, roots.primary, false);
    ASSERT_TRUE(row.reason.has_value());
    EXPECT_NE(row.reason->find(fix()), std::string::npos) << *row.reason;
    node::StorageRoot read_only = roots.primary;
    read_only.read_only = true;  // never written: no reason
    EXPECT_EQ(cache::cache_disk_row(0, read_only, false).reason, std::nullopt);

    boost::asio::thread_pool pool(1);
    cache::OriginReadinessCache origin_cache;
    const cache::CacheReadiness readiness = run_to_end(cache::cache_readiness(roots, pool, origin_cache));
    EXPECT_FALSE(readiness.local_ok);
    ASSERT_TRUE(readiness.local_reason.has_value());
    EXPECT_TRUE(readiness.local_reason->starts_with("local cache dir cannot serve: "));
    EXPECT_NE(readiness.local_reason->find(fix()), std::string::npos);

    // Fixed: ready again.
    ASSERT_EQ(::chmod((dir.path() / "open").c_str(), 01777), 0);
    EXPECT_TRUE(run_to_end(cache::cache_readiness(roots, pool, origin_cache)).local_ok);
    EXPECT_EQ(cache::cache_disk_row(0, roots.primary, false).reason, std::nullopt);
}

// One entry of the hub past the walk's bounds (a refused staging too large
// to remove, say) leaves out itself, named in a WARN, not every model's size.
TEST(HubModelSizes, AnEntryThatCannotBeSizedLeavesOutOnlyItself) {
    TempDir root;
    test_support::HubRepo small(root / "hub", "models--org--small");
    add_sparse_file(small, "weights.bin", 1ull << 29);  // 0.5 GiB
    test_support::HubRepo large(root / "hub", "models--org--large");
    add_sparse_file(large, "weights.bin", 1ull << 30);
    for (int i = 0; i < 12; ++i) add_sparse_file(large, "part-" + std::to_string(i), 0);
    const node::StorageRoot disk{.host_path = root.path().string(), .label = "nvme", .is_default_download = true};

    EXPECT_EQ(cache::cache_disk_row(0, disk, true).used_by_models_gb, 1.5);
    test_support::LogCapture capture;
    const cache::CacheDiskStatus row = cache::cache_disk_row(0, disk, true, {.entry_limit = 10});
    const auto warned = test_support::lines_with_message(
        capture.finish(), "cache disk model sizes leave out entries of the hub that cannot be sized");
    EXPECT_EQ(row.used_by_models_gb, 0.5);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["fields"]["entries"], "models--org--large");
    EXPECT_EQ(warned[0]["fields"]["count"], 1);

    // Stopped: no figure at all rather than a part of one.
    const std::atomic<bool> stop{true};
    EXPECT_EQ(cache::cache_disk_row(0, disk, true, {.stop = &stop}).used_by_models_gb, std::nullopt);
}

}  // namespace
}  // namespace tamber_worker::cache_status_tests
