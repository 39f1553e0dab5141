// A whole-repository fetch of many small files from a real NFSv3 server
// (nfs-ganesha): their reads are in flight together on one session, and
// every file still lands byte for byte, kept files are never read twice.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cache/copy_reports.hpp"
#include "nfs_server_fixture.hpp"
#include "nfs_staging_fixture.hpp"

namespace tamber_worker::cache_wiring_tests {
namespace {

// Over a thousand files in several folders, from empty to several READs long,
// each of its own bytes (enough tiny ones to be read in batches over several
// sessions): a fetch cancelled a third of the way fails as cancelled and keeps
// what it wrote; the next one reads exactly what was not kept, and the
// published files are the origin's, byte for byte.
TEST_F(StagingFromRealNfsOrigin, ManySmallFilesLandWholeAndAResumedFetchReadsOnlyWhatWasNotKept) {
    test_support::HubRepo repo(root() / "hub", "models--org--many");
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t total = 0;
    for (unsigned index = 0; index < 1200; ++index) {
        std::size_t size = (index * 37) % 3000;
        if (index == 0) size = 0;
        if (index % 100 == 1) size = 2560 * 1024 + index;  // more than one READ, below the striped reader
        const std::string relative = fmt::format("d{}/f{:03}.bin", index % 8, index);
        files.emplace_back(relative, nfs_server_fixture::random_bytes(size, index));
        repo.add_plain_file(relative, files.back().second);
        total += size;
    }
    total += repo.revision().size();  // refs/main
    const fs::path destination = cache::hub_repo_dir(primary(), "org/many");
    auto request_with = [&](test_support::CopyReports& reports, std::function<bool()> cancelled) {
        return cache::OriginCopyRequest{.repo_id = "org/many",
                                        .repo_dir = destination,
                                        .origin = node::SharedOrigin{nfs_origin},
                                        .progress = reports.callback(),
                                        .cancelled = std::move(cancelled),
                                        .policy = cache::ReplacePolicy::OwnedOnly,
                                        .blocking = &runtime.blocking()};
    };

    test_support::CopyReports first;
    const auto cancelled = runtime.run(cache::fetch_whole_repo_nfs(
        request_with(first, [&first, total] { return first.sum(cache::ProgressUpdate::Received) > total / 3; })));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), cache::kCancelledByOperator);
    EXPECT_FALSE(fs::exists(destination));

    test_support::CopyReports second;
    const auto fetched = runtime.run(cache::fetch_whole_repo_nfs(request_with(second, {})));
    ASSERT_TRUE(fetched) << fetched.error();
    const std::uint64_t kept = second.sum(cache::ProgressUpdate::Baseline);
    EXPECT_GT(kept, total / 3);
    EXPECT_LT(kept, total);
    EXPECT_EQ(second.sum(cache::ProgressUpdate::Discarded), 0u);
    EXPECT_EQ(second.sum(cache::ProgressUpdate::Received), total - kept);
    const fs::path snapshot = destination / "snapshots" / repo.revision();
    for (const auto& [relative, bytes] : files) {
        ASSERT_EQ(testing::read_text(snapshot / relative), bytes) << relative;
    }

    // Once more into an empty cache, never interrupted: every file is read and
    // reported once.
    fs::remove_all(destination);
    test_support::CopyReports fresh;
    const auto refetched = runtime.run(cache::fetch_whole_repo_nfs(request_with(fresh, {})));
    ASSERT_TRUE(refetched) << refetched.error();
    EXPECT_EQ(fresh.sum(cache::ProgressUpdate::Baseline), 0u);
    EXPECT_EQ(fresh.sum(cache::ProgressUpdate::Received), total);
    for (const auto& [relative, bytes] : files) {
        ASSERT_EQ(testing::read_text(snapshot / relative), bytes) << relative;
    }
}

}  // namespace
}  // namespace tamber_worker::cache_wiring_tests
