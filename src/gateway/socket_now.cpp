/*
 * Makes one non-blocking sendmsg over the caller's pieces, tried again only when a signal
 * interrupts it, and sorts the outcome into bytes taken, nothing taken now, or an errno.
 */
#include "gateway/socket_now.hpp"

#include <cerrno>

#include <sys/socket.h>

namespace tamber_worker::gateway::detail {

std::expected<std::size_t, int> send_now(int socket, std::span<const iovec> pieces) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces.data());
    message.msg_iovlen = pieces.size();
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        // A full buffer is no failure: the connection lives on.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
        return std::unexpected(errno);
    }
}

}  // namespace tamber_worker::gateway::detail
