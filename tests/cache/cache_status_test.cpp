#include "cache/cache_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "cache/disk_reservation.hpp"
#include "cache/hub_layout.hpp"
#include "cache/listing_fixture.hpp"
#include "cache/origin_listing.hpp"
#include "cache/status_digest.hpp"
#include "core/task.hpp"
#include "router/module.hpp"
#include "support/session_harness.hpp"
#include "support/enrollment_env.hpp"
#include "util/hashing.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache_status_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace listing_fixture;
using testing::TempDir;
using testing::run_to_end;

// The cases below sit just under, at and above 100 of these, the free space that must stay on a
// disk.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A writable default disk at `path`. Its label, budget and flags appear literally in the JSON
// expected below, so a change here must be made there too; the container path is not part of a
// row.
node::StorageRoot disk_at(const fs::path& path) {
    return node::StorageRoot{.budget_gb = 250.0,
                             .host_path = path.string(),
                             .container_path = "/models",
                             .label = "nvme",
                             .is_default_download = true,
                             .read_only = false};
}

// The whole JSON text is compared, so the order of the keys counts as well. A figure that cannot
// be read is null rather than 0, also for the models although their sizes are asked for, and
// unknown space does not make the disk critical.
TEST(CacheDiskRow, MissingDiskKeepsItsManifestFactsAndNullFigures) {
    TempDir root;
    const cache::CacheDiskStatus row = cache::cache_disk_row(2, disk_at(root / "absent"), true);
    EXPECT_EQ(json::dump(json::write(row)),
              R"({"id":2,"path":")" + (root / "absent").string() +
                  R"(","label":"nvme","shared":false,"read_only":false,"is_default_download":true,"enabled":true,)"
                  R"("budget_gb":250.0,"exists":false,"readable":false,"writable":false,"total_gb":null,)"
                  R"("free_gb":null,"available_gb":null,"used_by_models_gb":null,"critical":false})");
}

// The expected size follows from the file's length: 3 * 2^29 bytes are 1.5 * 2^30, hence 1.5 GiB.
// The file is sparse, so the test needs no such space on the disk.
TEST(CacheDiskRow, PresentDiskIsMeasuredAndItsModelsSizedOnlyWhenAsked) {
    TempDir root;
    test_support::HubRepo repo(root / "hub", "models--org--m");
    add_sparse_file(repo, "weights.bin", 3ull << 29);  // 1.5 GiB
    const cache::CacheDiskStatus row = cache::cache_disk_row(0, disk_at(root.path()), true);
    EXPECT_TRUE(row.exists && row.readable && row.writable);
    ASSERT_TRUE(row.total_gb && row.free_gb && row.available_gb);
    EXPECT_GT(*row.total_gb, 0);
    EXPECT_LE(*row.available_gb, *row.free_gb);
    EXPECT_EQ(row.used_by_models_gb, 1.5);
    // Finding the folder writable must not leave the probe's file in it.
    EXPECT_FALSE(fs::exists(root.path() / cache::kWriteProbeName));

    // Null says the models were not measured, which a reader must be able to tell from 0.0, a hub
    // that holds nothing.
    EXPECT_EQ(cache::cache_disk_row(0, disk_at(root.path()), false).used_by_models_gb, std::nullopt);
}

// A disk that others write, with a repository linking to a 1 TiB file and
// to "/": only the repository's own bytes are its models' size.
TEST(CacheDiskRow, ModelSizesCountOnlyWhatTheDiskHolds) {
    TempDir root;
    hostile_repo(root / "disk" / "hub", root / "outside");
    node::StorageRoot disk = disk_at(root / "disk");
    // A disk that is only read is not refused because others may write it, so the walk really runs
    // over the content they placed there.
    disk.read_only = true;
    const cache::CacheDiskStatus row = cache::cache_disk_row(1, disk, true);
    // Had the walk followed the link to the large file, this would be 1024.0 instead of 0.0.
    EXPECT_EQ(row.used_by_models_gb, 0.0);
    // The same walk past its limit leaves that repository out; stopped, the figure.
    EXPECT_EQ(cache::cache_disk_row(1, disk, true, {.entry_limit = 3}).used_by_models_gb, 0.0);
    // The flag is set before the call, so the walk finds it raised from the start. The row then
    // carries no figure, since a partial sum would look like a complete one.
    const std::atomic<bool> stop{true};
    EXPECT_EQ(cache::cache_disk_row(1, disk, true, {.stop = &stop}).used_by_models_gb, std::nullopt);
    // A disk without a hub holds no models.
    EXPECT_EQ(cache::cache_disk_row(0, disk_at(root.path()), true).used_by_models_gb, 0.0);
}

// Usable space is what is free less the 100 MiB floor and less what transfers have reserved, and
// it stops at 0. One block below the floor gives 0.0 and critical; exactly the floor also gives
// 0.0 but is not yet critical; 1 GiB more gives 1.0.
TEST(CacheDiskRow, ReserveFloorAndReservationsLowerWhatIsAvailable) {
    TempDir root;
    struct Case {
        std::uint64_t free_bytes;
        double available_gb;
        bool critical;
    };
    const std::vector<Case> cases = {
        {100 * kMiB - 4096, 0.0, true},
        {100 * kMiB, 0.0, false},
        {100 * kMiB + (1ull << 30), 1.0, false},
    };
    // The disk's figures, of the folder held and (`by_path`) by its path.
    auto registry_with = [](std::uint64_t free_bytes, bool by_path) {
        // The free space is expressed in blocks of 4096 bytes, so a case must be a multiple of
        // that or the division loses the rest. 100 MiB are 25600 blocks, and the first case is
        // 25599.
        const cache::FilesystemFigures figures{.fragment_size = 4096, .block_size = 4096,
                                               .available_blocks = free_bytes / 4096};
        // The registry takes two sources, one asked by path and one by an open descriptor. With
        // `by_path` false the first has no answer, so a row that looked the disk up by name would
        // come back without figures and fail the comparison.
        return std::make_unique<cache::DiskReservationRegistry>(
            [figures, by_path](const fs::path&) { return by_path ? std::optional(figures) : std::nullopt; },
            [figures](int) { return std::optional(figures); });
    };
    for (const Case& c : cases) {
        // The row reads the space of the folder it holds, never by the name.
        const auto registry = registry_with(c.free_bytes, false);
        const cache::CacheDiskStatus row = cache::cache_disk_row(0, disk_at(root.path()), false, *registry);
        EXPECT_EQ(row.available_gb, c.available_gb) << c.free_bytes;
        EXPECT_EQ(row.critical, c.critical) << c.free_bytes;
    }

    // A transfer's reservation comes off the usable bytes, down to 0.
    const auto held = registry_with(100 * kMiB + (2ull << 30), true);
    cache::DiskReservationRegistry& registry = *held;
    // Of 2 GiB above the floor this takes one, and both `usable_bytes` and the row must then show
    // the other. Here the source by path has to answer, because a reservation is made for a path.
    auto reservation = registry.reserve(root.path(), 1ull << 30);
    ASSERT_TRUE(reservation) << reservation.error().display();
    EXPECT_EQ(cache::usable_bytes(root.path(), registry), 1ull << 30);
    EXPECT_EQ(cache::cache_disk_row(0, disk_at(root.path()), false, registry).available_gb, 1.0);
    // The second GiB fits exactly: 1 GiB held, 1 GiB asked for and the floor add up to the free
    // space. Both reservations must still be alive at the check below, since a destroyed one gives
    // its bytes back.
    auto more = registry.reserve(root.path(), 1ull << 30);
    ASSERT_TRUE(more);
    EXPECT_EQ(cache::usable_bytes(root.path(), registry), 0u);
}

// The worker runs as root: a link planted at the probe's name must never make
// it truncate the file the link leads to, nor make a writable disk look
// unwritable; the probe leaves nothing of its own behind.
TEST(WriteProbe, NeverWritesThroughAPlantedLink) {
    TempDir root;
    const fs::path outside = root / "outside.txt";
    test_support::write_text_file(outside, "precious");
    fs::create_directories(root / "cache");
    fs::create_symlink(outside, root / "cache" / std::string(cache::kWriteProbeName));
    // The probe gets an open descriptor of the folder instead of its path, so it works in the
    // folder that was opened, whatever the path leads to later.
    const util::UniqueFd cache_folder(::open((root / "cache").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cache_folder.valid());
    EXPECT_TRUE(cache::write_probe_at(cache_folder.get()));
    // Opening the probe's name for writing in the ordinary way would follow the link and change
    // this text.
    EXPECT_EQ(testing::read_file(outside), "precious");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root / "cache")) left.push_back(entry.path().filename().string());
    // The planted name is the one entry expected. A probe that got round it with a second file and
    // forgot that file would add to the list.
    EXPECT_EQ(left, std::vector<std::string>{std::string(cache::kWriteProbeName)});
    // A folder that could not be opened counts as not writable; the probe returns false for its
    // invalid descriptor.
    EXPECT_FALSE(cache::write_probe_at(-1));
}

// The fields compared are, in order, the local verdict and its reason, then whether a shared
// origin is required, its verdict and its reason. These roots have no origin, so the shared half
// stays at not required and fine throughout.
TEST(Readiness, LocalCacheVerdicts) {
    TempDir root;
    boost::asio::thread_pool pool(1);
    // The variable has the name of the namespace. This compiles because a name in front of `::` is
    // looked up among namespaces and types only, so `cache::` keeps its meaning below.
    cache::OriginReadinessCache cache;
    const fs::path missing = root / "missing";
    // The same origin cache serves each call, yet the local folder is judged anew, so the verdicts
    // differ with the path given.
    auto verdict = [&](const fs::path& primary) {
        return run_to_end(cache::cache_readiness(primary_roots(primary), pool, cache));
    };
    EXPECT_EQ(verdict(missing), (cache::CacheReadiness{false, "local cache dir missing: " + missing.string(), false,
                                                       true, std::nullopt}));
    EXPECT_EQ(verdict(root.path()), (cache::CacheReadiness{true, std::nullopt, false, true, std::nullopt}));
    // A plain file stands where the folder should be: it exists but takes no probe file.
    const fs::path file = root / "file";
    test_support::write_text_file(file, "x");
    EXPECT_EQ(verdict(file), (cache::CacheReadiness{false, "local cache dir not writable: " + file.string(), false,
                                                    true, std::nullopt}));
    // A reason that is absent is written as null; its key is not dropped.
    EXPECT_EQ(json::dump(json::write(verdict(root.path()))),
              R"({"local_ok":true,"local_reason":null,"shared_required":false,"shared_ok":true,"shared_reason":null})");
}

TEST(SharedOriginStatus, MountedOriginPresentAndMissing) {
    TempDir root;
    boost::asio::thread_pool pool(1);
    node::CacheRoots roots = primary_roots(root.path());
    const fs::path mount = root / "origin";
    roots.shared_origin = path_origin(mount);

    // An origin that is not mounted still gets a row, with the id passed in and null figures, so
    // that it shows up as missing instead of vanishing from the list.
    const auto missing_row = run_to_end(cache::shared_origin_status_row(roots, 1, pool));
    ASSERT_TRUE(missing_row);
    EXPECT_EQ(json::dump(json::write(*missing_row)),
              R"({"id":1,"path":")" + mount.string() +
                  R"(","label":"models-shared","shared":true,"read_only":false,"is_default_download":false,)"
                  R"("enabled":true,"budget_gb":null,"exists":false,"readable":false,"writable":false,)"
                  R"("total_gb":null,"free_gb":null,"available_gb":null,"used_by_models_gb":null,"critical":false})");
    cache::OriginReadinessCache cache;
    const auto readiness = run_to_end(cache::cache_readiness(roots, pool, cache));
    EXPECT_TRUE(readiness.shared_required);
    EXPECT_FALSE(readiness.shared_ok);
    EXPECT_EQ(readiness.shared_reason, "shared origin not mounted at " + mount.string());

    // Only the folder is created; the roots stay as they are. The next rows must therefore look at
    // the mount afresh.
    fs::create_directories(mount);
    const auto rows = run_to_end(cache::cache_disk_status_rows(roots, pool));
    // The local disk comes first and the origin last, with the next free id, here 1.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, root.path().string());
    EXPECT_TRUE(rows[1].exists && rows[1].readable && rows[1].writable);
    EXPECT_EQ(rows[1].id, 1u);
    EXPECT_TRUE(rows[1].total_gb.has_value());
    // The total is measured for an origin, but the usable figure, which takes off the floor and
    // the reservations, stays null.
    EXPECT_EQ(rows[1].available_gb, std::nullopt);

    // Without a configured origin the result is an empty optional, not a row of nulls.
    node::CacheRoots without = primary_roots(root.path());
    EXPECT_FALSE(run_to_end(cache::shared_origin_status_row(without, 1, pool)));
}

TEST(SharedOriginStatus, NfsOriginReadableButNotWritable) {
    TempDir root;
    InstalledDirOrigin origin(root.path());
    // 10 * 2^30 bytes total and 3 * 2^29 free are the 10.0 and 1.5 GiB expected in the row.
    origin->set_space(nfs::NfsSpace{.total_bytes = 10ull << 30, .free_bytes = 3ull << 29});
    // Only writing fails, so the listing and the space figures can still succeed.
    origin->fail_operation("write_file", "nfs origin write: read-only file system");
    boost::asio::thread_pool pool(1);
    node::CacheRoots roots = primary_roots(root / "primary");
    roots.shared_origin = nfs_origin("filer", "/srv/models", "team");

    const auto row = run_to_end(cache::shared_origin_status_row(roots, 3, pool));
    ASSERT_TRUE(row);
    // The path is put together from the host, the export and the folder below it.
    EXPECT_EQ(row->path, "nfs://filer/srv/models/team");
    EXPECT_TRUE(row->read_only);
    EXPECT_TRUE(row->exists && row->readable);
    EXPECT_FALSE(row->writable);
    EXPECT_EQ(row->total_gb, 10.0);
    EXPECT_EQ(row->free_gb, 1.5);
    // The failed write must not keep the session from being closed.
    EXPECT_EQ(origin->sessions_closed(), 1);

    origin->clear_failures();
    const auto writable = run_to_end(cache::shared_origin_status_row(roots, 3, pool));
    EXPECT_TRUE(writable->writable);
    // The probe file does not stay behind.
    EXPECT_FALSE(fs::exists(root.path() / cache::kWriteProbeName));

    // Now no session can be opened at all, so nothing may be claimed about the origin: the flags
    // are false and the total is null.
    origin->fail_open("nfs origin mount: no answer after 8s");
    const auto unreachable = run_to_end(cache::shared_origin_status_row(roots, 3, pool));
    EXPECT_FALSE(unreachable->exists || unreachable->readable || unreachable->writable);
    EXPECT_EQ(unreachable->total_gb, std::nullopt);
    // Compared with each other and not with a number, the counts show that none of the three reads
    // left a session open.
    EXPECT_EQ(origin->sessions_opened(), origin->sessions_closed());
}

// A probe whose listing fails still closes its session: an NFS mount per
// failed readiness check would pile up on the origin server.
TEST(OriginProbe, FailedNfsProbeClosesItsSession) {
    TempDir root;
    InstalledDirOrigin origin(root.path());
    boost::asio::thread_pool pool(1);
    // The failure comes after the session is open, the case in which a return on error could skip
    // the close.
    origin->fail_operation("read_dir_all", "nfs origin readdir: permission denied");
    EXPECT_EQ(run_to_end(cache::probe_origin_readable(nfs_origin(), pool)), "nfs origin readdir: permission denied");
    EXPECT_EQ(origin->sessions_opened(), 1);
    EXPECT_EQ(origin->sessions_closed(), 1);
    EXPECT_EQ(origin->sessions_live(), 0);

    origin->clear_failures();
    // No value means the origin is readable; otherwise the result is the error text, passed on
    // unchanged.
    EXPECT_EQ(run_to_end(cache::probe_origin_readable(nfs_origin(), pool)), std::nullopt);
    origin->fail_open("nfs origin: connect timed out");
    EXPECT_EQ(run_to_end(cache::probe_origin_readable(nfs_origin(), pool)), "nfs origin: connect timed out");
    EXPECT_EQ(origin->sessions_opened(), origin->sessions_closed());
}

TEST(OriginProbe, ResultIsReusedForTenSecondsPerOrigin) {
    TempDir root;
    InstalledDirOrigin origin(root.path());
    boost::asio::thread_pool pool(1);
    // The clock is a variable the cache reads by reference, so adding to `now` lets time pass
    // without a wait. It starts an hour after the zero point, clear of a default time stamp.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    cache::OriginReadinessCache cache([&now] { return now; });
    node::CacheRoots roots = primary_roots(root.path());
    roots.shared_origin = nfs_origin();
    auto check = [&] { return run_to_end(cache::cache_readiness(roots, pool, cache)); };

    EXPECT_TRUE(check().shared_ok);
    // A result exactly 10 s old is still used, and 1 ms later it is not. The number of sessions
    // opened tells a reused result from a new probe, as the verdict is the same for both.
    now += 10s;
    EXPECT_TRUE(check().shared_ok);
    EXPECT_EQ(origin->sessions_opened(), 1);
    now += 1ms;
    EXPECT_TRUE(check().shared_ok);
    EXPECT_EQ(origin->sessions_opened(), 2);

    // Another origin is probed on its own.
    roots.shared_origin = nfs_origin("other", "/x");
    EXPECT_TRUE(check().shared_ok);
    EXPECT_EQ(origin->sessions_opened(), 3);
    // The time has not moved since the last probe, so the fourth session can only come from the
    // emptied cache.
    cache.clear();
    EXPECT_TRUE(check().shared_ok);
    EXPECT_EQ(origin->sessions_opened(), 4);

    // The process cache is emptied by the snapshot invalidation.
    node::CacheRoots process_roots = primary_roots(root.path());
    // These calls pass no cache and so share that of the process. An origin not used above keeps
    // its first check a real probe: the two calls together open only session five.
    process_roots.shared_origin = nfs_origin("process", "/p");
    (void)run_to_end(cache::cache_readiness(process_roots, pool));
    (void)run_to_end(cache::cache_readiness(process_roots, pool));
    EXPECT_EQ(origin->sessions_opened(), 5);
    cache::invalidate_cache_snapshots();
    (void)run_to_end(cache::cache_readiness(process_roots, pool));
    EXPECT_EQ(origin->sessions_opened(), 6);
}

// The readiness is made up here, because publishing takes the rows and the verdict as given and
// does not measure them.
TEST(CacheStatusSnapshot, PublishedWithItsDigestAndEmptiedByInvalidation) {
    TempDir root;
    const std::vector<cache::CacheDiskStatus> rows = {cache::cache_disk_row(0, disk_at(root / "absent"), false)};
    const cache::CacheReadiness readiness{true, std::nullopt, false, true, std::nullopt};
    cache::publish_cache_status_snapshot(rows, readiness);

    const cache::CacheStatusSnapshot snapshot = cache::latest_cache_status_snapshot();
    EXPECT_TRUE(snapshot.text.starts_with(R"({"status":[{"id":0,)"));
    EXPECT_NE(snapshot.text.find(R"(],"ready":{"local_ok":true,)"), std::string::npos);
    // The digest is of the exact text published, so it can stand for that text when two snapshots
    // are compared.
    EXPECT_EQ(snapshot.digest, util::fnv1a_hex_digest(snapshot.text));
    EXPECT_EQ(snapshot.value["status"][0]["label"], "nvme");
    EXPECT_EQ(cache::latest_cache_status_digest(), snapshot.digest);

    cache::invalidate_cache_snapshots();
    // Text, value and digest must be emptied together; a digest left behind would announce a
    // snapshot that is gone.
    EXPECT_EQ(cache::latest_cache_status_snapshot().text, "");
    EXPECT_TRUE(cache::latest_cache_status_snapshot().value.is_null());
    EXPECT_EQ(cache::latest_cache_status_digest(), "");
}

// The session's periodic publication: the manifest's disks without a walk of
// their models, and the readiness, published at once.
TEST(StorageStatusTask, PublishesTheSnapshotAtOnceWithoutModelSizes) {
    TempDir root;
    const fs::path primary = root / "primary";
    fs::create_directories(primary);
    test_support::RunningRuntime runtime(2, 2);
    auto channel = router::make_outbound_queue(runtime.executor());
    router::ModuleContext context = *test_support::make_context(runtime, channel.sender);
    context.manifest_path = write_node_manifest(root.path(), primary, {}, path_origin(root / "unmounted"));
    // A snapshot left by an earlier test would end the wait below at once and be read as this
    // task's result.
    cache::invalidate_cache_snapshots();

    // The manifest path is set before the context is copied into the shared pointer; the task sees
    // that copy, and a later change to `context` would not reach it.
    const core::TaskHandle task = core::spawn_task(runtime.executor(), "storage status",
                                                   cache::storage_status_task(std::make_shared<const router::ModuleContext>(context)));
    test_support::wait_until([] { return !cache::latest_cache_status_snapshot().text.empty(); });
    // The task publishes periodically and is not expected to end by itself, so it is stopped once
    // the first snapshot is there.
    task.abort();
    const json::Value value = cache::latest_cache_status_snapshot().value;
    ASSERT_EQ(value["status"].size(), 2u);
    EXPECT_EQ(value["status"][0]["path"], primary.string());
    EXPECT_TRUE(value["status"][0]["exists"].get<bool>());
    // The disk exists, yet its models have no figure: the periodic rows must not cost a walk of
    // the hub.
    EXPECT_TRUE(value["status"][0]["used_by_models_gb"].is_null());
    EXPECT_EQ(value["status"][1]["label"], "models-shared");
    EXPECT_EQ(value["ready"]["shared_reason"], "shared origin not mounted at " + (root / "unmounted").string());
    EXPECT_TRUE(value["ready"]["local_ok"].get<bool>());
    // Leaves the process without a snapshot for the tests that follow.
    cache::invalidate_cache_snapshots();
}

}  // namespace
}  // namespace tamber_worker::cache_status_tests
