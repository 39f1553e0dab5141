// The cache's NFS origin paths against a real NFSv3 server (nfs-ganesha),
// through the process's NFS client: the inventory listing agrees with the
// listing of the same tree read as a mounted path, a whole repository is
// copied into the primary cache byte for byte, and a staging from the origin
// never puts a link leading out of a repository into the primary cache.
#include "nfs_staging_fixture.hpp"

namespace tamber_worker::cache_wiring_tests {
namespace {

using namespace listing_fixture;

std::vector<std::string> wiring_ids_of(const std::vector<cache::OriginInventoryEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.hf_repo);
    return ids;
}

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
