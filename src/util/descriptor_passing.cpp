/*
 * Moves a payload and at most one wanted descriptor over a Unix socket in a single message. The
 * sender puts the descriptor into a control message beside the bytes; the receiver walks the
 * control messages and keeps the first descriptor it finds. Neither side loops for a remainder, so
 * the count returned can be smaller than `size`.
 */
#include "util/descriptor_passing.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace tamber_worker::util {

ssize_t send_with_descriptor(int socket, const void* payload, std::size_t size, int fd) noexcept {
    iovec part{const_cast<void*>(payload), size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // With a negative fd msg_control stays null and the message carries bytes only.
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    ssize_t sent = -1;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

ssize_t receive_with_descriptor(int socket, void* payload, std::size_t size, UniqueFd& passed) {
    iovec part{payload, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Room for a few: whatever a peer passes beyond the first is closed, never leaked.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = -1;
    do {
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return got;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the header: where CMSG_LEN(0) is 16, a length of 24 means (24 - 16) /
        // 4 = 2 descriptors.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t index = 0; index < count; ++index) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + index * sizeof(int), sizeof fd);
            // `passed` must be empty on entry; if it already holds a descriptor, none of the
            // received ones is kept.
            if (!passed.valid()) {
                passed = UniqueFd(fd);
            } else {
                UniqueFd extra(fd);
            }
        }
    }
    return got;
}

}  // namespace tamber_worker::util
