// The cache's NFS origin paths against a real NFSv3 server (nfs-ganesha),
// through the process's NFS client: the inventory listing agrees with the
// listing of the same tree read as a mounted path, and a whole repository
// is copied into the primary cache byte for byte.
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/cache_status.hpp"
#include "cache/copy_reports.hpp"
#include "cache/hub_layout.hpp"
#include "cache/link_shapes.hpp"
#include "cache/listing_fixture.hpp"
#include "cache/origin_copy.hpp"
#include "cache/origin_listing.hpp"
#include "nfs/origin.hpp"
#include "support/enrollment_env.hpp"
#include "support/file_helpers.hpp"
#include "support/ganesha_server.hpp"
#include "support/session_harness.hpp"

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
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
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

}  // namespace
}  // namespace tamber_worker::cache_wiring_tests
