#include "cache/origin_copy.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "cache/copy_reports.hpp"
#include "cache/hub_layout.hpp"
#include "cache/source_tree.hpp"
#include "cache/staging_area.hpp"
#include "core/task.hpp"
#include "nfs/origin.hpp"
#include "support/area_staging.hpp"
#include "support/config_fixtures.hpp"
#include "support/dir_nfs_origin.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"
#include "support/session_harness.hpp"
#include "util/bandwidth_limiter.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using test_support::HubRepo;
using test_support::write_text_file;
using test_support::CopyReports;
using cache::ProgressUpdate;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::string_view kOriginRevisionB = "cccccccccccccccccccccccccccccccccccccccc";

class NfsWholeRepoFetch : public ::testing::Test {
protected:
    void SetUp() override {
        nfs::install_origin_client(client);
        repo.add_linked_file("model.safetensors", big);
        repo.add_plain_file("config.json", small);
        fs::create_symlink("config.json", repo.snapshot() / "alias.json");
    }
    void TearDown() override { nfs::install_origin_client(nullptr); }

    std::expected<void, std::string> fetch(CopyReports& reports,
                                           cache::ReplacePolicy policy = cache::ReplacePolicy::OwnedOnly) {
        cache::OriginCopyRequest request{
            .repo_id = "org/name",
            .repo_dir = destination(),
            .origin = node::SharedOrigin{node::SharedOrigin::Nfs{.host = "127.0.0.1", .export_path = "/models"}},
            .progress = reports.callback(),
            .policy = policy,
            .blocking = &runtime.blocking(),
        };
        return runtime.run(cache::fetch_whole_repo_nfs(request));
    }

    fs::path destination() const { return temp / "primary" / "hub" / "models--org--name"; }
    fs::path staging() const { return test_support::area_staging(destination()); }

    // A whole staging an earlier fetch left unpublished (another repository
    // was in the way): every file it holds is recorded with its source.
    void stage_unpublished() {
        write_text_file(destination() / "blobs" / "theirs", "theirs");
        CopyReports reports;
        ASSERT_FALSE(fetch(reports));
        fs::remove_all(destination());
    }
    fs::path staged_blob() const { return staging() / "blobs" / test_support::sha256_hex(big); }

    testing::TempDir temp;
    test_support::RunningRuntime runtime{2, 2};
    std::shared_ptr<testing::DirNfsOrigin> client = std::make_shared<testing::DirNfsOrigin>(temp / "origin");
    HubRepo repo{temp / "origin" / "hub", "models--org--name"};
    std::string big = std::string(9 * kMiB + 5, 'b');
    std::string small = std::string(1000, 's');
};

TEST_F(NfsWholeRepoFetch, FetchesTheWholeTreeAndClosesEverySession) {
    CopyReports reports;
    const auto fetched = fetch(reports);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_TRUE(cache::has_resolved_snapshot(destination()));
    const fs::path snapshot = destination() / "snapshots" / std::string(test_support::kRevisionA);
    EXPECT_EQ(testing::read_text(snapshot / "model.safetensors"), big);
    EXPECT_EQ(testing::read_text(snapshot / "alias.json"), small);
    EXPECT_TRUE(fs::is_symlink(snapshot / "alias.json"));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(destination() / cache::kStagingIdentityName));
    EXPECT_EQ(reports.times(ProgressUpdate::Baseline), 1);
    EXPECT_EQ(reports.sum(ProgressUpdate::Baseline), 0u);
    // refs/main (40 bytes), the blob and the config.
    EXPECT_EQ(reports.sum(ProgressUpdate::Received), big.size() + small.size() + 40);
    EXPECT_EQ(client->sessions_opened(), client->sessions_closed());
}

TEST_F(NfsWholeRepoFetch, ResumesPartialFilesOfTheSameRevisionAndReplacesOldLinks) {
    stage_unpublished();
    fs::resize_file(staged_blob(), 2 * kMiB);
    const fs::path alias = staging() / "snapshots" / std::string(test_support::kRevisionA) / "alias.json";
    fs::remove(alias);
    write_text_file(alias, "stale file");

    CopyReports reports;
    const auto fetched = fetch(reports);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(reports.times(ProgressUpdate::Restart), 0);
    // The blob's first 2 MiB, the config and refs/main were kept.
    EXPECT_EQ(reports.sum(ProgressUpdate::Baseline), 2 * kMiB + small.size() + 40);
    EXPECT_EQ(reports.sum(ProgressUpdate::Received), big.size() - 2 * kMiB);
    const fs::path snapshot = destination() / "snapshots" / std::string(test_support::kRevisionA);
    EXPECT_EQ(testing::read_text(snapshot / "model.safetensors"), big);
    EXPECT_TRUE(fs::is_symlink(snapshot / "alias.json"));
}

// The termination signal's flag rising while the fetch runs ends it without
// another attempt; what was fetched stays in the staging area, and the next
// fetch continues it.
TEST_F(NfsWholeRepoFetch, AShutdownDuringTheFetchEndsItAndKeepsWhatWasFetched) {
    cache::OriginCopyRequest request{
        .repo_id = "org/name",
        .repo_dir = destination(),
        .origin = node::SharedOrigin{node::SharedOrigin::Nfs{.host = "127.0.0.1", .export_path = "/models"}},
        .progress = [](ProgressUpdate kind, std::uint64_t) {
            if (kind == ProgressUpdate::Received) cache::stop_walks_for_shutdown(true);
        },
        .blocking = &runtime.blocking(),
    };
    const auto stopped = runtime.run(cache::fetch_whole_repo_nfs(request));
    cache::stop_walks_for_shutdown(false);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().find("after 3 attempts"), std::string::npos) << stopped.error();
    EXPECT_FALSE(fs::exists(destination()));
    ASSERT_TRUE(fs::exists(staging() / cache::kStagingIdentityName));

    CopyReports reports;
    const auto fetched = fetch(reports);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(reports.times(ProgressUpdate::Restart), 0);
    EXPECT_GT(reports.sum(ProgressUpdate::Baseline), 0u);
    EXPECT_EQ(testing::read_text(destination() / "snapshots" / std::string(test_support::kRevisionA) / "model.safetensors"),
              big);
}

TEST_F(NfsWholeRepoFetch, StagingOfAnotherRevisionIsResetAndOversizedPartialsDiscarded) {
    write_text_file(staging() / cache::kStagingIdentityName, std::string(kOriginRevisionB));
    write_text_file(staging() / "junk", "old revision");
    CopyReports reset;
    ASSERT_TRUE(fetch(reset));
    EXPECT_EQ(reset.times(ProgressUpdate::Restart), 1);
    EXPECT_FALSE(fs::exists(destination() / "junk"));

    fs::remove_all(destination());
    write_text_file(staging() / cache::kStagingIdentityName, std::string(test_support::kRevisionA));
    write_text_file(staging() / "snapshots" / std::string(test_support::kRevisionA) / "config.json",
                    std::string(2000, 'x'));
    CopyReports oversized;
    ASSERT_TRUE(fetch(oversized));
    EXPECT_EQ(oversized.sum(ProgressUpdate::Discarded), small.size());
    EXPECT_EQ(testing::read_text(destination() / "snapshots" / std::string(test_support::kRevisionA) / "config.json"),
              small);
}

TEST_F(NfsWholeRepoFetch, EightMebibytesLeftGoToTheStripedReaderOneByteLessDoesNot) {
    stage_unpublished();
    client->fail_operation("read_striped", "striped reader used");
    // Exactly 8 MiB left of the blob.
    write_text_file(staged_blob(), std::string(big.size() - 8 * kMiB, 'b'));
    CopyReports striped;
    const auto failed = fetch(striped);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "nfs origin: whole-repo fetch failed after 3 attempts: striped reader used");

    write_text_file(staged_blob(), std::string(big.size() - 8 * kMiB + 1, 'b'));
    CopyReports sequential;
    const auto fetched = fetch(sequential);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(testing::read_text(destination() / "blobs" / test_support::sha256_hex(big)), big);
}

TEST_F(NfsWholeRepoFetch, OriginWithoutHubFailsAfterThreeAttempts) {
    fs::rename(temp / "origin" / "hub", temp / "origin" / "elsewhere");
    CopyReports reports;
    const auto failed = fetch(reports);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "nfs origin: whole-repo fetch failed after 3 attempts: nfs origin: hub dir not found");
    EXPECT_EQ(client->sessions_opened(), 3);
    EXPECT_EQ(client->sessions_closed(), 3);
}

TEST_F(NfsWholeRepoFetch, LinksLeavingTheRepositoryAreRefusedAtOnce) {
    fs::create_symlink("../../../../../etc/hostname", repo.snapshot() / "leak");
    CopyReports reports;
    const auto refused = fetch(reports);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("refusing symbolic link snapshots/"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("leaves the repository"), std::string::npos) << refused.error();
    EXPECT_EQ(client->sessions_opened(), 1);
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(NfsWholeRepoFetch, ARefusedMoveLeavesAResumableStagingDirectory) {
    // Someone else's incomplete repository under the final name.
    write_text_file(destination() / "blobs" / "theirs", "theirs");
    CopyReports first;
    const auto refused = fetch(first);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("does not own"), std::string::npos) << refused.error();
    EXPECT_EQ(testing::read_text(destination() / "blobs" / "theirs"), "theirs");
    EXPECT_EQ(testing::read_text(staging() / cache::kStagingIdentityName), std::string(test_support::kRevisionA));

    // Once the worker may replace it, nothing is read again (a READ would fail).
    client->fail_operation("read_exact", "read again");
    client->fail_operation("read_striped", "read again");
    CopyReports second;
    const auto fetched = fetch(second, cache::ReplacePolicy::CreatedByCaller);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(second.sum(ProgressUpdate::Received), 0u);
    EXPECT_EQ(second.sum(ProgressUpdate::Baseline), big.size() + small.size() + 40);
    EXPECT_FALSE(fs::exists(destination() / "blobs" / "theirs"));
}

// Tiny files are read and stored a batch at a time. One that cannot be
// stored (its folder went away under the attempt) fails the attempt and is
// never reported as received; the next attempt stores it, and every byte is
// reported once.
TEST_F(NfsWholeRepoFetch, ATinyFileThatCannotBeStoredFailsItsAttemptAndTheNextStoresIt) {
    std::vector<std::pair<std::string, std::string>> texts;
    std::uint64_t total = big.size() + small.size() + 40;  // refs/main
    for (int file = 0; file < 20; ++file) {
        texts.emplace_back(fmt::format("text/part-{:02}.txt", file), std::string(100 + file, static_cast<char>('a' + file)));
        repo.add_plain_file(texts.back().first, texts.back().second);
        total += texts.back().second.size();
    }
    const fs::path text = staging() / "snapshots" / std::string(test_support::kRevisionA) / "text";
    CopyReports reports;
    bool removed = false;
    cache::OriginCopyRequest request{
        .repo_id = "org/name",
        .repo_dir = destination(),
        .origin = node::SharedOrigin{node::SharedOrigin::Nfs{.host = "127.0.0.1", .export_path = "/models"}},
        .progress =
            [&removed, &text, record = reports.callback()](ProgressUpdate kind, std::uint64_t bytes) {
                record(kind, bytes);
                // The first attempt's folders are made: the one of the texts goes.
                if (kind == ProgressUpdate::Baseline && !removed) removed = fs::remove_all(text) > 0;
            },
        .blocking = &runtime.blocking(),
    };
    const auto fetched = runtime.run(cache::fetch_whole_repo_nfs(request));
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_TRUE(removed);
    EXPECT_EQ(reports.sum(ProgressUpdate::Received), total);
    const fs::path snapshot = destination() / "snapshots" / std::string(test_support::kRevisionA);
    for (const auto& [relative, bytes] : texts) EXPECT_EQ(testing::read_text(snapshot / relative), bytes) << relative;
}

// A tiny file whose READ fails fails the fetch: it is never left out.
TEST_F(NfsWholeRepoFetch, ATinyFileThatCannotBeReadFailsTheFetch) {
    client->fail_operation("read_exact", "nfs origin read: I/O error");
    CopyReports reports;
    const auto failed = fetch(reports);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "nfs origin: whole-repo fetch failed after 3 attempts: nfs origin read: I/O error");
    EXPECT_FALSE(fs::exists(destination()));
}

// Tiny files are read within the operation's rate as every other file: each
// byte received is booked with its limiter (at a gigabyte a second and a
// clock that stands still, a nanosecond a byte).
TEST_F(NfsWholeRepoFetch, TinyFilesAreReadWithinTheOperationsRate) {
    const auto frozen = std::chrono::steady_clock::now();
    auto limiter = std::make_shared<util::BandwidthLimiter>(std::optional<std::uint64_t>(1'000'000'000), nullptr,
                                                            [frozen] { return frozen; });
    CopyReports reports;
    cache::OriginCopyRequest request{
        .repo_id = "org/name",
        .repo_dir = destination(),
        .origin = node::SharedOrigin{node::SharedOrigin::Nfs{.host = "127.0.0.1", .export_path = "/models"}},
        .progress = reports.callback(),
        .limiter = limiter,
        .blocking = &runtime.blocking(),
    };
    const auto fetched = runtime.run(cache::fetch_whole_repo_nfs(request));
    ASSERT_TRUE(fetched) << fetched.error();
    // Give or take a nanosecond a booking.
    const auto booked = limiter->book(0, std::nullopt);
    EXPECT_GE(booked.count() + 64, static_cast<std::int64_t>(reports.sum(ProgressUpdate::Received)));
}

// A repository of many tiny files is read over four sessions, each of which
// reads its share and is closed at the end.
TEST_F(NfsWholeRepoFetch, ManyTinyFilesAreReadOverFourSessionsEachClosed) {
    std::vector<std::pair<std::string, std::string>> tiny;
    // With the config and refs/main, exactly as many tiny files as take the further sessions.
    for (std::size_t file = 0; file + 2 < cache::kManyTinyFiles; ++file) {
        tiny.emplace_back(fmt::format("many/f-{:04}.txt", file), fmt::format("tiny file {}", file));
        repo.add_plain_file(tiny.back().first, tiny.back().second);
    }
    CopyReports reports;
    const auto fetched = fetch(reports);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(client->sessions_opened(), static_cast<int>(cache::kTinyFileSessions));
    EXPECT_EQ(client->sessions_closed(), client->sessions_opened());
    const std::map<int, int> reads = client->reads_per_session();
    EXPECT_EQ(reads.size(), cache::kTinyFileSessions);
    for (const auto& [session, count] : reads) EXPECT_GT(count, 0) << "session " << session;
    const fs::path snapshot = destination() / "snapshots" / std::string(test_support::kRevisionA);
    for (const auto& [relative, bytes] : tiny) ASSERT_EQ(testing::read_text(snapshot / relative), bytes) << relative;
}

// The three file copiers of a fetch resume on whichever thread of the
// runtime is free: each file must still be taken by exactly one of them, so
// every byte arrives once and every file is whole.
TEST(NfsWholeRepoFetchThreads, EveryFileIsCopiedOnceWhicheverThreadsRunTheCopiers) {
    constexpr int kFiles = 120;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        testing::TempDir temp;
        test_support::RunningRuntime runtime{8, 4};
        auto client = std::make_shared<testing::DirNfsOrigin>(temp / "origin");
        nfs::install_origin_client(client);
        HubRepo repo{temp / "origin" / "hub", "models--org--many"};
        std::uint64_t total = 40;  // refs/main
        for (int file = 0; file < kFiles; ++file) {
            const std::string content(1000 + file * 37, static_cast<char>('a' + file % 26));
            repo.add_plain_file(fmt::format("part-{:03}.bin", file), content);
            total += content.size();
        }
        CopyReports reports;
        const fs::path destination = temp / "primary" / "hub" / "models--org--many";
        cache::OriginCopyRequest request{
            .repo_id = "org/many",
            .repo_dir = destination,
            .origin = node::SharedOrigin{node::SharedOrigin::Nfs{.host = "127.0.0.1", .export_path = "/models"}},
            .progress = reports.callback(),
            .blocking = &runtime.blocking(),
        };
        // Spawned on the bare io_context, not on a strand: the copiers then
        // resume on all eight threads.
        const auto fetched = boost::asio::co_spawn(runtime.io(), cache::fetch_whole_repo_nfs(request),
                                                   boost::asio::use_future)
                                 .get();
        nfs::install_origin_client(nullptr);
        ASSERT_TRUE(fetched) << fetched.error();
        EXPECT_EQ(reports.sum(ProgressUpdate::Received), total);
        const fs::path snapshot = destination / "snapshots" / std::string(test_support::kRevisionA);
        for (int file = 0; file < kFiles; ++file) {
            const std::string name = fmt::format("part-{:03}.bin", file);
            EXPECT_EQ(testing::read_text(snapshot / name), testing::read_text(repo.snapshot() / name)) << name;
        }
    }
}

TEST(OriginCopy, MountedOriginIsASharedCacheCopyWithItsCategory) {
    testing::TempDir temp;
    test_support::RunningRuntime runtime{2, 2};
    HubRepo source(temp / "origin" / "hub", "models--org--name");
    source.add_plain_file("config.json", "{}");
    cache::OriginCopyRequest request{
        .repo_id = "org/name",
        .repo_dir = temp / "primary" / "hub" / "models--org--name",
        .origin = node::SharedOrigin{node::SharedOrigin::Path{(temp / "origin").string()}},
        .blocking = &runtime.blocking(),
    };
    ASSERT_TRUE(runtime.run(cache::copy_repository_from_origin(request)));
    EXPECT_TRUE(cache::has_resolved_snapshot(request.repo_dir));

    request.repo_id = "org/absent";
    request.repo_dir = temp / "primary" / "hub" / "models--org--absent";
    const auto failed = runtime.run(cache::copy_repository_from_origin(request));
    ASSERT_FALSE(failed);
    const router::CommandError failure = failed.error().to_failure();
    EXPECT_NE(failure.display().find("copy failed: "), std::string::npos) << failure.display();
}

// A staging holds the primary's area since the root was judged: when another
// folder (one the check would pass as well) is put under the root's name
// afterwards, the copy from either kind of origin is staged and published
// through the held area into the hub judged, and the other folder gains
// nothing.
TEST(OriginCopy, ACopyGoesIntoTheAreaItsCallerHolds) {
    enum class Kind { Mounted, Nfs };
    for (const Kind kind : {Kind::Mounted, Kind::Nfs}) {
        SCOPED_TRACE(kind == Kind::Mounted ? "mounted origin" : "NFS origin");
        testing::TempDir temp;
        test_support::RunningRuntime runtime{2, 2};
        HubRepo source(temp / "origin" / "hub", "models--org--name");
        source.add_plain_file("config.json", "{}");
        const fs::path primary = temp / "primary";
        fs::create_directories(primary);
        auto area = cache::StagingArea::of(primary);
        ASSERT_TRUE(area) << area.error().display();
        const fs::path checked = temp / "checked";
        fs::rename(primary, checked);
        fs::create_directories(primary);

        node::SharedOrigin origin{node::SharedOrigin::Path{(temp / "origin").string()}};
        if (kind == Kind::Nfs) {
            origin = node::SharedOrigin{node::SharedOrigin::Nfs{.host = "127.0.0.1", .export_path = "/models"}};
            nfs::install_origin_client(std::make_shared<testing::DirNfsOrigin>(temp / "origin"));
        }
        cache::OriginCopyRequest request{
            .repo_id = "org/name",
            .repo_dir = primary / "hub" / "models--org--name",
            .area = *area,
            .origin = origin,
            .blocking = &runtime.blocking(),
        };
        const auto copied = runtime.run(cache::copy_repository_from_origin(request));
        nfs::install_origin_client(nullptr);
        EXPECT_TRUE(copied) << copied.error().to_failure().display();
        EXPECT_TRUE(cache::has_resolved_snapshot(checked / "hub" / "models--org--name"));
        EXPECT_TRUE(fs::is_empty(primary)) << "written under the root's name after its check";
    }
}

using test_support::comes_within;

// A copy from the mounted origin ends soon after its task is cancelled (as a
// cancelled stage operation does), also while the operation's pace or a pause
// of inference pressure holds it; the next copy goes on from what it left.
TEST(OriginCopy, ACancelledMountedOriginCopyStopsAndResumesLater) {
    struct Case {
        const char* name;
        bool paused;  // pressure pauses every transfer; otherwise 1 MiB/s paces the copy
    };
    const std::string big(32 * kMiB, 'p');  // half a minute at the paced rate
    const std::string blob = test_support::sha256_hex(big);
    for (const Case& c : {Case{"paced", false}, Case{"paused", true}}) {
        SCOPED_TRACE(c.name);
        // Outlives the runtime, whose pool ends the copy's thread.
        util::SettableRateCap pressure;
        if (c.paused) pressure.set(0);
        auto limiter = std::make_shared<util::BandwidthLimiter>(
            c.paused ? std::nullopt : std::optional<std::uint64_t>(kMiB), &pressure);
        testing::TempDir temp;
        test_support::RunningRuntime runtime{2, 2};
        HubRepo source(temp / "origin" / "hub", "models--org--name");
        source.add_linked_file("model.safetensors", big);
        source.add_plain_file("config.json", "{}");
        CopyReports reports;
        cache::OriginCopyRequest request{
            .repo_id = "org/name",
            .repo_dir = temp / "primary" / "hub" / "models--org--name",
            .origin = node::SharedOrigin{node::SharedOrigin::Path{(temp / "origin").string()}},
            .progress = reports.callback(),
            .limiter = limiter,
            .blocking = &runtime.blocking(),
        };
        const fs::path partial =
            test_support::area_staging(request.repo_dir, test_support::kRevisionA) / "blobs" / blob;

        auto outcome = std::make_shared<std::optional<std::expected<void, cache::SeedError>>>();
        auto body = [](cache::OriginCopyRequest copy, decltype(outcome) into) -> boost::asio::awaitable<void> {
            *into = co_await cache::copy_repository_from_origin(std::move(copy));
        };
        const core::TaskHandle task = core::spawn_task(runtime.executor(), "copy under test", body(request, outcome));
        // Under way: the staging is measured, and a paced copy wrote its first block.
        ASSERT_TRUE(comes_within(std::chrono::seconds(30), [&] {
            return reports.times(ProgressUpdate::Baseline) == 1 &&
                   (c.paused || reports.sum(ProgressUpdate::Received) >= kMiB);
        }));
        task.abort();
        const bool ended = comes_within(std::chrono::seconds(10), [&] { return task.finished(); });
        EXPECT_TRUE(ended) << "the copy went on after its task was cancelled";
        if (!ended) {
            // Let it run out, so that the runtime can close.
            pressure.set(std::nullopt);
            limiter->set_limit(std::nullopt);
            runtime.run(task.wait());
            continue;
        }
        ASSERT_TRUE(outcome->has_value());
        ASSERT_FALSE(**outcome);
        EXPECT_EQ((*outcome)->error().copy.kind, cache::CopyError::Kind::Cancelled);
        EXPECT_FALSE(fs::exists(request.repo_dir));
        const std::uint64_t kept = fs::exists(partial) ? fs::file_size(partial) : 0;
        EXPECT_LT(kept, big.size());

        CopyReports resumed;
        request.progress = resumed.callback();
        request.limiter = nullptr;
        const auto copied = runtime.run(cache::copy_repository_from_origin(request));
        ASSERT_TRUE(copied) << copied.error().to_failure().display();
        EXPECT_GE(resumed.sum(ProgressUpdate::Baseline), kept);
        // Nothing is copied twice: the config, the blob and refs/main once each.
        EXPECT_EQ(resumed.sum(ProgressUpdate::Baseline) + resumed.sum(ProgressUpdate::Received), big.size() + 2 + 40);
        EXPECT_EQ(resumed.times(ProgressUpdate::Restart), 0);
        EXPECT_EQ(testing::read_text(request.repo_dir / "blobs" / blob), big);
        EXPECT_TRUE(cache::has_resolved_snapshot(request.repo_dir));
    }
}

}  // namespace
}  // namespace tamber_worker
