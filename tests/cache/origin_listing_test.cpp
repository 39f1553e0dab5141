/*
 * Checks how the contents of a shared model origin are described, hashed, cached, listed and
 * walked, through a mounted path and over NFS. Most tests build a real hub tree in a temporary
 * directory and compare the results with exact names, sizes and owners. Asynchronous calls are
 * driven to their result by run_to_end, with the file work given a small thread pool. For NFS, an
 * InstalledDirOrigin over the tree has to be in place before nfs_origin() is listed, and its
 * counters show whether opened sessions were closed. The tests that hand entries to uid 65534 or
 * 1000 need the right to change ownership.
 */
#include "cache/origin_listing.hpp"

#include <chrono>
#include <filesystem>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include "cache/hub_layout.hpp"
#include "cache/origin_copy.hpp"
#include "cache/listing_fixture.hpp"
#include "support/enrollment_env.hpp"
#include "util/hashing.hpp"

namespace tamber_worker::origin_listing_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace listing_fixture;
using testing::TempDir;
using testing::run_to_end;

// Keeps the order of the listing, so a comparison with a fixed vector checks the order as well as
// the names.
std::vector<std::string> listed_ids(const std::vector<cache::OriginInventoryEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.hf_repo);
    return ids;
}

TEST(OriginDescription, PathAndNfsOriginsAreNamedForPeople) {
    struct Case {
        node::SharedOrigin origin;
        std::string text;
    };
    // Slashes around the export and the subpath are normalised: "/srv/models/" and "/hub-root/"
    // join with one slash between them, and "export" gains a leading one. An absent subpath adds
    // nothing.
    const std::vector<Case> cases = {
        {path_origin("/mnt/models"), "/mnt/models"},
        {nfs_origin("filer", "/srv/models/", "/hub-root/"), "nfs://filer/srv/models/hub-root"},
        {nfs_origin("10.0.0.5", "export", std::nullopt), "nfs://10.0.0.5/export"},
        // A subpath that is empty once trimmed still ends the text with "/".
        {nfs_origin("filer", "/srv", "/"), "nfs://filer/srv/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache::describe_shared_origin(c.origin), c.text);
        // The label and the description must stay the same text for both kinds of origin.
        EXPECT_EQ(cache::shared_origin_label(c.origin), c.text);
    }
}

// The digest hashes with the standard 64-bit FNV prime 0x100000001b3, not
// with a multiplier that has one zero too many.
TEST(InventoryDigest, StandardFnvAndIndependentOfEntryOrder) {
    EXPECT_EQ(util::fnv1a_hex_digest(""), "cbf29ce484222325");
    EXPECT_EQ(util::fnv1a_hex_digest("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(util::fnv1a_hex_digest("foobar"), "85944171f73967e8");

    // The number 7 among the quants is deliberate: entries that are not strings are left out of
    // the hashed text.
    const json::Value first = {{"hfRepo", "org/a"}, {"revision", "r1"}, {"sizeGb", 1.5}, {"disk", "primary"},
                               {"quants", {"q4.gguf", 7, "q8.gguf"}}};
    // A null revision and the absent quants hash as empty fields, so the separators around them
    // remain.
    const json::Value second = {{"hfRepo", "org/b"}, {"revision", nullptr}, {"disk", "shared"},
                                {"privateMetadata", {{"version", 1}}}};
    const std::string digest = cache::models_inventory_digest({first, second});
    EXPECT_EQ(digest, cache::models_inventory_digest({second, first}));
    // Pins the hashed text: a model gives repo@revision@disk@quants@metadata, quants are joined by
    // commas, metadata is compact JSON, and a newline stands between models but not after the
    // last. Changing any of it changes every digest.
    EXPECT_EQ(digest, util::fnv1a_hex_digest("org/a@r1@primary@q4.gguf,q8.gguf@\norg/b@@shared@@{\"version\":1}"));
    EXPECT_EQ(cache::models_inventory_digest({}), "cbf29ce484222325");

    // Sizes do not count; a missing disk counts as the primary one.
    json::Value resized = first;
    resized["sizeGb"] = 99;
    resized.erase("disk");
    EXPECT_EQ(cache::models_inventory_digest({resized, second}), digest);
}

TEST(OriginInventoryCache, AnswersOnlyForTheSameOriginFreshAndComplete) {
    // The cache reads this variable through the lambda's reference, so the test moves time by
    // adding to it and never sleeps.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    cache::OriginInventoryCache cache([&now] { return now; });
    auto entries_of = [](std::size_t count) {
        std::vector<cache::OriginInventoryEntry> entries(count);
        for (std::size_t i = 0; i < count; ++i) entries[i].hf_repo = "org/m" + std::to_string(i);
        return entries;
    };
    EXPECT_FALSE(cache.get("nfs://a/x", 10, 60s));

    // 40 entries under a limit of 101: the whole origin, good for any limit.
    cache.put("nfs://a/x", 101, entries_of(40));
    // Asserted rather than expected, because the next lines dereference the optional.
    ASSERT_TRUE(cache.get("nfs://a/x", 200, 60s));
    EXPECT_EQ(cache.get("nfs://a/x", 200, 60s)->size(), 40u);
    // A complete listing also answers a smaller limit, cut down to it: 10 of the 40 entries.
    EXPECT_EQ(cache.get("nfs://a/x", 10, 60s)->size(), 10u);
    EXPECT_FALSE(cache.get("nfs://b/x", 10, 60s));

    // 101 entries under a limit of 101 may have been cut off.
    cache.put("nfs://a/x", 101, entries_of(101));
    // This put replaced the complete listing of 40. Reaching the limit means more may exist, so a
    // request for 200 misses while one for 101 can still be answered.
    EXPECT_FALSE(cache.get("nfs://a/x", 200, 60s));
    EXPECT_EQ(cache.get("nfs://a/x", 101, 60s)->size(), 101u);

    now += 60s;
    // An age of exactly 60 s still counts as fresh; one nanosecond more does not.
    EXPECT_TRUE(cache.get("nfs://a/x", 50, 60s));
    now += 1ns;
    EXPECT_FALSE(cache.get("nfs://a/x", 50, 60s));
    // One entry under a limit of 5, stored at the current time, would be a hit, so the miss below
    // can only come from clear().
    cache.put("nfs://a/x", 5, entries_of(1));
    cache.clear();
    EXPECT_FALSE(cache.get("nfs://a/x", 5, 60s));
}

// One origin tree read both as a mounted path and over NFS.
class OriginTree : public ::testing::Test {
protected:
    // Lays out four models the listing must report (alpha, beta, gamma and the private "mine")
    // beside three folders it must leave out: a ref without a snapshot, a private model without
    // its sidecar, and a folder not named like a model. The helper objects end with the
    // constructor, but the files they wrote stay for the tests.
    OriginTree() {
        complete_repo(hub_, "models--org--alpha", 10);
        complete_repo(hub_, "models--org--beta", 20);
        // refs without a snapshot directory: not on the origin.
        test_support::write_text_file(hub_ / "models--org--broken" / "refs" / "main", std::string(40, 'b'));
        PrivateModelRepo valid(hub_, "mine");
        PrivateModelRepo without_sidecar(hub_, "lost", false);
        test_support::write_text_file(hub_ / "not-a-model" / "x", "x");
        // Gamma's files are reached through links, which the snapshot tests rely on to see that
        // link targets are measured.
        auto linked = test_support::HubRepo(hub_, "models--org--gamma");
        linked.add_linked_file("sub/weights.bin", std::string(100, 'w'));
        linked.add_linked_file("config.json", "{}");
    }

    // The order of these members matters: hub_ is initialised from origin_, and pool_, declared
    // last, is destroyed first, so its threads have ended before the directory object goes.
    TempDir origin_;
    fs::path hub_ = origin_ / "hub";
    boost::asio::thread_pool pool_{2};
};

TEST_F(OriginTree, MountedListingKeepsCompleteAndValidPrivateModelsInNameOrder) {
    const auto listed = run_to_end(cache::list_origin_inventory(path_origin(origin_.path()), 100, pool_));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed_ids(*listed),
              (std::vector<std::string>{"org/alpha", "org/beta", "org/gamma", "tmbr/mine"}));
    EXPECT_EQ((*listed)[0].revision, std::string(test_support::kRevisionA));
    EXPECT_EQ((*listed)[0].size_bytes, 10u + 40u);  // the file and refs/main
    EXPECT_FALSE((*listed)[0].private_metadata);
    ASSERT_TRUE((*listed)[3].private_metadata);
    EXPECT_EQ((*(*listed)[3].private_metadata)["handle"], "tmbr/mine");

    // The limit stops the listing early.
    EXPECT_EQ(listed_ids(cache::list_path_origin_inventory(origin_.path(), 2)),
              (std::vector<std::string>{"org/alpha", "org/beta"}));
    // A missing origin lists nothing.
    EXPECT_TRUE(cache::list_path_origin_inventory(origin_ / "absent", 10).empty());
}

// Every reader of a mounted origin opens its root from `/` and judges the way
// there: with a folder of another user's on the path (who may swap the
// origin's name for a link to any folder of the host at any moment), the
// listing, the inventory's rows and the copy read nothing, and the copy and
// the listing say why; the same tree reached through root's own folders is
// read by each.
TEST(OriginRoot, NoReaderFollowsAPathAnotherUserMayChange) {
    TempDir temp;
    // Mode 0755 leaves writing to the owner alone, so the temporary directory itself gives another
    // user no way to change the path.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    const fs::path host = temp / "host";
    complete_repo(host / "hub", "models--org--name");
    const fs::path theirs = temp / "theirs";
    fs::create_directories(theirs);
    // The link leads to the same complete tree as the second case, so an empty result here comes
    // from the refusal and not from missing data.
    fs::create_directory_symlink(host, theirs / "origin");
    // lchown changes the link itself; chown would follow it and give away the host folder that the
    // second case must be able to read.
    ASSERT_EQ(::lchown((theirs / "origin").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    boost::asio::thread_pool pool(1);
    struct Case {
        fs::path root;
        bool read;
    };
    int index = 0;
    for (const Case& c : {Case{theirs / "origin", false}, Case{host, true}}) {
        SCOPED_TRACE(c.root.string());
        // The synchronous listing has no error to return: a refused root looks like an empty
        // origin, while the two calls below report the reason.
        EXPECT_EQ(listed_ids(cache::list_path_origin_inventory(c.root, 10)),
                  c.read ? std::vector<std::string>{"org/name"} : std::vector<std::string>{});
        const auto snapshot = run_to_end(cache::list_origin_snapshots(path_origin(c.root), "org/name", pool));
        // A destination of its own for each case, primary-0 and primary-1, keeps one copy's files
        // from deciding the other's checks.
        const fs::path destination = temp / fmt::format("primary-{}", index++) / "hub" / "models--org--name";
        const auto copied = run_to_end(cache::copy_repository_from_origin(
            cache::OriginCopyRequest{.repo_id = "org/name", .repo_dir = destination, .origin = path_origin(c.root),
                                     .blocking = &pool}));
        if (c.read) {
            // Two layers to test: the outer result tells whether the call failed, the inner
            // optional whether the repository is there.
            ASSERT_TRUE(snapshot && *snapshot) << (snapshot ? "absent" : snapshot.error());
            EXPECT_EQ((*snapshot)->files, (std::vector<cache::OriginSnapshotFile>{{"config.json", 3}}));
            EXPECT_TRUE(copied) << copied.error().display();
            EXPECT_TRUE(fs::is_regular_file(destination / "snapshots" / test_support::kRevisionA / "config.json"));
            continue;
        }
        ASSERT_FALSE(snapshot);
        EXPECT_NE(snapshot.error().find(fmt::format("refusing to read the shared origin {}", c.root.string())),
                  std::string::npos)
            << snapshot.error();
        // Besides the requested root, the message must name the folder at fault and its owner.
        EXPECT_NE(snapshot.error().find(theirs.string() + " (owner uid 65534"), std::string::npos) << snapshot.error();
        ASSERT_FALSE(copied);
        EXPECT_NE(copied.error().display().find("refusing to read the shared origin"), std::string::npos)
            << copied.error().display();
        // The refusal comes before any snapshot folder is made at the destination.
        EXPECT_FALSE(fs::exists(destination / "snapshots"));
    }
    pool.join();
}

TEST_F(OriginTree, NfsListingMatchesTheMountedOneAndClosesItsSession) {
    InstalledDirOrigin origin(origin_.path());
    const auto listed = run_to_end(cache::list_origin_inventory(nfs_origin(), 100, pool_));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed_ids(*listed), (std::vector<std::string>{"org/alpha", "org/beta", "org/gamma", "tmbr/mine"}));
    ASSERT_TRUE((*listed)[3].private_metadata);
    // One session serves the whole listing, however many repositories it holds.
    EXPECT_EQ(origin->sessions_opened(), 1);
    EXPECT_EQ(origin->sessions_closed(), 1);

    const auto limited = run_to_end(cache::list_origin_inventory(nfs_origin(), 1, pool_));
    ASSERT_TRUE(limited);
    EXPECT_EQ(listed_ids(*limited), std::vector<std::string>{"org/alpha"});

    // A failing NFS call fails the listing with its text; the session still closes.
    origin->fail_operation("walk_dir_size", "nfs origin readdir: stale handle");
    // The counters run on from the earlier listings, so the checks below compare opened with
    // closed instead of fixed numbers.
    const auto failed = run_to_end(cache::list_origin_inventory(nfs_origin(), 100, pool_));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "nfs origin readdir: stale handle");
    EXPECT_EQ(origin->sessions_live(), 0);
    EXPECT_EQ(origin->sessions_opened(), origin->sessions_closed());

    // Removes the readdir failure, so that the refused open is the one failure left to report.
    origin->clear_failures();
    origin->fail_open("nfs origin: mount refused");
    const auto refused = run_to_end(cache::list_origin_inventory(nfs_origin(), 100, pool_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "nfs origin: mount refused");
}

TEST(NfsOriginListing, WithoutHubListsNothingAndOversizedSidecarIsLeftOut) {
    TempDir root;
    InstalledDirOrigin origin(root.path());
    boost::asio::thread_pool pool(1);
    // The root has no hub folder yet: that is a successful, empty listing and not an error.
    const auto empty = run_to_end(cache::list_origin_inventory(nfs_origin(), 10, pool));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    PrivateModelRepo big(root / "hub", "big");
    const fs::path sidecar = big.dir / cache::kPrivateSidecarName;
    // Shows the repository is accepted while its sidecar is small, so its later absence is due to
    // the size alone.
    const auto listed = run_to_end(cache::list_origin_inventory(nfs_origin(), 10, pool));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed_ids(*listed), std::vector<std::string>{"tmbr/big"});
    // 64 MiB and one byte: never read.
    ASSERT_EQ(::truncate(sidecar.c_str(), 64 * 1024 * 1024 + 1), 0);
    // The oversized sidecar drops its own entry, and the listing still succeeds.
    const auto oversized = run_to_end(cache::list_origin_inventory(nfs_origin(), 10, pool));
    ASSERT_TRUE(oversized);
    EXPECT_TRUE(oversized->empty());
    EXPECT_EQ(origin->sessions_opened(), origin->sessions_closed());
}

TEST_F(OriginTree, SnapshotListingFollowsLinksOnBothKinds) {
    // Sizes are those of the link targets: "{}" is 2 bytes and the weights are 100.
    const std::vector<cache::OriginSnapshotFile> expected = {{"config.json", 2}, {"sub/weights.bin", 100}};
    // The order of the walk is not promised here, so results are sorted before comparing; the
    // expected list is already in order.
    auto sorted = [](std::vector<cache::OriginSnapshotFile> files) {
        std::ranges::sort(files);
        return files;
    };

    const auto mounted = run_to_end(cache::list_origin_snapshots(path_origin(origin_.path()), "org/gamma", pool_));
    ASSERT_TRUE(mounted) << mounted.error();
    ASSERT_TRUE(*mounted);
    EXPECT_EQ((*mounted)->revision, test_support::kRevisionA);
    EXPECT_EQ(sorted((*mounted)->files), expected);
    // 2 + 100: just the snapshot's files. The inventory's size_bytes also counts refs/main.
    EXPECT_EQ((*mounted)->total_bytes, 102u);
    const auto missing = run_to_end(cache::list_origin_snapshots(path_origin(origin_.path()), "org/broken", pool_));
    ASSERT_TRUE(missing);
    // A ref that points to no snapshot is reported as absent, not as a failure.
    EXPECT_FALSE(*missing);

    InstalledDirOrigin origin(origin_.path());
    const auto remote = run_to_end(cache::list_origin_snapshots(nfs_origin(), "org/gamma", pool_));
    ASSERT_TRUE(remote) << remote.error();
    ASSERT_TRUE(*remote);
    EXPECT_EQ(sorted((*remote)->files), expected);
    EXPECT_EQ((*remote)->total_bytes, 102u);
    const auto absent = run_to_end(cache::list_origin_snapshots(nfs_origin(), "org/nothing", pool_));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    // The lookup that found nothing also opened a session and had to close it.
    EXPECT_EQ(origin->sessions_opened(), 2);
    EXPECT_EQ(origin->sessions_closed(), 2);
}

// Whose a repository on the origin is, as the staging that copies it needs
// to know: root's is the worker's on either kind; another user's is not; over
// NFS the worker's own is the configured user's, unless that user is the one
// exports squash root to (uid 65534), which every client's root writes as.
TEST_F(OriginTree, AnOwnerOthersMayAlsoBeNeverMakesACopyTheWorkers) {
    const struct {
        const char* name;
        bool nfs;
        std::optional<std::uint32_t> configured_uid;
        uid_t owner;
        bool workers;
        bool squashed;
    } cases[] = {
        {"mounted, root's", false, std::nullopt, 0, true, false},
        {"mounted, another user's", false, std::nullopt, 65534, false, false},
        {"NFS, root's", true, std::nullopt, 0, true, false},
        {"NFS, another user's", true, std::nullopt, 65534, false, false},
        {"NFS written as uid 1000, theirs", true, 1000, 1000, true, false},
        {"NFS written as the squash user, theirs", true, 65534, 65534, false, true},
    };
    const fs::path repo = hub_ / "models--org--gamma";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ownership is changed on the repository folder alone, not on what lies in it, and set
        // anew for each case so that no earlier owner carries over.
        ASSERT_EQ(::lchown(repo.c_str(), c.owner, c.owner), 0);
        node::SharedOrigin origin = path_origin(origin_.path());
        // Built only for the NFS cases and destroyed at the end of the round, so each of them is
        // served by a fresh origin.
        std::optional<InstalledDirOrigin> served;
        if (c.nfs) {
            served.emplace(origin_.path());
            origin = nfs_origin();
            // The uid belongs to the NFS alternative, and std::get throws on any other, so the
            // origin has to be replaced first.
            std::get<node::SharedOrigin::Nfs>(origin.origin).uid = c.configured_uid;
        }
        const auto listed = run_to_end(cache::list_origin_snapshots(origin, "org/gamma", pool_));
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_TRUE(*listed);
        EXPECT_EQ((*listed)->owner, c.owner);
        EXPECT_EQ((*listed)->workers, c.workers);
        // Squashed needs the configured user as well as the owner to be 65534: the same owner with
        // no uid configured gives false for both flags.
        EXPECT_EQ((*listed)->squashed, c.squashed);
    }
}

TEST(SnapshotWalk, LinkCyclesEndAndDanglingLinksAreSkipped) {
    TempDir root;
    test_support::write_text_file(root / "a" / "file.bin", "12345");
    // From a, ".." is the root again, so a/up/a/up and so on would never end without a check for
    // folders already being visited.
    fs::create_directory_symlink("..", root / "a" / "up");
    fs::create_symlink("missing", root / "dangling");
    std::vector<cache::OriginSnapshotFile> files;
    ASSERT_TRUE(cache::walk_snapshot_files(root.path(), root.path(), files));
    // The file is listed once, with its path relative to the root, though the cycle also reaches
    // it as a/up/a/file.bin.
    EXPECT_EQ(files, (std::vector<cache::OriginSnapshotFile>{{"a/file.bin", 5}}));

    std::vector<cache::OriginSnapshotFile> none;
    // A missing start folder fails the walk, unlike a dangling link met on the way, which is
    // passed over.
    EXPECT_FALSE(cache::walk_snapshot_files(root.path(), root / "absent", none));
}

}  // namespace
}  // namespace tamber_worker::origin_listing_tests
