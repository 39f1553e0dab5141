#include "nfs/origin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/dir_nfs_origin.hpp"
#include "support/enrollment_env.hpp"

namespace fs = std::filesystem;
using namespace tamber_worker;

namespace {

nfs::NfsOrigin settings(std::string host, std::string export_path, std::optional<std::string> subpath) {
    nfs::NfsOrigin origin;
    origin.host = std::move(host);
    origin.export_path = std::move(export_path);
    origin.subpath = std::move(subpath);
    return origin;
}

TEST(NfsOriginLabel, ExportAndSubpathLoseTheirOuterSlashes) {
    EXPECT_EQ(nfs::origin_label(settings("filer", "/srv/models", "hub-root/")), "nfs://filer/srv/models/hub-root");
    EXPECT_EQ(nfs::origin_label(settings("10.0.0.5", "/export/", std::nullopt)), "nfs://10.0.0.5/export");
    EXPECT_EQ(nfs::origin_label(settings("filer", "models", "/a/b")), "nfs://filer/models/a/b");
}

TEST(NfsOriginClient, InstallingNothingPutsTheNfsClientBack) {
    nfs::install_origin_client(std::make_shared<tamber_worker::testing::DirNfsOrigin>(fs::temp_directory_path()));
    nfs::install_origin_client(nullptr);
    // Nothing listens on port 1 of the loopback: the real client's connect is refused.
    nfs::NfsOrigin origin = settings("127.0.0.1", "/srv", std::nullopt);
    origin.nfs_port = 1;
    origin.mount_port = 1;
    auto opened = tamber_worker::testing::run_to_end(nfs::origin_client()->open(origin));
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().starts_with("nfs origin: mount nfs://127.0.0.1/srv failed: ")) << opened.error();
}

TEST(NfsOriginClient, DirectoryStandInServesFilesAndCountsSessions) {
    // The process id keeps simultaneous runs apart; remove_all clears what an earlier run with the
    // same id left.
    const fs::path root = fs::temp_directory_path() / fmt::format("nfs-origin-{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root / "models--a--b" / "refs");
    std::ofstream(root / "models--a--b" / "refs" / "main") << std::string(40, 'a') << "\n";
    auto origin = std::make_shared<tamber_worker::testing::DirNfsOrigin>(root);
    nfs::install_origin_client(origin);

    tamber_worker::testing::run_to_end([&]() -> boost::asio::awaitable<void> {
        auto client = nfs::origin_client();
        auto session = co_await client->open(settings("h", "/e", std::nullopt));
        EXPECT_TRUE(session.has_value());
        auto found = co_await (*session)->lookup((*session)->root(), "models--a--b");
        EXPECT_TRUE(found.has_value() && found->has_value());
        // The ref file holds 40 letters and a newline; the revision comes back without the
        // newline.
        auto revision = co_await client->resolve_ref_revision(**session, (*found)->handle);
        EXPECT_EQ(revision.value(), std::optional<std::string>(std::string(40, 'a')));
        // A missing name is a successful lookup with no value inside, so the result and the
        // optional in it are checked separately.
        auto absent = co_await (*session)->lookup((*session)->root(), "missing");
        EXPECT_TRUE(absent.has_value() && !absent->has_value());
        co_await (*session)->close();
    }());
    EXPECT_EQ(origin->sessions_opened(), 1);
    EXPECT_EQ(origin->sessions_closed(), 1);
    EXPECT_EQ(origin->sessions_live(), 0);
    nfs::install_origin_client(nullptr);
    fs::remove_all(root);
}

}  // namespace
