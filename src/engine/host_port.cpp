/*
 * Finds a port by opening a real listening socket on each candidate in turn and closing it again,
 * so the answer holds only for the moment of the probe.
 */
#include "engine/host_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamber_worker::engine {

namespace {

bool can_listen_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // With address reuse a bind alone can succeed on a port another socket has bound too, so the
    // listen must succeed as well.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(fd, 128) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

std::optional<std::uint16_t> find_free_host_port(std::uint16_t start) {
    // From 65000 the sum 66000 does not fit, so the scan ends at 65534.
    const unsigned end = start + kHostPortScanWidth <= 0xFFFF ? start + kHostPortScanWidth : 0xFFFF;
    for (unsigned port = start; port < end; ++port) {
        if (can_listen_on(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

}  // namespace tamber_worker::engine
