// The list of running harnesses that a worker about to end empties: each
// listed harness's whole process group is killed, an unlisted one is not.
#include "bench/harness_groups.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <spawn.h>
#include <thread>

#include "engine/process/spawn.hpp"

// POSIX leaves this declaration to the program; the spawned shells get the test's own environment
// through it.
extern char** environ;

namespace tamber_worker::bench {
namespace {

using namespace std::chrono_literals;

// A shell leading its own group, with a background helper in it.
std::shared_ptr<engine::process::EngineChild> spawn_group_leader() {
    // A process group of 0 makes the child lead a new group whose id is its own pid, and it counts
    // only with the flag set below. Without it kill(-pid) would find no such group.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::string shell = "/bin/sh";
    std::string flag = "-c";
    // The shell waits for the background sleep, so the group holds two processes until a signal
    // ends them.
    std::string script = "sleep 30 & wait";
    std::vector<char*> argv{shell.data(), flag.data(), script.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, shell.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) std::abort();
    return std::make_shared<engine::process::EngineChild>(pid);
}

bool group_gone(pid_t group) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        // A negative pid addresses the group and signal 0 only probes it; ESRCH means no member is
        // left. The loop polls for about 5 s, 500 times 10 ms.
        if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(HarnessGroups, EndingTheListedHarnessesKillsTheirWholeGroupsOnly) {
    const auto listed_child = spawn_group_leader();
    const auto unlisted_child = spawn_group_leader();
    // Gives both shells time to start their background sleep.
    std::this_thread::sleep_for(100ms);
    {
        // Only this child gets a RunningHarness, which is the sole difference between the two
        // groups.
        const RunningHarness listed(listed_child);
        EXPECT_EQ(end_running_harness_groups(), 1u);
        for (int attempt = 0; attempt < 500 && !listed_child->reap(); ++attempt) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(listed_child->reaped());
        EXPECT_TRUE(group_gone(listed_child->pid())) << "the background helper ends with its harness";
        EXPECT_EQ(end_running_harness_groups(), 0u) << "a reaped harness is never signalled again";
    }
    EXPECT_EQ(::kill(-unlisted_child->pid(), 0), 0) << "a harness not listed is left alone";
    (void)unlisted_child->signal_group(SIGKILL);
    // Collects the killed shell so that it does not stay a zombie.
    for (int attempt = 0; attempt < 500 && !unlisted_child->reap(); ++attempt) std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace tamber_worker::bench
