// The self-update's owner check for a worker without root, at the host's
// fixed paths inside a private mount and network namespace (an empty tmpfs
// over /run): such a worker holds only the earlier releases' lock file, and
// the check must look at that file, in the old generation and, after the
// hand-over of the lock, in its replacement.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "node/handover.hpp"
#include "node/node_lock.hpp"
#include "selfupdate/host_update.hpp"

namespace tamber_worker::selfupdate {
namespace lock_owner {
namespace {

namespace asio = boost::asio;

constexpr uid_t kOtherUser = 65534;

// Stands in for the handover record and systemd.
class QuietReplacementHandover : public node::ReplacementHandover {
public:
    std::expected<void, node::HandoverError> transfer_systemd_main_pid(std::uint32_t) override { return {}; }
    std::expected<void, node::HandoverError> advance_replacement_handover(node::HandoverState) override {
        ++advanced;
        return {};
    }
    int advanced = 0;
};

bool become_other_user() {
    return ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

bool owner_check() { return SelfUpdateEnvironment::process().owns_node_lock(); }

// The old generation: a worker without root holding the lock until `release`
// is readable; it writes its owner check's answer to `answer`.
[[noreturn]] void old_generation(int answer, int release) {
    if (!become_other_user()) ::_exit(1);
    auto lock = node::acquire_node_lock(node::node_lock_path(), node::legacy_node_lock_path());
    const char reply = lock && lock->held_path() == node::legacy_node_lock_path() && owner_check() ? 'y' : 'n';
    (void)::write(answer, &reply, 1);
    char byte;
    (void)::read(release, &byte, 1);
    ::_exit(0);
}

// Runs in a child inside the private host; returns the exit status.
int hand_over_without_root() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/lock", 0) != 0 ||
        ::chmod("/run/lock", 01777) != 0) {
        return 10;
    }
    int answer[2];
    int release[2];
    if (::pipe(answer) != 0 || ::pipe(release) != 0) return 11;
    const pid_t old = ::fork();
    if (old == 0) old_generation(answer[1], release[0]);
    char reply = 'n';
    if (::read(answer[0], &reply, 1) != 1 || reply != 'y') return 12;

    if (!become_other_user()) return 13;
    // The replacement: nothing of its own yet.
    if (owner_check()) return 14;
    node::NodeLock process_lock(node::node_lock_path());
    QuietReplacementHandover handover;
    node::HandoverSignals signals;
    asio::io_context io;
    asio::co_spawn(io,
                   node::run_node_lock_keeper(node::node_lock_path(), node::legacy_node_lock_path(), process_lock,
                                              handover, signals),
                   asio::detached);
    bool waited = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The keeper has found the lock held and waits to poll again.
            waited = !process_lock.is_held();
            (void)::write(release[1], "r", 1);
            co_return;
        },
        asio::detached);
    io.run();
    ::waitpid(old, nullptr, 0);
    if (!waited) return 15;
    if (process_lock.held_path() != node::legacy_node_lock_path() || handover.advanced != 1) return 16;
    return owner_check() ? 0 : 17;
}

TEST(SelfUpdateLockOwner, AWorkerWithoutRootPassesTheOwnerCheckBeforeAndAfterTheHandOver) {
    EXPECT_EXIT(::_exit(hand_over_without_root()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lock_owner
}  // namespace tamber_worker::selfupdate
