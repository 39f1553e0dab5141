#include "node/node_lock.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foreign_entries.hpp"
#include "lock_holder.hpp"
#include "util/log.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

using testing::mode_of;

namespace asio = boost::asio;
using testing::held_text;
using testing::LockHolder;
using testing::pid_line;
using testing::TempDir;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct stat lstat_of(const std::filesystem::path& entry) {
    struct stat status {};
    EXPECT_EQ(::lstat(entry.c_str(), &status), 0) << entry;
    return status;
}

// The message of an acquire failure, or "" on success.
std::string acquire_failure(const std::filesystem::path& path, const std::filesystem::path& legacy = {}) {
    auto lock = node::acquire_node_lock(path, legacy);
    if (lock) return "";
    EXPECT_EQ(lock.error().kind, core::WorkerError::Kind::NodeLockAcquire);
    return lock.error().display();
}

std::string acquire_text(const std::filesystem::path& path, std::string_view reason) {
    return fmt::format("cannot acquire the tamber-worker node lock at {}: {}", path.string(), reason);
}

// What the operator must remove, as the start names it.
std::string removable(const std::filesystem::path& entry, std::string_view reason) {
    return fmt::format("{}; remove {} to let the worker start", reason, entry.string());
}

// A private copy of the host's layout: `run` only root may write (like /run),
// with the lock's folder in it, and `run/lock` anyone may create entries in
// (like /run/lock), with the earlier releases' lock file.
class NodeLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        // Other users may pass through, as on a host.
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        std::filesystem::create_directories(run / "lock");
        ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
        ASSERT_EQ(::chmod((run / "lock").c_str(), 01777), 0);
    }

    TempDir dir;
    const std::filesystem::path run = dir / "run";
    const std::filesystem::path path = run / "tamber-worker" / "node.lock";
    const std::filesystem::path legacy = run / "lock" / "tamber-worker.lock";
};

TEST_F(NodeLockTest, FixedPaths) {
    EXPECT_EQ(node::node_lock_path(), "/run/tamber-worker/node.lock");
    EXPECT_EQ(node::legacy_node_lock_path(), "/run/lock/tamber-worker.lock");
}

TEST_F(NodeLockTest, AcquireCreatesStampsAndOwns) {
    // The modes must not depend on the umask.
    testing::ScopedUmask umask(0);
    auto lock = node::acquire_node_lock(path, legacy);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_TRUE(lock->is_held());
    EXPECT_EQ(lock->path(), path);
    EXPECT_EQ(mode_of(path.parent_path()), 0700);
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(mode_of(legacy), 0600);
    EXPECT_EQ(read_file(path), pid_line(::getpid()));
    EXPECT_EQ(read_file(legacy), pid_line(::getpid()));
    EXPECT_TRUE(node::owns_node_lock(path));
}

TEST_F(NodeLockTest, OverwritesStaleStampsAndRepairsModes) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::chmod(path.parent_path().c_str(), 0755), 0);
    write_file(path, "4000000000\nleft over by an earlier holder\n", 0644);
    // An earlier release's file, as it left it.
    write_file(legacy, "4000000001\n", 0644);
    auto lock = node::acquire_node_lock(path, legacy);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_EQ(read_file(path), pid_line(::getpid()));
    EXPECT_EQ(read_file(legacy), pid_line(::getpid()));
    EXPECT_EQ(mode_of(path.parent_path()), 0700);
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(mode_of(legacy), 0600);
}

TEST_F(NodeLockTest, SecondHolderIsRefusedNamingTheFirst) {
    LockHolder first(path, 0, legacy);
    ASSERT_TRUE(first.holds());

    auto second = node::acquire_node_lock(path, legacy);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, core::WorkerError::Kind::NodeLockHeld);
    EXPECT_EQ(second.error().display(), held_text(path, first.pid()));
    EXPECT_EQ(read_file(path), pid_line(first.pid()));
    EXPECT_EQ(read_file(legacy), pid_line(first.pid()));
    EXPECT_FALSE(node::owns_node_lock(path));

    // Once the holder is gone the lock is free again.
    first.release();
    auto taken = node::acquire_node_lock(path, legacy);
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    EXPECT_EQ(read_file(path), pid_line(::getpid()));
}

TEST_F(NodeLockTest, LockIsExclusiveWithinTheProcessToo) {
    auto first = node::acquire_node_lock(path, legacy);
    ASSERT_TRUE(first.has_value());
    auto second = node::acquire_node_lock(path, legacy);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), held_text(path, ::getpid()));
    // The refused attempt must not have disturbed the holder.
    EXPECT_TRUE(node::owns_node_lock(path));
}

// Any program of root's holding the legacy file keeps the worker out, as an
// earlier release's worker does; the text then names that program.
TEST_F(NodeLockTest, AnotherProgramHoldingTheLegacyFileIsNamed) {
    LockHolder other([&] {
        ::prctl(PR_SET_NAME, "flock");
        return testing::take_previous_release_lock(legacy);
    });
    ASSERT_TRUE(other.holds());
    auto refused = node::acquire_node_lock(path, legacy);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, core::WorkerError::Kind::NodeLockHeld);
    EXPECT_EQ(refused.error().display(),
              fmt::format("another program holds the tamber-worker node lock (pid {}, flock, node lock: {}): the "
                          "worker starts once it has ended",
                          other.pid(), legacy.string()));
    EXPECT_EQ(read_file(legacy), pid_line(other.pid()));
}

// A worker of an earlier release holds only the legacy file: a worker of this
// release must not run beside it, and leaves its file as it is.
TEST_F(NodeLockTest, EarlierReleasesWorkerHoldingTheLegacyFileIsNamed) {
    LockHolder earlier([&] { return testing::take_previous_release_lock(legacy); });
    ASSERT_TRUE(earlier.holds());
    const struct stat before = lstat_of(legacy);

    auto refused = node::acquire_node_lock(path, legacy);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, core::WorkerError::Kind::NodeLockHeld);
    EXPECT_EQ(refused.error().display(), held_text(legacy, earlier.pid()));
    EXPECT_EQ(lstat_of(legacy).st_ino, before.st_ino);
    EXPECT_EQ(mode_of(legacy), 0644);
    EXPECT_EQ(read_file(legacy), pid_line(earlier.pid()));
    // The node lock was let go again.
    LockHolder other(path);
    EXPECT_TRUE(other.holds());
}

TEST_F(NodeLockTest, DroppingTheLastCopyReleases) {
    {
        auto lock = node::acquire_node_lock(path, legacy);
        ASSERT_TRUE(lock.has_value());
        node::NodeLock copy = *lock;
    }
    LockHolder other(path, 0, legacy);
    EXPECT_TRUE(other.holds());
}

TEST_F(NodeLockTest, OwnsNodeLockNeedsAStampAndALiveHolder) {
    std::filesystem::create_directories(path.parent_path());
    // Our pid in the file but nobody holding the lock: not ours, and the probe lock is released.
    write_file(path, pid_line(::getpid()));
    EXPECT_FALSE(node::owns_node_lock(path));
    ASSERT_TRUE(node::acquire_node_lock(path).has_value());

    auto lock = node::acquire_node_lock(path);
    ASSERT_TRUE(lock.has_value());
    for (const std::string& content :
         std::vector<std::string>{"not a pid\n", "", fmt::format("{}x\n", ::getpid()), "-1\n"}) {
        SCOPED_TRACE(content);
        write_file(path, content);
        EXPECT_FALSE(node::owns_node_lock(path));
    }
    write_file(path, fmt::format("  +{}\n\n", ::getpid()));
    EXPECT_TRUE(node::owns_node_lock(path));
    EXPECT_FALSE(node::owns_node_lock(dir / "absent.lock"));
}

// What only root (or the operator) can have made is refused and left as it is.
TEST_F(NodeLockTest, RefusedPlaces) {
    struct Case {
        std::string name;
        std::function<void()> plant;
        // The path the error names, and the entry that must stay as it was.
        std::filesystem::path named;
        std::filesystem::path kept;
        std::string reason;
    };
    const std::filesystem::path target = dir / "target";
    const std::filesystem::path folder = path.parent_path();
    const std::vector<Case> cases = {
        {"link at the lock's name",
         [&] {
             write_file(target, "untouched", 0600);
             std::filesystem::create_symlink(target, path);
         },
         path, path, removable(path, std::strerror(ELOOP))},
        {"second hard link",
         [&] {
             write_file(path, "");
             std::filesystem::create_hard_link(path, folder / "second-name");
         },
         path, path, removable(path, "lock inode must have exactly one filesystem link")},
        {"folder at the lock's name", [&] { std::filesystem::create_directory(path); }, path, path,
         removable(path, std::strerror(EISDIR))},
        {"link at the folder's name",
         [&] {
             std::filesystem::remove(folder);
             std::filesystem::create_directory(target);
             std::filesystem::create_directory_symlink(target, folder);
         },
         path, folder, removable(folder, std::strerror(ENOTDIR))},
        {"folder of another user",
         [&] { ASSERT_EQ(::chown(folder.c_str(), testing::kNobody, testing::kNobody), 0); }, path, folder,
         removable(folder, fmt::format("lock folder {} belongs to nobody (uid 65534)", folder.string()))},
        {"folder's parent writable by others, not sticky", [&] { ASSERT_EQ(::chmod(run.c_str(), 0777), 0); }, path, run,
         fmt::format("{} may be written by other users (mode 0777) and is not sticky; the node lock needs a folder "
                     "that only root may change: `chmod +t {}` (as the distribution makes it) or `chmod go-w {}`",
                     run.string(), run.string(), run.string())},
        {"folder's parent another user's", [&] { ASSERT_EQ(::chown(run.c_str(), testing::kNobody, 0), 0); }, path, run,
         fmt::format("{} belongs to nobody (uid 65534); the node lock needs a folder that only root may change: "
                     "`chown root {}`",
                     run.string(), run.string())},
        {"root's folder at the legacy name", [&] { std::filesystem::create_directory(legacy); }, legacy, legacy,
         removable(legacy, "lock inode is not a regular file")},
        {"root's link at the legacy name",
         [&] {
             write_file(target, "untouched", 0600);
             std::filesystem::create_symlink(target, legacy);
         },
         legacy, legacy, removable(legacy, "lock inode is not a regular file")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(target);
        std::filesystem::remove_all(legacy);
        ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
        ASSERT_EQ(::chown(run.c_str(), 0, 0), 0);
        std::filesystem::create_directories(folder);
        item.plant();
        const struct stat before = lstat_of(item.kept);
        EXPECT_EQ(acquire_failure(path, legacy), acquire_text(item.named, item.reason));
        const struct stat after = lstat_of(item.kept);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
    // Nothing was written through a link.
    EXPECT_EQ(read_file(target), "untouched");
}

TEST_F(NodeLockTest, ParentDirectoryProblems) {
    EXPECT_EQ(acquire_failure("node.lock"), acquire_text("node.lock", "node lock path has no parent directory"));
    write_file(dir / "file", "");
    const std::filesystem::path under_file = dir / "file" / "sub" / "node.lock";
    // What is in the way is said with the fix.
    EXPECT_EQ(acquire_failure(under_file),
              acquire_text(under_file, fmt::format("{}: an entry on the path to {} is a file where a folder belongs; "
                                                   "remove it",
                                                   std::strerror(ENOTDIR), under_file.parent_path().string())));
}

using testing::kLegacySkipped;
using testing::kMovedAside;
using testing::moved_aside;

// The lock's folders as hosts and containers have them: a sticky /run is
// used, and another user's entry at the lock folder's name in it is moved
// aside; a /run/lock whose entries others could rename has its file skipped.
TEST_F(NodeLockTest, PlacesOfTheLockFolders) {
    struct Case {
        std::string name;
        mode_t run_mode = 0755;
        mode_t lock_mode = 01777;
        uid_t lock_owner = 0;
        // Another user's entry at the lock folder's name, made by them.
        std::function<bool()> their_entry;
        // The kind the warning names for it.
        std::string their_kind;
        bool legacy_skipped = false;
    };
    const std::filesystem::path folder = path.parent_path();
    const std::filesystem::path target = run / "their-target";
    const std::vector<Case> cases{
        {"a sticky /run", 01777},
        {"their folder at the lock folder's name in a sticky /run", 01777, 01777, 0,
         [&] {
             return ::mkdir(folder.c_str(), 0777) == 0 &&
                    std::ofstream(folder / "theirs") << "their data";
         },
         "folder"},
        {"their link at the lock folder's name in a sticky /run", 01777, 01777, 0,
         [&] { return ::mkdir(target.c_str(), 0777) == 0 && ::symlink(target.c_str(), folder.c_str()) == 0; },
         "symbolic link"},
        {"their file at the lock folder's name in a sticky /run", 01777, 01777, 0,
         [&] { return static_cast<bool>(std::ofstream(folder) << "their data"); }, "file"},
        {"a /run/lock only root may write", 0755, 0755},
        {"a /run/lock others may write, not sticky", 0755, 0777, 0, {}, "", true},
        {"a /run/lock of another user", 0755, 01777, testing::kNobody, {}, "", true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(target);
        for (const auto& entry : moved_aside(folder)) std::filesystem::remove_all(entry);
        std::filesystem::remove_all(legacy);
        ASSERT_EQ(::chmod(run.c_str(), item.run_mode), 0);
        ASSERT_EQ(::chmod((run / "lock").c_str(), item.lock_mode), 0);
        ASSERT_EQ(::chown((run / "lock").c_str(), item.lock_owner, item.lock_owner), 0);
        // An earlier release's file, as it left it.
        write_file(legacy, "4000000001\n", 0644);
        struct stat planted {};
        if (item.their_entry) {
            LockHolder planter(item.their_entry, testing::kNobody);
            ASSERT_TRUE(planter.holds());
            planted = lstat_of(folder);
        }

        test_support::LogCapture capture;
        auto lock = node::acquire_node_lock(path, legacy);
        const auto lines = capture.finish();
        ASSERT_TRUE(lock.has_value()) << lock.error().display();
        EXPECT_EQ(lstat_of(folder).st_uid, 0u);
        EXPECT_EQ(mode_of(folder), 0700);
        EXPECT_EQ(read_file(path), pid_line(::getpid()));
        EXPECT_EQ(read_file(legacy), item.legacy_skipped ? "4000000001\n" : pid_line(::getpid()));
        EXPECT_EQ(mode_of(legacy), item.legacy_skipped ? 0644 : 0600);
        EXPECT_EQ(lock->held_path(), path);

        const auto moved = test_support::lines_with_message(lines, kMovedAside);
        const auto skipped = test_support::lines_with_message(lines, kLegacySkipped);
        EXPECT_EQ(skipped.size(), item.legacy_skipped ? 1u : 0u);
        if (item.legacy_skipped && !skipped.empty()) EXPECT_EQ(skipped[0]["level"], "WARN");
        if (!item.their_entry) {
            EXPECT_TRUE(moved.empty());
            continue;
        }
        // Their entry is whole beside the name; nothing went through a link.
        const auto aside = moved_aside(folder);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(lstat_of(aside[0]).st_ino, planted.st_ino);
        if (item.their_kind == "folder") EXPECT_EQ(read_file(aside[0] / "theirs"), "their data");
        if (item.their_kind == "symbolic link") EXPECT_TRUE(std::filesystem::is_empty(target));
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0]["level"], "WARN");
        EXPECT_EQ(moved[0]["fields"]["path"], folder.string());
        EXPECT_EQ(moved[0]["fields"]["moved_to"], aside[0].string());
        EXPECT_EQ(moved[0]["fields"]["kind"], item.their_kind);
        EXPECT_EQ(moved[0]["fields"]["owner"], "nobody (uid 65534)");
    }
}

// Root's files that earlier starts left under the aside names (a replacement
// file a killed worker left, root's file moved aside) go once nobody holds
// them; whatever another user owns there, or someone holds, stays.
TEST_F(NodeLockTest, OwnLeftoversBesideTheLegacyNameAreRemoved) {
    const std::filesystem::path lock_folder = legacy.parent_path();
    const auto aside = [&](std::string_view suffix) {
        return lock_folder / fmt::format("tamber-worker.lock.moved-aside.{}", suffix);
    };
    write_file(aside("0001"), "4000000001\n");
    write_file(aside("0002"), "");
    write_file(aside("0003"), "their data", 0644);
    ASSERT_EQ(::chown(aside("0003").c_str(), testing::kNobody, testing::kNobody), 0);
    std::filesystem::create_directory(aside("0004"));
    write_file(aside("0005"), "held");
    LockHolder holder([&] {
        const int fd = ::open(aside("0005").c_str(), O_RDONLY | O_CLOEXEC);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    });
    ASSERT_TRUE(holder.holds());
    write_file(lock_folder / "other-file", "");

    auto lock = node::acquire_node_lock(path, legacy);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_FALSE(std::filesystem::exists(aside("0001")));
    EXPECT_FALSE(std::filesystem::exists(aside("0002")));
    EXPECT_EQ(read_file(aside("0003")), "their data");
    EXPECT_TRUE(std::filesystem::is_directory(aside("0004")));
    EXPECT_EQ(read_file(aside("0005")), "held");
    EXPECT_TRUE(std::filesystem::exists(lock_folder / "other-file"));
}

// Root's file held by a process this one cannot see (a worker in another PID
// namespace, whose lock the kernel does not list here) is another worker's
// lock: refused as held, never moved.
TEST_F(NodeLockTest, RootsFileHeldFromAnotherPidNamespaceStays) {
    LockHolder earlier([&] { return testing::take_previous_release_lock(legacy); });
    ASSERT_TRUE(earlier.holds());
    const struct stat before = lstat_of(legacy);
    EXPECT_EXIT(
        {
            if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) ::_exit(10);
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
            const pid_t child = ::fork();
            if (child == 0) {
                if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(12);
                auto lock = node::acquire_node_lock(path, legacy);
                const std::string text = lock ? "taken" : lock.error().display();
                std::fprintf(stderr, "%s\n", text.c_str());
                ::_exit(text == fmt::format("another tamber-worker process is already running (pid unknown, node "
                                            "lock: {})",
                                            legacy.string())
                            ? 0
                            : 13);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 14);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(lstat_of(legacy).st_ino, before.st_ino);
    EXPECT_EQ(read_file(legacy), pid_line(earlier.pid()));
    EXPECT_TRUE(moved_aside(legacy).empty());
}

// A worker without root keeps to the legacy file, as earlier releases did:
// it takes it when it may, names a holder, and names what it cannot move.
TEST_F(NodeLockTest, WorkerWithoutRootKeepsToTheLegacyFile) {
    constexpr uid_t kOtherUser = 1000;
    // Run as that user; `check` answers whether all went as expected.
    const auto as_other_user = [](const std::function<bool()>& check) {
        EXPECT_EXIT(
            {
                if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                    ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
                    ::_exit(10);
                }
                ::_exit(check() ? 0 : 11);
            },
            ::testing::ExitedWithCode(0), "");
    };
    const auto failure_is = [&](const std::filesystem::path& lock_path, const std::string& expected) {
        return [this, lock_path, expected] {
            auto lock = node::acquire_node_lock(lock_path, legacy);
            const std::string text = lock ? "taken" : lock.error().display();
            std::fprintf(stderr, "%s\n", text.c_str());
            return text == expected;
        };
    };

    SCOPED_TRACE("root's folder, without the legacy file");
    as_other_user([&] {
        const std::string text = acquire_failure(path);
        std::fprintf(stderr, "%s\n", text.c_str());
        return text == acquire_text(path, fmt::format("{}: the worker's user may not write {}; run the worker as root",
                                                      std::strerror(EACCES), path.parent_path().string()));
    });

    SCOPED_TRACE("the legacy name free");
    as_other_user([&] {
        auto lock = node::acquire_node_lock(path, legacy);
        auto second = node::acquire_node_lock(path, legacy);
        return lock && !second && second.error().display() == held_text(legacy, ::getpid()) &&
               lock->held_path() == legacy && node::owns_node_lock() &&
               read_file(legacy) == pid_line(::getpid()) && lstat_of(legacy).st_uid == kOtherUser &&
               mode_of(legacy) == 0600 && !std::filesystem::exists(path.parent_path());
    });
    std::filesystem::remove(legacy);

    SCOPED_TRACE("a root worker holds the lock");
    {
        LockHolder root_worker(path, 0, legacy);
        ASSERT_TRUE(root_worker.holds());
        // The kernel's lock table names it, though its open files are closed to this user.
        as_other_user(failure_is(path, held_text(legacy, root_worker.pid())));
    }
    std::filesystem::remove(legacy);

    SCOPED_TRACE("another user's entry at the legacy name");
    LockHolder planted(
        [&] { return testing::plant_foreign_entry(testing::foreign_entries().front(), legacy).has_value(); },
        testing::kNobody);
    ASSERT_TRUE(planted.holds());
    const struct stat before = lstat_of(legacy);
    as_other_user(failure_is(
        path, acquire_text(legacy, fmt::format("cannot move aside the file of nobody (uid 65534): {}; remove {} to let "
                                               "the worker start",
                                               std::strerror(EPERM), legacy.string()))));
    EXPECT_EQ(lstat_of(legacy).st_ino, before.st_ino);
    EXPECT_EQ(lstat_of(legacy).st_uid, testing::kNobody);
}

// A worker without root started before one with root: the root worker moves
// its file aside (another user's), and the worker without root notices within
// seconds, says so once and ends with 75.
TEST_F(NodeLockTest, WorkerWithoutRootEndsOnceItsFileIsMovedAside) {
    EXPECT_EXIT(
        {
            ::setenv("SPDLOG_LEVEL", "info", 1);
            log::init_logging();
            int go[2];
            int done[2];
            if (::pipe(go) != 0 || ::pipe(done) != 0) ::_exit(10);
            const pid_t root_worker = ::fork();
            if (root_worker == 0) {
                char byte;
                if (::read(go[0], &byte, 1) != 1) ::_exit(0);
                auto lock = node::acquire_node_lock(path, legacy);
                (void)::write(done[1], lock ? "y" : "n", 1);
                // Keeps the lock until the other worker has ended.
                ::close(go[1]);
                (void)::read(go[0], &byte, 1);
                ::_exit(0);
            }
            ::close(go[0]);
            if (::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0) ::_exit(11);
            auto lock = node::acquire_node_lock(path, legacy);
            if (!lock || !node::owns_node_lock()) ::_exit(12);
            char byte = 'n';
            if (::write(go[1], "g", 1) != 1 || ::read(done[0], &byte, 1) != 1 || byte != 'y') ::_exit(13);
            // The self-update's check already says no.
            if (node::owns_node_lock()) ::_exit(14);
            asio::io_context io;
            asio::co_spawn(io, node::run_node_lock_watch(*lock), asio::detached);
            io.run();
            ::_exit(15);
        },
        ::testing::ExitedWithCode(75),
        "the node lock file this worker holds was moved away from its name.*tamber-worker\\.lock");
}

// Without root the legacy file is the only lock: a folder whose entries
// others may rename is refused, with the reason.
TEST_F(NodeLockTest, WorkerWithoutRootRefusesAnUnsafeLegacyFolder) {
    ASSERT_EQ(::chmod((run / "lock").c_str(), 0777), 0);
    EXPECT_EXIT(
        {
            if (::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0) ::_exit(10);
            const std::string text = acquire_failure(path, legacy);
            std::fprintf(stderr, "%s\n", text.c_str());
            ::_exit(text == acquire_text(legacy, fmt::format("{} (mode 0777, owner root (uid 0)) lets other users "
                                                             "rename or remove what is in it",
                                                             (run / "lock").string()))
                        ? 0
                        : 11);
        },
        ::testing::ExitedWithCode(0), "");
}

// A worker without root after one of root's on the same boot: root's file is
// named, with whose it is and that it must go.
TEST_F(NodeLockTest, WorkerWithoutRootNamesRootsLegacyFile) {
    write_file(legacy, "1\n", 0600);
    EXPECT_EXIT(
        {
            if (::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0) ::_exit(10);
            const std::string text = acquire_failure(path, legacy);
            std::fprintf(stderr, "%s\n", text.c_str());
            ::_exit(text == acquire_text(legacy, removable(legacy, "the file belongs to root (uid 0) and a worker "
                                                                   "running as uid 1000 cannot open it"))
                        ? 0
                        : 11);
        },
        ::testing::ExitedWithCode(0), "");
}

// The fixed paths, in a private mount and network namespace with an empty
// tmpfs over /run (no /run/lock yet, as on a fresh boot of some hosts).
TEST_F(NodeLockTest, FixedPathsInAPrivateHost) {
    EXPECT_EXIT(
        {
            if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(10);
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
            if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(12);
            if (node::owns_node_lock()) ::_exit(13);
            auto lock = node::acquire_node_lock(node::node_lock_path(), node::legacy_node_lock_path());
            if (!lock) ::_exit(14);
            const bool stamped = read_file(node::node_lock_path()) == pid_line(::getpid()) &&
                                 read_file(node::legacy_node_lock_path()) == pid_line(::getpid());
            ::_exit(node::owns_node_lock() && stamped ? 0 : 15);
        },
        ::testing::ExitedWithCode(0), "");
}

// Stands in for the handover record and systemd.
class FakeReplacementHandover : public node::ReplacementHandover {
public:
    std::expected<void, node::HandoverError> transfer_systemd_main_pid(std::uint32_t pid) override {
        calls.push_back(fmt::format("transfer {}", pid));
        return transfer_result;
    }
    std::expected<void, node::HandoverError> advance_replacement_handover(node::HandoverState target) override {
        calls.push_back(fmt::format("advance {}", static_cast<int>(target)));
        return advance_result;
    }

    std::vector<std::string> calls;
    std::expected<void, node::HandoverError> transfer_result;
    std::expected<void, node::HandoverError> advance_result;
};

class NodeLockKeeperTest : public NodeLockTest {
protected:
    // Runs the keeper while the old generation (a child, of this release or
    // of an earlier one) holds its lock, and lets the old generation exit once
    // the keeper has found the lock held.
    void run_keeper_after_old_generation_exits(bool earlier_release = false) {
        LockHolder old_generation = earlier_release
                                        ? LockHolder([&] { return testing::take_previous_release_lock(legacy); })
                                        : LockHolder(path, 0, legacy);
        ASSERT_TRUE(old_generation.holds());
        asio::io_context io;
        asio::co_spawn(io, node::run_node_lock_keeper(path, legacy, process_lock, handover, signals), asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // The keeper has made its first attempt and is waiting to poll again.
                EXPECT_TRUE(handover.calls.empty());
                EXPECT_FALSE(process_lock.is_held());
                old_generation.release();
                co_return;
            },
            asio::detached);
        io.run();
    }

    node::NodeLock process_lock{path};
    FakeReplacementHandover handover;
    node::HandoverSignals signals;
    const std::string transfer_call = fmt::format("transfer {}", ::getpid());
    const std::string complete_call = fmt::format("advance {}", static_cast<int>(node::HandoverState::Complete));
};

// From an old generation of this release, and from one of an earlier release
// that holds only the legacy file.
TEST_F(NodeLockKeeperTest, TakesTheLockThenTransfersAndCompletes) {
    for (const bool earlier_release : {false, true}) {
        SCOPED_TRACE(earlier_release ? "earlier release" : "this release");
        process_lock = node::NodeLock(path);
        handover.calls.clear();
        signals.set(node::REPLACEMENT_HANDOVER_COMPLETE, false);
        run_keeper_after_old_generation_exits(earlier_release);
        EXPECT_TRUE(process_lock.is_held());
        EXPECT_EQ(read_file(path), pid_line(::getpid()));
        EXPECT_EQ(read_file(legacy), pid_line(::getpid()));
        EXPECT_EQ(mode_of(legacy), 0600);
        EXPECT_TRUE(node::owns_node_lock(path));
        EXPECT_EQ(handover.calls, (std::vector<std::string>{transfer_call, complete_call}));
        EXPECT_TRUE(signals.is_set(node::REPLACEMENT_HANDOVER_COMPLETE));
    }
}

TEST_F(NodeLockKeeperTest, FailuresAfterTheTakeOverKeepTheLock) {
    handover.transfer_result = std::unexpected(node::HandoverError::systemd("no systemd"));
    handover.advance_result = std::unexpected(node::HandoverError::state("record gone"));
    run_keeper_after_old_generation_exits();
    EXPECT_TRUE(process_lock.is_held());
    EXPECT_TRUE(node::owns_node_lock(path));
    // The record is still advanced after a failed transfer, and the flag stays down when that fails.
    EXPECT_EQ(handover.calls, (std::vector<std::string>{transfer_call, complete_call}));
    EXPECT_FALSE(signals.is_set(node::REPLACEMENT_HANDOVER_COMPLETE));
}

TEST_F(NodeLockKeeperTest, UnusableLockFileEndsTheProcessWithStatus70) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, "");
    std::filesystem::create_hard_link(path, path.parent_path() / "second-name");
    EXPECT_EXIT(
        {
            ::setenv("SPDLOG_LEVEL", "info", 1);
            log::init_logging();
            asio::io_context io;
            asio::co_spawn(io, node::run_node_lock_keeper(path, legacy, process_lock, handover, signals),
                           asio::detached);
            io.run();
        },
        ::testing::ExitedWithCode(70),
        "replacement could not acquire the node lock after old generation exit.*exactly one filesystem link");
    EXPECT_TRUE(handover.calls.empty());
}

}  // namespace
}  // namespace tamber_worker
