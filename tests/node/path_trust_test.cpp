// Whether only root (or the worker's user) can change the path to a cache
// folder: real folders with real modes and owners, uid 65534 as another user.
#include <gtest/gtest.h>

#include <endian.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "node/path_trust.hpp"
#include "support/config_fixtures.hpp"
#include "support/posix_acl.hpp"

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

using testing::acl_bytes;
constexpr auto kUserObj = testing::kAclUserObj, kUser = testing::kAclUser, kGroupObj = testing::kAclGroupObj,
               kGroup = testing::kAclGroup, kMask = testing::kAclMask, kOther = testing::kAclOther;

void set_acl(const fs::path& folder, const std::string& bytes, const char* which = "system.posix_acl_access") {
    ASSERT_TRUE(testing::set_acl(folder, bytes, which)) << folder << ": " << errno;
}

// An ACL entry that lets another user or group write makes a folder one
// others can change, whatever its mode bits show (with an ACL the group bits
// are the mask: root's group seems to write); a write the mask takes away,
// root's own entries, and a sticky folder do not.
TEST(PathTrust, AccessAclsAreJudged) {
    TempDir dir;
    const fs::path at = dir.path();
    const struct {
        const char* name;
        std::string acl;
        mode_t sticky = 0;
        gid_t group = 0;
        const char* fix;  // empty: trusted
    } cases[] = {
        {"named-user", acl_bytes({{kUserObj, 7}, {kUser, 7, 65534}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}}),
         0, 0, "setfacl -x u:65534 "},
        {"named-group", acl_bytes({{kUserObj, 7}, {kGroupObj, 5}, {kGroup, 6, 65534}, {kMask, 7}, {kOther, 5}}),
         0, 0, "setfacl -x g:65534 "},
        {"group-obj", acl_bytes({{kUserObj, 7}, {kUser, 7, 0}, {kGroupObj, 7}, {kMask, 7}, {kOther, 5}}), 0,
         kOtherUser, "chmod g-w "},
        {"masked-off", acl_bytes({{kUserObj, 7}, {kUser, 7, 65534}, {kGroupObj, 7}, {kGroup, 7, 65534}, {kMask, 5},
                                  {kOther, 5}}),
         0, kOtherUser, ""},
        {"roots-entries", acl_bytes({{kUserObj, 7}, {kUser, 7, 0}, {kGroupObj, 7}, {kGroup, 7, 0}, {kMask, 7},
                                     {kOther, 5}}),
         0, 0, ""},
        {"read-only-user", acl_bytes({{kUserObj, 7}, {kUser, 5, 65534}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}}),
         0, 0, ""},
        {"sticky", acl_bytes({{kUserObj, 7}, {kUser, 7, 65534}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}}), S_ISVTX, 0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = at / c.name;
        make_folder(folder / "cache" / "hub", 0755);
        make_folder(folder, 0755 | c.sticky, 0, c.group);
        set_acl(folder, c.acl);
        if (c.sticky != 0) ASSERT_EQ(::chmod(folder.c_str(), 0775 | c.sticky), 0);

        const auto problem = node::path_trust_problem(folder / "cache" / "hub", 0);
        auto opened = node::open_judged_folder(folder / "cache" / "hub", node::MakeMissing::No, 0);
        if (*c.fix == '\0') {
            EXPECT_FALSE(problem.has_value()) << problem->text();
            EXPECT_TRUE(opened.has_value()) << opened.error().text();
            continue;
        }
        ASSERT_TRUE(problem.has_value());
        EXPECT_EQ(problem->folder, folder.string());
        EXPECT_NE(problem->fix.find(std::string(c.fix) + folder.string()), std::string::npos) << problem->fix;
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), *problem);
    }

    // The hub itself under such an ACL.
    make_folder(at / "hub-acl" / "cache" / "hub", 0755);
    set_acl(at / "hub-acl" / "cache" / "hub",
            acl_bytes({{kUserObj, 7}, {kUser, 7, 65534}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}}));
    const auto hub = node::path_trust_problem(at / "hub-acl" / "cache" / "hub", 0);
    ASSERT_TRUE(hub.has_value());
    EXPECT_EQ(hub->folder, (at / "hub-acl" / "cache" / "hub").string());
    EXPECT_NE(hub->why.find("uid 65534"), std::string::npos) << hub->why;
}

// Bytes the kernel would never keep still get an answer: not trusted.
TEST(PathTrust, AnAclThatCannotBeDecodedIsAWriter) {
    struct stat status {};
    status.st_mode = S_IFDIR | 0755;
    const std::string minimal = acl_bytes({{kUserObj, 7}, {kGroupObj, 5}, {kOther, 5}});
    const struct {
        const char* name;
        std::string acl;
        bool writer;
    } cases[] = {
        {"minimal", minimal, false},
        {"empty", "", true},
        {"torn entry", minimal.substr(0, minimal.size() - 3), true},
        {"version 1", acl_bytes({{kUserObj, 7}, {kGroupObj, 5}, {kOther, 5}}, 1), true},
        {"unknown tag", acl_bytes({{kUserObj, 7}, {kGroupObj, 5}, {0x40, 7, 65534}, {kOther, 5}}), true},
        {"named without mask", acl_bytes({{kUserObj, 7}, {kUser, 5, 65534}, {kGroupObj, 5}, {kOther, 5}}), true},
        {"two masks", acl_bytes({{kUserObj, 7}, {kGroupObj, 5}, {kMask, 5}, {kMask, 5}, {kOther, 5}}), true},
        {"no other", acl_bytes({{kUserObj, 7}, {kGroupObj, 5}}), true},
        {"others write", acl_bytes({{kUserObj, 7}, {kGroupObj, 5}, {kOther, 7}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto writers = node::access_acl_writers(c.acl, status, 0, "/srv/cache");
        EXPECT_EQ(writers.has_value(), c.writer);
        if (writers) EXPECT_NE(writers->fix.find("/srv/cache"), std::string::npos) << writers->fix;
    }
}

// The walker hands back the folder it judged: a name exchanged afterwards
// changes nothing written through the descriptor; what is missing is made
// beneath judged folders and judged as made; what cannot serve is said.
TEST(PathTrust, OpenJudgedFolderHoldsWhatItJudged) {
    TempDir dir;
    const fs::path at = dir.path();
    make_folder(at / "cache", 0755);
    make_folder(at / "elsewhere", 0755);

    auto held = node::open_judged_folder(at / "cache", node::MakeMissing::No, 0);
    ASSERT_TRUE(held.has_value()) << held.error().text();
    EXPECT_EQ(held->path, at / "cache");
    // The name now leads elsewhere; the folder held is the one judged.
    fs::rename(at / "cache", at / "cache.old");
    fs::create_symlink(at / "elsewhere", at / "cache");
    ASSERT_EQ(::mkdirat(held->fd.get(), "made", 0755), 0);
    EXPECT_TRUE(fs::is_directory(at / "cache.old" / "made"));
    EXPECT_FALSE(fs::exists(at / "elsewhere" / "made"));
    // A link another user owns is judged as an entry: never followed.
    ASSERT_EQ(::lchown((at / "cache").c_str(), kOtherUser, kOtherUser), 0);
    const auto through = node::open_judged_folder(at / "cache", node::MakeMissing::Yes, 0);
    ASSERT_FALSE(through.has_value());
    EXPECT_EQ(through.error().folder, (at / "cache").string());
    EXPECT_NE(through.error().fix.find("chown -h root"), std::string::npos);

    // The missing tail, made and held.
    auto made = node::open_judged_folder(at / "cache.old" / "a" / "b", node::MakeMissing::Yes, 0);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    struct stat status {};
    ASSERT_EQ(::fstat(made->fd.get(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    struct stat named {};
    ASSERT_EQ(::stat((at / "cache.old" / "a" / "b").c_str(), &named), 0);
    EXPECT_EQ(status.st_ino, named.st_ino);

    // A folder made below a default ACL gets its entries, masked by the mode
    // it is made with (0755): judged as made, by its ACL.
    make_folder(at / "inherits", 0755);
    set_acl(at / "inherits", acl_bytes({{kUserObj, 7}, {kUser, 7, 65534}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}}),
            "system.posix_acl_default");
    const auto inherited = node::open_judged_folder(at / "inherits" / "new", node::MakeMissing::Yes, 0);
    ASSERT_TRUE(inherited.has_value()) << inherited.error().text();
    EXPECT_GT(::fgetxattr(inherited->fd.get(), "system.posix_acl_access", nullptr, 0), 0);

    // Missing, not a folder, not one name.
    const auto missing = node::open_judged_folder(at / "none" / "cache", node::MakeMissing::No, 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().folder, (at / "none").string());
    EXPECT_EQ(missing.error().why, "does not exist");
    EXPECT_FALSE(fs::exists(at / "none"));
    { std::ofstream((at / "file").string()) << "x"; }
    const auto file = node::open_judged_folder(at / "file" / "cache", node::MakeMissing::Yes, 0);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().why, "is not a folder");

    // One step down from a judged folder.
    auto parent = node::open_judged_folder(at / "cache.old", node::MakeMissing::No, 0);
    ASSERT_TRUE(parent.has_value());
    auto child = node::open_judged_child(*parent, "hub", node::MakeMissing::Yes, 0);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    EXPECT_TRUE(fs::is_directory(at / "cache.old" / "hub"));
    EXPECT_EQ(child->path, at / "cache.old" / "hub");
    make_folder(at / "cache.old" / "theirs", 0755, kOtherUser, kOtherUser);
    EXPECT_FALSE(node::open_judged_child(*parent, "theirs", node::MakeMissing::No, 0).has_value());
    EXPECT_FALSE(node::open_judged_child(*parent, "..", node::MakeMissing::No, 0).has_value());
    EXPECT_FALSE(node::open_judged_child(*parent, "a/b", node::MakeMissing::No, 0).has_value());
    fs::create_symlink("../elsewhere", at / "cache.old" / "up");
    auto up = node::open_judged_child(*parent, "up", node::MakeMissing::No, 0);
    ASSERT_TRUE(up.has_value()) << up.error().text();
    EXPECT_EQ(up->path, at / "elsewhere");
}

// A file system that squashes root gives what the worker makes to another
// user (here the child's file system user is 65534, as such an export makes
// root): the folder made is refused, and the fix is one the operator can
// carry out, never a chown by the worker that the export refuses.
TEST(PathTrust, AFolderMadeAsAnotherUserNamesTheSquashNotAChown) {
    TempDir dir;
    const fs::path at = dir.path();
    // Sticky, as the user root is squashed to must be able to make a folder there.
    ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
    make_folder(at / "export", 01777);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        (void)::setfsuid(kOtherUser);
        (void)::setfsgid(kOtherUser);
        const auto made = node::open_judged_folder(at / "export" / "cache", node::MakeMissing::Yes, 0);
        const std::string text = made ? std::string("made") : made.error().text();
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_NE(text.find("was made by the worker, but the file system gives what the worker makes to uid 65534"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("no_root_squash"), std::string::npos) << text;
    EXPECT_EQ(text.find("chown"), std::string::npos) << text;

    // The same folder found there later (not made by this walk) is another
    // user's as any other: chown is the fix.
    const auto found = node::open_judged_folder(at / "export" / "cache", node::MakeMissing::Yes, 0);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().fix, fmt::format("chown root {}", (at / "export" / "cache").string()));
}

// The last folder may be one others write where the caller asks so (the
// shared origin's root): its owner and the way to it are judged all the same.
TEST(PathTrust, TheLastFolderMayBeOneOthersWriteOnlyWhereAsked) {
    TempDir dir;
    const fs::path at = dir.path();
    make_folder(at / "origin", 0777);
    make_folder(at / "theirs", 0755, kOtherUser, kOtherUser);
    make_folder(at / "theirs" / "origin", 0777);
    make_folder(at / "their-origin", 0777, kOtherUser, kOtherUser);
    struct Case {
        fs::path folder;
        node::LastFolder last;
        std::string refused;  // the folder named, or "" when it is held
    };
    const Case cases[] = {
        {at / "origin", node::LastFolder::Judged, (at / "origin").string()},
        {at / "origin", node::LastFolder::OthersMayWrite, ""},
        {at / "theirs" / "origin", node::LastFolder::OthersMayWrite, (at / "theirs").string()},
        {at / "their-origin", node::LastFolder::OthersMayWrite, (at / "their-origin").string()},
    };
    for (const Case& c : cases) {
        const auto held = node::open_judged_folder(c.folder, node::MakeMissing::No, 0, c.last);
        if (c.refused.empty()) {
            EXPECT_TRUE(held.has_value()) << c.folder << ": " << held.error().text();
        } else {
            ASSERT_FALSE(held.has_value()) << c.folder;
            EXPECT_EQ(held.error().folder, c.refused) << c.folder;
        }
    }
}

}  // namespace
// A process's root under /proc (how a private host's files are reached from
// outside it) leads where the kernel takes it: into that root, never to the
// path its link's text names in the walker's own root.
TEST(PathTrust, AProcessRootLinkLeadsIntoThatRoot) {
    TempDir dir;
    const fs::path jail = dir.path() / "jail";
    make_folder(jail, 0755);
    make_folder(jail / "inside", 0755);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        if (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool chrooted = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    const fs::path through = fs::path("/proc") / std::to_string(child) / "root";

    struct stat expected {};
    ASSERT_EQ(::stat((jail / "inside").c_str(), &expected), 0);
    auto held = chrooted ? node::open_judged_folder(through / "inside", node::MakeMissing::No, 0)
                         : std::expected<node::JudgedFolder, node::UntrustedFolder>(std::unexpected(node::UntrustedFolder{}));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(chrooted);
    ASSERT_TRUE(held.has_value()) << held.error().text();
    struct stat opened {};
    ASSERT_EQ(::fstat(held->fd.get(), &opened), 0);
    EXPECT_EQ(opened.st_dev, expected.st_dev);
    EXPECT_EQ(opened.st_ino, expected.st_ino);
    EXPECT_EQ(held->path, through / "inside");
}

}  // namespace tamber_worker
