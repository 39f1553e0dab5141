// Holding a loopback TCP port, as an engine listening on it would.
#pragma once

#include <cstdint>
#include <fstream>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamber_worker::test_support {

// A listener on 127.0.0.1:`port`; -1 when the port is taken. Like engines,
// it takes a port left in TIME_WAIT by earlier connections.
inline int hold_loopback_port(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A loopback port nothing listens on right now, for a test to hand to a
// server it starts. It comes from below the kernel's range of ephemeral ports:
// a port the kernel picks for a bind to port 0 is the kind it also gives the
// next outgoing connection of any process, so with other tests running beside
// this one such a port is often taken again before the server binds it.
inline std::uint16_t unused_loopback_port() {
    int ephemeral_low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
    const int high = ephemeral_low > 11024 ? ephemeral_low : 65536;
    const int low = high - 10000;
    static thread_local std::minstd_rand pick(std::random_device{}());
    for (;;) {
        const auto port = static_cast<std::uint16_t>(low + static_cast<int>(pick() % static_cast<unsigned>(high - low)));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
}

}  // namespace tamber_worker::test_support
