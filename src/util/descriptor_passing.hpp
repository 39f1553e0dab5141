// A descriptor passed to another process over a Unix socket (SCM_RIGHTS)
// with the bytes it goes with. The sender allocates nothing and makes
// system calls only, so a child between fork and exec may call it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "util/unique_fd.hpp"

namespace tamber_worker::util {

// Sends `size` bytes of `payload` on the socket `socket`, with the descriptor
// `fd` when it is not negative, in one message (MSG_NOSIGNAL; retried on
// EINTR). The bytes sent, or -1 with errno set.
ssize_t send_with_descriptor(int socket, const void* payload, std::size_t size, int fd) noexcept;

// Receives one message of at most `size` bytes into `payload` from the
// socket `socket` (retried on EINTR); a descriptor passed with it goes into
// `passed` (close-on-exec), any other is closed. The bytes received (0: the
// peer closed), or -1 with errno set.
ssize_t receive_with_descriptor(int socket, void* payload, std::size_t size, UniqueFd& passed);

}  // namespace tamber_worker::util
