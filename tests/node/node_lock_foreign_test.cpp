// Whatever another local user puts at the earlier releases' lock name, and
// whatever they hold: a worker running as root still starts, exactly one of
// several started together holds the lock, the entry is moved aside (never
// followed) with one warning, and no other user can then open what the
// worker holds.
#include <algorithm>
#include <cstdlib>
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

using testing::kLegacySkipped;
using testing::kMovedAside;

// The lock's paths and the shared folder the legacy file is in.
struct LockPaths {
    std::filesystem::path path;
    std::filesystem::path legacy;
};

using testing::moved_aside;

std::vector<std::filesystem::path> moved_aside(const LockPaths& paths) { return moved_aside(paths.legacy); }

// Clears both folders (and what was moved aside from the lock folder's name)
// for the next trial.
void clear(const LockPaths& paths) {
    std::filesystem::remove_all(paths.path.parent_path());
    for (const auto& entry : moved_aside(paths.path.parent_path())) std::filesystem::remove_all(entry);
    for (const auto& entry : std::filesystem::directory_iterator(paths.legacy.parent_path())) {
        std::filesystem::remove_all(entry.path());
    }
}

// How a host may have the lock's folders: the modes of /run and /run/lock,
// who owns the latter, and whether another user has a folder at the lock
// folder's name (which a 1777 /run lets them make).
struct Place {
    std::string name;
    mode_t run_mode = 0755;
    mode_t lock_mode = 01777;
    uid_t lock_owner = 0;
    bool their_folder = false;

    // Whether a worker must skip the legacy file there.
    [[nodiscard]] bool legacy_skipped() const {
        return lock_owner != 0 || ((lock_mode & 0022) != 0 && (lock_mode & S_ISVTX) == 0);
    }
};

const std::vector<Place>& places() {
    static const std::vector<Place> all{
        {"a host's /run"},
        {"a 1777 /run", 01777},
        {"a 1777 /run with their folder at the lock folder's name", 01777, 01777, 0, true},
        {"a /run/lock others may write, not sticky", 0755, 0777},
        {"a /run/lock of another user", 0755, 01777, kNobody},
    };
    return all;
}

// Sets the place up (the folders exist) and returns the planted folder's
// inode, 0 when none.
ino_t set_up(const Place& place, const LockPaths& paths) {
    const std::filesystem::path run = paths.path.parent_path().parent_path();
    if (::chmod(run.c_str(), place.run_mode) != 0 || ::chmod(paths.legacy.parent_path().c_str(), place.lock_mode) != 0 ||
        ::chown(paths.legacy.parent_path().c_str(), place.lock_owner, place.lock_owner) != 0) {
        std::abort();
    }
    if (!place.their_folder) return 0;
    const std::filesystem::path folder = paths.path.parent_path();
    struct stat status {};
    if (::mkdir(folder.c_str(), 0755) != 0 || ::chown(folder.c_str(), kNobody, kNobody) != 0 ||
        ::lstat(folder.c_str(), &status) != 0) {
        std::abort();
    }
    return status.st_ino;
}

// What is wrong with the lock folder's name and what was moved from it.
std::string check_folder_state(const LockPaths& paths, ino_t planted_folder) {
    const std::filesystem::path folder = paths.path.parent_path();
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & 07777) != 0700) {
        return "the lock folder is not root's private folder; ";
    }
    const auto moved = moved_aside(folder);
    if (planted_folder == 0) return moved.empty() ? "" : "something was moved from the lock folder's name; ";
    if (moved.size() != 1 || ::lstat(moved.front().c_str(), &status) != 0 || status.st_ino != planted_folder) {
        return fmt::format("{} entries moved from the lock folder's name, not their folder; ", moved.size());
    }
    return "";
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

// What is wrong where the legacy file is skipped: the node lock names the
// holder, and the planted entry is as it was.
std::string check_skipped_state(const LockPaths& paths, pid_t holder, const struct stat& planted) {
    std::string wrong;
    if (testing::read_text(paths.path) != pid_line(holder)) wrong += "the node lock does not name the holder; ";
    struct stat status {};
    if (::lstat(paths.legacy.c_str(), &status) != 0 || status.st_ino != planted.st_ino ||
        status.st_mode != planted.st_mode || !moved_aside(paths).empty()) {
        wrong += "the skipped legacy name was changed; ";
    }
    return wrong;
}

// One trial: entry `index` planted by another user, then the root workers at once.
std::string trial(const LockPaths& paths, const Place& place, std::size_t index, Planter& planter,
                  RootWorkers& workers, bool check_other_user) {
    clear(paths);
    const ino_t planted_folder = set_up(place, paths);
    testing::prepare_as_root(testing::foreign_entries().at(index), paths.legacy);
    struct stat planted {};
    if (!planter.plant(index) || ::lstat(paths.legacy.c_str(), &planted) != 0) return "could not plant the entry";
    const std::vector<std::string> answers = workers.race();
    pid_t holder = 0;
    std::string wrong = workers.check(paths, answers, holder);
    if (wrong.empty()) {
        wrong = place.legacy_skipped() ? check_skipped_state(paths, holder, planted)
                                       : check_holder_state(paths, holder, planted);
        wrong += check_folder_state(paths, planted_folder);
    }
    if (wrong.empty() && check_other_user && !place.legacy_skipped()) {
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

// Trials per entry and place; bench/node-lock-race.sh asks for more.
int race_trials() {
    const char* asked = std::getenv("TMBR_LOCK_RACE_TRIALS");
    const int trials = asked == nullptr ? 0 : std::atoi(asked);
    return trials > 0 ? trials : 20;
}

// Several root workers started together at the host's fixed paths, each shape
// of entry in each place many times: exactly one holds, the others name it,
// the entries are moved aside once (or the legacy name, where it is skipped,
// left as it is).
TEST(ForeignLockEntriesRace, ExactlyOneOfSeveralRootWorkersHolds) {
    constexpr int kWorkers = 4;
    const int trials = race_trials();
    const LockPaths fixed{node::node_lock_path(), node::legacy_node_lock_path()};
    test_support::LogCapture capture;
    const std::string wrong = in_private_host([&] {
        Planter planter(fixed.legacy);
        RootWorkers workers(fixed, kWorkers);
        std::string found;
        for (const Place& place : places()) {
            for (std::size_t index = 0; index < testing::foreign_entries().size(); ++index) {
                for (int round = 0; round < trials; ++round) {
                    const std::string failure = trial(fixed, place, index, planter, workers, round == 0);
                    if (!failure.empty()) {
                        found += fmt::format("{}, {}, trial {}: {}\n", place.name, testing::foreign_entries()[index].name,
                                             round, failure);
                        break;
                    }
                }
            }
        }
        return found;
    });
    const auto lines = capture.finish();
    EXPECT_EQ(wrong, "");
    std::size_t legacy_moves = 0;
    std::size_t folder_moves = 0;
    std::size_t skips = 0;
    for (const Place& place : places()) {
        const std::size_t place_trials = testing::foreign_entries().size() * static_cast<std::size_t>(trials);
        (place.legacy_skipped() ? skips : legacy_moves) += place_trials;
        if (place.their_folder) folder_moves += place_trials;
    }
    const auto warned = test_support::lines_with_message(lines, kMovedAside);
    const auto count = [&](const auto& matches) {
        return static_cast<std::size_t>(std::count_if(warned.begin(), warned.end(), matches));
    };
    EXPECT_EQ(count([&](const auto& line) { return line["fields"]["path"] == fixed.legacy.string(); }), legacy_moves);
    EXPECT_EQ(count(
                            [&](const auto& line) {
                                return line["fields"]["path"] == fixed.path.parent_path().string() &&
                                       line["fields"]["owner"] == "nobody (uid 65534)" &&
                                       line["fields"]["kind"] == "folder";
                            }),
              folder_moves);
    EXPECT_EQ(warned.size(), legacy_moves + folder_moves);
    EXPECT_EQ(test_support::lines_with_message(lines, kLegacySkipped).size(), skips);
}

}  // namespace
}  // namespace tamber_worker
