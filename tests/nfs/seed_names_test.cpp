// Seeding into a real NFSv3 server (nfs-ganesha), with root squashed and
// not, while another user (uid 65534, writing through the server as itself)
// puts a repository under the name the seed publishes to: the answer is what
// lies there, judged by the bytes the node holds.
#include "nfs/nfs_staging_fixture.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cache/foreign_staging.hpp"
#include "nfs/libnfs_client.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker::cache_wiring_tests {
namespace {

class SeedIntoRealNfsOrigin : public StagingFromRealNfsOrigin {
protected:
    // The node's origin: the test's folder of the plain or the squashing
    // export, its hub writable by all (sticky, or not), as a shared origin is.
    nfs::NfsOrigin use_export(bool squash, bool sticky = true) {
        const fs::path folder = (squash ? server->squash_export_dir() : server->export_dir()) / name;
        fs::create_directories(folder / "hub");
        fs::permissions(folder, fs::perms::all);
        fs::permissions(folder / "hub", sticky ? fs::perms::all | fs::perms::sticky_bit : fs::perms::all);
        const nfs::NfsOrigin chosen = squash ? server->squash_origin(name) : server->origin(name);
        const json::Value document{
            {"image", "tamber/worker:test"},
            {"dataRoot", local.path().string()},
            {"cacheDisks", json::Value::array({json::Value{{"hostPath", primary().string()}}})},
            {"sharedOrigin", json::Value{{"kind", "nfs"},
                                         {"host", chosen.host},
                                         {"export", chosen.export_path},
                                         {"subpath", name},
                                         {"nfsPort", *chosen.nfs_port},
                                         {"mountPort", *chosen.mount_port}}},
        };
        test_support::write_text_file(local / "manifest-seed.json", json::dump(document));
        return chosen;
    }

    // Writes the local tree `tree` as hub/`dir_name` of `origin` through the
    // server, as uid 65534.
    void plant_as_other_user(const nfs::NfsOrigin& origin, const std::string& dir_name, const fs::path& tree) {
        nfs::NfsOrigin theirs = origin;
        theirs.uid = foreign_staging::kOtherUser;
        theirs.gid = foreign_staging::kOtherUser;
        const auto planted = testing::run_to_end([&]() -> boost::asio::awaitable<nfs::NfsResult<void>> {
            const std::shared_ptr<nfs::NfsOriginClient> client = nfs::origin_client();
            auto opened = co_await client->open(theirs);
            if (!opened) co_return std::unexpected(opened.error());
            nfs::NfsSession& session = **opened;
            auto result = co_await [&]() -> boost::asio::awaitable<nfs::NfsResult<void>> {
                auto hub = co_await wiring_handle_of(session, "hub");
                if (!hub) co_return std::unexpected(hub.error());
                auto made = co_await session.mkdir(*hub, dir_name);
                if (!made) co_return std::unexpected(made.error());
                co_return co_await client->seed_tree(session, tree, *made, nullptr);
            }();
            co_await session.close();
            co_return result;
        }());
        ASSERT_TRUE(planted) << planted.error();
    }

    router::CommandResult seed(const std::string& repo_id, transfer::SeedServices services) {
        router::ModuleContext base = *test_support::make_context(runtime, channel.sender, inventory);
        base.manifest_path = local / "manifest-seed.json";
        return runtime.run(transfer::seed_model_to_origin(base, json::Value{{"hfRepo", repo_id}}, std::move(services)));
    }
};

// The name taken after the seed found it free: another user's repository of
// the same file lengths is refused by name and never marked; one of the very
// bytes is already present, and still not marked.
TEST_F(SeedIntoRealNfsOrigin, ANameTakenByAnotherUserIsNeverCalledSeeded) {
    for (const bool squash : {false, true}) {
        for (const std::optional<char> fill : {std::optional<char>('F'), std::optional<char>()}) {
            const std::string tag = fmt::format("{}-{}", squash ? "squash" : "plain", fill ? "other" : "same");
            SCOPED_TRACE(tag);
            const nfs::NfsOrigin origin = use_export(squash);
            const fs::path origin_hub = (squash ? server->squash_export_dir() : server->export_dir()) / name / "hub";
            const std::string repo_id = "org/taken-" + tag;
            const std::string dir_name = cache::repo_dir_name(repo_id);
            test_support::HubRepo model(primary() / "hub", dir_name);
            model.add_linked_file("config.json", "{\"a\":1}");
            model.add_linked_file("weights/model.safetensors", std::string(300000, 'w'));
            test_support::HubRepo theirs(local / ("theirs-" + tag), dir_name);
            for (const auto& [path, content] : model.files()) {
                theirs.add_linked_file(path, fill ? std::string(content.size(), *fill) : content);
            }

            transfer::SeedServices services = transfer::default_seed_services();
            const auto list = services.list_origin_snapshot;
            bool planted = false;
            services.list_origin_snapshot = [&, list](const node::SharedOrigin& at, const std::string& repo)
                -> boost::asio::awaitable<transfer::OriginSnapshotResult> {
                auto listed = co_await list(at, repo);
                if (!std::exchange(planted, true)) plant_as_other_user(origin, dir_name, theirs.dir());
                co_return listed;
            };
            const auto outcome = seed(repo_id, services);
            ASSERT_TRUE(planted);
            const fs::path published = origin_hub / dir_name;
            if (fill) {
                ASSERT_FALSE(outcome) << json::dump(*outcome);
                EXPECT_NE(outcome.error().display().find("uid 65534"), std::string::npos) << outcome.error().display();
                EXPECT_NE(outcome.error().display().find(dir_name), std::string::npos) << outcome.error().display();
                EXPECT_EQ(testing::read_text(published / "snapshots" / model.revision() / "weights/model.safetensors"),
                          std::string(300000, 'F'));
            } else {
                ASSERT_TRUE(outcome) << outcome.error().display();
                EXPECT_EQ((*outcome)["seeded"], false) << json::dump(*outcome);
            }
            struct stat status {};
            ASSERT_EQ(::stat(published.c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, foreign_staging::kOtherUser) << "their folder stays under the name";
            EXPECT_FALSE(fs::exists(origin_hub / (dir_name + ".tmbr.lock"))) << "no marker beside their folder";
        }
    }
}

// Another user, on another client of the server (uid 65534 over NFS), swaps
// their folder (a repository of the same file lengths) with every staging
// folder of the seed while it runs: whatever the answer, "seeded" only with
// the worker's own copy under the name, and never the worker's marker beside
// theirs. (A swap made on the server's own disk, behind its back, is not
// seen through it at once, by the worker or by any other client.)
TEST_F(SeedIntoRealNfsOrigin, AStagingFolderSwappedDuringTheSeedIsNeverCalledSeeded) {
    // Not sticky: the other user may move the worker's folders.
    const nfs::NfsOrigin origin = use_export(false, false);
    const fs::path origin_hub = server->export_dir() / name / "hub";
    const std::string weights(2 * 1048576, 'w');
    int swapped_total = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string repo_id = fmt::format("org/swapped-{}", round);
        const std::string dir_name = cache::repo_dir_name(repo_id);
        test_support::HubRepo model(primary() / "hub", dir_name);
        model.add_linked_file("config.json", "{\"a\":1}");
        model.add_linked_file("weights/model.safetensors", weights);
        test_support::HubRepo theirs(local / fmt::format("theirs-{}", round), dir_name);
        for (const auto& [path, content] : model.files()) theirs.add_linked_file(path, std::string(content.size(), 'F'));
        const std::string planted = fmt::format("planted-{}", round);
        plant_as_other_user(origin, planted, theirs.dir());

        std::atomic<bool> stop{false};
        std::atomic<int> swapped{0};
        std::thread racer([&] {
            nfs::NfsOrigin as_them = origin;
            as_them.uid = foreign_staging::kOtherUser;
            as_them.gid = foreign_staging::kOtherUser;
            testing::run_to_end([&]() -> boost::asio::awaitable<void> {
                // A client of its own, as another host's.
                const std::shared_ptr<nfs::NfsOriginClient> client = nfs::make_libnfs_client();
                auto opened = co_await client->open(as_them);
                if (!opened) co_return;
                nfs::NfsSession& session = **opened;
                auto hub = co_await wiring_handle_of(session, "hub");
                const std::string prefix = dir_name + ".staging-tmp";
                const std::string aside = planted + "-aside";
                for (int pass = 0; hub && pass < 100000 && !stop.load(); ++pass) {
                    auto entries = co_await session.read_dir_all(*hub);
                    if (!entries) break;
                    for (const nfs::NfsDirEntry& entry : *entries) {
                        if (!entry.name.starts_with(prefix)) continue;
                        if (!co_await session.rename(*hub, entry.name, aside)) continue;
                        if (co_await session.rename(*hub, planted, entry.name)) ++swapped;
                        (void)co_await session.rename(*hub, aside, planted);
                    }
                }
                co_await session.close();
            }());
        });
        const auto outcome = seed(repo_id, transfer::default_seed_services());
        stop = true;
        racer.join();
        swapped_total += swapped.load();
        const fs::path published = origin_hub / dir_name;
        const fs::path marker = origin_hub / (dir_name + ".tmbr.lock");
        struct stat status {};
        if (outcome && (*outcome)["seeded"] == true) {
            ASSERT_EQ(::stat(published.c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, 0u) << "seeded, with their folder under the name";
            EXPECT_EQ(testing::read_text(published / "snapshots" / model.revision() / "weights/model.safetensors"),
                      weights);
        }
        if (fs::exists(marker)) {
            ASSERT_EQ(::stat(published.c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, 0u) << "the worker's marker beside their folder";
        }
    }
    RecordProperty("swaps", swapped_total);
}

// The origin holds the worker's own copy of the revision with other bytes in
// a file: the seed replaces it. NFS has no rename flags; another user, on a
// client of their own (uid 65534 over NFS), makes a folder of theirs under
// the repository's name whenever it is free, all through the seed. The name
// never changes hands: every seed answers "seeded" with the new bytes in the
// folder that held the old copy, and nothing of theirs is ever under it.
TEST_F(SeedIntoRealNfsOrigin, AReplacedCopyNeverFreesItsName) {
    const nfs::NfsOrigin origin = use_export(false);
    const fs::path origin_hub = server->export_dir() / name / "hub";
    const std::string repo_id = "org/replaced";
    const std::string dir_name = cache::repo_dir_name(repo_id);
    const std::string weights(1048576, 'w');
    test_support::HubRepo model(primary() / "hub", dir_name);
    model.add_linked_file("config.json", "{\"a\":1}");
    model.add_linked_file("weights/model.safetensors", weights);
    const fs::path published = origin_hub / dir_name;
    fs::copy(model.dir(), published, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path served = published / "snapshots" / model.revision() / "weights/model.safetensors";
    struct stat first {};
    ASSERT_EQ(::stat(published.c_str(), &first), 0);
    int taken = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Other bytes of the same length, written through the server.
        const std::string spoilt(weights.size(), static_cast<char>('a' + round));
        const auto spoiled = testing::run_to_end([&]() -> boost::asio::awaitable<nfs::NfsResult<void>> {
            const std::shared_ptr<nfs::NfsOriginClient> client = nfs::origin_client();
            auto opened = co_await client->open(origin);
            if (!opened) co_return std::unexpected(opened.error());
            nfs::NfsSession& session = **opened;
            auto blobs = co_await wiring_handle_of(session, "hub/" + dir_name + "/blobs");
            nfs::NfsResult<void> result;
            if (!blobs) {
                result = std::unexpected(blobs.error());
            } else {
                const std::string blob = fs::read_symlink(served).filename().string();
                result = co_await session.write_file(*blobs, blob, spoilt);
            }
            co_await session.close();
            co_return result;
        }());
        ASSERT_TRUE(spoiled) << spoiled.error();

        std::atomic<bool> stop{false};
        std::thread racer([&] {
            nfs::NfsOrigin as_them = origin;
            as_them.uid = foreign_staging::kOtherUser;
            as_them.gid = foreign_staging::kOtherUser;
            testing::run_to_end([&]() -> boost::asio::awaitable<void> {
                const std::shared_ptr<nfs::NfsOriginClient> client = nfs::make_libnfs_client();
                auto opened = co_await client->open(as_them);
                if (!opened) co_return;
                nfs::NfsSession& session = **opened;
                auto hub = co_await wiring_handle_of(session, "hub");
                for (int pass = 0; hub && pass < 200000 && !stop.load(); ++pass) {
                    auto made = co_await session.mkdir(*hub, dir_name);
                    if (made) (void)co_await session.write_file(*made, "theirs", "theirs");
                }
                co_await session.close();
            }());
        });
        const auto outcome = seed(repo_id, transfer::default_seed_services());
        stop = true;
        racer.join();
        struct stat status {};
        ASSERT_EQ(::lstat(published.c_str(), &status), 0);
        if (status.st_uid != 0) {
            ++taken;
            fs::remove_all(published);
            fs::copy(model.dir(), published, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ((*outcome)["seeded"], true) << json::dump(*outcome);
        EXPECT_EQ(status.st_ino, first.st_ino) << "the folder under the name changed";
        EXPECT_EQ(testing::read_text(served), weights);
        EXPECT_FALSE(fs::exists(published / "theirs"));
    }
    EXPECT_EQ(taken, 0) << "seeds after which the other user's folder held the name";
}

}  // namespace
}  // namespace tamber_worker::cache_wiring_tests
