// Whatever another local user puts at the earlier releases' lock name, and
// whatever they hold: a worker running as root still starts, exactly one of
// several started together holds the lock, the entry is moved aside (never
// followed) with one warning, and no other user can then open what the
// worker holds.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foreign_entries.hpp"
#include "lock_holder.hpp"
#include "node/node_lock.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

using testing::ForeignEntry;
using testing::kNobody;
using testing::held_text;
using testing::LockHolder;
using testing::pid_line;

constexpr std::string_view kMovedAside = "moved aside an entry at the node lock's name that another user owns or holds";

// The lock's paths and the shared folder the legacy file is in.
struct LockPaths {
    std::filesystem::path path;
    std::filesystem::path legacy;
};

// Clears both folders for the next trial.
void clear(const LockPaths& paths) {
    std::filesystem::remove_all(paths.path.parent_path());
    for (const auto& entry : std::filesystem::directory_iterator(paths.legacy.parent_path())) {
        std::filesystem::remove_all(entry.path());
    }
}

// The entries moved aside beside the legacy name.
std::vector<std::filesystem::path> moved_aside(const LockPaths& paths) {
    std::vector<std::filesystem::path> found;
    const std::string prefix = paths.legacy.filename().string() + ".moved-aside.";
    for (const auto& entry : std::filesystem::directory_iterator(paths.legacy.parent_path())) {
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
}

// What is wrong with the state a holder left, "" when nothing: both files
// root's, private and stamped with its pid, and the planted entry the one
// thing moved aside.
std::string check_holder_state(const LockPaths& paths, pid_t holder, const struct stat& planted) {
    std::string wrong;
    struct stat legacy {};
    if (::lstat(paths.legacy.c_str(), &legacy) != 0 || !S_ISREG(legacy.st_mode) || legacy.st_uid != 0 ||
        (legacy.st_mode & 07777) != 0600 || legacy.st_nlink != 1) {
        wrong += "the legacy name is not root's private file; ";
    }
    if (testing::read_text(paths.legacy) != pid_line(holder) || testing::read_text(paths.path) != pid_line(holder)) {
        wrong += "a file does not name the holder; ";
    }
    const auto moved = moved_aside(paths);
    struct stat status {};
    if (moved.size() != 1 || ::lstat(moved.front().c_str(), &status) != 0 || status.st_ino != planted.st_ino) {
        wrong += fmt::format("{} entries moved aside, not the planted one; ", moved.size());
    }
    return wrong;
}

// Whether a process of another user can open none of what the holder holds.
bool nothing_opens_for_another_user(const LockPaths& paths) {
    bool shut = true;
    for (const auto& target : {paths.path, paths.path.parent_path(), paths.legacy}) {
        const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        shut = shut && fd < 0 && errno == EACCES;
        if (fd >= 0) ::close(fd);
    }
    return shut;
}

std::string read_until_lines(int fd, std::size_t lines) {
    std::string text;
    char buffer[512];
    for (ssize_t count = 0; static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
                            (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

void write_bytes(int fd, std::size_t count) {
    const std::string bytes(count, 'x');
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
}

// Root workers that, trial after trial, take the lock at the same moment (one
// write wakes them all) and keep what they got until released. Kept between
// trials: starting processes of a sanitized test binary costs far more than
// the trial itself.
class RootWorkers {
public:
    RootWorkers(const LockPaths& paths, int count) : count_(count) {
        int start[2];
        int results[2];
        int release[2];
        int dropped[2];
        if (::pipe(start) != 0 || ::pipe(results) != 0 || ::pipe(release) != 0 || ::pipe(dropped) != 0) std::abort();
        for (int index = 0; index < count; ++index) {
            const pid_t pid = ::fork();
            if (pid < 0) std::abort();
            if (pid == 0) {
                ::close(start[1]);
                ::close(results[0]);
                ::close(release[1]);
                ::close(dropped[0]);
                serve(paths, start[0], results[1], release[0], dropped[1]);
            }
            workers_.push_back(pid);
        }
        ::close(start[0]);
        ::close(results[1]);
        ::close(release[0]);
        ::close(dropped[1]);
        start_fd_ = start[1];
        results_fd_ = results[0];
        release_fd_ = release[1];
        dropped_fd_ = dropped[0];
    }

    ~RootWorkers() {
        for (const int fd : {start_fd_, results_fd_, release_fd_, dropped_fd_}) ::close(fd);
        for (const pid_t pid : workers_) ::waitpid(pid, nullptr, 0);
    }

    // Starts all at once and returns their answers: "y <pid>" from the holder,
    // "h <text>" from each worker refused as held, "e <text>" from each that
    // failed otherwise.
    std::vector<std::string> race() {
        write_bytes(start_fd_, workers_.size());
        std::istringstream lines(read_until_lines(results_fd_, workers_.size()));
        std::vector<std::string> answers;
        for (std::string line; std::getline(lines, line);) answers.push_back(line);
        return answers;
    }

    // Lets every worker drop what it got; returns once all have.
    void release() {
        write_bytes(release_fd_, workers_.size());
        char byte;
        for (std::size_t index = 0; index < workers_.size(); ++index) {
            if (::read(dropped_fd_, &byte, 1) != 1) std::abort();
        }
    }

    // What is wrong with the answers, "" when exactly one holds and every
    // other names it; `holder` is then the holder's pid.
    std::string check(const LockPaths& paths, const std::vector<std::string>& answers, pid_t& holder) const {
        const auto taken = std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a[0] == 'y'; });
        if (taken != 1 || static_cast<int>(answers.size()) != count_) {
            return fmt::format("answers: {}", fmt::join(answers, " | "));
        }
        for (const std::string& answer : answers) {
            if (answer[0] == 'y') holder = std::stoi(answer.substr(2));
        }
        for (const std::string& answer : answers) {
            if (answer[0] != 'y' && answer != "h " + held_text(paths.path, holder)) return "refused: " + answer;
        }
        return "";
    }

private:
    [[noreturn]] static void serve(const LockPaths& paths, int start, int results, int release, int dropped) {
        char byte;
        while (::read(start, &byte, 1) == 1) {
            {
                const auto lock = node::acquire_node_lock(paths.path, paths.legacy);
                const std::string line =
                    lock ? fmt::format("y {}\n", ::getpid())
                         : fmt::format("{} {}\n", lock.error().kind == core::WorkerError::Kind::NodeLockHeld ? 'h' : 'e',
                                       lock.error().display());
                (void)::write(results, line.data(), line.size());
                if (::read(release, &byte, 1) != 1) break;
            }
            (void)::write(dropped, "d", 1);
        }
        ::_exit(0);
    }

    int count_;
    std::vector<pid_t> workers_;
    int start_fd_ = -1;
    int results_fd_ = -1;
    int release_fd_ = -1;
    int dropped_fd_ = -1;
};

// A process of another user that plants the entries asked for at the legacy
// name, and keeps what it opened for one until asked for the next.
class Planter {
public:
    explicit Planter(const std::filesystem::path& legacy) {
        int commands[2];
        int replies[2];
        if (::pipe(commands) != 0 || ::pipe(replies) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(commands[1]);
            ::close(replies[0]);
            if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(1);
            std::vector<int> kept;
            for (unsigned char index = 0; ::read(commands[0], &index, 1) == 1;) {
                for (const int fd : kept) ::close(fd);
                const auto planted = testing::plant_foreign_entry(testing::foreign_entries().at(index), legacy);
                kept = planted.value_or(std::vector<int>{});
                (void)::write(replies[1], planted ? "y" : "n", 1);
            }
            ::_exit(0);
        }
        ::close(commands[0]);
        ::close(replies[1]);
        commands_fd_ = commands[1];
        replies_fd_ = replies[0];
    }

    ~Planter() {
        ::close(commands_fd_);
        ::close(replies_fd_);
        ::waitpid(pid_, nullptr, 0);
    }

    // Lets go of the last entry's descriptors and plants entry `index`.
    bool plant(std::size_t index) {
        const auto byte = static_cast<unsigned char>(index);
        char reply = 'n';
        return ::write(commands_fd_, &byte, 1) == 1 && ::read(replies_fd_, &reply, 1) == 1 && reply == 'y';
    }

private:
    pid_t pid_ = -1;
    int commands_fd_ = -1;
    int replies_fd_ = -1;
};

// One trial: entry `index` planted by another user, then the root workers at once.
std::string trial(const LockPaths& paths, std::size_t index, Planter& planter, RootWorkers& workers,
                  bool check_other_user) {
    clear(paths);
    testing::prepare_as_root(testing::foreign_entries().at(index), paths.legacy);
    struct stat planted {};
    if (!planter.plant(index) || ::lstat(paths.legacy.c_str(), &planted) != 0) return "could not plant the entry";
    const std::vector<std::string> answers = workers.race();
    pid_t holder = 0;
    std::string wrong = workers.check(paths, answers, holder);
    if (wrong.empty()) wrong = check_holder_state(paths, holder, planted);
    if (wrong.empty() && check_other_user) {
        LockHolder other([&] { return nothing_opens_for_another_user(paths); }, kNobody);
        if (!other.holds()) wrong = "another user could open what the holder holds";
    }
    workers.release();
    return wrong;
}

class ForeignLockEntries : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        std::filesystem::create_directories(dir / "run" / "lock");
        ASSERT_EQ(::chmod((dir / "run").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((dir / "run" / "lock").c_str(), 01777), 0);
    }

    testing::TempDir dir;
    const LockPaths paths{dir / "run" / "tamber-worker" / "node.lock", dir / "run" / "lock" / "tamber-worker.lock"};
};

// One worker: the entry goes aside with one warning that names it, its owner
// and its holder.
TEST_F(ForeignLockEntries, OneRootWorkerMovesTheEntryAsideWithOneWarning) {
    for (const ForeignEntry& entry : testing::foreign_entries()) {
        SCOPED_TRACE(entry.name);
        clear(paths);
        testing::prepare_as_root(entry, paths.legacy);
        LockHolder planter([&] { return testing::plant_foreign_entry(entry, paths.legacy).has_value(); }, kNobody);
        ASSERT_TRUE(planter.holds());
        struct stat planted {};
        ASSERT_EQ(::lstat(paths.legacy.c_str(), &planted), 0);

        test_support::LogCapture capture;
        auto lock = node::acquire_node_lock(paths.path, paths.legacy);
        const auto lines = capture.finish();
        ASSERT_TRUE(lock.has_value()) << lock.error().display();
        EXPECT_EQ(check_holder_state(paths, ::getpid(), planted), "");

        const auto warned = test_support::lines_with_message(lines, kMovedAside);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0]["level"], "WARN");
        const auto& fields = warned[0]["fields"];
        EXPECT_EQ(fields["path"], paths.legacy.string());
        EXPECT_EQ(fields["moved_to"], moved_aside(paths).front().string());
        EXPECT_EQ(fields["kind"], entry.kind);
        EXPECT_EQ(fields["owner"], entry.owner == 0 ? "root (uid 0)" : "nobody (uid 65534)");
        EXPECT_EQ(fields["holder"],
                  entry.holder_is_planter ? fmt::format("pid {} of nobody (uid 65534)", planter.pid()) : "none");

        // Nothing was written through a link, and the user can reach nothing now.
        if (entry.shape == ForeignEntry::Shape::Link) EXPECT_EQ(testing::read_text(paths.legacy.parent_path() / "their-target"), "");
        LockHolder other([&] { return nothing_opens_for_another_user(paths); }, kNobody);
        EXPECT_TRUE(other.holds());
        auto second = node::acquire_node_lock(paths.path, paths.legacy);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().display(), held_text(paths.path, ::getpid()));
    }
}

// Runs `body` in a child inside a private mount and network namespace whose
// /run is an empty tmpfs with /run/lock (mode 01777, as on a host); returns
// what the body reported wrong.
std::string in_private_host(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe(report) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string wrong;
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/lock", 0) != 0 ||
            ::chmod("/run/lock", 01777) != 0) {
            wrong = fmt::format("cannot make the private host: {}", std::strerror(errno));
        } else {
            wrong = body();
        }
        (void)::write(report[1], wrong.data(), wrong.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string wrong;
    char buffer[4096];
    for (ssize_t count = 0; (count = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        wrong.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) wrong += fmt::format(" (the child ended with {})", status);
    return wrong;
}

// Several root workers started together at the host's fixed paths, each shape
// many times: exactly one holds, the others name it, the entry is moved aside
// once.
TEST(ForeignLockEntriesRace, ExactlyOneOfSeveralRootWorkersHolds) {
    constexpr int kWorkers = 4;
    constexpr int kTrials = 200;
    const LockPaths fixed{node::node_lock_path(), node::legacy_node_lock_path()};
    test_support::LogCapture capture;
    const std::string wrong = in_private_host([&] {
        Planter planter(fixed.legacy);
        RootWorkers workers(fixed, kWorkers);
        std::string found;
        for (std::size_t index = 0; index < testing::foreign_entries().size(); ++index) {
            for (int round = 0; round < kTrials; ++round) {
                const std::string failure = trial(fixed, index, planter, workers, round == 0);
                if (!failure.empty()) {
                    found += fmt::format("{}, trial {}: {}\n", testing::foreign_entries()[index].name, round, failure);
                    break;
                }
            }
        }
        return found;
    });
    const auto lines = capture.finish();
    EXPECT_EQ(wrong, "");
    const auto warned = test_support::lines_with_message(lines, kMovedAside);
    EXPECT_EQ(warned.size(), testing::foreign_entries().size() * kTrials);
    for (const auto& line : warned) ASSERT_EQ(line["fields"]["path"], fixed.legacy.string());
}

}  // namespace
}  // namespace tamber_worker
