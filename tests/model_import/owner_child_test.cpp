// The child that holds another user's rights (uid 65534) in a folder of that
// user's can be stopped by that user (SIGSTOP): no wait for it holds the
// worker. A request it leaves unanswered fails at the limit, at once on the
// operation's stop and on shutdown; the child is ended then and every later
// request fails at once, saying the folder's owner's process did not answer.
// The child keeps no descriptor of the worker's and can gain no rights. The
// reads and the walks of a source that stops answering end the same way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache/foreign_staging.hpp"
#include "cache/source_tree.hpp"
#include "model_import/owner_access.hpp"
#include "model_import/fs_walk.hpp"
#include "model_import/source_reads.hpp"
#include "support/file_helpers.hpp"
#include "support/stopped_children.hpp"
#include "support/config_fixtures.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::model_import {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using foreign_staging::give_to;
using foreign_staging::kOtherUser;

constexpr std::chrono::milliseconds kLimit = 1500ms;
constexpr std::chrono::milliseconds kWalkLimit = 300ms;

class OwnerChildWait : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(root_.path(), fs::perms(0755));
        fs::create_directories(folder());
        std::ofstream(folder() / "weights.bin") << "the user's weights";
        give_to(folder(), kOtherUser);
    }
    void TearDown() override { cache::stop_walks_for_shutdown(false); }

    [[nodiscard]] fs::path folder() const { return root_.path() / "theirs"; }

    testing::TempDir root_;
};

enum class Request { Open, Remove };
enum class End { Limit, Cancel, Shutdown };

int ask(const TreeAccess& access, Request request, const fs::path& path) {
    if (request == Request::Open) {
        auto opened = access.open(path, O_RDONLY);
        return opened ? 0 : opened.error();
    }
    auto removed = access.remove(path, false);
    return removed ? 0 : removed.error();
}

TEST_F(OwnerChildWait, AStoppedChildIsEndedAtTheLimitOnTheStopAndOnShutdown) {
    struct Case {
        const char* name;
        Request request;
        End end;
    };
    const Case cases[] = {
        {"open, no answer", Request::Open, End::Limit},
        {"remove, no answer", Request::Remove, End::Limit},
        {"open, the operation stopped", Request::Open, End::Cancel},
        {"remove, the operation stopped", Request::Remove, End::Cancel},
        {"open, the worker shuts down", Request::Open, End::Shutdown},
        {"remove, the worker shuts down", Request::Remove, End::Shutdown},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::atomic<bool> stop{false};
        auto access = TreeAccess::as_owner(folder(), kOtherUser, OwnerWait{[&stop] { return stop.load(); }, kLimit});
        ASSERT_TRUE(access) << access.error();
        ASSERT_TRUE(ask(**access, Request::Open, folder() / "weights.bin") == 0);
        pid_t child = 0;
        {
            testing::UserStopsItsChildren user(::getpid(), kOtherUser);
            ASSERT_TRUE(user.wait_stopped(1, 10s));
            child = user.stopped().front();
            test_support::wait_until([child] { return testing::process_entry(child).state == 'T'; });

            const Clock::time_point asked = Clock::now();
            std::thread ender([&item, &stop] {
                std::this_thread::sleep_for(200ms);
                if (item.end == End::Cancel) stop = true;
                if (item.end == End::Shutdown) cache::stop_walks_for_shutdown(true);
            });
            const int error = ask(**access, item.request, folder() / "weights.bin");
            const auto took = Clock::now() - asked;
            ender.join();
            if (item.end == End::Limit) {
                EXPECT_EQ(error, ETIMEDOUT);
                EXPECT_GE(took, kLimit);
                EXPECT_LT(took, kLimit + 2s);
            } else {
                EXPECT_EQ(error, ECANCELED);
                EXPECT_LT(took, 2s);
            }
            const auto unanswered = (*access)->unanswered();
            ASSERT_TRUE(unanswered);
            EXPECT_NE(unanswered->find(folder().string()), std::string::npos) << *unanswered;
            EXPECT_NE(unanswered->find("uid 65534"), std::string::npos) << *unanswered;
            if (item.end == End::Limit) EXPECT_NE(unanswered->find("did not answer"), std::string::npos) << *unanswered;
            EXPECT_EQ((*access)->error_text(error), *unanswered);

            // Ended, a stopped child too; every later request fails at once.
            cache::stop_walks_for_shutdown(false);
            test_support::wait_until([child] { return testing::process_entry(child).state == 'Z'; });
            const Clock::time_point again = Clock::now();
            EXPECT_EQ(ask(**access, Request::Open, folder() / "weights.bin"), error);
            EXPECT_LT(Clock::now() - again, 500ms);
        }
        access->reset();
        EXPECT_EQ(testing::process_entry(child).state, 0) << "the child was not reaped";
        EXPECT_TRUE(fs::exists(folder() / "weights.bin"));
    }
}

// A child the user stops before it answers its start is ended at the limit:
// the access is made, and fails every request saying so.
TEST_F(OwnerChildWait, AChildStoppedBeforeItsStartAnswersIsEndedAtTheLimit) {
    testing::UserStopsItsChildren user(::getpid(), kOtherUser);
    // Stopped as soon as it is the user's: before its answer, or (should the
    // race be lost) before the first request's.
    const Clock::time_point asked = Clock::now();
    auto access = TreeAccess::as_owner(folder(), kOtherUser, OwnerWait{{}, kLimit});
    ASSERT_TRUE(access) << access.error();
    ASSERT_TRUE(user.wait_stopped(1, 10s));
    EXPECT_EQ(ask(**access, Request::Open, folder() / "weights.bin"), ETIMEDOUT);
    EXPECT_LT(Clock::now() - asked, kLimit * 2 + 2s);
    ASSERT_TRUE((*access)->unanswered());
}

TEST_F(OwnerChildWait, TheChildKeepsNoDescriptorOfTheWorkersAndGainsNoRights) {
    const auto before = testing::children_as(::getpid(), kOtherUser);
    auto access = TreeAccess::as_owner(folder(), kOtherUser);
    ASSERT_TRUE(access) << access.error();
    std::vector<pid_t> children;
    for (const pid_t pid : testing::children_as(::getpid(), kOtherUser)) {
        if (std::ranges::find(before, pid) == before.end()) children.push_back(pid);
    }
    ASSERT_EQ(children.size(), 1u);
    const std::string proc = "/proc/" + std::to_string(children.front());
    EXPECT_NE(testing::read_text(proc + "/status").find("NoNewPrivs:\t1"), std::string::npos);
    std::map<int, std::string> descriptors;
    for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
        descriptors[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path()).string();
    }
    // Beside /dev/null as 0-2: its socket to the worker and the folder it serves.
    std::multiset<std::string> others;
    for (const auto& [fd, target] : descriptors) {
        if (fd < 3) {
            EXPECT_EQ(target, "/dev/null") << fd;
        } else {
            others.insert(target.starts_with("socket:") ? "socket" : target);
        }
    }
    EXPECT_EQ(others, (std::multiset<std::string>{"socket", folder().string()}));
}

// A file whose reads never answer (a FIFO no one writes to): the open and
// the read each end at the limit, at once on the stop and on shutdown; a
// read given up on that answers later touches nothing of the caller's.
TEST(SourceReads, AReadThatNeverAnswersEndsAtTheLimitOnTheStopAndOnShutdown) {
    testing::TempDir root;
    const fs::path fifo = root.path() / "stalled";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const End end : {End::Limit, End::Cancel, End::Shutdown}) {
        SCOPED_TRACE(static_cast<int>(end));
        std::atomic<bool> stop{false};
        const SourceWait wait{[&stop] { return stop.load(); }, kLimit};
        std::thread ender([&] {
            std::this_thread::sleep_for(200ms);
            if (end == End::Cancel) stop = true;
            if (end == End::Shutdown) cache::stop_walks_for_shutdown(true);
        });
        // No writer: the open itself waits.
        Clock::time_point asked = Clock::now();
        auto opened = open_source(fifo, O_RDONLY, wait);
        auto took = Clock::now() - asked;
        ender.join();
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), end == End::Limit ? ETIMEDOUT : ECANCELED);
        EXPECT_LT(took, end == End::Limit ? kLimit + 2s : 2s);
        stop = false;
        cache::stop_walks_for_shutdown(false);

        // A writer that writes nothing: the read waits.
        const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        {
            auto source = open_source(fifo, O_RDONLY, wait);
            ASSERT_TRUE(source);
            std::thread later([&] {
                std::this_thread::sleep_for(200ms);
                if (end == End::Cancel) stop = true;
                if (end == End::Shutdown) cache::stop_walks_for_shutdown(true);
            });
            asked = Clock::now();
            auto read = source->read(0, 16);
            took = Clock::now() - asked;
            later.join();
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), end == End::Limit ? ETIMEDOUT : ECANCELED);
            EXPECT_LT(took, end == End::Limit ? kLimit + 2s : 2s);
            EXPECT_EQ(source_error_text(ETIMEDOUT), "its file system did not answer within 10 s");
            cache::stop_walks_for_shutdown(false);
            stop = false;
            // Given up on: later calls fail at once.
            EXPECT_FALSE(source->read(0, 16));
        }
        // The read given up on answers now, into what it holds itself.
        ASSERT_EQ(::write(writer, "late", 4), 4);
        std::this_thread::sleep_for(50ms);
        ::close(writer);
    }
}


// A walk of a source (many calls, any of which may wait) is given up only
// after the limit passes with no call answered: one that keeps answering runs
// as long as it needs; one that stops answering (a FIFO's open with no
// writer) ends at the limit and the grace, at once on the stop and on
// shutdown; once it answers after all, its next call fails at once instead
// of being made.
TEST(SourceWalks, AreGivenUpOnlyAfterTheLimitWithoutAnAnswerOnTheStopAndOnShutdown) {
    enum class Walk { Answering, Stalled, Cancelled, ShutDown };
    testing::TempDir root;
    const fs::path fifo = root.path() / "stalled";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path file = root.path() / "weights.bin";
    std::ofstream(file) << "weights";
    for (const Walk walk : {Walk::Answering, Walk::Stalled, Walk::Cancelled, Walk::ShutDown}) {
        SCOPED_TRACE(static_cast<int>(walk));
        std::atomic<bool> stop{false};
        // After the stall: what the walk's next call found.
        auto after = std::make_shared<std::atomic<int>>(-1);
        const auto body = [walk, fifo, file, after]() -> int {
            if (walk == Walk::Answering) {
                // Three times the limit and its grace, answered all along.
                for (const Clock::time_point until = Clock::now() + 3 * (kWalkLimit + kSourceWalkGrace);
                     Clock::now() < until;) {
                    if (!entry_status(file)) return -1;
                    std::this_thread::sleep_for(kWalkLimit / 3);
                }
                return 1;
            }
            if (!entry_status(file)) return -1;
            const int opened = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            if (opened >= 0) ::close(opened);
            auto status = entry_status(file);
            after->store(status ? 0 : status.error());
            return 1;
        };
        std::thread ender([&] {
            std::this_thread::sleep_for(200ms);
            if (walk == Walk::Cancelled) stop = true;
            if (walk == Walk::ShutDown) cache::stop_walks_for_shutdown(true);
        });
        const Clock::time_point asked = Clock::now();
        auto walked = walk_source<int>(body, SourceWait{[&stop] { return stop.load(); }, kWalkLimit});
        const auto took = Clock::now() - asked;
        ender.join();
        cache::stop_walks_for_shutdown(false);
        if (walk == Walk::Answering) {
            ASSERT_TRUE(walked) << walked.error();
            EXPECT_EQ(*walked, 1);
            continue;
        }
        ASSERT_FALSE(walked);
        EXPECT_EQ(walked.error(), walk == Walk::Stalled ? ETIMEDOUT : ECANCELED);
        EXPECT_LT(took, walk == Walk::Stalled ? kWalkLimit + kSourceWalkGrace + 1s : 1s);
        if (walk == Walk::Stalled) EXPECT_GE(took, kWalkLimit + kSourceWalkGrace);
        // The stalled call answers now: the walk goes on, but makes no more calls.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        for (int look = 0; look < 200 && after->load() == -1; ++look) std::this_thread::sleep_for(10ms);
        ::close(writer);
        EXPECT_EQ(after->load(), ECANCELED);
    }
}

// A walk is given up only on time without any answer, whichever way its
// answers come: the reads of a source file it makes, the requests another
// user's child answers, shorter walks of its own that end. Each of these
// walks runs twice the limit and its grace and must end as it wanted.
TEST_F(OwnerChildWait, AWalkAnsweredByReadsByAChildOrByShorterWalksRunsAsLongAsItNeeds) {
    auto access = TreeAccess::as_owner(folder(), kOtherUser);
    ASSERT_TRUE(access) << access.error();
    const fs::path weights = folder() / "weights.bin";
    const SourceWait wait{{}, kWalkLimit};
    // A step of each kind, true when it was answered.
    const std::map<std::string, std::function<bool()>> steps = {
        {"a source file's read",
         [weights] {
             auto file = open_source(weights, O_RDONLY, SourceWait{{}, kLimit});
             return file && file->read(0, 8).has_value();
         }},
        {"another user's child", [&access, weights] { return (*access)->open(weights, O_RDONLY).has_value(); }},
        {"a shorter walk", [wait] { return walk_source<bool>([] { return true; }, wait).value_or(false); }},
    };
    // The walks at once, each on a thread of its own.
    std::map<std::string, std::future<std::expected<bool, int>>> walks;
    for (const auto& [name, step] : steps) {
        walks[name] = std::async(std::launch::async, [step, wait] {
            return walk_source<bool>(
                [step] {
                    for (const Clock::time_point until = Clock::now() + 2 * (kWalkLimit + kSourceWalkGrace);
                         Clock::now() < until;) {
                        if (!step()) return false;
                        std::this_thread::sleep_for(kWalkLimit / 3);
                    }
                    return true;
                },
                wait);
        });
    }
    for (auto& [name, walk] : walks) {
        const auto walked = walk.get();
        ASSERT_TRUE(walked) << name << ": given up (" << walked.error() << ")";
        EXPECT_TRUE(*walked) << name << ": a step was not answered";
    }
}

// The errno a call failed with, 0 when it did not fail.
template <class Value, class Error>
int failure_of(const std::expected<Value, Error>& result) {
    if (result) return 0;
    if constexpr (std::is_same_v<Error, ListingError>) {
        return result.error().error;
    } else {
        return result.error();
    }
}

// Once a walk was given up on, every call it makes through the walk helpers
// fails at once (ECANCELED) instead of reaching the file system again.
TEST(SourceWalks, EveryCallOfAWalkGivenUpOnFailsAtOnce) {
    testing::TempDir root;
    const fs::path fifo = root.path() / "stalled";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path file = root.path() / "weights.bin";
    std::ofstream(file) << "weights";
    fs::create_symlink("weights.bin", root.path() / "alias");
    using Results = std::map<std::string, int>;
    const std::map<std::string, std::function<int()>> calls = {
        {"lstat", [file] { return failure_of(entry_status(file)); }},
        {"stat", [file] { return failure_of(target_status(file)); }},
        {"readlink", [root = root.path()] { return failure_of(link_target(root / "alias")); }},
        {"realpath", [file] { return failure_of(canonical_path(file)); }},
        {"listing", [root = root.path()] { return failure_of(list_dir_names(root, true)); }},
        {"open", [file] { return failure_of(open_source(file, O_RDONLY, SourceWait{})); }},
        {"walk", [] { return failure_of(walk_source<int>([] { return 0; }, SourceWait{})); }},
    };
    auto results = std::make_shared<std::promise<Results>>();
    std::atomic<bool> stop{false};
    const auto body = [fifo, calls, results]() -> int {
        const int opened = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (opened >= 0) ::close(opened);
        Results found;
        for (const auto& [name, call] : calls) found[name] = call();
        results->set_value(found);
        return 1;
    };
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    auto walked = walk_source<int>(body, SourceWait{[&stop] { return stop.load(); }, kWalkLimit});
    stopper.join();
    ASSERT_FALSE(walked);
    ASSERT_EQ(walked.error(), ECANCELED);
    // The stalled open answers now: the walk goes on with its calls.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto found = results->get_future();
    ASSERT_EQ(found.wait_for(5s), std::future_status::ready);
    ::close(writer);
    for (const auto& [name, error] : found.get()) EXPECT_EQ(error, ECANCELED) << name;
}

}  // namespace
}  // namespace tamber_worker::model_import
