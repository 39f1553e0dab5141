// The health endpoint's answer to an ordinary GET while many other local
// clients have just opened connections and send nothing (or only part of a
// request). Those connections are ahead of the GET in the accept queue; the
// figure is the GET's round trip, which should not grow with their number.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "node/health.hpp"

namespace {

namespace asio = boost::asio;
using namespace tamber_worker;

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// One GET, read to the end; the number of bytes received.
std::size_t get(std::uint16_t port) {
    const int fd = connect_to(port);
    if (fd < 0) return 0;
    constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::size_t received = 0;
    char buffer[1024];
    for (ssize_t count; (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += static_cast<std::size_t>(count);
    ::close(fd);
    return received;
}

class Endpoint {
public:
    Endpoint() {
        std::promise<std::uint16_t> bound;
        asio::co_spawn(io_,
                       node::run_health_endpoint({.bind = "127.0.0.1",
                                                  .state = &state_,
                                                  .signals = &signals_,
                                                  .on_listening =
                                                      [&](const asio::ip::tcp::endpoint& endpoint) {
                                                          bound.set_value(endpoint.port());
                                                      }}),
                       asio::detached);
        runner_ = std::thread([this] { io_.run(); });
        port_ = bound.get_future().get();
    }
    ~Endpoint() {
        work_.reset();
        io_.stop();
        runner_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    node::HealthState state_;
    node::HandoverSignals signals_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread runner_;
    std::uint16_t port_ = 0;
};

void BM_HealthGetBehindIdleClients(benchmark::State& state) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    Endpoint endpoint;
    const auto idle_clients = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<int> clients;
        for (std::size_t i = 0; i < idle_clients; ++i) {
            const int fd = connect_to(endpoint.port());
            // Every other one starts a request and never finishes it.
            if (fd >= 0 && i % 2 == 1) (void)::send(fd, "GET / HT", 8, MSG_NOSIGNAL);
            if (fd >= 0) clients.push_back(fd);
        }
        state.ResumeTiming();
        if (get(endpoint.port()) == 0) state.SkipWithError("no answer");
        state.PauseTiming();
        for (const int fd : clients) ::close(fd);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HealthGetBehindIdleClients)->Arg(0)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
