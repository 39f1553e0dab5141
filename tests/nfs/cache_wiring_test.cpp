// The cache's NFS origin paths against a real NFSv3 server (nfs-ganesha),
// through the process's NFS client: the inventory listing agrees with the
// listing of the same tree read as a mounted path, a whole repository is
// copied into the primary cache byte for byte, and a staging from the origin
// never puts a link leading out of a repository into the primary cache.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/cache_status.hpp"
#include "cache/copy_reports.hpp"
#include "cache/foreign_staging.hpp"
#include "cache/other_user.hpp"
#include "cache/hub_layout.hpp"
#include "cache/link_shapes.hpp"
#include "cache/listing_fixture.hpp"
#include "cache/origin_copy.hpp"
#include "cache/origin_listing.hpp"
#include "nfs/origin.hpp"
#include "router/model_inventory.hpp"
#include "router/outbound_queue.hpp"
#include "support/area_staging.hpp"
#include "support/config_fixtures.hpp"
#include "support/enrollment_env.hpp"
#include "support/file_helpers.hpp"
#include "support/ganesha_server.hpp"
#include "support/session_harness.hpp"
#include "transfer/multi_source_fetch.hpp"
#include "transfer/seed_origin.hpp"
#include "transfer/stage_model.hpp"
#include "util/bandwidth_limiter.hpp"
#include "util/file_at.hpp"
#include "util/json.hpp"

namespace tamber_worker::cache_wiring_tests {
namespace {

namespace fs = std::filesystem;
using namespace listing_fixture;

// The server of the other NFS tests of this program: one server per machine
// at a time, so that no other server's registration with the shared
// portmapper replaces this one's while the portmapper test runs.
// Below the kernel's ephemeral range, so no outgoing connection takes them.
constexpr std::uint16_t kNfsPort = 20049;
constexpr std::uint16_t kMountPort = 20050;

std::vector<std::string> wiring_ids_of(const std::vector<cache::OriginInventoryEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.hf_repo);
    return ids;
}

class CacheOnRealNfsOrigin : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server = testing::GaneshaServer::on_ports(kNfsPort, kMountPort, why);
        if (server == nullptr) {
            if (testing::GaneshaServer::required()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        nfs::install_origin_client(nullptr);
        // A folder no earlier run used (--gtest_repeat): the server keeps what
        // it saw of a folder that was removed beside it.
        static std::atomic<unsigned> runs{0};
        name = fmt::format("{}-run{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), runs++);
        fs::remove_all(root());
        fs::create_directories(root() / "hub");
    }

    [[nodiscard]] fs::path root() const { return server->export_dir() / name; }
    [[nodiscard]] node::SharedOrigin origin() const { return node::SharedOrigin{server->origin(name)}; }

    testing::GaneshaServer* server = nullptr;
    std::string name;
};

TEST_F(CacheOnRealNfsOrigin, InventoryListingMatchesTheMountedListingOfTheSameTree) {
    const fs::path hub = root() / "hub";
    complete_repo(hub, "models--org--beta", 20);
    complete_repo(hub, "models--org--alpha", 10);
    test_support::write_text_file(hub / "models--org--broken" / "refs" / "main", std::string(40, 'b'));
    PrivateModelRepo valid(hub, "mine");
    PrivateModelRepo without_sidecar(hub, "lost", false);
    auto linked = test_support::HubRepo(hub, "models--org--gamma");
    linked.add_linked_file("sub/weights.bin", std::string(100, 'w'));
    linked.add_linked_file("config.json", "{}");

    boost::asio::thread_pool pool{2};
    const auto listed = testing::run_to_end(cache::list_origin_inventory(origin(), 100, pool));
    ASSERT_TRUE(listed) << listed.error();
    const auto mounted = cache::list_path_origin_inventory(root(), 100);
    EXPECT_EQ(wiring_ids_of(*listed), (std::vector<std::string>{"org/alpha", "org/beta", "org/gamma", "tmbr/mine"}));
    ASSERT_EQ(listed->size(), mounted.size());
    for (std::size_t index = 0; index < mounted.size(); ++index) {
        EXPECT_EQ((*listed)[index].revision, mounted[index].revision) << mounted[index].hf_repo;
        // Over NFS a link counts with its own size (the length of its target text).
        std::uint64_t links = 0;
        for (const auto& entry : fs::recursive_directory_iterator(hub / cache::repo_dir_name(mounted[index].hf_repo))) {
            if (entry.is_symlink()) links += fs::read_symlink(entry.path()).string().size();
        }
        EXPECT_EQ((*listed)[index].size_bytes, mounted[index].size_bytes + links) << mounted[index].hf_repo;
        EXPECT_EQ((*listed)[index].private_metadata, mounted[index].private_metadata) << mounted[index].hf_repo;
    }
}

TEST_F(CacheOnRealNfsOrigin, WholeRepositoryCopyLandsTheTreeWithItsLinks) {
    test_support::HubRepo repo(root() / "hub", "models--org--name");
    const std::string big(9 * 1024 * 1024 + 5, 'b');
    const std::string small(1000, 's');
    repo.add_linked_file("model.safetensors", big);
    repo.add_plain_file("config.json", small);
    fs::create_symlink("config.json", repo.snapshot() / "alias.json");

    testing::TempDir local;
    test_support::RunningRuntime runtime{2, 2};
    test_support::CopyReports reports;
    const fs::path destination = local / "primary" / "hub" / "models--org--name";
    cache::OriginCopyRequest request{
        .repo_id = "org/name",
        .repo_dir = destination,
        .origin = origin(),
        .progress = reports.callback(),
        .policy = cache::ReplacePolicy::OwnedOnly,
        .blocking = &runtime.blocking(),
    };
    const auto fetched = runtime.run(cache::fetch_whole_repo_nfs(request));
    ASSERT_TRUE(fetched) << fetched.error();
    const fs::path snapshot = destination / "snapshots" / std::string(test_support::kRevisionA);
    EXPECT_TRUE(testing::read_text(snapshot / "model.safetensors") == big);
    EXPECT_EQ(testing::read_text(snapshot / "alias.json"), small);
    EXPECT_TRUE(fs::is_symlink(snapshot / "alias.json"));
    EXPECT_TRUE(cache::has_resolved_snapshot(destination));
}

// Links are judged through the walked tree's own links, as the kernel would
// resolve them: those leading out are refused by name before anything is
// fetched, the others land as they are.
TEST_F(CacheOnRealNfsOrigin, WholeRepositoryCopyJudgesLinksOnTheTree) {
    testing::TempDir local;
    test_support::RunningRuntime runtime{2, 2};
    const std::vector<link_shapes::LinkShape> shapes = link_shapes::link_shapes();
    for (std::size_t index = 0; index < shapes.size(); ++index) {
        const link_shapes::LinkShape& shape = shapes[index];
        SCOPED_TRACE(shape.name);
        const std::string repo_id = fmt::format("org/shape{}", index);
        test_support::HubRepo repo(root() / "hub", cache::repo_dir_name(repo_id));
        repo.add_plain_file("config.json", "{}");
        repo.add_linked_file("model.safetensors", "weights");
        link_shapes::make_links(repo.dir(), shape);
        const fs::path destination = local / "primary" / "hub" / cache::repo_dir_name(repo_id);
        cache::OriginCopyRequest request{
            .repo_id = repo_id,
            .repo_dir = destination,
            .origin = origin(),
            .policy = cache::ReplacePolicy::OwnedOnly,
            .blocking = &runtime.blocking(),
        };
        const auto fetched = runtime.run(cache::fetch_whole_repo_nfs(request));
        if (!shape.refused.empty()) {
            ASSERT_FALSE(fetched);
            EXPECT_NE(fetched.error().find("refusing symbolic link " + shape.refused + " -> "), std::string::npos)
                << fetched.error();
            EXPECT_FALSE(fs::exists(destination));
            continue;
        }
        ASSERT_TRUE(fetched) << fetched.error();
        EXPECT_TRUE(cache::has_resolved_snapshot(destination));
        for (const auto& [path, target] : shape.links) EXPECT_EQ(fs::read_symlink(destination / path), target) << path;
    }
}

// The status task and a status command (or another node) probe the origin at
// the same moment: each probe must see the origin writable, and none may leave
// its probe file behind.
TEST_F(CacheOnRealNfsOrigin, ProbesAtTheSameMomentAllFindTheOriginWritable) {
    constexpr int kProbes = 8;
    test_support::RunningRuntime runtime{4, 2};
    node::CacheRoots roots;
    roots.shared_origin = origin();
    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<std::optional<cache::CacheDiskStatus>>> rows;
        for (int probe = 0; probe < kProbes; ++probe) {
            rows.push_back(boost::asio::co_spawn(runtime.io(),
                                                 cache::shared_origin_status_row(roots, 0, runtime.blocking()),
                                                 boost::asio::use_future));
        }
        for (auto& row : rows) {
            const auto status = row.get();
            ASSERT_TRUE(status);
            EXPECT_TRUE(status->exists && status->readable);
            EXPECT_TRUE(status->writable) << "round " << round;
        }
    }
    for (const auto& entry : fs::directory_iterator(root())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(cache::kWriteProbeName)) << entry.path();
    }
}

// Keeps no inventory: the staging below needs none.
class WiringNoInventory final : public router::ModelInventory {
public:
    router::InventorySnapshot latest_snapshot() const override { return {}; }
    void rescan(const fs::path& /*manifest_path*/) override {}
};

// Whether `path` lies in `folder` (both canonical).
bool lies_within(const fs::path& path, const fs::path& folder) {
    const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// A node whose primary cache disk is a local folder and whose shared origin
// is the real server: the whole staging pipeline, and what the controller's
// reply says.
class StagingFromRealNfsOrigin : public CacheOnRealNfsOrigin {
protected:
    void SetUp() override {
        CacheOnRealNfsOrigin::SetUp();
        if (IsSkipped() || HasFailure()) return;
        env.set("TMBR_ENGINE_RUNTIME", "process");
        fs::create_directories(primary());
        use_origin(name);
    }

    // The node's origin: the folder `subpath` of the export.
    void use_origin(const std::string& subpath) {
        nfs_origin = server->origin(subpath);
        const nfs::NfsOrigin& nfs = nfs_origin;
        json::Value document{
            {"image", "tamber/worker:test"},
            {"dataRoot", local.path().string()},
            {"cacheDisks", json::Value::array({json::Value{{"hostPath", primary().string()}}})},
            {"sharedOrigin", json::Value{{"kind", "nfs"},
                                         {"host", nfs.host},
                                         {"export", nfs.export_path},
                                         {"subpath", subpath},
                                         {"nfsPort", *nfs.nfs_port},
                                         {"mountPort", *nfs.mount_port}}},
        };
        test_support::write_text_file(local / "manifest.json", json::dump(document));
    }

    std::expected<transfer::StagedModelRoot, router::CommandError> stage(const std::string& repo_id,
                                                                         std::string_view revision) {
        router::ModuleContext base = *test_support::make_context(runtime, channel.sender, inventory);
        base.manifest_path = local / "manifest.json";
        transfer::StageModelRequest request;
        request.context = std::make_shared<const router::ModuleContext>(std::move(base));
        request.model.hf_repo = repo_id;
        request.model.source = "huggingface";
        request.model.revision = std::string(revision);
        request.operation_id = "op-1";
        return runtime.run(transfer::stage_model(std::move(request)));
    }

    // The whole-repository fetch alone, into the primary hub.
    std::expected<void, std::string> fetch(const std::string& repo_id) {
        cache::OriginCopyRequest request{
            .repo_id = repo_id,
            .repo_dir = cache::hub_repo_dir(primary(), repo_id),
            .origin = node::SharedOrigin{nfs_origin},
            .policy = cache::ReplacePolicy::OwnedOnly,
            .blocking = &runtime.blocking(),
        };
        return runtime.run(cache::fetch_whole_repo_nfs(request));
    }

    // Changes the origin through the server, as another worker seeding it
    // would: the server then knows of the change (a change made beside it, on
    // its disk, may be answered from its cache).
    template <class Change>
    void change_origin(Change change) {
        const auto changed = testing::run_to_end([&]() -> boost::asio::awaitable<nfs::NfsResult<void>> {
            const std::shared_ptr<nfs::NfsOriginClient> client = nfs::origin_client();
            auto opened = co_await client->open(nfs_origin);
            if (!opened) co_return std::unexpected(opened.error());
            auto result = co_await change(**opened);
            co_await (*opened)->close();
            co_return result;
        }());
        ASSERT_TRUE(changed) << changed.error();
    }

    [[nodiscard]] fs::path primary() const { return local / "primary"; }

    // A scratch file standing for a host file: nothing of it may reach the
    // primary cache.
    void plant_host_file() const { test_support::write_text_file(host_file(), kHostSecret); }
    [[nodiscard]] fs::path host_file() const { return local / "host" / "secret"; }

    // Every link below the primary hub resolves, if at all, inside the
    // repository (or staging) folder it lies in, and no file there holds the
    // host file's bytes.
    void expect_nothing_from_outside() const {
        const fs::path hub = cache::hub_dir(primary());
        if (!fs::exists(hub)) return;
        for (const auto& top : fs::directory_iterator(hub)) {
            if (!top.is_directory() || top.is_symlink()) continue;
            const fs::path folder = fs::canonical(top.path());
            for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
                if (entry.is_symlink()) {
                    std::error_code error;
                    const fs::path resolved = fs::canonical(entry.path(), error);
                    if (!error) {
                        EXPECT_TRUE(lies_within(resolved, folder))
                            << entry.path() << " -> " << fs::read_symlink(entry.path()) << " resolves to " << resolved;
                    }
                } else if (entry.is_regular_file()) {
                    EXPECT_NE(testing::read_text(entry.path()), kHostSecret) << entry.path();
                }
            }
        }
    }

    static constexpr std::string_view kHostSecret = "host secret: root-readable bytes";

    testing::ScopedEnv env;
    testing::TempDir local;
    test_support::RunningRuntime runtime;
    router::OutboundChannel channel = router::make_outbound_queue(runtime.executor());
    test_support::FrameDrain drain{runtime, std::move(channel.receiver)};
    std::shared_ptr<WiringNoInventory> inventory = std::make_shared<WiringNoInventory>();
    nfs::NfsOrigin nfs_origin;
};

// The handle of `path` ("/"-separated) below the session's root.
boost::asio::awaitable<nfs::NfsResult<nfs::NfsFileHandle>> wiring_handle_of(nfs::NfsSession& session,
                                                                           const std::string& path) {
    nfs::NfsFileHandle handle = session.root();
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, slash - start);
        auto found = co_await session.lookup(handle, part);
        if (!found) co_return std::unexpected(found.error());
        if (!*found) co_return std::unexpected("missing " + path);
        handle = std::move((*found)->handle);
        start = slash + 1;
    }
    co_return handle;
}

// Chains of links as long as the kernel follows (40) stage from the origin as
// they would from the same folder mounted; one more is refused by name.
TEST_F(StagingFromRealNfsOrigin, AChainOfFortyLinksStagesOneMoreIsRefusedByName) {
    const std::string revision(test_support::kRevisionA);
    // Both laid out before the server looks at any.
    for (const int links : {40, 41}) {
        test_support::HubRepo repo(root() / "hub", cache::repo_dir_name(fmt::format("org/chain{}", links)));
        repo.add_plain_file("config.json", "{}");
        test_support::write_text_file(repo.dir() / "blobs" / "weights", "weights");
        // The snapshot's link, then hops/l1 … l{links-1}, the last to the blob.
        for (int hop = 1; hop + 1 < links; ++hop) {
            fs::create_directories(repo.dir() / "hops");
            fs::create_symlink(fmt::format("l{}", hop + 1), repo.dir() / "hops" / fmt::format("l{}", hop));
        }
        fs::create_symlink("../blobs/weights", repo.dir() / "hops" / fmt::format("l{}", links - 1));
        fs::create_symlink("../../hops/l1", repo.snapshot() / "model.safetensors");
    }
    for (const int links : {40, 41}) {
        SCOPED_TRACE(links);
        const std::string repo_id = fmt::format("org/chain{}", links);
        const auto staged = stage(repo_id, revision);
        if (links == 40) {
            ASSERT_TRUE(staged) << staged.error().display();
            const fs::path snapshot = cache::hub_repo_dir(primary(), repo_id) / "snapshots" / revision;
            EXPECT_EQ(testing::read_text(snapshot / "model.safetensors"), "weights");
        } else {
            ASSERT_FALSE(staged);
            const std::string reply = staged.error().display();
            EXPECT_NE(reply.find("symlink chain too deep: snapshot link model.safetensors -> ../../hops/l1"),
                      std::string::npos)
                << reply;
        }
    }
    expect_nothing_from_outside();
}

// A link that climbs out of its repository and comes back into it by name
// stages from the origin as from the same folder mounted; one that comes
// back into another repository is refused by name.
TEST_F(StagingFromRealNfsOrigin, ALinkThatComesBackIntoItsOwnRepositoryStagesAsFromAMountedOrigin) {
    const std::string revision(test_support::kRevisionA);
    const std::string blob = test_support::sha256_hex("weights");
    // Both laid out before the server looks at either.
    test_support::HubRepo back(root() / "hub", "models--org--back");
    back.add_linked_file("model.safetensors", "weights");
    fs::create_symlink("../../../models--org--back/blobs/" + blob, back.snapshot() / "via-hub");
    fs::create_symlink("../../../../hub/models--org--back/blobs/" + blob, back.snapshot() / "via-root");
    test_support::HubRepo away(root() / "hub", "models--org--away");
    away.add_linked_file("model.safetensors", "weights");
    fs::create_symlink("../../../models--org--back/blobs/" + blob, away.snapshot() / "other");

    const auto staged = stage("org/back", revision);
    ASSERT_TRUE(staged) << staged.error().display();
    const fs::path snapshot = cache::hub_repo_dir(primary(), "org/back") / "snapshots" / revision;
    EXPECT_EQ(testing::read_text(snapshot / "via-hub"), "weights");
    EXPECT_EQ(testing::read_text(snapshot / "via-root"), "weights");

    const auto refused = stage("org/away", revision);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("snapshot link other -> ../../../models--org--back/blobs/"),
              std::string::npos)
        << refused.error().display();
    EXPECT_FALSE(fs::exists(cache::hub_repo_dir(primary(), "org/away")));
    expect_nothing_from_outside();
}

// Whatever refuses a hostile shape (the listing of the snapshot or the
// judgement of the whole tree), the controller's reply names the link and the
// reason, and nothing of the host file reaches the primary cache.
TEST_F(StagingFromRealNfsOrigin, ARefusedShapeIsNamedInTheReplyWithItsReason) {
    plant_host_file();
    const std::string revision(test_support::kRevisionA);
    const std::string up_to_local = "../../../../../" + local.path().filename().string() + "/host/secret";
    struct Case {
        std::string name;
        // Relative to the repository -> target.
        std::vector<std::pair<std::string, std::string>> links;
        std::vector<std::string> reply_names;
    };
    const std::string e_json = "snapshots/" + revision + "/e.json";
    const std::vector<Case> cases = {
        {"absolute link in the snapshot",
         {{e_json, host_file().string()}},
         {"absolute symlink target refused: snapshot link e.json -> " + host_file().string()}},
        {"link climbing out of the snapshot",
         {{e_json, "../../../../.." + host_file().string()}},
         {"symlink escapes the repository: snapshot link e.json -> ../../../../.."}},
        {"missing folder, then up and out",
         {{e_json, "../../blobs/q/../../" + up_to_local}},
         {"refusing symbolic link " + e_json + " -> ../../blobs/q/../../" + up_to_local + ": "}},
        {"link to its folder, then up",
         {{"l", "."}, {"b", "l/../x"}},
         {"refusing symbolic link b -> l/../x", "its target leaves the repository"}},
    };
    // All laid out before the server looks at any.
    for (std::size_t index = 0; index < cases.size(); ++index) {
        test_support::HubRepo repo(root() / "hub", cache::repo_dir_name(fmt::format("org/shape{}", index)));
        repo.add_plain_file("config.json", "{}");
        repo.add_linked_file("model.safetensors", "weights");
        for (const auto& [path, target] : cases[index].links) {
            fs::create_directories((repo.dir() / path).parent_path());
            fs::create_symlink(target, repo.dir() / path);
        }
    }
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        const std::string repo_id = fmt::format("org/shape{}", index);
        const auto staged = stage(repo_id, revision);
        ASSERT_FALSE(staged);
        const std::string reply = staged.error().display();
        for (const std::string& part : c.reply_names) EXPECT_NE(reply.find(part), std::string::npos) << reply;
        EXPECT_FALSE(fs::exists(cache::hub_repo_dir(primary(), repo_id)));
    }
    expect_nothing_from_outside();
}

// The origin's hub, or a repository folder in it, that is a link to another
// folder is never entered: the staging is refused and nothing of that folder
// lands in the primary cache.
TEST_F(StagingFromRealNfsOrigin, AHubOrRepositoryFolderThatIsALinkIsRefused) {
    const std::string revision(test_support::kRevisionA);
    // Two origins, laid out before the server looks at either: one whose
    // repository folder is a link, one whose hub is.
    for (const char* origin_root : {"linked-repo", "linked-hub"}) {
        test_support::HubRepo elsewhere(root() / origin_root / "elsewhere", "models--org--name");
        elsewhere.add_linked_file("model.safetensors", "weights from elsewhere");
    }
    fs::create_directories(root() / "linked-repo" / "hub");
    fs::create_symlink("../elsewhere/models--org--name", root() / "linked-repo" / "hub" / "models--org--name");
    fs::create_symlink("elsewhere", root() / "linked-hub" / "hub");

    struct Case {
        const char* origin_root;
        const char* refusal;
    };
    for (const Case& c : {Case{"linked-repo", "nfs origin: refusing models--org--name: it is a symbolic link, not a folder"},
                          Case{"linked-hub", "nfs origin: refusing hub: it is a symbolic link, not a folder"}}) {
        SCOPED_TRACE(c.origin_root);
        use_origin(name + "/" + c.origin_root);
        const auto staged = stage("org/name", revision);
        EXPECT_FALSE(staged);
        const auto fetched = fetch("org/name");
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error(), c.refusal);
        EXPECT_FALSE(fs::exists(cache::hub_repo_dir(primary(), "org/name")));
        EXPECT_FALSE(fs::exists(test_support::area_staging(cache::hub_repo_dir(primary(), "org/name"))));
    }
    expect_nothing_from_outside();
}

// A revision staged earlier is carried into the next one. Its link
// "../../blobs/q/q/q/q/q/../../../../../…" stays inside while blobs/q is
// missing, or holds real folders q/q/q/q; once the origin has blobs/q -> .
// instead (inside on its own), the same link beside it leads five folders
// above blobs, out to the host file. The published tree is judged as a whole,
// so the carried link may not lead out.
TEST_F(StagingFromRealNfsOrigin, ACarriedRevisionNeverLeadsOutBesideTheNewRevisionsLinks) {
    plant_host_file();
    const std::string revision_a(test_support::kRevisionA);
    const std::string revision_b(40, 'b');
    const std::string beyond = local.path().filename().string() + "/host/secret";
    struct Variant {
        const char* name;
        std::string repo_id;
        // blobs/q/q/q/q/q and blobs/{beyond} exist in A: its link resolves, and A stages.
        bool real_folders;
    };
    const std::vector<Variant> variants = {{"blobs/q missing", "org/carry-missing", false},
                                           {"blobs/q real folders", "org/carry-real", true}};
    // Laid out before the server looks at any.
    for (const Variant& variant : variants) {
        test_support::HubRepo repo(root() / "hub", cache::repo_dir_name(variant.repo_id));
        repo.add_plain_file("config.json", "{}");
        repo.add_linked_file("model.safetensors", "weights");
        fs::create_symlink("../../blobs/q/q/q/q/q/../../../../../" + beyond, repo.snapshot() / "e.json");
        if (variant.real_folders) {
            fs::create_directories(repo.dir() / "blobs" / "q" / "q" / "q" / "q" / "q");
            test_support::write_text_file(repo.dir() / "blobs" / beyond, "inside decoy");
        }
    }
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        // The link of A may be refused while blobs/q is missing; either way nothing leads out.
        const auto first = stage(variant.repo_id, revision_a);
        if (variant.real_folders) EXPECT_TRUE(first) << first.error().display();
        expect_nothing_from_outside();

        // blobs/q -> . replaces what stood there; refs/main names B; A is dropped.
        const std::string repo_path = "hub/" + cache::repo_dir_name(variant.repo_id);
        change_origin([&](nfs::NfsSession& session) -> boost::asio::awaitable<nfs::NfsResult<void>> {
            auto blobs = co_await wiring_handle_of(session, repo_path + "/blobs");
            if (!blobs) co_return std::unexpected(blobs.error());
            const std::string q = "q";
            const std::string here = ".";
            if (variant.real_folders) {
                if (auto removed = co_await session.remove_tree(*blobs, q); !removed) co_return removed;
            }
            if (auto linked = co_await session.symlink(*blobs, q, here); !linked) co_return linked;
            auto snapshots = co_await wiring_handle_of(session, repo_path + "/snapshots");
            if (!snapshots) co_return std::unexpected(snapshots.error());
            auto snapshot_b = co_await session.mkdir(*snapshots, revision_b);
            if (!snapshot_b) co_return std::unexpected(snapshot_b.error());
            const std::string config = "config.json";
            const std::string config_b = "{\"b\":1}";
            if (auto written = co_await session.write_file(*snapshot_b, config, config_b); !written) co_return written;
            if (auto removed = co_await session.remove_tree(*snapshots, revision_a); !removed) co_return removed;
            auto refs = co_await wiring_handle_of(session, repo_path + "/refs");
            if (!refs) co_return std::unexpected(refs.error());
            const std::string main_ref = "main";
            co_return co_await session.write_file(*refs, main_ref, revision_b);
        });
        ASSERT_TRUE(fs::is_symlink(root() / repo_path / "blobs" / "q"));

        const auto second = stage(variant.repo_id, revision_b);
        SCOPED_TRACE(second ? std::string("B staged") : "B refused: " + second.error().display());
        if (second) {
            EXPECT_EQ(testing::read_text(cache::hub_repo_dir(primary(), variant.repo_id) / "snapshots" / revision_b /
                                         "config.json"),
                      "{\"b\":1}");
        }
        expect_nothing_from_outside();
    }
}

}  // namespace
}  // namespace tamber_worker::cache_wiring_tests

namespace tamber_worker::cache_wiring_tests {
namespace {

using foreign_staging::HostFolder;

// Runs `steps` in order on one session of the origin's repository folder
// `repo_path` (below the test's folder): each gets the session and the
// repository's handle.
using OriginStep = std::function<boost::asio::awaitable<nfs::NfsResult<void>>(nfs::NfsSession&,
                                                                             const nfs::NfsFileHandle&)>;

// Three stagings of one revision while the origin's owner reshapes the
// repository between them; the first two fail after writing (the publish is
// refused: a repository the worker does not own stands in the way; or the
// second is interrupted while reading). Written by path, `d -> .` left by the
// first would carry the second's `d/d/d/e -> ../../../host` to the staging's
// top, where it leads to the host folder, and the third's `e/secret` would
// overwrite the host file. Each write goes through the folder's own
// descriptor: the host folder keeps its bytes and gains nothing.
TEST_F(StagingFromRealNfsOrigin, ThreeStagingsOfOneRevisionNeverWriteOutsideTheCache) {
    plant_host_file();
    const HostFolder host(local / "host");
    const std::string big(3 * 1024 * 1024 + 7, 'w');
    struct Variant {
        const char* name;
        std::string repo_id;
        bool interrupt_second;
    };
    const std::vector<Variant> variants = {{"publish refused twice", "org/three-refused", false},
                                           {"second interrupted while reading", "org/three-read", true}};
    for (const Variant& variant : variants) {
        test_support::HubRepo repo(root() / "hub", cache::repo_dir_name(variant.repo_id));
        repo.add_plain_file("config.json", "{}");
        fs::create_directory_symlink(".", repo.dir() / "d");
    }
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        const std::string repo_path = "hub/" + cache::repo_dir_name(variant.repo_id);
        const fs::path destination = cache::hub_repo_dir(primary(), variant.repo_id);
        auto reshape = [&](const std::vector<OriginStep>& steps) {
            change_origin([&](nfs::NfsSession& session) -> boost::asio::awaitable<nfs::NfsResult<void>> {
                auto repo = co_await wiring_handle_of(session, repo_path);
                if (!repo) co_return std::unexpected(repo.error());
                for (const OriginStep& step : steps) {
                    if (auto done = co_await step(session, *repo); !done) co_return done;
                }
                co_return nfs::NfsResult<void>{};
            });
        };
        std::atomic<bool> interrupt{false};
        auto fetch_once = [&](bool interrupted) {
            cache::OriginCopyRequest request{
                .repo_id = variant.repo_id,
                .repo_dir = destination,
                .origin = node::SharedOrigin{nfs_origin},
                .progress = [&interrupt, interrupted](cache::ProgressUpdate kind, std::uint64_t) {
                    if (interrupted && kind == cache::ProgressUpdate::Received) interrupt = true;
                },
                .cancelled = [&interrupt] { return interrupt.load(); },
                .policy = cache::ReplacePolicy::OwnedOnly,
                .blocking = &runtime.blocking(),
            };
            interrupt = false;
            return runtime.run(cache::fetch_whole_repo_nfs(request));
        };
        // A repository without the worker's ownership marker: publishing fails.
        test_support::write_text_file(destination / "not-ours", "x");

        const auto first = fetch_once(false);
        ASSERT_FALSE(first);
        EXPECT_NE(first.error().find("refusing to replace"), std::string::npos) << first.error();
        host.expect_untouched();

        // d becomes real folders with a link judged inside: d/d/d/e -> ../../../host.
        reshape({[&big](nfs::NfsSession& session, const nfs::NfsFileHandle& at) -> boost::asio::awaitable<nfs::NfsResult<void>> {
                     const std::string d = "d";
                     if (auto removed = co_await session.remove(at, d); !removed) co_return removed;
                     auto one = co_await session.mkdir(at, d);
                     if (!one) co_return std::unexpected(one.error());
                     auto two = co_await session.mkdir(*one, d);
                     if (!two) co_return std::unexpected(two.error());
                     auto three = co_await session.mkdir(*two, d);
                     if (!three) co_return std::unexpected(three.error());
                     const std::string e = "e";
                     const std::string up = "../../../host";
                     if (auto linked = co_await session.symlink(*three, e, up); !linked) co_return linked;
                     const std::string weights = "weights.bin";
                     const std::string& bytes = big;
                     if (auto written = co_await session.write_file(*three, weights, bytes); !written) co_return written;
                     const std::string host_name = "host";
                     auto inside = co_await session.mkdir(at, host_name);
                     if (!inside) co_return std::unexpected(inside.error());
                     co_return nfs::NfsResult<void>{};
                 }});
        const auto second = fetch_once(variant.interrupt_second);
        ASSERT_FALSE(second);
        host.expect_untouched();

        // e becomes a real folder at the top holding files named as the host's.
        reshape({[](nfs::NfsSession& session, const nfs::NfsFileHandle& at) -> boost::asio::awaitable<nfs::NfsResult<void>> {
            const std::string d = "d";
            if (auto removed = co_await session.remove_tree(at, d); !removed) co_return removed;
            const std::string e = "e";
            auto folder = co_await session.mkdir(at, e);
            if (!folder) co_return std::unexpected(folder.error());
            const std::string secret = "secret";
            const std::string fresh = "fresh";
            const std::string text = "written by the origin's owner, longer than the host file";
            if (auto written = co_await session.write_file(*folder, secret, text); !written) co_return written;
            co_return co_await session.write_file(*folder, fresh, text);
        }});
        fs::remove_all(destination);
        const auto third = fetch_once(false);
        SCOPED_TRACE(third ? std::string("third published") : "third refused: " + third.error());
        if (third) {
            EXPECT_EQ(testing::read_text(destination / "e" / "secret"),
                      "written by the origin's owner, longer than the host file");
        }
        host.expect_untouched();
        EXPECT_EQ(testing::read_text(host_file()), kHostSecret);
        expect_nothing_from_outside();
    }
}

// Another user's folder under the NFS staging name (identity of the
// revision, `blobs` a link to a host folder), planted before the copy or
// exchanged for the worker's during it, under a hub folder 0777 or 1777: the
// blobs land in the cache, never in the host folder, and theirs is never
// published.
// Another writer rewrites a file in place through the server while it is
// read (no change of length). Every READ reply's attributes are held against
// the first reply's: the file is read once more, a second change fails the
// copy by name, and nothing torn is kept or published, by the whole-repository
// fetch (the sequential and the striped reader) and by the per-file read.
TEST_F(StagingFromRealNfsOrigin, AFileRewrittenInPlaceWhileItIsReadIsRefused) {
    struct Case {
        const char* name;
        std::uint64_t size;
    };
    for (const Case& one : {Case{"sequential", 6ull << 20}, Case{"striped", 12ull << 20}}) {
        SCOPED_TRACE(one.name);
        const std::string repo_id = fmt::format("org/rewritten-{}", one.name);
        test_support::HubRepo repo(root() / "hub", cache::repo_dir_name(repo_id));
        repo.add_plain_file("model.bin", std::string(one.size, 'a'));

        // The other writer: 4 KiB at the start of the file, over and over, through the server.
        std::atomic<bool> stop{false};
        std::atomic<int> writes{0};
        std::thread rewriter([&] {
            testing::run_to_end([&]() -> boost::asio::awaitable<void> {
                const std::shared_ptr<nfs::NfsOriginClient> client = nfs::origin_client();
                auto opened = co_await client->open(nfs_origin);
                if (!opened) co_return;
                nfs::NfsSession& session = **opened;
                nfs::NfsFileHandle handle = session.root();
                for (const std::string& part : {std::string("hub"), cache::repo_dir_name(repo_id), std::string("snapshots"),
                                                std::string(test_support::kRevisionA), std::string("model.bin")}) {
                    auto found = co_await session.lookup(handle, part);
                    if (!found || !*found) break;
                    handle = (*found)->handle;
                }
                for (int round = 0; !stop.load(); ++round) {
                    const std::string block(4096, round % 2 == 0 ? 'b' : 'c');
                    if (co_await session.write_at(handle, 0, block)) writes.fetch_add(1);
                }
                co_await session.close();
            }());
        });
        // The rewriter is stopped however the case ends.
        struct Joined {
            std::atomic<bool>& stop;
            std::thread& thread;
            ~Joined() {
                stop.store(true);
                thread.join();
            }
        } joined{stop, rewriter};
        ASSERT_TRUE(test_support::comes_within(std::chrono::seconds(10), [&] { return writes.load() > 2; }));

        // Paced, so that every attempt spans many of the other writer's writes.
        auto limiter = std::make_shared<util::BandwidthLimiter>(std::optional<std::uint64_t>(8ull << 20));
        cache::OriginCopyRequest request{
            .repo_id = repo_id,
            .repo_dir = cache::hub_repo_dir(primary(), repo_id),
            .origin = node::SharedOrigin{nfs_origin},
            .limiter = limiter,
            .policy = cache::ReplacePolicy::OwnedOnly,
            .blocking = &runtime.blocking(),
        };
        const int writes_before = writes.load();
        const auto fetched = runtime.run(cache::fetch_whole_repo_nfs(request));
        ASSERT_FALSE(fetched) << "the other writer wrote " << writes.load() - writes_before << " times meanwhile";
        EXPECT_NE(fetched.error().find(fmt::format("copy failed: snapshots/{}/model.bin changed while it was copied",
                                                   test_support::kRevisionA)),
                  std::string::npos)
            << fetched.error();
        EXPECT_FALSE(fs::exists(cache::hub_repo_dir(primary(), repo_id)));

        transfer::FetchContext context;
        context.hf_repo = repo_id;
        context.origin = node::SharedOrigin{nfs_origin};
        context.origin_revision = std::string(test_support::kRevisionA);
        context.blocking = &runtime.blocking();
        context.limiter = limiter;
        const protocol::ModelSourcePlanFile file{"model.bin", one.size, {}, {}};
        const fs::path partial = local / "partial" / one.name;
        fs::create_directories(partial.parent_path());
        const int partial_folder = ::open(partial.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(partial_folder, 0);
        auto held = util::hold_folder(partial_folder);
        ::close(partial_folder);
        ASSERT_TRUE(held);
        const util::FileAt destination{*held, one.name, partial.string()};
        const auto read = runtime.run(
            transfer::read_origin_file(context, file, destination, [](cache::ProgressUpdate, std::uint64_t) {}));
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().display().find("copy failed: model.bin changed while it was copied"), std::string::npos)
            << read.error().display();
        EXPECT_FALSE(fs::exists(partial)) << "nothing torn is kept";
    }
}

// An export that squashes root gives everything the worker makes there to
// uid 65534, who may be anyone: a seed there publishes the local copy, is
// never resumed (no record of its staging is kept) and leaves no staging
// behind; where it cannot, the refusal says the origin squashes root.
TEST_F(StagingFromRealNfsOrigin, ASeedIntoAnExportThatSquashesRootPublishesTheLocalCopy) {
    const fs::path origin_root = server->squash_export_dir() / name;
    // Writable by the user root is squashed to, as such an origin must be.
    fs::create_directories(origin_root / "hub");
    fs::permissions(origin_root, fs::perms::all);
    fs::permissions(origin_root / "hub", fs::perms::all);
    const nfs::NfsOrigin squashed = server->squash_origin(name);
    json::Value document{
        {"image", "tamber/worker:test"},
        {"dataRoot", local.path().string()},
        {"cacheDisks", json::Value::array({json::Value{{"hostPath", primary().string()}}})},
        {"sharedOrigin", json::Value{{"kind", "nfs"},
                                     {"host", squashed.host},
                                     {"export", squashed.export_path},
                                     {"subpath", name},
                                     {"nfsPort", *squashed.nfs_port},
                                     {"mountPort", *squashed.mount_port}}},
    };
    test_support::write_text_file(local / "manifest-squash.json", json::dump(document));
    test_support::HubRepo model(primary() / "hub", "models--org--squashed");
    model.add_linked_file("config.json", "{\"a\":1}");
    model.add_linked_file("weights/model.safetensors", std::string(300000, 'w'));

    router::ModuleContext base = *test_support::make_context(runtime, channel.sender, inventory);
    base.manifest_path = local / "manifest-squash.json";
    const auto seeded = runtime.run(transfer::seed_model_to_origin(base, json::Value{{"hfRepo", "org/squashed"}}));
    if (!seeded) {
        EXPECT_NE(seeded.error().display().find("squashes root"), std::string::npos) << seeded.error().display();
        return;
    }
    EXPECT_EQ((*seeded)["seeded"], true) << json::dump(*seeded);
    const fs::path published = origin_root / "hub" / "models--org--squashed";
    for (const auto& [path, content] : model.files()) {
        EXPECT_EQ(testing::read_text(published / "snapshots" / model.revision() / path), content) << path;
    }
    EXPECT_TRUE(fs::exists(origin_root / "hub" / "models--org--squashed.tmbr.lock"));
    EXPECT_FALSE(fs::exists(local / "seed-staging-models--org--squashed.json")) << "never resumed";
    for (const auto& entry : fs::directory_iterator(origin_root / "hub")) {
        EXPECT_EQ(entry.path().filename().string().find(".staging-tmp"), std::string::npos) << entry.path();
    }
}

// Seeding into a hub another user (uid 65534) can write: staging folders of
// theirs with blobs of the same lengths as the local ones (under the old
// staging name, and under a name the worker's record gives with another
// handle), and an incomplete copy of the revision whose short file is a hard
// link to a host file in a folder of theirs. The seed publishes the local
// copy, continues none of theirs, and writes nothing into theirs.
TEST_F(StagingFromRealNfsOrigin, ASeedNeverContinuesOrWritesIntoAnotherUsersFolders) {
    const fs::path hub = root() / "hub";
    fs::permissions(hub, fs::perms::all);
    const std::string dir_name = "models--org--seeded";
    test_support::HubRepo model(primary() / "hub", dir_name);
    model.add_linked_file("config.json", "{\"a\":1}");
    model.add_linked_file("weights/model.safetensors", std::string(300000, 'w'));

    const std::vector<std::string> theirs = {dir_name + ".staging-tmp-" + model.revision(),
                                             dir_name + ".staging-tmp-seed-0000000000000000"};
    for (const std::string& staging : theirs) {
        test_support::HubRepo foreign(hub, staging);
        for (const auto& [path, content] : model.files()) foreign.add_linked_file(path, std::string(content.size(), 'F'));
        foreign_staging::give_to(hub / staging, foreign_staging::kOtherUser);
    }
    struct stat status {};
    ASSERT_EQ(::stat((hub / theirs[1]).c_str(), &status), 0);
    test_support::write_text_file(local / ("seed-staging-" + dir_name + ".json"),
                                  json::dump(json::Value{{"origin", nfs::origin_label(nfs_origin)},
                                                         {"repo", dir_name},
                                                         {"revision", model.revision()},
                                                         {"name", theirs[1]},
                                                         {"inode", status.st_ino},
                                                         {"handle", "00"}}));
    // The incomplete copy: its weights a hard link to a host file, in a folder of theirs.
    test_support::HubRepo partial(hub, dir_name);
    partial.add_linked_file("config.json", "{\"a\":1}");
    plant_host_file();
    const fs::path linked = partial.snapshot() / "weights" / "model.safetensors";
    fs::create_directories(linked.parent_path());
    fs::create_hard_link(host_file(), linked);
    foreign_staging::give_to(linked.parent_path(), foreign_staging::kOtherUser);
    ASSERT_EQ(::chown(host_file().c_str(), 0, 0), 0);

    router::ModuleContext base = *test_support::make_context(runtime, channel.sender, inventory);
    base.manifest_path = local / "manifest.json";
    const auto seeded = runtime.run(transfer::seed_model_to_origin(base, json::Value{{"hfRepo", "org/seeded"}}));
    ASSERT_TRUE(seeded) << seeded.error().display();
    EXPECT_EQ((*seeded)["seeded"], true);
    for (const auto& [path, content] : model.files()) {
        EXPECT_EQ(testing::read_text(hub / dir_name / "snapshots" / model.revision() / path), content) << path;
    }
    EXPECT_TRUE(fs::exists(hub / (dir_name + ".tmbr.lock")));
    EXPECT_EQ(testing::read_text(host_file()), kHostSecret) << "the host file behind the hard link is untouched";
    for (const std::string& staging : theirs) {
        for (const auto& [path, content] : model.files()) {
            EXPECT_EQ(testing::read_text(hub / staging / "snapshots" / model.revision() / path),
                      std::string(content.size(), 'F'))
                << staging << "/" << path;
        }
    }
}

// Another user who can write the hub (0777 or 1777) plants a staging folder
// of theirs under the name earlier releases staged under, links to a host
// folder inside; or, while the fetch runs, puts their folder under the
// repository's name and a link to the host folder under the old staging
// name, once or again and again (exchanging their folder with whatever lies
// under the repository's name). The fetch stages only in the root's private
// area: nothing of theirs is continued, written through or published, the
// old name is removed (a link never followed), and no host file changes.
TEST_F(StagingFromRealNfsOrigin, AnotherUsersStagingFolderIsNeverWrittenThrough) {
    plant_host_file();
    const HostFolder host(local / "host");
    const std::string revision(test_support::kRevisionA);
    const std::string weights(2 * 1024 * 1024 + 3, 'n');
    // The raced ones last: what they leave in the hub is theirs.
    const std::vector<std::string> repo_ids = {"org/planted-0777",   "org/planted-1777", "org/exchanged-0777",
                                               "org/exchanged-1777", "org/raced-0777",   "org/raced-1777"};
    for (const std::string& repo_id : repo_ids) {
        test_support::HubRepo repo(root() / "hub", cache::repo_dir_name(repo_id));
        repo.add_linked_file("model.safetensors", weights);
        repo.add_plain_file("config.json", "{}");
    }
    for (const std::string& repo_id : repo_ids) {
        SCOPED_TRACE(repo_id);
        const bool sticky = repo_id.ends_with("1777");
        const bool raced = repo_id.starts_with("org/raced");
        const bool exchanged = raced || repo_id.starts_with("org/exchanged");
        const fs::path hub = cache::hub_dir(primary());
        fs::create_directories(hub);
        fs::permissions(hub, sticky ? fs::perms::all | fs::perms::sticky_bit : fs::perms::all);
        // The other user must reach the hub.
        for (const fs::path& above : {fs::path(local.path()), primary()}) {
            fs::permissions(above, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        }
        const fs::path destination = cache::hub_repo_dir(primary(), repo_id);
        const fs::path old_staging = cache::path_with_suffix(destination, cache::kStagingSuffix);
        const fs::path theirs = exchanged ? hub / ("theirs-" + cache::repo_dir_name(repo_id)) : old_staging;
        test_support::write_text_file(theirs / cache::kStagingIdentityName, revision);
        fs::create_directory_symlink(host.dir, theirs / "blobs");
        foreign_staging::give_to(theirs, foreign_staging::kOtherUser);

        const auto planted = foreign_staging::contents_of(theirs);
        const auto take_names = [&] {
            (void)::symlink(host.dir.c_str(), old_staging.c_str());
            if (foreign_staging::exchange(theirs, destination) != 0) (void)::rename(theirs.c_str(), destination.c_str());
        };
        foreign_staging::OtherUserRacer racer(local / ("stop-" + cache::repo_dir_name(repo_id)));
        std::atomic<bool> swapped{false};
        cache::OriginCopyRequest request{
            .repo_id = repo_id,
            .repo_dir = destination,
            .origin = node::SharedOrigin{nfs_origin},
            .progress = [&](cache::ProgressUpdate kind, std::uint64_t) {
                if (!exchanged || kind != cache::ProgressUpdate::Received || swapped.exchange(true)) return;
                if (raced) {
                    racer.start([&] {
                        take_names();
                        // And back, so the name is free at times.
                        if (foreign_staging::exchange(destination, theirs) != 0) {
                            (void)::rename(destination.c_str(), theirs.c_str());
                        }
                    });
                    return;
                }
                EXPECT_TRUE(foreign_staging::as_other_user([&] {
                    return ::rename(theirs.c_str(), destination.c_str()) == 0 &&
                           ::symlink(host.dir.c_str(), old_staging.c_str()) == 0;
                }));
            },
            .policy = cache::ReplacePolicy::OwnedOnly,
            .blocking = &runtime.blocking(),
        };
        const auto fetched = runtime.run(cache::fetch_whole_repo_nfs(request));
        racer.stop();
        host.expect_untouched();
        if (raced) {
            // A folder under either name is wholly theirs as they made it or
            // wholly the worker's copy; a fetch that reports success published ours.
            EXPECT_TRUE(swapped.load());
            bool ours_found = false;
            for (const fs::path& at : {destination, theirs}) {
                if (!fs::exists(fs::symlink_status(at))) continue;
                ASSERT_TRUE(fs::is_directory(fs::symlink_status(at))) << at;
                bool own = true;
                bool foreign = true;
                for (const auto& entry : fs::recursive_directory_iterator(at)) {
                    struct stat status {};
                    ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
                    own = own && status.st_uid == ::geteuid();
                    foreign = foreign && status.st_uid == foreign_staging::kOtherUser;
                }
                own = own && testing::read_text(at / "blobs" / test_support::sha256_hex(weights)) == weights;
                foreign = foreign && foreign_staging::contents_of(at) == planted;
                ours_found = ours_found || own;
                EXPECT_TRUE(own || foreign) << at << " mixes the worker's files and theirs";
            }
            if (fetched) EXPECT_TRUE(ours_found) << "a fetch reported published lies under neither name";
            continue;
        }
        if (exchanged) {
            EXPECT_TRUE(swapped.load());
            ASSERT_FALSE(fetched);
            EXPECT_NE(fetched.error().find("refusing to replace " + destination.string()), std::string::npos)
                << fetched.error();
            // Theirs stays as they made it: nothing written into it, nothing of ours in its place.
            EXPECT_TRUE(fs::is_symlink(destination / "blobs"));
            EXPECT_EQ(testing::read_text(destination / cache::kStagingIdentityName), revision);
            EXPECT_EQ(foreign_staging::contents_of(destination).size(), 2u);
            // Ours waits in the private area for the next attempt.
            EXPECT_TRUE(fs::exists(test_support::area_staging(destination) / "blobs" / test_support::sha256_hex(weights)));
            fs::remove_all(destination);
            const auto again = runtime.run(cache::fetch_whole_repo_nfs(request));
            host.expect_untouched();
            ASSERT_TRUE(again) << again.error();
        } else {
            ASSERT_TRUE(fetched) << fetched.error();
        }
        expect_nothing_from_outside();
        EXPECT_FALSE(fs::exists(fs::symlink_status(old_staging))) << "the old name is removed, never followed";
        EXPECT_FALSE(fs::exists(test_support::area_staging(destination)));
        EXPECT_EQ(testing::read_text(destination / "blobs" / test_support::sha256_hex(weights)), weights);
        for (const auto& entry : fs::recursive_directory_iterator(destination)) {
            struct stat status {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, ::geteuid()) << entry.path();
        }
    }
}

}  // namespace
}  // namespace tamber_worker::cache_wiring_tests
