// The cache status of folders whose path others can change, of a folder whose
// name is exchanged for another while it is read, and the model sizes of a
// hub where one entry cannot be sized.
#include "cache/cache_status.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "cache/foreign_staging.hpp"
#include "cache/hub_layout.hpp"
#include "cache/listing_fixture.hpp"
#include "cache/name_exchanger.hpp"
#include "core/task.hpp"
#include "support/enrollment_env.hpp"
#include "support/posix_acl.hpp"
#include "support/session_harness.hpp"
#include "util/unique_fd.hpp"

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

// The names made in a folder (its inode, whatever name it has by then) from
// the moment it is watched: a file made and removed again is seen all the same.
class Creations {
public:
    explicit Creations(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        watching_ = fd_.valid() && ::inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
    }
    [[nodiscard]] bool watching() const { return watching_; }
    // The names made since the watch began.
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> made;
        alignas(struct inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t length = ::read(fd_.get(), buffer, sizeof buffer);
            if (length <= 0) return made;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                if (event->len > 0) made.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }

private:
    util::UniqueFd fd_;
    bool watching_ = false;
};

// A writable disk the walk from `/` refuses, in each way someone other than
// root may change it: the row says why and how to fix it, the readiness of
// such a primary says it cannot serve, and neither makes a file in it (no
// write probe), nor sizes its models.
TEST(RefusedRoot, IsReportedWithTheWalksReasonAndNeverProbed) {
    struct Case {
        std::string_view name;
        // Opens the disk at `disk` (below `top`) to others; false where the
        // file system cannot (no ACLs).
        std::function<bool(const fs::path& top, const fs::path& disk)> open;
        // The folder the refusal names, and the fix it gives.
        std::function<fs::path(const fs::path& top, const fs::path& disk)> refused;
        std::string_view fix;
    };
    const std::vector<Case> cases = {
        {"the folder others may write", [](const fs::path&, const fs::path& disk) {
             return ::chmod(disk.c_str(), 0777) == 0; },
         [](const fs::path&, const fs::path& disk) { return disk; }, "chmod o-w "},
        {"a folder above it others may write", [](const fs::path& top, const fs::path&) {
             return ::chmod(top.c_str(), 0777) == 0; },
         [](const fs::path& top, const fs::path&) { return top; }, "chmod o-w "},
        {"an ACL entry giving another user write", [](const fs::path&, const fs::path& disk) {
             return testing::give_write_through_acl(disk, foreign_staging::kOtherUser); },
         [](const fs::path&, const fs::path& disk) { return disk; }, ""},
        {"its hub others may write", [](const fs::path&, const fs::path& disk) {
             return ::chmod((disk / "hub").c_str(), 0777) == 0; },
         [](const fs::path&, const fs::path& disk) { return disk / "hub"; }, "chmod o-w "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path top = dir / "top";
        const fs::path disk = top / "disk";
        test_support::HubRepo repo(disk / "hub", "models--org--m");
        add_sparse_file(repo, "weights.bin", 1ull << 30);
        if (!c.open(top, disk)) {
            // Only an ACL can fail to go on (a file system that keeps none).
            std::cout << "[ skipped  ] " << c.name << ": not possible on this file system\n";
            continue;
        }
        const Creations made(disk);
        ASSERT_TRUE(made.watching());
        const node::CacheRoots roots = primary_roots(disk);

        const cache::CacheDiskStatus row = cache::cache_disk_row(0, roots.primary, true);
        ASSERT_TRUE(row.reason.has_value());
        const std::string refused = c.refused(top, disk).string();
        EXPECT_TRUE(row.reason->starts_with(refused + " (owner uid ")) << *row.reason;
        EXPECT_NE(row.reason->find("; fix: " + std::string(c.fix)), std::string::npos) << *row.reason;
        EXPECT_TRUE(row.exists);
        EXPECT_FALSE(row.writable);
        EXPECT_EQ(row.used_by_models_gb, std::nullopt);

        boost::asio::thread_pool pool(1);
        cache::OriginReadinessCache origin_cache;
        const cache::CacheReadiness readiness = run_to_end(cache::cache_readiness(roots, pool, origin_cache));
        EXPECT_FALSE(readiness.local_ok);
        EXPECT_EQ(readiness.local_reason, "local cache dir cannot serve: " + *row.reason);

        EXPECT_EQ(made.names(), std::vector<std::string>{});
    }
}

// The disk's name is exchanged again and again between a folder the walk
// judges safe (1 GiB of models) and one others may write (2 GiB): every row
// is the one of the folder judged, or the refusal of the other, never one
// with figures of both; and the folder others may write never gets a file.
TEST(ExchangedRoot, EachRowIsOfTheOneFolderJudged) {
    TempDir dir;
    const fs::path disk = dir / "disk";
    const fs::path other = dir / "other";
    test_support::HubRepo judged(disk / "hub", "models--org--judged");
    add_sparse_file(judged, "weights.bin", 1ull << 30);
    test_support::HubRepo open(other / "hub", "models--org--open");
    add_sparse_file(open, "weights.bin", 2ull << 30);
    ASSERT_EQ(::chmod(other.c_str(), 0777), 0);
    const Creations made_in_open(other);
    ASSERT_TRUE(made_in_open.watching());
    const node::StorageRoot root = primary_roots(disk).primary;

    testing::NameExchanger exchanger(disk, other);
    for (int read = 0; read < 400; ++read) {
        const cache::CacheDiskStatus row = cache::cache_disk_row(0, root, true);
        if (!row.reason) {
            EXPECT_TRUE(row.exists && row.readable && row.writable) << read;
            EXPECT_EQ(row.used_by_models_gb, 1.0) << read;
            EXPECT_TRUE(row.total_gb.has_value()) << read;
        } else {
            EXPECT_NE(row.reason->find("is writable by others"), std::string::npos) << *row.reason;
            EXPECT_FALSE(row.readable || row.writable) << read;
            EXPECT_EQ(row.used_by_models_gb, std::nullopt) << read;
            EXPECT_EQ(row.total_gb, std::nullopt) << read;
        }
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(exchanger.stop(), 0);
    EXPECT_EQ(made_in_open.names(), std::vector<std::string>{});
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
