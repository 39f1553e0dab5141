// The handover pieces the node-lock keeper and the health endpoint rely on.
#include "node/handover.hpp"

#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/config_fixtures.hpp"

namespace tamber_worker {
namespace {

namespace asio = boost::asio;
using testing::ScopedEnv;
using testing::TempDir;

TEST(HandoverEnv, PresentOnlyWhenAllFourAreValid) {
    struct Case {
        // The raw text of each variable; an empty expected value means that the whole set is
        // refused.
        std::string generation, token, port, pid;
        std::optional<node::HandoverEnv> expected;
    };
    // Generation and token are trimmed, and one left empty by that is refused. The numbers may
    // carry a plus sign but no blank: "+8302" passes and " 8302" does not. Zero is refused for
    // both, and the upper ends are 65535 for the port and 4294967295 for the pid, with 4294967296
    // already too large.
    const std::vector<Case> cases = {
        {"g1", "t1", "8302", "4242", node::HandoverEnv{"g1", "t1", 8302, 4242}},
        {" g1\n", "\tt1 ", "+8302", "+4242", node::HandoverEnv{"g1", "t1", 8302, 4242}},
        {"g1", "t1", "65535", "4294967295", node::HandoverEnv{"g1", "t1", 65535, 4294967295u}},
        {"g1", "t1", "0", "4242", std::nullopt},
        {"g1", "t1", " 8302", "4242", std::nullopt},
        {"g1", "t1", "70000", "4242", std::nullopt},
        {"g1", "t1", "8302", "0", std::nullopt},
        {"g1", "t1", "8302", "4294967296", std::nullopt},
        {"g1", "t1", "8302", "", std::nullopt},
        {"   ", "t1", "8302", "4242", std::nullopt},
        {"g1", "", "8302", "4242", std::nullopt},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(fmt::format("[{}] [{}] [{}] [{}]", item.generation, item.token, item.port, item.pid));
        ScopedEnv env;
        env.set("TMBR_HANDOVER_GENERATION", item.generation);
        env.set("TMBR_HANDOVER_TOKEN", item.token);
        env.set("TMBR_HANDOVER_GATEWAY_PORT", item.port);
        env.set("TMBR_HANDOVER_OLD_PID", item.pid);
        const std::optional<node::HandoverEnv> found = node::HandoverEnv::from_env();
        // Stops the test on a mismatch, so that item.expected is never read below while it is
        // empty.
        ASSERT_EQ(found.has_value(), item.expected.has_value());
        if (found) {
            EXPECT_EQ(found->generation, item.expected->generation);
            EXPECT_EQ(found->token, item.expected->token);
            EXPECT_EQ(found->gateway_port, item.expected->gateway_port);
            EXPECT_EQ(found->old_pid, item.expected->old_pid);
        }
    }
    ScopedEnv env;
    // One absent variable is enough to refuse the set, whatever the other three hold.
    env.unset("TMBR_HANDOVER_OLD_PID");
    EXPECT_FALSE(node::HandoverEnv::from_env().has_value());
}

TEST(HandoverError, DisplayTexts) {
    EXPECT_EQ(node::HandoverError::operator_aborted().display(), "worker handover was aborted by the operator");
    EXPECT_EQ(node::HandoverError::state("this worker is not a handover replacement").display(),
              "this worker is not a handover replacement");
    // The display joins the given context and the error code's own message with a colon.
    EXPECT_EQ(node::HandoverError::systemd_io("connect systemd notify socket", std::make_error_code(std::errc::no_such_file_or_directory))
                  .display(),
              "connect systemd notify socket: No such file or directory");
}

TEST(HandoverSignals, WaitersSeeTheWantedValue) {
    node::HandoverSignals signals;
    asio::io_context io;
    // Already satisfied: completes without any wake-up.
    auto immediate = asio::co_spawn(
        io, node::wait_for_handover_signal(signals, node::HandoverSignals::Flag::HandoverActive, false), asio::use_future);
    auto yielded = asio::co_spawn(
        io, node::wait_for_handover_signal(signals, node::HandoverSignals::Flag::SessionYielded, true), asio::use_future);
    // Keeps run() from returning while the second wait is merely pending and the context has no
    // handler ready.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    immediate.get();
    // Other flags changing do not complete the wait; the wanted one does.
    signals.set(node::HandoverSignals::Flag::HandoverActive, true);
    // The right flag, but with the value it already has and not the one waited for.
    signals.set(node::HandoverSignals::Flag::SessionYielded, false);
    signals.set(node::HandoverSignals::Flag::SessionYielded, true);
    yielded.get();
    EXPECT_TRUE(signals.is_set(node::HandoverSignals::Flag::SessionYielded));
    // Not set by anything above: raising the other flags leaves this one alone.
    EXPECT_FALSE(signals.is_set(node::REPLACEMENT_HANDOVER_COMPLETE));

    // The guard goes before the join; with it in place run() would not return and the join would
    // hang.
    work.reset();
    runner.join();
}

TEST(AdvanceReplacementHandover, RefusedOutsideAReplacement) {
    ScopedEnv env;
    // Without its generation variable a process does not count as a replacement, so the advance is
    // refused whatever state is asked for.
    env.unset("TMBR_HANDOVER_GENERATION");
    const auto advanced = node::advance_replacement_handover(node::HandoverState::Complete);
    ASSERT_FALSE(advanced.has_value());
    EXPECT_EQ(advanced.error().display(), "this worker is not a handover replacement");
}

// A stand-in for systemd's notification socket: receives the main-process
// message and the barrier, then closes (or writes to) the barrier pipe.
class FakeNotifySocket {
public:
    // Binds at once, so that messages sent before serve() reaches its first receive wait in the
    // socket's queue.
    explicit FakeNotifySocket(std::string address) : address_(std::move(address)) {
        // A datagram socket keeps message borders, so one receive yields exactly one notification.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zeroed, which supplies both the leading zero byte of an abstract name and the terminator
        // of a path.
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        socklen_t length = 0;
        // An abstract name replaces the '@' with a zero byte, and its length counts: "@ab" takes 3
        // bytes, the zero, 'a' and 'b'. With the full structure size the trailing zeros would
        // become part of the name, and the sender would not find it.
        if (address_.starts_with('@')) {
            std::memcpy(local.sun_path + 1, address_.data() + 1, address_.size() - 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
        } else {
            // The path has to be shorter than sun_path (108 bytes on Linux), which leaves a zero
            // after it.
            std::memcpy(local.sun_path, address_.data(), address_.size());
            length = static_cast<socklen_t>(sizeof local);
        }
        // A constructor cannot use ASSERT. Going on without an address would leave the serving
        // thread waiting for messages that cannot arrive.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) std::abort();
    }
    ~FakeNotifySocket() { ::close(fd_); }

    // Serves one transfer on a thread; `answer_byte` writes into the barrier pipe instead of just closing it.
    std::thread serve(bool answer_byte) {
        // The thread uses this object, so it has to be joined before the object is destroyed and
        // before the two messages are read.
        return std::thread([this, answer_byte] {
            char buffer[512];
            // Relies on the sender's order: the main process message first, the barrier second.
            const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
            main_pid_message = std::string(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);

            iovec payload{buffer, sizeof buffer};
            // Room for one descriptor with its padding, aligned because the kernel writes a
            // cmsghdr at its start.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr message{};
            message.msg_iov = &payload;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            // The buffer is reused, as the first message has already been copied out. The
            // descriptor arrives with close-on-exec set.
            const ssize_t barrier_size = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
            barrier_message = std::string(buffer, barrier_size > 0 ? static_cast<std::size_t>(barrier_size) : 0);
            const cmsghdr* header = CMSG_FIRSTHDR(&message);
            if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return;
            int pipe_end = -1;
            // Copied rather than read through a cast, since the data of a control message need not
            // be aligned for an int.
            std::memcpy(&pipe_end, CMSG_DATA(header), sizeof pipe_end);
            // The sender reads the other end of this pipe. The close that follows gives it end of
            // file, which is the acknowledgement; a byte in front of that is the unexpected data.
            if (answer_byte) (void)::write(pipe_end, "x", 1);
            ::close(pipe_end);
        });
    }

    // Empty when the receive failed.
    std::string main_pid_message;
    std::string barrier_message;

private:
    std::string address_;
    int fd_ = -1;
};

class SystemdTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("NOTIFY_SOCKET");
        env.unset("INVOCATION_ID");
    }

    ScopedEnv env;
    TempDir dir;
};

TEST_F(SystemdTransferTest, OutsideSystemdThereIsNothingToTransfer) {
    EXPECT_TRUE(node::transfer_systemd_main_pid(4242).has_value());
    // INVOCATION_ID alone marks a process started by systemd, so the missing socket turns from
    // "nothing to do" into an error.
    env.set("INVOCATION_ID", "0123");
    const auto transferred = node::transfer_systemd_main_pid(4242);
    ASSERT_FALSE(transferred.has_value());
    EXPECT_EQ(transferred.error().display(),
              "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all");
}

TEST_F(SystemdTransferTest, AcknowledgedTransfer) {
    // Abstract names are shared by all processes of a network namespace, so the pid keeps parallel
    // test runs apart.
    const std::string abstract_name = fmt::format("@tamber-test-notify-{}", ::getpid());
    for (const std::string& address : {(dir / "notify").string(), abstract_name}) {
        SCOPED_TRACE(address);
        FakeNotifySocket systemd(address);
        env.set("NOTIFY_SOCKET", address);
        std::thread server = systemd.serve(false);
        const auto transferred = node::transfer_systemd_main_pid(4242);
        server.join();
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a success.
        EXPECT_TRUE(transferred.has_value()) << transferred.error().display();
        // Two assignments in one datagram, parted by a newline and without one at the end.
        EXPECT_EQ(systemd.main_pid_message, "MAINPID=4242\nSTATUS=Worker handover generation active");
        EXPECT_EQ(systemd.barrier_message, "BARRIER=1");
    }
}

TEST_F(SystemdTransferTest, DataOnTheBarrierPipeIsAnError) {
    FakeNotifySocket systemd((dir / "notify").string());
    env.set("NOTIFY_SOCKET", (dir / "notify").string());
    std::thread server = systemd.serve(true);
    const auto transferred = node::transfer_systemd_main_pid(4242);
    server.join();
    ASSERT_FALSE(transferred.has_value());
    // Only end of file counts as the acknowledgement, although both messages arrived here as well.
    EXPECT_EQ(transferred.error().display(), "systemd barrier pipe returned unexpected data");
}

TEST_F(SystemdTransferTest, MissingSocket) {
    // The folder exists but nothing is bound at this name, so the failure comes from the connect.
    env.set("NOTIFY_SOCKET", (dir / "absent").string());
    const auto transferred = node::transfer_systemd_main_pid(4242);
    ASSERT_FALSE(transferred.has_value());
    EXPECT_EQ(transferred.error().display(), "connect systemd notify socket: No such file or directory");
}

}  // namespace
}  // namespace tamber_worker
