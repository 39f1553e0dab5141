// Whether only root (or the worker's user) can change the path to a cache
// folder: real folders with real modes and owners, uid 65534 as another user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "node/path_trust.hpp"
#include "support/config_fixtures.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t kOtherUser = 65534;

// A folder made with exactly `mode` (no umask) and the given owner.
void make_folder(const fs::path& path, mode_t mode, uid_t owner = 0, gid_t group = 0) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_link(const fs::path& target, const fs::path& link, uid_t owner = 0) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, 0), 0) << link;
}

// The judge follows links and ".." as the kernel does, and names the first
// entry on the path someone else can change, with its fix.
TEST(PathTrust, FromRootDownToTheHub) {
    TempDir dir;
    const fs::path at = dir.path();
    make_folder(at / "plain" / "cache" / "hub", 0755);
    make_folder(at / "open", 0777);
    make_folder(at / "open" / "cache", 0755);
    make_folder(at / "group", 0775, 0, kOtherUser);
    make_folder(at / "group" / "cache", 0755);
    make_folder(at / "root-group", 0775);
    make_folder(at / "both", 0777, 0, kOtherUser);
    make_folder(at / "tmp", 01777);
    make_folder(at / "tmp" / "mine", 0755);
    make_folder(at / "tmp" / "theirs", 0755, kOtherUser, kOtherUser);
    make_link(at / "plain" / "cache", at / "tmp" / "their-link", kOtherUser);
    make_link(at / "plain" / "cache", at / "tmp" / "my-link");
    make_folder(at / "sticky-hub" / "cache", 0755);
    make_folder(at / "sticky-hub" / "cache" / "hub", 01777);
    make_folder(at / "open-hub" / "cache", 0755);
    make_folder(at / "open-hub" / "cache" / "hub", 0777);
    make_folder(at / "their-hub" / "cache", 0755);
    make_folder(at / "their-hub" / "cache" / "hub", 01777, kOtherUser);
    make_link(at / "open" / "cache", at / "into-open");
    make_link("plain/../open/cache", at / "dot-dot");  // relative, through ".."
    make_link(at / "loop", at / "loop");
    make_link(at / "tmp" / "mine", at / "to-sticky");

    const struct {
        fs::path path;
        const char* named;  // the entry named, relative to `at`; empty: trusted
        const char* fix;    // a part of the fix
        uid_t worker = 0;
    } cases[] = {
        {at / "plain" / "cache" / "hub", "", ""},
        {at / "plain" / "cache" / "not-yet" / "hub", "", ""},  // made by the worker later
        {at / "open" / "cache" / "hub", "open", "chmod o-w "},
        {at / "open" / "cache" / "hub", "open", "chmod +t "},
        {at / "group" / "cache" / "hub", "group", "chmod g-w "},
        {at / "root-group" / "hub", "", ""},
        {at / "both" / "hub", "both", "chmod go-w "},
        {at / "tmp" / "mine" / "hub", "", ""},
        {at / "tmp" / "new-cache" / "hub", "", ""},  // not there yet, below a sticky folder
        {at / "tmp" / "theirs" / "hub", "tmp/theirs", "chown root "},
        {at / "tmp" / "theirs" / "hub", "", "", kOtherUser},  // their own folder, to them
        {at / "tmp" / "their-link" / "hub", "tmp/their-link", "chown -h root "},
        {at / "tmp" / "my-link" / "hub", "", ""},
        {at / "sticky-hub" / "cache" / "hub", "", ""},
        {at / "open-hub" / "cache" / "hub", "open-hub/cache/hub", "chmod o-w "},
        {at / "their-hub" / "cache" / "hub", "their-hub/cache/hub", "chown root "},
        {at / "into-open" / "hub", "open", "chmod o-w "},
        {at / "dot-dot" / "hub", "open", "chmod o-w "},
        {at / "to-sticky" / "hub", "", ""},
        {at / "loop" / "hub", "loop", "fewer links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " as uid " + std::to_string(c.worker));
        const auto problem = node::path_trust_problem(c.path, c.worker);
        if (*c.named == '\0') {
            EXPECT_FALSE(problem.has_value()) << problem->text();
            continue;
        }
        ASSERT_TRUE(problem.has_value());
        const std::string named = (at / c.named).string();
        EXPECT_EQ(problem->folder, named);
        EXPECT_NE(problem->fix.find(std::string(c.fix)), std::string::npos) << problem->fix;
        EXPECT_NE(problem->fix.find(named), std::string::npos) << problem->fix;
        EXPECT_NE(problem->text().find(named), std::string::npos);
    }

    // The text says whose and which mode, and the fix.
    const auto open = node::path_trust_problem(at / "open" / "cache" / "hub", 0);
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->mode, 0777u);
    EXPECT_EQ(open->text(), (at / "open").string() + " (owner uid 0, group 0, mode 0777) is writable by others: only "
                                                      "root or the worker's user may change the folders on the path "
                                                      "to a cache; fix: chmod o-w " +
                                (at / "open").string() + ", or chmod +t " + (at / "open").string());
    const auto group = node::path_trust_problem(at / "group" / "cache" / "hub", 0);
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(group->group, kOtherUser);
    EXPECT_NE(group->text().find("is writable by group 65534"), std::string::npos);
}

// A relative path is judged from the current folder, as the kernel takes it.
TEST(PathTrust, RelativePathIsTakenFromTheCurrentFolder) {
    TempDir dir;
    make_folder(dir / "open", 0777);
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const auto problem = node::path_trust_problem("open/cache/hub", 0);
    const auto trusted = node::path_trust_problem("cache/hub", 0);
    fs::current_path(before);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->folder, (dir / "open").string());
    EXPECT_FALSE(trusted.has_value());
}

}  // namespace
}  // namespace tamber_worker
