// The fixtures of the tests that stage from a real NFSv3 server (nfs-ganesha)
// through the process's NFS client: a folder of its own on the server's
// export, and a node whose primary cache is a local folder and whose shared
// origin is that folder.
#pragma once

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

namespace fs = std::filesystem;

// The server of the other NFS tests of this program: one server per machine
// at a time, so that no other server's registration with the shared
// portmapper replaces this one's while the portmapper test runs.
// Below the kernel's ephemeral range, so no outgoing connection takes them.
inline constexpr std::uint16_t kNfsPort = 20049;
inline constexpr std::uint16_t kMountPort = 20050;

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

// Keeps no inventory: the staging below needs none.
class WiringNoInventory final : public router::ModelInventory {
public:
    router::InventorySnapshot latest_snapshot() const override { return {}; }
    void rescan(const fs::path& /*manifest_path*/) override {}
};

// Whether `path` lies in `folder` (both canonical).
inline bool lies_within(const fs::path& path, const fs::path& folder) {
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
inline boost::asio::awaitable<nfs::NfsResult<nfs::NfsFileHandle>> wiring_handle_of(nfs::NfsSession& session,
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

}  // namespace tamber_worker::cache_wiring_tests
