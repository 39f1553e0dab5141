// A descriptor passed over a real Unix socket pair with the bytes it goes
// with: it arrives as the same open file, close-on-exec; a message without
// one passes none; descriptors beyond the first are closed, never leaked;
// a closed peer is told apart from a message.
#include "util/descriptor_passing.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamber_worker {
namespace {

// The iterator itself keeps a descriptor open on the directory while it counts, so the result is
// one higher than the number otherwise open. That extra is the same in two calls, so compare two
// results and don't read one alone.
int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Device and inode together identify a file, whatever number a descriptor has. A failing fstat on
// either side gives false, so an invalid descriptor never passes as a match.
bool same_file(int a, int b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

TEST(DescriptorPassing, TheFileArrivesWithItsBytesAndNothingElseStaysOpen) {
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one receive takes exactly what one send wrote
    // and the two cases can't run together.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const util::UniqueFd sender(pair[0]);
    const util::UniqueFd receiver(pair[1]);
    const util::UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    struct Case {
        std::string name;
        std::int32_t payload;
        int fd;  // -1: none passed
    };
    const std::vector<Case> cases = {{"with a file", 7, file.get()}, {"without one", 11, -1}};
    for (const Case& c : cases) {
        // Counted before the send, so a descriptor left open by either the send or the receive
        // shows up in the later counts.
        const int before = open_descriptors();
        ASSERT_EQ(util::send_with_descriptor(sender.get(), &c.payload, sizeof c.payload, c.fd),
                  static_cast<ssize_t>(sizeof c.payload))
            << c.name;
        std::int32_t got = 0;
        util::UniqueFd passed;
        ASSERT_EQ(util::receive_with_descriptor(receiver.get(), &got, sizeof got, passed),
                  static_cast<ssize_t>(sizeof got))
            << c.name;
        EXPECT_EQ(got, c.payload) << c.name;
        if (c.fd < 0) {
            EXPECT_FALSE(passed.valid()) << c.name;
            EXPECT_EQ(open_descriptors(), before) << c.name;
            continue;
        }
        ASSERT_TRUE(passed.valid()) << c.name;
        // The original is still open in this same process, so a descriptor that was really passed
        // must get another number. An equal number would mean that just the integer had travelled.
        EXPECT_NE(passed.get(), c.fd) << c.name;
        EXPECT_TRUE(same_file(passed.get(), c.fd)) << c.name;
        EXPECT_EQ(::fcntl(passed.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
        EXPECT_EQ(open_descriptors(), before + 1) << c.name;
    }
}

TEST(DescriptorPassing, DescriptorsBeyondTheFirstAreClosedAndAClosedPeerReadsAsNoMessage) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    util::UniqueFd sender(pair[0]);
    const util::UniqueFd receiver(pair[1]);
    const util::UniqueFd first(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    const util::UniqueFd second(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first.valid() && second.valid());
    // A peer that passes two at once (written out here: the sender passes one).
    const int fds[2] = {first.get(), second.get()};
    char byte = 'x';
    iovec part{&byte, 1};
    // The buffer is read through cmsghdr pointers and needs that type's alignment. CMSG_SPACE
    // counts the trailing padding the buffer must hold, while cmsg_len below takes CMSG_LEN, which
    // leaves it out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(header), fds, sizeof fds);
    ASSERT_EQ(::sendmsg(sender.get(), &message, 0), 1);
    // Descriptors in flight have no number in this process, so they are not counted here.
    // Receiving would add two, and the later before + 1 holds only if the second was closed.
    const int before = open_descriptors();
    char got = 0;
    util::UniqueFd passed;
    ASSERT_EQ(util::receive_with_descriptor(receiver.get(), &got, 1, passed), 1);
    ASSERT_TRUE(passed.valid());
    EXPECT_TRUE(same_file(passed.get(), first.get()));
    EXPECT_EQ(open_descriptors(), before + 1);

    // Replacing the owner closes the sending end, which is why sender is not const. The one
    // message was already read, so the next receive finds end of stream and returns 0.
    sender = util::UniqueFd();
    util::UniqueFd none;
    EXPECT_EQ(util::receive_with_descriptor(receiver.get(), &got, 1, none), 0);
    EXPECT_FALSE(none.valid());
}

}  // namespace
}  // namespace tamber_worker
