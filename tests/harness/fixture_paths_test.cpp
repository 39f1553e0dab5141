// The fixtures keep what the tests write below their own temporary folders,
// and the services the tests start keep what they write to /run and their
// state folders in mount namespaces of their own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/child_process.hpp"
#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"
#include "support/private_mounts.hpp"

namespace tamber_worker::testing {
namespace {

namespace fs = std::filesystem;

TEST(FixturePaths, NamesThatLeaveTheFolderAreRefused) {
    const fs::path folder = "/tmp/fixture";
    const struct {
        const char* name;
        const char* joined;  // nullptr: refused
    } cases[] = {
        {"fresh", "/tmp/fixture/fresh"},
        {"www/health", "/tmp/fixture/www/health"},
        {"./a", "/tmp/fixture/./a"},
        {"a..b", "/tmp/fixture/a..b"},
        {"", "/tmp/fixture/"},
        {"/fresh", nullptr},
        {"//fresh", nullptr},
        {"..", nullptr},
        {"../blobs/x", nullptr},
        {"a/../../x", nullptr},
        // Stays inside, but a fixture has no reason to climb at all.
        {"a/../b", nullptr},
    };
    for (const auto& entry : cases) {
        const auto joined = below(folder, entry.name);
        if (entry.joined == nullptr) {
            EXPECT_FALSE(joined) << entry.name;
            EXPECT_THROW((void)below_or_throw(folder, entry.name), std::invalid_argument) << entry.name;
        } else {
            ASSERT_TRUE(joined) << entry.name;
            EXPECT_EQ(*joined, fs::path(entry.joined)) << entry.name;
        }
    }
}

TEST(FixturePaths, TempDirAndHubTreesRefuseToWriteOutside) {
    TempDir temp;
    EXPECT_EQ(temp / "a", temp.path() / "a");
    EXPECT_THROW((void)(temp / "/fresh"), std::invalid_argument);
    EXPECT_THROW((void)(temp / "../fresh"), std::invalid_argument);

    test_support::HubRepo repo(temp.path() / "hub", "models--org--name");
    EXPECT_THROW(repo.add_plain_file("/fresh", "1"), std::invalid_argument);
    EXPECT_THROW(repo.add_linked_file("../../../../fresh", "1"), std::invalid_argument);
    EXPECT_TRUE(repo.files().empty());
    EXPECT_FALSE(fs::exists(temp.path() / "fresh"));
}

// What a service writes to /run and to a covered state folder stays in its
// namespace; the link in its /run names the test's socket; the test's
// temporary folder is shared.
TEST(PrivateMounts, KeepTheServicesRuntimeAndStateFoldersOffTheHost) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    TempDir temp;
    const std::string name = "tamber-private-mounts-" + std::to_string(::getpid());
    fs::create_directory(temp.path() / "parent");
    // Made by the script inside an overlay of its parent.
    const fs::path covered = temp.path() / "parent" / "state";
    const std::string script = "touch /run/" + name + " " + covered.string() + "/" + name +
                               " && readlink /run/engine.sock && ls -A /run && echo reached >" +
                               (temp.path() / "shared").string();
    const auto result = run_child(
        {std::string(TMBR_SOURCE_DIR) + "/tests/support/private-mounts", "--cover", covered.string(), "--run-link",
         "engine.sock=" + (temp.path() / "engine.sock").string(), "--", "sh", "-c", script},
        {.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, (temp.path() / "engine.sock").string() + "\n" + "engine.sock\n" + name + "\n");
    EXPECT_FALSE(fs::exists("/run/" + name));
    EXPECT_FALSE(fs::exists(covered)) << "the mount point was made on the host";
    EXPECT_TRUE(fs::exists(temp.path() / "shared"));
}

}  // namespace
}  // namespace tamber_worker::testing
