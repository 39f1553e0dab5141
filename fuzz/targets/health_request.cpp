// The health endpoint's handling of a request, over a real loopback
// connection to the real listener: whatever a client sends (the first read's
// worth), it gets the one health answer and the connection ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_support.hpp"
#include "node/health.hpp"

namespace tamber_worker::fuzz {
namespace {

// What the endpoint reads of a request at once; more may arrive after the
// answer and is cut off with a reset, which is not the endpoint's concern.
constexpr std::size_t kRequestRead = 1024;

struct Endpoint {
    boost::asio::io_context io;
    node::HealthState state;
    selfupdate::HandoverSignals signals;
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

std::string exchange(std::uint16_t port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "a client socket opens");
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    require(::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0, "the endpoint accepts");
    if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string received;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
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
    fuzz::require(fuzz::exchange(endpoint->port, request) == endpoint->answer, "every request gets the health answer");
    return 0;
}
