// The one reader of the files the worker trusts: real files, FIFOs, devices,
// links and folders with real owners and modes, uid 65534 as another user.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "node/trusted_file.hpp"
#include "support/config_fixtures.hpp"
#include "support/posix_acl.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Kind = node::TrustedFileError::Kind;

constexpr uid_t kAnotherUser = 65534;

void write_owned(const fs::path& path, const std::string& content, mode_t mode = 0644, uid_t owner = 0) {
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void folder_with_mode(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void link_owned(const fs::path& target, const fs::path& link, uid_t owner = 0) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, 0), 0) << link;
}

// user::rw-, user:<user>:rw-, group::r--, mask::rw-, other::r--: as `setfacl -m u:<user>:rw-` leaves a 0644 file.
bool give_file_write_through_acl(const fs::path& file, uid_t user) {
    namespace acl = tamber_worker::testing;
    return acl::set_acl(file, acl::acl_bytes({{acl::kAclUserObj, 6}, {acl::kAclUser, 6, user}, {acl::kAclGroupObj, 4},
                                              {acl::kAclMask, 6}, {acl::kAclOther, 4}}));
}

TEST(TrustedFile, OnlyARegularFileOfRootsOrTheWorkersIsReadWithinItsBound) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    TempDir dir;
    const fs::path at = dir.path();
    folder_with_mode(at / "open", 0777);
    folder_with_mode(at / "sticky", 01777);
    write_owned(at / "real", "content\n");
    const fs::path file = at / "file";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string read;  // the content read; empty: refused
        Kind kind = Kind::Unreadable;
        std::string why;  // the start of the reason
        node::Links links = node::Links::FollowTrusted;
        std::string path = "";  // another path than `file`
        std::string fix = "";   // within the fix
    };
    const std::vector<Case> cases{
        {"a file of root's", [&] { write_owned(file, "id\n"); }, "id\n"},
        {"exactly the bound", [&] { write_owned(file, std::string(16, 'x')); }, std::string(16, 'x')},
        {"missing", [] {}, "", Kind::NotFound, "is missing"},
        {"below a missing folder", [] {}, "", Kind::NotFound, "is missing", node::Links::FollowTrusted,
         (at / "gone" / "file").string()},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "", Kind::NotRegular,
         "is a FIFO, not a regular file"},
        {"a folder", [&] { fs::create_directory(file); }, "", Kind::NotRegular, "is a folder, not a regular file"},
        {"a link to /dev/zero", [&] { link_owned("/dev/zero", file); }, "", Kind::NotRegular,
         "is a character device, not a regular file"},
        {"one byte over the bound", [&] { write_owned(file, std::string(17, 'x')); }, "", Kind::TooLarge,
         "is 17 bytes, more than the 16 bytes"},
        {"another user's file", [&] { write_owned(file, "id\n", 0644, kAnotherUser); }, "", Kind::NotTrusted,
         "is owned by uid 65534"},
        {"a file others may write", [&] { write_owned(file, "id\n", 0646); }, "", Kind::NotTrusted,
         "is writable by others (mode 0646)"},
        {"root's link in root's folder", [&] { link_owned(at / "real", file); }, "content\n"},
        {"root's link, never followed", [&] { link_owned(at / "real", file); }, "", Kind::NotRegular,
         "is a symbolic link, where the worker keeps a file of its own", node::Links::Never},
        {"another user's link", [&] { link_owned(at / "real", file, kAnotherUser); }, "", Kind::NotTrusted,
         "is a symbolic link owned by uid 65534"},
        {"a link to nothing", [&] { link_owned(at / "nothing", file); }, "", Kind::DanglingLink,
         "is a symbolic link to " + (at / "nothing").string() + ", which is missing"},
        {"root's link in a folder anyone may write", [&] { link_owned(at / "real", at / "open" / "file"); }, "",
         Kind::NotTrusted, "lies below " + (at / "open").string(),
         node::Links::FollowTrusted, (at / "open" / "file").string()},
        // Every folder on the way is judged: a file in a folder anyone may
        // write, or another user's, could be replaced by that user.
        {"a file in a folder anyone may write", [&] { write_owned(at / "open" / "file", "id\n"); }, "",
         Kind::NotTrusted, "lies below " + (at / "open").string(), node::Links::FollowTrusted,
         (at / "open" / "file").string()},
        {"a file in another user's folder",
         [&] {
             write_owned(at / "theirs" / "file", "id\n");
             ASSERT_EQ(::chown((at / "theirs").c_str(), kAnotherUser, kAnotherUser), 0);
         },
         "", Kind::NotTrusted, "lies below " + (at / "theirs").string(), node::Links::FollowTrusted,
         (at / "theirs" / "file").string()},
        // In a sticky folder others cannot rename or replace root's link.
        {"root's link in a sticky folder", [&] { link_owned(at / "real", at / "sticky" / "file"); }, "content\n",
         Kind::Unreadable, "", node::Links::FollowTrusted, (at / "sticky" / "file").string()},
        // A file is judged as a folder on the way is: a group other than
        // root's, or an ACL entry of another user's, that may write it.
        {"a file another user may write through its ACL",
         [&] {
             write_owned(file, "id\n");
             ASSERT_TRUE(give_file_write_through_acl(file, kAnotherUser));
         },
         "", Kind::NotTrusted, "gives uid 65534 write through its ACL (mode 0664)", node::Links::FollowTrusted, "",
         "setfacl -x u:65534 " + file.string()},
        {"a file another group may write",
         [&] {
             write_owned(file, "id\n", 0664);
             ASSERT_EQ(::chown(file.c_str(), 0, 4242), 0);
         },
         "", Kind::NotTrusted, "is writable by group 4242 (mode 0664)", node::Links::FollowTrusted, "",
         "chmod g-w " + file.string()},
        {"a file root's group may write", [&] { write_owned(file, "id\n", 0664); }, "id\n"},
        // A link is followed hop by hop, every folder and link on the way
        // judged: another user's folder or link on the way, or their file at
        // the end, is refused, naming the target, and never mended through
        // the link (a chown would give their file to root).
        {"root's link into another user's folder, onward to a root-only file",
         [&] {
             write_owned(at / "secret", "root only\n", 0600);
             link_owned(at / "secret", at / "theirs" / "mid", kAnotherUser);
             ASSERT_EQ(::chown((at / "theirs").c_str(), kAnotherUser, kAnotherUser), 0);
             link_owned(at / "theirs" / "mid", file);
         },
         "", Kind::NotTrusted,
         "is a symbolic link to " + (at / "theirs" / "mid").string() + ", which lies below " + (at / "theirs").string() +
             " (owner uid 65534",
         node::Links::FollowTrusted, "", "replace the link " + file.string() + " with the file itself"},
        {"root's link into another user's folder, onward to nothing",
         [&] {
             link_owned(at / "nothing", at / "theirs" / "mid", kAnotherUser);
             ASSERT_EQ(::chown((at / "theirs").c_str(), kAnotherUser, kAnotherUser), 0);
             link_owned(at / "theirs" / "mid", file);
         },
         "", Kind::NotTrusted, "is a symbolic link to " + (at / "theirs" / "mid").string() + ", which lies below",
         node::Links::FollowTrusted, "", "replace the link " + file.string() + " with the file itself"},
        {"root's link to another user's link in a sticky folder",
         [&] {
             link_owned(at / "real", at / "sticky" / "mid", kAnotherUser);
             link_owned(at / "sticky" / "mid", file);
         },
         "", Kind::NotTrusted,
         "is a symbolic link to " + (at / "sticky" / "mid").string() + ", which is a symbolic link owned by uid 65534",
         node::Links::FollowTrusted, "", "replace the link " + file.string() + " with the file itself"},
        {"root's link to another user's file",
         [&] {
             write_owned(at / "their-file", "id\n", 0644, kAnotherUser);
             link_owned("their-file", file);
         },
         "", Kind::NotTrusted,
         "is a symbolic link to " + (at / "their-file").string() + ", which is owned by uid 65534",
         node::Links::FollowTrusted, "", "replace the link " + file.string() + " with the file itself"},
        {"root's link to a file another user may write through its ACL",
         [&] {
             write_owned(at / "acl-file", "id\n");
             ASSERT_TRUE(give_file_write_through_acl(at / "acl-file", kAnotherUser));
             link_owned(at / "acl-file", file);
         },
         "", Kind::NotTrusted,
         "is a symbolic link to " + (at / "acl-file").string() + ", which gives uid 65534 write through its ACL",
         node::Links::FollowTrusted, "", "replace the link " + file.string() + " with the file itself"},
        {"root's link to root's link to a root file, each in root's folders",
         [&] {
             link_owned(at / "real", at / "sticky" / "mid");
             link_owned("sticky/mid", file);
         },
         "content\n"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        for (const fs::path& made : {file, at / "open" / "file", at / "sticky" / "file", at / "theirs",
                                     at / "sticky" / "mid", at / "secret", at / "their-file", at / "acl-file"}) {
            fs::remove_all(made);
        }
        fs::create_directories(at / "theirs");
        item.make();
        const fs::path path = item.path.empty() ? file : fs::path(item.path);
        const auto started = std::chrono::steady_clock::now();
        const auto read = node::read_trusted_file(path, 16, item.links);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        if (!item.read.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error().text();
            EXPECT_EQ(read->bytes, item.read);
            continue;
        }
        if (read.has_value()) {
            ADD_FAILURE() << "read: " << read->bytes;
            continue;
        }
        EXPECT_EQ(read.error().kind, item.kind) << read.error().text();
        EXPECT_EQ(read.error().path, path.string());
        EXPECT_TRUE(read.error().why.starts_with(item.why)) << read.error().why;
        EXPECT_FALSE(read.error().fix.empty());
        EXPECT_NE(read.error().fix.find(item.fix), std::string::npos) << read.error().fix;
        // What a link leads to is never mended through the link.
        if (fs::is_symlink(path)) EXPECT_EQ(read.error().fix.find("chown root " + path.string()), std::string::npos);
        EXPECT_TRUE(read.error().text().starts_with(path.string() + " " + item.why)) << read.error().text();
    }
}

// Something that is not a regular file is refused by what its entry is,
// never opened: opening a device (a watchdog's) has an effect of its own.
// Named directly or reached through root's links, a device and a FIFO are
// refused without an open the kernel reports.
TEST(TrustedFile, WhatIsNoRegularFileIsNeverOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
    TempDir dir;
    const fs::path at = dir.path();
    ASSERT_EQ(::mkfifo((at / "fifo").c_str(), 0600), 0);
    // The null device's numbers: a node that does nothing if it is opened after all.
    const bool device = ::mknod((at / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    link_owned(at / "fifo", at / "to-fifo");
    link_owned("device", at / "to-device");
    link_owned(at / "to-device", at / "to-link");
    for (const char* name : {"fifo", "device", "to-fifo", "to-device", "to-link"}) {
        SCOPED_TRACE(name);
        const bool of_device = std::string_view(name) != "fifo" && std::string_view(name) != "to-fifo";
        if (of_device && !device) continue;
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, (at / (of_device ? "device" : "fifo")).c_str(), IN_OPEN), 0);
        const auto read = node::read_trusted_file(at / name, 16);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, Kind::NotRegular) << read.error().text();
        pollfd ready{.fd = watch, .events = POLLIN, .revents = 0};
        EXPECT_EQ(::poll(&ready, 1, 50), 0) << "the entry was opened";
        ::close(watch);
    }
}

// The worker's own user (not root) may keep its files, and is refused another user's.
TEST(TrustedFile, TheWorkersOwnUserCountsAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    TempDir dir;
    write_owned(dir / "mine", "id\n", 0600, kAnotherUser);
    const auto read = node::read_trusted_file(dir / "mine", 16, node::Links::FollowTrusted, kAnotherUser);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->bytes, "id\n");
    write_owned(dir / "theirs", "id\n", 0600, 4242);
    EXPECT_EQ(node::read_trusted_file(dir / "theirs", 16, node::Links::FollowTrusted, kAnotherUser).error().kind,
              Kind::NotTrusted);
}

// The one writer of the files the worker keeps: whole, beneath the folder as
// judged from `/`. Another user's folder, one others may write, or a path
// that leads there through a link is never written into (nor is anything
// made below it); a sticky folder holds root's file; a missing folder is
// made only when asked.
TEST(TrustedFile, IsWrittenOnlyBeneathFoldersNoOtherUserCanChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    TempDir dir;
    const fs::path at = dir.path();
    const fs::path theirs = at / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kAnotherUser, kAnotherUser), 0);
    folder_with_mode(at / "open", 0777);
    folder_with_mode(at / "group", 0775);
    ASSERT_EQ(::chown((at / "group").c_str(), 0, 4242), 0);
    folder_with_mode(at / "group-root", 0775);
    folder_with_mode(at / "sticky", 01777);
    link_owned(theirs, at / "to-theirs");
    ASSERT_EQ(::mkfifo((at / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path file;
        node::MakeMissing make;
        std::string said;  // within the error; empty: written
    };
    const std::vector<Case> cases{
        {theirs / "state.json", node::MakeMissing::No, "is owned by uid 65534"},
        {theirs / "below" / "state.json", node::MakeMissing::Yes, "is owned by uid 65534"},
        {at / "to-theirs" / "state.json", node::MakeMissing::No, "is owned by uid 65534"},
        {at / "open" / "state.json", node::MakeMissing::No, "is writable by others"},
        {at / "group" / "state.json", node::MakeMissing::No, "group"},
        {at / "fifo" / "state.json", node::MakeMissing::Yes, "is not a folder"},
        {at / "missing" / "state.json", node::MakeMissing::No, "No such file or directory"},
        {at / "group-root" / "state.json", node::MakeMissing::No, ""},
        {at / "sticky" / "state.json", node::MakeMissing::No, ""},
        {at / "made" / "below" / "state.json", node::MakeMissing::Yes, ""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.file.string());
        const auto written = node::write_trusted_file(item.file, "{}\n", {.mode = 0600}, item.make);
        if (item.said.empty()) {
            ASSERT_TRUE(written.has_value()) << written.error().text();
            const auto read = node::read_trusted_file(item.file, 16, node::Links::Never);
            ASSERT_TRUE(read.has_value()) << read.error().text();
            EXPECT_EQ(read->bytes, "{}\n");
            EXPECT_EQ(read->status.st_mode & 07777, 0600u);
            continue;
        }
        ASSERT_FALSE(written.has_value());
        EXPECT_TRUE(written.error().text().starts_with(item.file.string() + ": ")) << written.error().text();
        EXPECT_NE(written.error().text().find(item.said), std::string::npos) << written.error().text();
    }
    // Nothing was made or left in the folders that could not serve.
    EXPECT_TRUE(fs::is_empty(theirs));
    EXPECT_TRUE(fs::is_empty(at / "open"));
    EXPECT_TRUE(fs::is_empty(at / "group"));
    EXPECT_FALSE(fs::exists(at / "missing"));
}

}  // namespace
}  // namespace tamber_worker
