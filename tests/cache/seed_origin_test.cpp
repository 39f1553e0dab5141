// Seeding a local model into the shared origin: a temporary folder as the
// mounted origin, and the NFS branch through the directory-backed NFS origin.
#include "transfer/seed_origin.hpp"

#include <chrono>
#include <fstream>
#include <functional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <gtest/gtest.h>

#include "cache/foreign_staging.hpp"
#include "cache/hub_layout.hpp"
#include "cache/other_user.hpp"
#include "cache/link_shapes.hpp"
#include "core/task.hpp"
#include "nfs/origin.hpp"
#include "support/config_fixtures.hpp"
#include "support/dir_nfs_origin.hpp"
#include "support/hub_tree.hpp"
#include "support/session_harness.hpp"
#include "transfer/seed_staging.hpp"
#include "util/bandwidth_limiter.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using test_support::HubRepo;
using testing::TempDir;

// The repository id and its folder name in a hub, where the slash becomes two dashes. Change them
// together: replies are compared with the first and paths on disk with the second.
constexpr std::string_view kSeedRepo = "org/name";
constexpr std::string_view kSeedDir = "models--org--name";
// A well-formed revision of forty hex digits that the local model does not hold. The tests depend
// on it differing from the revision HubRepo gives its snapshot.
constexpr std::string_view kOtherRevision = "fedcba9876543210fedcba9876543210fedcba98";

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, so a comparison with expected content fails instead of throwing.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lays out a node below one temporary folder: primary/hub is its own cache, and origin or
// nfs-export is the shared one. A test must call write_manifest, directly or through one of the
// use_ helpers, before seed, because the context that seed dereferences is null until then.
class SeedOriginTest : public ::testing::Test {
protected:
    // The NFS client is installed through a free function and so is not tied to the fixture's
    // lifetime. The one in place before the test is kept here and put back afterwards, or later
    // tests would talk to a folder that is gone.
    void SetUp() override { previous_client = nfs::origin_client(); }
    void TearDown() override { nfs::install_origin_client(previous_client); }

    // The node manifest with the primary cache at root/primary and the given
    // origin and peer-serving rate (none: no "peerServe").
    void write_manifest(std::optional<json::Value> origin, std::optional<std::uint32_t> mib_per_second = std::nullopt) {
        // The disk is mounted: a cache disk whose folder is missing is left out.
        fs::create_directories(root / "primary");
        json::Value document{
            {"image", "tamber/worker:test"},
            {"dataRoot", root.path().string()},
            {"cacheDisks", json::Value::array({json::Value{{"hostPath", (root / "primary").string()}}})},
        };
        // Without an origin the key is left out altogether rather than written as null, which is
        // how a node with no shared cache is set up.
        if (origin) document["sharedOrigin"] = *origin;
        if (mib_per_second) document["peerServe"] = json::Value{{"aggregateMiBps", *mib_per_second}};
        test_support::write_text_file(root / "manifest.json", json::dump(document));
        // The shared context is copied so that its manifest path can be changed, then frozen as
        // const again. Each call replaces the fixture's context, which lets one test switch origin
        // or rate between seeds.
        router::ModuleContext base = *test_support::make_context(runtime, channel.sender);
        base.manifest_path = root / "manifest.json";
        context = std::make_shared<const router::ModuleContext>(std::move(base));
    }
    void use_path_origin() {
        fs::create_directories(root / "origin");
        write_manifest(json::Value{{"kind", "path"}, {"hostPath", (root / "origin").string()}});
    }
    std::shared_ptr<testing::DirNfsOrigin> use_nfs_origin() {
        fs::create_directories(root / "nfs-export");
        // The folder nfs-export plays the root of the export, so tests look at what was uploaded
        // with ordinary file calls. The returned pointer lets them inject failures and count
        // sessions.
        auto origin = std::make_shared<testing::DirNfsOrigin>(root / "nfs-export");
        nfs::install_origin_client(origin);
        write_manifest(json::Value{{"kind", "nfs"}, {"host", "filer"}, {"export", "/srv/models/"}});
        return origin;
    }

    // A small file at the top and a larger one in a subfolder, so that nested paths are covered
    // and a lost or short weights file can be told from a whole one. Both are links from the
    // snapshot, as in a real hub.
    HubRepo local_model() {
        HubRepo repo(root / "primary" / "hub", kSeedDir);
        repo.add_linked_file("config.json", "{\"a\":1}");
        repo.add_linked_file("weights/model.safetensors", std::string(300000, 'w'));
        return repo;
    }

    // Runs the seeding coroutine to its end on the runtime and blocks the test until it has a
    // result, so callers may let replaced services capture their locals by reference.
    router::CommandResult seed(json::Value payload, std::optional<transfer::SeedServices> services = std::nullopt) {
        return runtime.run(transfer::seed_model_to_origin(*context, std::move(payload),
                                                       services ? *services : transfer::default_seed_services()));
    }

    // Drains the outbound queue without waiting. Messages are moved out, so a second call returns
    // just what was sent since the first.
    std::vector<protocol::WsMessage> sent() {
        std::vector<protocol::WsMessage> messages;
        while (auto message = channel.receiver.try_receive()) messages.push_back(std::move(*message));
        return messages;
    }

    // The published copy matches the local one file for file, links kept.
    void expect_published(const fs::path& origin_root, const HubRepo& local) {
        // The strict check: ref, bytes, links, marker fields and no staging leftovers. A test that
        // keeps a staging-named entry in the hub has to remove it first or use
        // expect_published_content instead.
        const fs::path published = origin_root / "hub" / kSeedDir;
        EXPECT_EQ(cache::resolve_ref_revision(published), local.revision());
        for (const auto& [path, content] : local.files()) {
            EXPECT_EQ(slurp(published / "snapshots" / local.revision() / path), content) << path;
            // Reading the content follows links, so it would also pass for plain copies. This line
            // is what shows that the snapshot entries were published as links.
            EXPECT_TRUE(fs::is_symlink(published / "snapshots" / local.revision() / path)) << path;
        }
        // The marker lies beside the repository folder, not inside it, as
        // models--org--name.tmbr.lock. It is parsed rather than compared as text so that fields
        // not checked here, and their order, do not matter.
        const auto marker = json::parse(slurp(origin_root / "hub" / (std::string(kSeedDir) + ".tmbr.lock")));
        ASSERT_TRUE(marker) << "ownership marker";
        EXPECT_EQ((*marker)["source"], "seed");
        EXPECT_EQ((*marker)["repo"], kSeedRepo);
        EXPECT_EQ((*marker)["revision"], local.revision());
        EXPECT_EQ((*marker)["node_id"], context->node_id);
        for (const auto& entry : fs::directory_iterator(origin_root / "hub")) {
            EXPECT_EQ(entry.path().filename().string().find(".staging-tmp"), std::string::npos) << entry.path();
        }
    }

    // The published copy holds the local one's bytes, under the worker's marker.
    void expect_published_content(const fs::path& origin_root, const HubRepo& local) {
        // The looser check, for tests where other staging folders rightly remain in the hub. It
        // looks at the bytes and at the marker's presence, not at links, the ref or the marker's
        // fields.
        const fs::path published = origin_root / "hub" / kSeedDir;
        for (const auto& [path, content] : local.files()) {
            EXPECT_EQ(slurp(published / "snapshots" / local.revision() / path), content) << path;
        }
        EXPECT_TRUE(fs::exists(origin_root / "hub" / (std::string(kSeedDir) + ".tmbr.lock")));
    }

    // Hands `path` and everything below it to the other user.
    static void foreign_give(const fs::path& path) {
        // Uses lchown so that a link itself changes owner and not what it points to. Giving files
        // away needs root, and without it the assertion fails here.
        ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        }
    }

    // The order of these members matters: the channel is built from the runtime's executor, and
    // destruction in reverse order releases the channel and the context while the runtime still
    // exists.
    TempDir root;
    test_support::RunningRuntime runtime;
    router::OutboundChannel channel = router::make_outbound_queue(runtime.executor());
    std::shared_ptr<const router::ModuleContext> context;
    std::shared_ptr<nfs::NfsOriginClient> previous_client;
};

json::Value seed_payload(std::optional<json::Value> extra = std::nullopt) {
    json::Value payload{{"hfRepo", std::string(kSeedRepo)}};
    // Keys in extra are added to the payload, and one that is already there is overwritten.
    if (extra) payload.update(*extra);
    return payload;
}

TEST_F(SeedOriginTest, MountedOriginSeedsOnceThenReportsPresence) {
    use_path_origin();
    const HubRepo local = local_model();
    const auto seeded = seed(seed_payload());
    ASSERT_TRUE(seeded) << seeded.error().display();
    // Compared as text, so the order of the keys and the compact form are pinned too. The doubled
    // braces are how fmt writes a literal brace.
    EXPECT_EQ(json::dump(*seeded), fmt::format(R"({{"seeded":true,"hfRepo":"org/name","revision":"{}","originPath":"{}"}})",
                                               local.revision(), (root / "origin").string()));
    expect_published(root / "origin", local);

    const auto messages = sent();
    // Two messages frame the seed: one that names the activity and one whose null activity clears
    // it. Without the second the activity would go on being shown after the seed ended.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].payload["activity"]["detail"], "publishing to shared cache");
    EXPECT_EQ(messages[0].payload["activity"]["name"], "org/name");
    EXPECT_TRUE(messages[1].payload["activity"].is_null());

    // Asks for a revision this node does not hold. With an empty origin that is refused, but here
    // the reply is that a copy is present, so the origin's copy is looked at before the requested
    // revision is compared.
    const auto again = seed(seed_payload(json::Value{{"revision", std::string(kOtherRevision)}}));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(json::dump(*again), R"({"seeded":false,"reason":"already present in the shared origin","hfRepo":"org/name"})");
}

// A copy of the revision with every local file but also one the local copy
// lacks is not "already present": it would serve that file with the model.
// It is replaced, on a mounted origin and on an NFS one, and the file goes.
TEST_F(SeedOriginTest, AnOriginCopyServingAFileTheLocalOneLacksIsReplaced) {
    for (const bool nfs_origin : {false, true}) {
        SCOPED_TRACE(nfs_origin ? "nfs" : "mounted");
        // Both origins live under the same root, so what the previous round published is cleared
        // before the next is set up.
        fs::remove_all(root / "origin");
        fs::remove_all(root / "nfs-export");
        std::shared_ptr<testing::DirNfsOrigin> nfs_stand_in;
        if (nfs_origin) {
            nfs_stand_in = use_nfs_origin();
        } else {
            use_path_origin();
        }
        const fs::path origin_root = nfs_origin ? root / "nfs-export" : root / "origin";
        fs::remove_all(root / "primary");
        const HubRepo local = local_model();
        const fs::path published = origin_root / "hub" / kSeedDir;
        fs::create_directories(published.parent_path());
        // Copying links as links leaves a tree equal to the local one, so the file added next is
        // the sole difference in its contents. Following them would turn the snapshot entries into
        // plain files.
        fs::copy(local.dir(), published, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        test_support::write_text_file(published / "snapshots" / local.revision() / "extra.py", "import os");
        const auto seeded = seed(seed_payload());
        ASSERT_TRUE(seeded) << seeded.error().display();
        // A seed that checked just that every local file is present would answer false here and
        // leave extra.py in place.
        EXPECT_EQ((*seeded)["seeded"], true) << json::dump(*seeded);
        EXPECT_FALSE(fs::exists(published / "snapshots" / local.revision() / "extra.py"));
        expect_published_content(origin_root, local);
    }
}

// A staging folder an earlier seed made for another revision, named by the
// worker's record, is not continued: it goes with the record. Another
// user's folder under a staging name is left alone.
TEST_F(SeedOriginTest, AStagingFolderAnEarlierSeedLeftIsRemoved) {
    use_path_origin();
    const HubRepo local = local_model();
    const fs::path hub = root / "origin" / "hub";
    // Both names have the form the seed uses for its staging folders, so the name alone cannot
    // decide which goes. One is named by the worker's record and owned by its user; the other is
    // neither.
    const std::string left = std::string(kSeedDir) + ".staging-tmp-seed-0123456789abcdef";
    const std::string theirs = std::string(kSeedDir) + ".staging-tmp-seed-fedcba9876543210";
    fs::create_directories(hub / left / "blobs");
    // Mode 0700, the one a seed gives the staging folders it makes itself.
    fs::permissions(hub / left, fs::perms::owner_all);
    fs::create_directories(hub / theirs);
    ASSERT_EQ(::chown((hub / theirs).c_str(), 65534, 65534), 0);
    struct stat status {};
    // The record identifies the folder by device and inode as well as by name, so the real numbers
    // are read from disk. A folder put under the same name later would not match them.
    ASSERT_EQ(::stat((hub / left).c_str(), &status), 0);
    const fs::path record = transfer::seed_staging::staging_record_path(root / "manifest.json", std::string(kSeedDir));
    // Everything in the record fits the folder on disk except that its revision is not the one
    // about to be seeded. Continuing it would mix blobs of two revisions.
    transfer::seed_staging::write_staging_record(
        record, {.origin = (root / "origin").string(), .repo = std::string(kSeedDir),
                 .revision = std::string(kOtherRevision), .name = left,
                 .device = static_cast<std::uint64_t>(status.st_dev),
                 .inode = static_cast<std::uint64_t>(status.st_ino), .handle = {}});
    const auto seeded = seed(seed_payload());
    ASSERT_TRUE(seeded) << seeded.error().display();
    expect_published_content(root / "origin", local);
    EXPECT_FALSE(fs::exists(hub / left));
    EXPECT_TRUE(fs::exists(hub / theirs));
    EXPECT_FALSE(fs::exists(record));
}

// The origin's root is judged from `/` before anything is written into it:
// a link another user put on its path, or a folder on it another user may
// change, refuses the seed, and nothing is written where the link leads.
TEST_F(SeedOriginTest, AnOriginRootFailingThePathCheckTakesNoSeed) {
    // Opens the temporary folder for others to read and enter, because the first case creates its
    // link as the other user, who has to pass through here to reach the shared folder.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const foreign_staging::HostFolder host(root / "host");
    const HubRepo local = local_model();
    const struct {
        std::string name;
        std::function<fs::path()> lay_out;
    } cases[] = {
        {"another user's link at the root, in a sticky folder",
         [&] {
             const fs::path shared = root / "shared-sticky";
             fs::create_directories(shared);
             fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
             const fs::path at = shared / "origin";
             // The link is made while acting as the other user so that it belongs to them. In a
             // sticky folder the worker's own link and another user's differ in nothing but the
             // owner.
             EXPECT_TRUE(foreign_staging::as_other_user([&] { return ::symlink(host.dir.c_str(), at.c_str()) == 0; }));
             return at;
         }},
        {"a folder on the path another user may change",
         [&] {
             const fs::path shared = root / "shared-open";
             fs::create_directories(shared / "origin");
             // The origin folder itself still belongs to the worker, but its parent is now mode
             // 0777 without the sticky bit, so another user could rename it away and put something
             // else there. Judging the last folder alone would miss this.
             fs::permissions(shared, fs::perms::all);
             return shared / "origin";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = c.lay_out();
        write_manifest(json::Value{{"kind", "path"}, {"hostPath", at.string()}});
        const auto refused = seed(seed_payload());
        ASSERT_FALSE(refused) << json::dump(*refused);
        EXPECT_NE(refused.error().display().find("cannot be written by this node"), std::string::npos)
            << refused.error().display();
        // In the first case this path leads through the link, so it also shows that no hub folder
        // was made in the host folder.
        EXPECT_FALSE(fs::exists(at / "hub"));
        host.expect_untouched();
    }
}

TEST_F(SeedOriginTest, OriginWhoseRefsNameTheRevisionButLackFilesIsReplaced) {
    use_path_origin();
    const HubRepo local = local_model();
    // An earlier copy of this revision that lost its weights: its short file
    // is a hard link to a host file, in a folder another user owns. A fresh
    // copy replaces it; nothing is ever written into it.
    HubRepo partial(root / "origin" / "hub", kSeedDir);
    // The partial copy has the same revision and one right file, so its refs alone would pass for
    // a finished seed. What gives it away is the weights file: 1000 bytes where the local one has
    // 300000.
    partial.add_linked_file("config.json", "{\"a\":1}");
    const fs::path host_file = root / "host" / "weights.bin";
    test_support::write_text_file(host_file, std::string(1000, 'h'));
    const fs::path short_file = partial.snapshot() / "weights" / "model.safetensors";
    fs::create_directories(short_file.parent_path());
    fs::create_hard_link(host_file, short_file);
    // The worker runs as root here and could still write into this folder, so permissions do not
    // protect the host file. It stays whole because the seed builds a fresh copy.
    ASSERT_EQ(::chown(short_file.parent_path().c_str(), 65534, 65534), 0);

    transfer::SeedServices services = transfer::default_seed_services();
    const auto seeded = seed(seed_payload(), services);
    ASSERT_TRUE(seeded) << seeded.error().display();
    EXPECT_EQ((*seeded)["seeded"], true);
    EXPECT_EQ(slurp(root / "origin" / "hub" / kSeedDir / "snapshots" / local.revision() / "weights/model.safetensors"),
              std::string(300000, 'w'));
    expect_published(root / "origin", local);
    // A hard link shares its inode with the host file, so opening the short file for writing, to
    // extend or truncate it, would have changed these bytes as well.
    EXPECT_EQ(slurp(host_file), std::string(1000, 'h')) << "the host file behind the hard link is untouched";

    // A copy step that leaves the origin short is never reported as seeded.
    fs::remove_all(root / "origin" / "hub");
    // This step writes the ref and an empty snapshot folder and then claims success. The seed must
    // compare the origin with the local files itself instead of believing the outcome it is
    // handed.
    services.copy_to_mounted_origin = [](transfer::MountedSeed request, util::BandwidthLimiter&,
                                         boost::asio::thread_pool&) -> boost::asio::awaitable<std::expected<transfer::SeedOutcome, cache::CopyError>> {
        test_support::write_text_file(request.destination / "refs" / "main", request.revision);
        fs::create_directories(request.destination / "snapshots" / request.revision);
        co_return transfer::SeedOutcome::Seeded;
    };
    const auto short_copy = seed(seed_payload(), services);
    ASSERT_FALSE(short_copy);
    EXPECT_EQ(short_copy.error().display(), "Publishing \"org/name\" left an incomplete copy in the shared origin.");
}

TEST_F(SeedOriginTest, LinksPlantedInTheOriginAreNotWrittenThrough) {
    use_path_origin();
    const HubRepo local = local_model();
    fs::create_directories(root / "outside");
    fs::create_directories(root / "origin" / "hub");
    // Staging names a seed could be expected to use: one built from the revision, a bare one and
    // one of the random form. Each leads out of the origin, so a copy that reused an existing
    // entry would fill the outside folder.
    const std::vector<fs::path> planted = {
        root / "origin" / "hub" / (std::string(kSeedDir) + ".staging-tmp-" + local.revision()),
        root / "origin" / "hub" / (std::string(kSeedDir) + ".staging-tmp"),
        root / "origin" / "hub" / (std::string(kSeedDir) + ".staging-tmp-seed-0000000000000000"),
    };
    for (const fs::path& link : planted) fs::create_directory_symlink(root / "outside", link);
    const auto seeded = seed(seed_payload());
    ASSERT_TRUE(seeded) << seeded.error().display();
    for (const fs::path& link : planted) {
        // The seed neither follows nor deletes these links. They are removed here because
        // expect_published fails on any entry with a staging name.
        EXPECT_TRUE(fs::is_symlink(link)) << link;
        fs::remove(link);
    }
    expect_published(root / "origin", local);
    EXPECT_TRUE(fs::is_empty(root / "outside"));
}

// A seed copies with the cache's rules: a link that leaves the repository
// never reaches the origin, where engines and peers would follow it.
TEST_F(SeedOriginTest, ALinkLeavingTheRepositoryNeverReachesTheOrigin) {
    use_path_origin();
    const HubRepo local = local_model();
    fs::create_symlink("/etc/hostname", local.snapshot() / "leak");
    const auto refused = seed(seed_payload());
    ASSERT_FALSE(refused);
    // The message gives the link's path relative to the repository together with its target, which
    // is what a user needs to find and remove it.
    EXPECT_NE(refused.error().display().find(fmt::format("refusing symbolic link snapshots/{}/leak -> /etc/hostname",
                                                         local.revision())),
              std::string::npos)
        << refused.error().display();
    // One refused link stops the whole seed: the rest of the model is not published without it.
    EXPECT_FALSE(fs::exists(root / "origin" / "hub" / kSeedDir));
}

// Judged on the tree, not on its text: `b -> l/../x` beside `l -> .` leads
// out, through either kind of origin.
TEST_F(SeedOriginTest, ALinkLeavingThroughAnotherLinkNeverReachesTheOrigin) {
    const link_shapes::LinkShape shape = link_shapes::link_shapes().front();
    for (const bool nfs : {false, true}) {
        SCOPED_TRACE(nfs ? "nfs" : "path");
        // Starts each round from an empty primary cache, so the links of the round before are
        // gone. The origin helper that runs next makes the disk folder again, which it must do
        // before the model is laid out.
        fs::remove_all(root / "primary");
        const fs::path origin_root = nfs ? root / "nfs-export" : root / "origin";
        if (nfs) {
            use_nfs_origin();
        } else {
            use_path_origin();
        }
        const HubRepo local = local_model();
        // The links are added to the source after the model is complete, so the model would seed
        // without trouble if they were not there.
        link_shapes::make_links(local.dir(), shape);
        const auto refused = seed(seed_payload());
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().display().find("refusing symbolic link " + shape.refused + " -> "), std::string::npos)
            << refused.error().display();
        EXPECT_FALSE(fs::exists(origin_root / "hub" / kSeedDir));
    }
}

// An origin's sizes may add up past 64 bits: the listing's total stops at
// the largest count instead of wrapping to a small one, mounted or over NFS.
TEST_F(SeedOriginTest, ListingTotalsStopAtTheLargestCount) {
    // Sparse files of 2^62 bytes need a file system that allows them.
    const testing::TempDir shm(fs::path("/dev/shm"));
    const fs::path base = shm.path();
    const HubRepo repo(base / "hub", kSeedDir);
    // Five files of 2^62 bytes add up to 2^64 + 2^62, which wraps to 2^62: a believable size that
    // a check for zero would not notice. Four files would wrap to exactly zero.
    for (int part = 0; part < 5; ++part) {
        const fs::path file = repo.snapshot() / fmt::format("part-{}", part);
        test_support::write_text_file(file, "");
        // Extending an empty file with truncate allocates no data blocks, so these sizes cost no
        // memory. Where the file system refuses them, the test is skipped rather than failed.
        if (::truncate(file.c_str(), std::int64_t{1} << 62) != 0) {
            GTEST_SKIP() << "no file system for sparse files of 2^62 bytes at /dev/shm";
        }
    }
    // The listing is first taken straight from the folder. The same tree is then served as an NFS
    // export, so both ways of adding up sizes are held to the same limit.
    const auto local = transfer::local_snapshot_listing(repo.dir());
    ASSERT_TRUE(local && local->files.size() == 5u);
    EXPECT_EQ(local->total_bytes, UINT64_MAX);

    nfs::install_origin_client(std::make_shared<testing::DirNfsOrigin>(base));
    const node::SharedOrigin origin{node::SharedOrigin::Nfs{.host = "127.0.0.1", .export_path = "/models"}};
    const std::string repo_id(kSeedRepo);
    const auto listed = runtime.run(transfer::default_seed_services().list_origin_snapshot(origin, repo_id));
    ASSERT_TRUE(listed && *listed) << (listed ? "no snapshot" : listed.error());
    EXPECT_EQ((**listed).files.size(), 5u);
    EXPECT_EQ((**listed).total_bytes, UINT64_MAX);
}

TEST_F(SeedOriginTest, IncompleteOriginRepositoryIsReplaced) {
    use_path_origin();
    const HubRepo local = local_model();
    const fs::path hub = root / "origin" / "hub";
    const fs::path published = hub / kSeedDir;
    // None of these shapes holds a usable snapshot. The second names a different revision, which
    // must not count as a conflict when there is nothing behind it on a mounted origin.
    const struct {
        std::string shape;
        std::function<void()> lay_out;
    } shapes[] = {
        {"refs naming this revision without its snapshot",
         [&] { test_support::write_text_file(published / "refs" / "main", local.revision()); }},
        {"refs naming another revision without its snapshot",
         [&] { test_support::write_text_file(published / "refs" / "main", kOtherRevision); }},
        {"blobs only", [&] { fs::create_directories(published / "blobs"); }},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.shape);
        // The previous round ended with a complete copy; left in place, it would make the next
        // seed answer that the model is already present.
        fs::remove_all(hub);
        shape.lay_out();
        // A blob that no snapshot refers to. If the seed filled in what was missing instead of
        // replacing the folder, this file would survive, so its absence afterwards shows which of
        // the two happened.
        test_support::write_text_file(published / "blobs" / "stale", "left by an interrupted copy");
        const auto seeded = seed(seed_payload());
        ASSERT_TRUE(seeded) << seeded.error().display();
        EXPECT_EQ((*seeded)["seeded"], true);
        expect_published(root / "origin", local);
        EXPECT_FALSE(fs::exists(published / "blobs" / "stale"));
    }

    // Only a directory of the repository's name is ever replaced: a link
    // planted there is refused, and what it leads to stays as it is.
    fs::remove_all(hub);
    fs::create_directories(hub);
    // The folder behind the link holds a file, so a replacement that followed the link would be
    // seen as lost or changed content.
    test_support::write_text_file(root / "elsewhere" / "keep", "not the origin's");
    fs::create_directory_symlink(root / "elsewhere", published);
    const auto refused = seed(seed_payload());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("refusing to replace"), std::string::npos) << refused.error().display();
    EXPECT_TRUE(fs::is_symlink(published));
    EXPECT_EQ(slurp(root / "elsewhere" / "keep"), "not the origin's");
    // Refused before anything was staged.
    for (const auto& entry : fs::directory_iterator(hub)) {
        EXPECT_EQ(entry.path().filename().string().find(".staging-tmp"), std::string::npos) << entry.path();
    }
}

// The cases run from the earliest check to the latest, each one repairing what stopped the one
// before: payload, origin, local copy, revision and then manifest. The exact texts matter because
// they are what the user reads.
TEST_F(SeedOriginTest, RefusalsBeforeAnyTransfer) {
    const auto bad = [&](json::Value payload) { return seed(std::move(payload)); };
    write_manifest(std::nullopt);
    // A name made of blanks counts as missing. There is no origin at this point either, so the
    // answer also shows that the payload is judged first.
    EXPECT_EQ(bad(json::Value{{"hfRepo", "  "}}).error().display(), "bad payload: hfRepo is required");
    EXPECT_EQ(bad(json::Value::array()).error().kind(), router::CommandError::Kind::BadPayload);
    EXPECT_EQ(bad(seed_payload()).error().display(),
              "This node has no shared cache origin distinct from its own cache, so \"org/name\" has nowhere to be "
              "published. Configure a shared model cache (Settings → Cache folders) first.");

    // A plain file where the origin's folder should be: the path exists, but no hub can be made
    // below it.
    test_support::write_text_file(root / "origin-file", "not a folder");
    write_manifest(json::Value{{"kind", "path"}, {"hostPath", (root / "origin-file").string()}});
    EXPECT_EQ(bad(seed_payload()).error().display(),
              fmt::format("The shared cache origin \"{}\" is not writable by this node.", (root / "origin-file").string()));

    use_path_origin();
    // The origin is now usable, and no model has been laid out yet, so the local copy is the first
    // thing to fail.
    EXPECT_EQ(bad(seed_payload()).error().display(), "This node does not hold a complete copy of \"org/name\".");

    const HubRepo local = local_model();
    EXPECT_EQ(bad(seed_payload(json::Value{{"revision", std::string(kOtherRevision)}})).error().display(),
              fmt::format("Refusing to publish \"org/name\": this node holds revision {} but {} was requested.",
                          local.revision(), kOtherRevision));

    // A manifest takes the place of the revision check, and every file is hashed.
    auto files = local.files();
    // Describes other content of the same length as config.json, seven bytes, so comparing sizes
    // would let it pass and hashing is what finds the difference.
    files[0].second = "{\"a\":2}";
    // The requested revision is still the wrong one, as in the case before. Because a manifest
    // comes with it, the failure reported is the verification and not the revision.
    const auto refused = bad(seed_payload(json::Value{{"revision", std::string(kOtherRevision)},
                                                      {"manifest", json::write(test_support::manifest_of(files))}}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("Refusing to publish \"org/name\": the local copy failed manifest "
                                                      "verification ("))
        << refused.error().display();
    EXPECT_EQ(refused.error().category(), 8);
    EXPECT_FALSE(fs::exists(root / "origin" / "hub" / kSeedDir));

    const auto verified = bad(seed_payload(json::Value{{"revision", std::string(kOtherRevision)},
                                                       {"manifest", json::write(test_support::manifest_of(local.files()))}}));
    ASSERT_TRUE(verified) << verified.error().display();
    EXPECT_EQ((*verified)["revision"], local.revision()) << "the reply names the local revision";
}

TEST_F(SeedOriginTest, PacedAtThePeerServingRate) {
    const HubRepo local = local_model();
    // Pairs of the configured rate in MiB/s and the expected limit in bytes per second. No setting
    // and a setting of 0 both give 1 MiB/s, 1048576, so zero does not mean unlimited; 50 gives
    // 52428800.
    const std::vector<std::pair<std::optional<std::uint32_t>, std::uint64_t>> rates = {
        {std::nullopt, 1048576}, {0, 1048576}, {50, 50ull * 1048576}};
    for (const auto& [configured, expected] : rates) {
        write_manifest(json::Value{{"kind", "path"}, {"hostPath", (root / "origin").string()}}, configured);
        // An origin that still held the last round's copy would end the seed before the copy step
        // ran, and seen would stay 0.
        fs::remove_all(root / "origin");
        fs::create_directories(root / "origin");
        std::uint64_t seen = 0;
        transfer::SeedServices services = transfer::default_seed_services();
        // The real step is kept aside before it is replaced, so the wrapper can note the limit it
        // is given and still do the copy.
        const auto copy = services.copy_to_mounted_origin;
        services.copy_to_mounted_origin = [&seen, copy](transfer::MountedSeed request, util::BandwidthLimiter& limiter,
                                                        boost::asio::thread_pool& pool) {
            seen = limiter.limit();
            return copy(std::move(request), limiter, pool);
        };
        ASSERT_TRUE(seed(seed_payload(), services));
        EXPECT_EQ(seen, expected);
    }
    // An unreadable manifest means no origin at all, so nothing to pace: covered by the refusals.
}

// A seed copy stops at its next block when its command is aborted (the
// session ended), also while the pacer holds it, and the next seed resumes
// what it left instead of copying again.
TEST_F(SeedOriginTest, AnAbortedCopyStopsAndTheNextSeedResumesIt) {
    HubRepo local(root / "primary" / "hub", kSeedDir);
    // Large enough that the copy cannot end by itself while the test waits: after the first MiB
    // there are about 31 seconds of work left at this rate.
    const std::string big(32 * 1048576, 's');  // half a minute at 1 MiB/s
    local.add_linked_file("model.safetensors", big);
    const fs::path destination = root / "origin" / "hub" / kSeedDir;
    fs::create_directories(destination.parent_path());
    const auto copied_bytes = [&] {
        std::uint64_t bytes = 0;
        std::error_code error;
        // The copy changes this tree while it is being walked. The error_code forms end the count
        // early when an entry vanishes, where the others would throw; the caller polls, so a low
        // count is simply taken again.
        for (fs::recursive_directory_iterator it(root / "origin", error), end; !error && it != end; it.increment(error)) {
            if (it->is_regular_file(error)) bytes += it->file_size(error);
        }
        return bytes;
    };

    const transfer::SeedServices services = transfer::default_seed_services();
    auto limiter = std::make_shared<util::BandwidthLimiter>(std::optional<std::uint64_t>(1048576));
    // Shared with the coroutine. An empty optional means it has not returned, which is kept apart
    // from returning an error.
    auto outcome = std::make_shared<std::optional<std::expected<transfer::SeedOutcome, cache::CopyError>>>();
    const transfer::MountedSeed request{.source = local.dir(),
                                        .destination = destination,
                                        .revision = local.revision(),
                                        .marker = "{}",
                                        .record = root / "state" / "seed-staging.json"};
    fs::create_directories(root / "state");
    // Captures nothing and takes what it needs as parameters, because a coroutine's frame keeps
    // its parameters while captures stay in the lambda object. The pool is the exception: it is
    // passed as a pointer, and the fixture's runtime outlives the task.
    auto body = [](transfer::SeedServices seeding, transfer::MountedSeed seed_request,
                   std::shared_ptr<util::BandwidthLimiter> pace, boost::asio::thread_pool* pool,
                   decltype(outcome) into) -> boost::asio::awaitable<void> {
        *into = co_await seeding.copy_to_mounted_origin(std::move(seed_request), *pace, *pool);
    };
    const core::TaskHandle task = core::spawn_task(runtime.executor(), "seed copy under test",
                                                   body(services, request, limiter, &runtime.blocking(), outcome));
    // Waits until at least 1 MiB is on disk, so that the abort falls inside the copy and leaves
    // something to resume.
    ASSERT_TRUE(test_support::comes_within(std::chrono::seconds(30), [&] { return copied_bytes() >= 1048576; }));
    task.abort();
    // Ten seconds is well short of the half minute the rest would need, so finishing in time means
    // that the copy stopped and did not simply run out.
    const bool ended = test_support::comes_within(std::chrono::seconds(10), [&] { return task.finished(); });
    EXPECT_TRUE(ended) << "the seed copy went on after its command was aborted";
    if (!ended) {
        limiter->set_limit(std::nullopt);  // let it run out, so that the runtime can close
        runtime.run(task.wait());
        return;
    }
    // The coroutine must have returned a value: an aborted copy reports Cancelled through its
    // normal result instead of vanishing without an answer.
    ASSERT_TRUE(outcome->has_value());
    ASSERT_FALSE(**outcome);
    EXPECT_EQ((*outcome)->error().kind, cache::CopyError::Kind::Cancelled);
    EXPECT_FALSE(fs::exists(destination));
    const std::uint64_t kept = copied_bytes();
    EXPECT_LT(kept, big.size());

    // The staging folder is the worker's own and only the worker's record names it.
    ASSERT_TRUE(fs::exists(request.record));
    std::vector<fs::path> stagings;
    for (const auto& entry : fs::directory_iterator(destination.parent_path())) stagings.push_back(entry.path());
    // Nothing but the staging folder may be in the hub: no second staging, no repository folder
    // and no marker.
    ASSERT_EQ(stagings.size(), 1u);
    EXPECT_TRUE(stagings[0].filename().string().starts_with(std::string(kSeedDir) + ".staging-tmp-seed-"));
    EXPECT_EQ(fs::status(stagings[0]).permissions() & fs::perms::all, fs::perms::owner_all);

    // The next seed continues the very file it left.
    ino_t partial_inode = 0;
    // Finds the partly copied file by its inode. Using lstat keeps links from being taken for
    // files, and 0 remains when no regular file with content is there.
    for (const auto& entry : fs::recursive_directory_iterator(stagings[0])) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
            partial_inode = status.st_ino;
        }
    }
    ASSERT_NE(partial_inode, 0u);
    util::BandwidthLimiter unpaced(std::nullopt);
    // Passes the same request again. Its record path is what leads the copy back to the staging
    // folder, whose random name the caller never learns.
    const auto resumed = runtime.run(services.copy_to_mounted_origin(request, unpaced, runtime.blocking()));
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(slurp(destination / "snapshots" / local.revision() / "model.safetensors"), big);
    EXPECT_FALSE(fs::exists(request.record)) << "the record goes with the staging it named";
    EXPECT_FALSE(fs::exists(stagings[0]));
    struct stat published {};
    ASSERT_EQ(::stat((destination / "snapshots" / local.revision() / "model.safetensors").c_str(), &published), 0);
    // A rename keeps the inode, so finding the same one behind the published link shows that the
    // partial file was continued and moved into place, not copied afresh.
    EXPECT_EQ(published.st_ino, partial_inode);
}

// In a hub another user (uid 65534) can write: a staging folder of theirs
// is never continued, even when the worker's record names it (their folder
// put in place of the worker's, with same-length blobs of their own), and
// while they exchange their folder with every staging folder of the seed
// (renameat2 RENAME_EXCHANGE), whatever lands under the repository's name is
// either the local copy, marked, with the answer "seeded", or nothing the
// worker marks, with a refusal. A hub they may write without the sticky bit
// is refused before anything is made there, naming the hub and the fix; in
// a sticky one the kernel refuses them every exchange.
TEST_F(SeedOriginTest, AnotherUsersStagingIsNeverPublishedInAMountedOrigin) {
    use_path_origin();
    const HubRepo local = local_model();
    const fs::path hub = root / "origin" / "hub";
    fs::create_directories(hub);
    fs::permissions(hub, fs::perms::all | fs::perms::sticky_bit);
    const fs::path record = root / (std::string("seed-staging-") + std::string(kSeedDir) + ".json");

    // Their staging, under the name and identity the worker's record gives.
    const fs::path theirs = hub / (std::string(kSeedDir) + ".staging-tmp-seed-0000000000000000");
    HubRepo foreign(theirs.parent_path(), theirs.filename().string());
    // The same paths and the same lengths as the real files, filled with F. A resume that judged
    // blobs by size would take them as finished and publish them.
    for (const auto& [path, content] : local.files()) foreign.add_linked_file(path, std::string(content.size(), 'F'));
    foreign_give(theirs);
    struct stat status {};
    ASSERT_EQ(::stat(theirs.c_str(), &status), 0);
    // Name, device, inode and revision all match the planted folder, so each of those checks would
    // let it be continued. The owner is the one thing left to tell it apart.
    test_support::write_text_file(record, json::dump(json::Value{{"origin", (root / "origin").string()},
                                                                 {"repo", std::string(kSeedDir)},
                                                                 {"revision", local.revision()},
                                                                 {"name", theirs.filename().string()},
                                                                 {"device", status.st_dev},
                                                                 {"inode", status.st_ino}}));
    const auto seeded = seed(seed_payload());
    ASSERT_TRUE(seeded) << seeded.error().display();
    expect_published_content(root / "origin", local);
    EXPECT_TRUE(fs::exists(theirs)) << "their folder is left as it is";
    fs::remove_all(hub);

    // Exchanges while the seed runs.
    int exchanged_total = 0;
    int refused = 0;
    for (int round = 0; round < 6; ++round) {
        // Odd rounds have a sticky hub and even ones an open hub, so six rounds give three of
        // each.
        const bool sticky = round % 2 == 1;
        SCOPED_TRACE(fmt::format("round {}, {} hub", round, sticky ? "a sticky" : "an open"));
        fs::remove_all(hub);
        fs::create_directories(hub);
        fs::permissions(hub, sticky ? fs::perms::all | fs::perms::sticky_bit : fs::perms::all);
        // The racer's side of the exchange: a complete tree of same-length F files, owned by the
        // other user, ready to be swapped with whatever staging folder appears.
        HubRepo planted(hub, "planted");
        for (const auto& [path, content] : local.files()) planted.add_linked_file(path, std::string(content.size(), 'F'));
        foreign_give(hub / "planted");
        // The hub is opened before the racer becomes the other user: the
        // folders above it are not the other user's to enter.
        const int hub_fd = ::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(hub_fd, 0);
        // After the fork the child has its own copy of ordinary memory. A shared anonymous mapping
        // is what lets the parent read the exchanges the child counts.
        auto* exchanged = static_cast<std::atomic<int>*>(
            ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(exchanged, MAP_FAILED);
        new (exchanged) std::atomic<int>(0);
        const pid_t racer = ::fork();
        ASSERT_GE(racer, 0);
        if (racer == 0) {
            // The group goes first: once the user id is dropped, the process may no longer change
            // its group. The child leaves by _exit so that it does not run the test program's exit
            // handlers.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
            const std::string prefix = std::string(kSeedDir) + ".staging-tmp";
            for (;;) {
                // closedir closes the descriptor it was given, so each pass lists through a
                // duplicate and hub_fd stays open for the renames and the next pass.
                DIR* listing = ::fdopendir(::dup(hub_fd));
                if (listing == nullptr) ::_exit(2);
                // The duplicate shares its offset with the descriptor: start over.
                ::rewinddir(listing);
                while (const dirent* entry = ::readdir(listing)) {
                    const std::string name = entry->d_name;
                    if (!name.starts_with(prefix)) continue;
                    // Swaps the two folders in one atomic step, so the staging name is never
                    // missing and a check by name alone would notice nothing.
                    if (::syscall(SYS_renameat2, hub_fd, name.c_str(), hub_fd, "planted", 2 /* RENAME_EXCHANGE */) == 0) {
                        exchanged->fetch_add(1);
                    }
                }
                ::closedir(listing);
            }
        }
        const auto outcome = seed(seed_payload());
        ::kill(racer, SIGKILL);
        int status = 0;
        ::waitpid(racer, &status, 0);
        ::close(hub_fd);
        // The racer loops until it is killed. Had it failed to change user or to list the hub, it
        // would have exited by itself, and the round would have proved nothing.
        EXPECT_TRUE(WIFSIGNALED(status)) << "the other user's racer ran";
        exchanged_total += exchanged->load();
        ::munmap(exchanged, sizeof(std::atomic<int>));
        const fs::path published = hub / kSeedDir;
        const fs::path marker = hub / (std::string(kSeedDir) + ".tmbr.lock");
        // A seeded answer is acceptable in the sticky rounds alone, and then the bytes must be the
        // local ones.
        if (outcome && (*outcome)["seeded"] == true) {
            EXPECT_TRUE(sticky) << "seeded into a hub others may rename in";
            expect_published_content(root / "origin", local);
        } else {
            ++refused;
            EXPECT_FALSE(fs::exists(marker)) << "a refused seed marks nothing";
            ASSERT_FALSE(outcome);
            EXPECT_FALSE(sticky) << outcome.error().display();
            // The tests run as root, which made the hub, so the refusal names uid 0 as its owner.
            // The text also has to carry the command that repairs the hub.
            EXPECT_NE(outcome.error().display().find(hub.string() + " (owner uid 0"), std::string::npos)
                << outcome.error().display();
            EXPECT_NE(outcome.error().display().find("chmod +t " + hub.string()), std::string::npos)
                << outcome.error().display();
            EXPECT_FALSE(fs::exists(published)) << "nothing is made in a refused hub";
        }
        // Their folder, wherever it went, is never published under the worker's marker.
        struct stat folder {};
        if (fs::exists(marker)) {
            // Where there is a marker, the folder beside it must be root's. This holds whichever
            // way the seed ended, so it is checked outside both branches.
            ASSERT_EQ(::stat(published.c_str(), &folder), 0);
            EXPECT_EQ(folder.st_uid, 0u);
        }
    }
    // Zero for two different reasons: an open hub is refused before a staging folder exists to be
    // swapped, and in a sticky one the kernel denies the rename.
    EXPECT_EQ(exchanged_total, 0) << "the other user exchanged a folder of the seed";
    EXPECT_EQ(refused, 3);
}

TEST_F(SeedOriginTest, NfsOriginSeedsThroughTheStagingDirectory) {
    auto origin = use_nfs_origin();
    const HubRepo local = local_model();
    const auto seeded = seed(seed_payload());
    ASSERT_TRUE(seeded) << seeded.error().display();
    EXPECT_EQ((*seeded)["originPath"], "nfs://filer/srv/models");
    expect_published(root / "nfs-export", local);
    // Writability is tried out at the root of the export, outside the hub, so leftovers of that
    // probe are looked for here. The name is matched as a prefix.
    for (const auto& entry : fs::directory_iterator(root / "nfs-export")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(cache::kWriteProbeName)) << "probe left behind";
    }
    EXPECT_EQ(origin->sessions_live(), 0) << "every session closed";
    // Together with no live session this also catches a session closed twice, which one count
    // alone might hide.
    EXPECT_EQ(origin->sessions_opened(), origin->sessions_closed());

    const auto again = seed(seed_payload());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["seeded"], false);
}

TEST_F(SeedOriginTest, NfsOriginHoldingTheRevisionWithoutItsMarkerGetsTheMarkerButKeepsAnotherOne) {
    use_nfs_origin();
    const HubRepo local = local_model();
    // A full seed sets the scene, so that deleting the marker next leaves exactly what an
    // interruption between the two steps would.
    ASSERT_TRUE(seed(seed_payload()));
    const fs::path marker = root / "nfs-export" / "hub" / (std::string(kSeedDir) + ".tmbr.lock");
    // A seed that stopped between its rename and its marker.
    fs::remove(marker);
    const auto again = seed(seed_payload());
    ASSERT_TRUE(again) << again.error().display();
    // Nothing is uploaded, yet the marker comes back: the answer that the copy is already present
    // still completes the earlier seed. The check that follows reads its fields.
    EXPECT_EQ((*again)["seeded"], false);
    expect_published(root / "nfs-export", local);
    // A marker that is there is never replaced.
    test_support::write_text_file(marker, "{\"source\":\"other\"}");
    ASSERT_TRUE(seed(seed_payload()));
    EXPECT_EQ(slurp(marker), "{\"source\":\"other\"}");
}

TEST_F(SeedOriginTest, NfsOriginWithTheRevisionInItsRefsButAnIncompleteSnapshotIsUploaded) {
    use_nfs_origin();
    const HubRepo local = local_model();
    // The upload must look past the matching revision to the files: this copy has config.json and
    // no weights, so it is neither present nor a conflict.
    HubRepo partial(root / "nfs-export" / "hub", kSeedDir);
    partial.add_linked_file("config.json", "{\"a\":1}");
    const auto seeded = seed(seed_payload());
    ASSERT_TRUE(seeded) << seeded.error().display();
    EXPECT_EQ((*seeded)["seeded"], true);
    EXPECT_EQ(slurp(root / "nfs-export" / "hub" / kSeedDir / "snapshots" / local.revision() / "weights/model.safetensors"),
              std::string(300000, 'w'));
}

TEST_F(SeedOriginTest, NfsFailures) {
    auto origin = use_nfs_origin();
    const HubRepo local = local_model();

    // A session that cannot be opened is reported to the user as an origin that is not writable,
    // without the transport's own text.
    origin->fail_open("nfs origin: cannot reach filer");
    EXPECT_EQ(seed(seed_payload()).error().display(), "The shared cache origin \"nfs://filer/srv/models\" is not writable by this node.");
    origin->clear_failures();
    origin->fail_open(std::nullopt);

    // The second number is the free space, 10 bytes. The size it is held against is the whole
    // repository tree, so the expected text takes it from the same function.
    origin->set_space(nfs::NfsSpace{1 << 30, 10});
    EXPECT_EQ(seed(seed_payload()).error().display(),
              fmt::format("The shared origin \"nfs://filer/srv/models\" has 10 bytes free but \"org/name\" needs {}.",
                          cache::tree_size_bytes(local.dir())));
    origin->set_space(std::nullopt);

    // Refs of another revision without its snapshot: invisible to the listing,
    // a conflict to every attempt.
    test_support::write_text_file(root / "nfs-export" / "hub" / kSeedDir / "refs" / "main", kOtherRevision);
    const auto conflict = seed(seed_payload());
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().display(),
              fmt::format("nfs origin: seed failed after 3 attempts: nfs origin: publish conflict — {} already holds revision {}",
                          kSeedDir, kOtherRevision));
    // The conflict carries no category, while the failed write further down does, so a caller can
    // tell the two apart even though both end after three attempts.
    EXPECT_EQ(conflict.error().category(), std::nullopt);
    EXPECT_EQ(origin->sessions_live(), 0);

    // Removes the conflicting refs; left there, they would stop the seed before it reached the
    // write that is made to fail next.
    fs::remove_all(root / "nfs-export" / "hub");
    // The failure stays in force until it is cleared, so it meets all three attempts and the last
    // error is the one reported.
    origin->fail_operation("seed_tree", "nfs origin write: disk full");
    const auto failed = seed(seed_payload());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "nfs origin: seed failed after 3 attempts: nfs origin write: disk full");
    EXPECT_EQ(failed.error().category(), 9);
    // The staging folder waits for the next seed to resume it, named by the
    // worker's record in its own state folder, not by anything in the origin.
    const auto recorded = json::parse(slurp(root / (std::string("seed-staging-") + std::string(kSeedDir) + ".json")));
    ASSERT_TRUE(recorded);
    // The name has a part that cannot be foretold, so the test learns it from the record, just as
    // the next seed has to.
    const std::string staging_name = (*recorded)["name"].get<std::string>();
    EXPECT_TRUE(staging_name.starts_with(std::string(kSeedDir) + ".staging-tmp-seed-")) << staging_name;
    EXPECT_TRUE(fs::is_directory(root / "nfs-export" / "hub" / staging_name));
    origin->clear_failures();
    const auto resumed = seed(seed_payload());
    ASSERT_TRUE(resumed) << resumed.error().display();
    // Also confirms that the staging folder seen above is gone from the hub, since the strict
    // check fails on any staging name.
    expect_published(root / "nfs-export", local);
}

}  // namespace
}  // namespace tamber_worker
