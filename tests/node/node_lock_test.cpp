#include "node/node_lock.hpp"

#include <algorithm>
#include <cstdio>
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
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lock_holder.hpp"
#include "util/log.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

using testing::mode_of;

namespace asio = boost::asio;
using testing::LockHolder;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string pid_line(pid_t pid) { return fmt::format("{}\n", pid); }

// The message of an acquire failure, or "" on success.
std::string acquire_failure(const std::filesystem::path& path) {
    auto lock = node::acquire_node_lock(path);
    if (lock) return "";
    EXPECT_EQ(lock.error().kind, core::WorkerError::Kind::NodeLockAcquire);
    return lock.error().display();
}

std::string acquire_text(const std::filesystem::path& path, std::string_view reason) {
    return fmt::format("cannot acquire the tamber-worker node lock at {}: {}", path.string(), reason);
}

class NodeLockTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

    TempDir dir;
    std::filesystem::path path = dir / "lock" / "tamber-worker.lock";
};

TEST_F(NodeLockTest, FixedPath) { EXPECT_EQ(node::node_lock_path(), "/run/lock/tamber-worker.lock"); }

TEST_F(NodeLockTest, AcquireCreatesStampsAndOwns) {
    ::umask(077);  // the lock file's mode must not depend on the umask
    auto lock = node::acquire_node_lock(path);
    ::umask(022);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_TRUE(lock->is_held());
    EXPECT_EQ(lock->path(), path);
    EXPECT_EQ(mode_of(path), 0644);
    EXPECT_EQ(read_file(path), pid_line(::getpid()));
    EXPECT_TRUE(node::owns_node_lock(path));
}

TEST_F(NodeLockTest, OverwritesAStaleStamp) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, "4000000000\nleft over by an earlier holder\n");
    auto lock = node::acquire_node_lock(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_EQ(read_file(path), pid_line(::getpid()));
}

TEST_F(NodeLockTest, SecondHolderIsRefusedAndTheFileKeepsTheFirstPid) {
    LockHolder first(path);
    ASSERT_TRUE(first.holds());

    auto second = node::acquire_node_lock(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, core::WorkerError::Kind::NodeLockHeld);
    EXPECT_EQ(second.error().display(),
              fmt::format("another tamber-worker process is already running (node lock: {})", path.string()));
    EXPECT_EQ(read_file(path), pid_line(first.pid()));
    EXPECT_FALSE(node::owns_node_lock(path));

    // Once the holder is gone the lock is free again.
    first.release();
    auto taken = node::acquire_node_lock(path);
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    EXPECT_EQ(read_file(path), pid_line(::getpid()));
}

TEST_F(NodeLockTest, LockIsExclusiveWithinTheProcessToo) {
    auto first = node::acquire_node_lock(path);
    ASSERT_TRUE(first.has_value());
    auto second = node::acquire_node_lock(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, core::WorkerError::Kind::NodeLockHeld);
    // The refused attempt must not have disturbed the holder.
    EXPECT_TRUE(node::owns_node_lock(path));
}

TEST_F(NodeLockTest, DroppingTheLastCopyReleases) {
    {
        auto lock = node::acquire_node_lock(path);
        ASSERT_TRUE(lock.has_value());
        node::NodeLock copy = *lock;
    }
    LockHolder other(path);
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

TEST_F(NodeLockTest, ModeIsRepaired) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, "", 0600);
    auto lock = node::acquire_node_lock(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_EQ(mode_of(path), 0644);
}

TEST_F(NodeLockTest, RefusedInodes) {
    std::filesystem::create_directories(path.parent_path());
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string reason;
    };
    const std::filesystem::path target = dir / "target";
    const std::vector<Case> cases = {
        {"symbolic link",
         [&] {
             write_file(target, "untouched", 0600);
             std::filesystem::create_symlink(target, path);
         },
         std::strerror(ELOOP)},
        {"second hard link",
         [&] {
             write_file(path, "");
             std::filesystem::create_hard_link(path, dir / "lock" / "second-name");
         },
         "lock inode must have exactly one filesystem link"},
        {"directory", [&] { std::filesystem::create_directory(path); }, std::strerror(EISDIR)},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove_all(path.parent_path());
        std::filesystem::create_directories(path.parent_path());
        item.plant();
        EXPECT_EQ(acquire_failure(path), acquire_text(path, item.reason));
    }
    // The link's target was neither changed nor stamped.
    EXPECT_EQ(read_file(target), "untouched");
    EXPECT_EQ(mode_of(target), 0600);
}

// Another user's entry at the lock name (a trial run as that user, or a
// planted file): a worker running as root takes the name over once it knows
// that no process holds a lock there, and never writes through a link.
class ForeignLockFile : public NodeLockTest {
protected:
    // Like /run/lock: anyone may create a file in the lock's folder.
    void make_shared_folder() {
        std::filesystem::remove_all(path.parent_path());
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        ASSERT_EQ(::chmod(path.parent_path().c_str(), 01777), 0);
    }

    void give_to(const std::filesystem::path& entry, uid_t user) {
        ASSERT_EQ(::lchown(entry.c_str(), user, user), 0);
    }

    struct stat lstat_of(const std::filesystem::path& entry) {
        struct stat status {};
        EXPECT_EQ(::lstat(entry.c_str(), &status), 0);
        return status;
    }

    const std::filesystem::path target = dir / "target";
    const std::filesystem::path second_name = dir / "second-name";
    static constexpr uid_t kOtherUser = 1000;
    static constexpr std::string_view kReplacedWarning = "removed a node lock file that another user owns; creating it afresh";
};

TEST_F(ForeignLockFile, RootReplacesAnEntryNobodyHoldsWithOneWarning) {
    struct Case {
        std::string name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"file of a trial run",
         [&] {
             write_file(path, "4242\n", 0600);
             give_to(path, kNobody);
         }},
        {"file with a second name",
         [&] {
             write_file(path, "theirs", 0644);
             give_to(path, kNobody);
             std::filesystem::create_hard_link(path, second_name);
         }},
        {"link to a file of root's",
         [&] {
             write_file(target, "untouched", 0600);
             std::filesystem::create_symlink(target, path);
             give_to(path, kNobody);
         }},
        {"fifo",
         [&] {
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
             give_to(path, kNobody);
         }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        make_shared_folder();
        item.plant();
        test_support::LogCapture capture;
        auto lock = node::acquire_node_lock(path);
        const auto lines = capture.finish();
        ASSERT_TRUE(lock.has_value()) << lock.error().display();

        const struct stat status = lstat_of(path);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_nlink, 1u);
        EXPECT_EQ(status.st_mode & 0777, 0644u);
        EXPECT_EQ(read_file(path), pid_line(::getpid()));
        EXPECT_TRUE(node::owns_node_lock(path));
        const auto warned = test_support::lines_with_message(lines, kReplacedWarning);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0]["level"], "WARN");
        EXPECT_EQ(warned[0]["fields"]["path"], path.string());
        EXPECT_NE(warned[0]["fields"]["owner"].get<std::string>().find("uid 65534"), std::string::npos);
        // Taken again while this one holds it: held, and nothing replaced.
        auto second = node::acquire_node_lock(path);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind, core::WorkerError::Kind::NodeLockHeld);
    }
    // Neither the link's target nor the file's other name was touched.
    EXPECT_EQ(read_file(target), "untouched");
    EXPECT_EQ(mode_of(target), 0600);
    EXPECT_EQ(read_file(second_name), "theirs");
}

TEST_F(ForeignLockFile, AnotherUsersWorkerThatHoldsTheLockKeepsIt) {
    make_shared_folder();
    LockHolder other(path, kNobody);
    ASSERT_TRUE(other.holds());
    const struct stat before = lstat_of(path);
    ASSERT_EQ(before.st_uid, kNobody);

    auto lock = node::acquire_node_lock(path);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().kind, core::WorkerError::Kind::NodeLockHeld);
    const struct stat after = lstat_of(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(path), pid_line(other.pid()));
}

// What the worker may not replace is left as it is, and the error names the
// file to remove.
TEST_F(ForeignLockFile, WhatCannotBeReplacedIsNamedForRemoval) {
    const std::string refusal = acquire_text(
        path, fmt::format("lock inode must be owned by root or the current user; it belongs to {}: remove {} to let "
                          "the worker start",
                          "nobody (uid 65534)", path.string()));
    struct Case {
        std::string name;
        uid_t worker;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"file, worker without root", kOtherUser,
         [&] {
             write_file(path, "theirs", 0600);
             give_to(path, kNobody);
         }},
        {"link, worker without root", kOtherUser,
         [&] {
             write_file(target, "untouched", 0600);
             std::filesystem::create_symlink(target, path);
             give_to(path, kNobody);
         }},
        {"folder, worker as root", 0,
         [&] {
             std::filesystem::create_directory(path);
             give_to(path, kNobody);
         }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        make_shared_folder();
        item.plant();
        const struct stat before = lstat_of(path);
        EXPECT_EXIT(
            {
                if (item.worker != 0 &&
                    (::setresgid(item.worker, item.worker, item.worker) != 0 ||
                     ::setresuid(item.worker, item.worker, item.worker) != 0)) {
                    ::_exit(10);
                }
                const std::string text = acquire_failure(path);
                std::fprintf(stderr, "%s\n", text.c_str());
                ::_exit(text == refusal ? 0 : 11);
            },
            ::testing::ExitedWithCode(0), "");
        const struct stat after = lstat_of(path);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, kNobody);
    }
    EXPECT_EQ(read_file(target), "untouched");
}

// Workers started as root at the same moment against another user's file:
// exactly one takes the lock, whoever removes and creates the name, and the
// file is replaced once.
TEST_F(ForeignLockFile, RootsRacingForTheNameNeverBothHoldTheLock) {
    constexpr int kWorkers = 6;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        make_shared_folder();
        write_file(path, "", 0644);
        give_to(path, kNobody);
        int start[2];
        int results[2];
        int release[2];
        ASSERT_EQ(::pipe(start), 0);
        ASSERT_EQ(::pipe(results), 0);
        ASSERT_EQ(::pipe(release), 0);
        std::vector<pid_t> workers;
        test_support::LogCapture capture;
        for (int index = 0; index < kWorkers; ++index) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(start[1]);
                ::close(release[1]);
                char ignored;
                (void)::read(start[0], &ignored, 1);
                const auto lock = node::acquire_node_lock(path);
                const char answer =
                    lock ? 'y' : (lock.error().kind == core::WorkerError::Kind::NodeLockHeld ? 'h' : 'e');
                (void)::write(results[1], &answer, 1);
                (void)::read(release[0], &ignored, 1);
                ::_exit(0);
            }
            workers.push_back(pid);
        }
        ::close(start[0]);
        ::close(results[1]);
        ::close(release[0]);
        ::close(start[1]);  // all at once
        std::string answers;
        char answer;
        while (answers.size() < kWorkers && ::read(results[0], &answer, 1) == 1) answers.push_back(answer);
        ::close(release[1]);
        for (const pid_t pid : workers) ::waitpid(pid, nullptr, 0);
        ::close(results[0]);
        const auto lines = capture.finish();
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers, std::string(kWorkers - 1, 'h') + "y");
        EXPECT_EQ(test_support::lines_with_message(lines, kReplacedWarning).size(), 1u);
    }
}

TEST_F(NodeLockTest, ParentDirectoryProblems) {
    EXPECT_EQ(acquire_failure("tamber-worker.lock"),
              acquire_text("tamber-worker.lock", "node lock path has no parent directory"));
    write_file(dir / "file", "");
    const std::filesystem::path under_file = dir / "file" / "sub" / "tamber-worker.lock";
    EXPECT_EQ(acquire_failure(under_file), acquire_text(under_file, std::strerror(ENOTDIR)));
}

// A worker running as an ordinary user meets a lock file that root created:
// it can open it only for reading, and keeps the lock without a stamp.
TEST_F(NodeLockTest, ReadOnlyLockFileIsHeldWithoutStamp) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms(0755));
    write_file(path, "");
    EXPECT_EXIT(
        {
            if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
                ::_exit(10);
            }
            auto lock = node::acquire_node_lock(path);
            if (!lock) ::_exit(11);
            if (node::owns_node_lock(path)) ::_exit(12);
            // Still exclusive: another description cannot take it.
            auto second = node::acquire_node_lock(path);
            ::_exit(!second && second.error().kind == core::WorkerError::Kind::NodeLockHeld ? 0 : 13);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(path), "");
}

// The fixed path, in a private mount namespace with a tmpfs over /run.
TEST_F(NodeLockTest, FixedPathInPrivateMountNamespace) {
    EXPECT_EXIT(
        {
            if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
            if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(12);
            if (node::owns_node_lock()) ::_exit(13);
            auto lock = node::acquire_node_lock(node::node_lock_path());
            if (!lock) ::_exit(14);
            ::_exit(node::owns_node_lock() && read_file(node::node_lock_path()) == pid_line(::getpid()) ? 0 : 15);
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
    // Runs the keeper while the old generation (a child) holds the lock, and
    // lets the old generation exit once the keeper has found the lock held.
    void run_keeper_after_old_generation_exits() {
        LockHolder old_generation(path);
        ASSERT_TRUE(old_generation.holds());
        asio::io_context io;
        asio::co_spawn(io, node::run_node_lock_keeper(path, process_lock, handover, signals), asio::detached);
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

TEST_F(NodeLockKeeperTest, TakesTheLockThenTransfersAndCompletes) {
    run_keeper_after_old_generation_exits();
    EXPECT_TRUE(process_lock.is_held());
    EXPECT_EQ(read_file(path), pid_line(::getpid()));
    EXPECT_TRUE(node::owns_node_lock(path));
    EXPECT_EQ(handover.calls, (std::vector<std::string>{transfer_call, complete_call}));
    EXPECT_TRUE(signals.is_set(node::REPLACEMENT_HANDOVER_COMPLETE));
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
    std::filesystem::create_hard_link(path, dir / "lock" / "second-name");
    EXPECT_EXIT(
        {
            ::setenv("SPDLOG_LEVEL", "info", 1);
            log::init_logging();
            asio::io_context io;
            asio::co_spawn(io, node::run_node_lock_keeper(path, process_lock, handover, signals), asio::detached);
            io.run();
        },
        ::testing::ExitedWithCode(70),
        "replacement could not acquire the node lock after old generation exit.*exactly one filesystem link");
    EXPECT_TRUE(handover.calls.empty());
}

}  // namespace
}  // namespace tamber_worker
