// The health endpoint's handling of a request, over a real loopback
// connection to the real listener: whatever a client sends, it gets the one
// health answer and the connection ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "fuzz_support.hpp"
#include "node/health.hpp"

namespace tamber_worker::fuzz {
namespace {

// Requests are cut to this size: the answer never depends on the request,
// and longer ones only slow the fuzzer down.
constexpr std::size_t kRequestRead = 1024;

struct Endpoint {
    boost::asio::io_context io;
    node::HealthState state;
    node::HandoverSignals signals;
    std::uint16_t port = 0;
    std::string answer;

    Endpoint() {
        state.set_enrollment_mode(true);
        state.set_controller_count(2);
        std::promise<std::uint16_t> bound;
        boost::asio::co_spawn(io,
                              node::run_health_endpoint({.bind = "127.0.0.1",
                                                         .state = &state,
                                                         .signals = &signals,
                                                         .on_listening =
                                                             [&bound](const boost::asio::ip::tcp::endpoint& endpoint) {
                                                                 bound.set_value(endpoint.port());
                                                             }}),
                              boost::asio::detached);
        std::thread([this] { io.run(); }).detach();
        port = bound.get_future().get();
        answer = node::health_response(state.body());
    }
};

// The fuzzer's own timer signals interrupt blocking calls now and then: an
// interrupted call is resumed, never taken for the endpoint's answer.
bool connect_resuming(int fd, const sockaddr_in& peer) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return true;
    if (errno != EINTR) return false;
    pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
    while (::poll(&writable, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

std::string exchange(std::uint16_t port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "a client socket opens");
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    require(connect_resuming(fd, peer), "the endpoint accepts");
    while (!request.empty()) {
        const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        request.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd, SHUT_WR);
    std::string received;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) received += fmt::format("<recv failed: {}>", std::strerror(errno));
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    // Closing with a reset leaves no connection waiting on either side, so
    // many runs do not use up the loopback's ports.
    const linger abort_close{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(fd);
    return received;
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    static fuzz::Endpoint* const endpoint = new fuzz::Endpoint();
    const std::string_view request = fuzz::as_text(data, size).substr(0, fuzz::kRequestRead);
    const std::string received = fuzz::exchange(endpoint->port, request);
    if (received != endpoint->answer) std::fprintf(stderr, "received %zu bytes: %s\n", received.size(), received.c_str());
    fuzz::require(received == endpoint->answer, "every request gets the health answer");
    return 0;
}
