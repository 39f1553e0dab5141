// What a listener's port and admission hold for the clients that count on
// them: no other socket joins a listener's port, whatever it asks for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/admission.hpp"
#include "gateway/admission_clients.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/ports.hpp"
#include "gateway/transfer_bench.hpp"

namespace tamber_worker::gateway_test {
namespace {

// The errno of binding a fresh socket with `reuse_address` and
// `reuse_port` to `address`:`port`; 0 when it bound (and it is closed).
int bind_error(std::string_view address, std::uint16_t port, bool reuse_address, bool reuse_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int on = 1;
    if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(address).c_str(), &local.sin_addr);
    const int error = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Another process of the same user (root, as in a container on the host's
// network) binds the listener's port, on every address and with every way of
// asking to share it: EADDRINUSE each time, as beside a listener of one
// queue; and the listener serves on.
void expect_port_kept(std::uint16_t port, std::string_view listener, const std::function<bool()>& served) {
    struct Way {
        bool reuse_address;
        bool reuse_port;
    };
    for (const std::string_view address : {"0.0.0.0", "127.0.0.1"}) {
        for (const Way way : {Way{true, true}, Way{false, true}, Way{true, false}, Way{false, false}}) {
            const int error = bind_error(address, port, way.reuse_address, way.reuse_port);
            EXPECT_EQ(error, EADDRINUSE) << listener << " " << address << ":" << port << " SO_REUSEADDR "
                                         << way.reuse_address << " SO_REUSEPORT " << way.reuse_port << ": "
                                         << (error == 0 ? "bound" : std::strerror(error));
        }
    }
    EXPECT_TRUE(served()) << listener;
}

TEST(ListenerAdmission, NoOtherSocketJoinsAListenersPort) {
    {
        GatewayBench bench;
        bench.start();
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
        const auto tls = admission_tls_client();
        expect_port_kept(bench.port(), "data gateway", [&] {
            AdmissionLink link("127.0.0.5", bench.port(), tls.get());
            const std::string models = fmt::format("/engine/{}/v1/models", bench.engine().port());
            return link.handshake() &&
                   link.send(admission_request(models, fmt::format("Authorization: Bearer {}\r\n", kDataToken), true)) &&
                   link.read_answer().status == 200;
        });
    }
    {
        TransferBench bench;
        bench.start();
        expect_port_kept(bench.port(), "model transfer listener", [&] {
            AdmissionLink link("127.0.0.6", bench.port());
            return link.send(admission_request("/__tmbr_model_transfer_probe__", "", true)) &&
                   link.read_answer().status == 204;
        });
    }
}

// The controller relays from 127.0.0.5; its TLS client keeps the session of
// the last ticket the gateway sent and resumes it on each new connection.
constexpr std::string_view kController = "127.0.0.5";

struct Controller {
    std::uint16_t port = 0;
    SSL_CTX* tls = nullptr;
    std::string request;
    std::shared_ptr<SSL_SESSION> session;

    // One connection (resuming the session kept, when `resuming`) that asks
    // once; whether it was answered 200. The session of its ticket is kept.
    bool ask(bool resuming = true) {
        AdmissionLink link(kController, port, tls);
        if (resuming) link.resume(session.get());
        const bool answered = link.handshake() && link.send(request) && link.read_answer().status == 200;
        if (answered) {
            if (auto fresh = link.session()) session = std::move(fresh);
        }
        return answered;
    }
    // `size` connections at once, each connecting, asking and reading on a
    // thread of its own; whether every one was answered 200.
    bool burst(std::size_t size) {
        std::vector<std::thread> threads;
        std::atomic<std::size_t> answered{0};
        const auto kept = session;
        for (std::size_t i = 0; i < size; ++i) {
            threads.emplace_back([&] {
                AdmissionLink link(kController, port, tls);
                link.resume(kept.get());
                if (link.handshake() && link.send(request) && link.read_answer().status == 200) ++answered;
            });
        }
        for (auto& thread : threads) thread.join();
        return answered == size;
    }
};

// A neighbour at the controller's address, then one at another address of
// its /24, each reconnecting 600 lanes of part of a ClientHello as fast as
// the gateway refuses them: the controller, resuming the session of the
// ticket its data token earned, is served, singles and bursts of 16 whole,
// and so is a client never seen before at a third address of the /24.
TEST(ListenerAdmission, AReconnectingNeighbourInTheControllersNetworkLeavesItServed) {
    gateway::ListenerLimits limits = gateway::make_data_gateway_limits(64);
    limits.handshake_timeout = std::chrono::minutes(5);
    limits.header_timeout = std::chrono::minutes(5);
    GatewayBench bench;
    bench.use_limits(limits);
    bench.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    const auto tls = admission_tls_client();
    const std::string models = fmt::format("/engine/{}/v1/models", bench.engine().port());
    Controller controller{.port = bench.port(),
                          .tls = tls.get(),
                          .request = admission_request(models, fmt::format("Authorization: Bearer {}\r\n", kDataToken),
                                                       true)};
    ASSERT_TRUE(controller.ask(false));
    ASSERT_NE(controller.session, nullptr);
    for (const std::string_view neighbour : {kController, std::string_view("127.0.0.77")}) {
        const std::uint64_t pressed_before =
            limits.counters->evicted_connections.load() + limits.counters->rejected_connections.load();
        ChurnAttack churn(bench.port(), {std::string(neighbour)}, 4, 150, std::chrono::seconds(60), 2000,
                          FirstByte::tls_record);
        test_support::wait_until([&] {
            return limits.counters->evicted_connections.load() + limits.counters->rejected_connections.load() >
                   pressed_before + 200;
        });
        std::size_t singles = 0;
        for (int i = 0; i < 20; ++i) singles += controller.ask() ? 1 : 0;
        EXPECT_GE(singles, 19u) << "neighbour at " << neighbour;
        std::size_t whole = 0;
        for (int i = 0; i < 5; ++i) whole += controller.burst(16) ? 1 : 0;
        EXPECT_EQ(whole, 5u) << "neighbour at " << neighbour;
        if (neighbour != kController) {
            std::size_t newcomers = 0;
            for (int i = 0; i < 10; ++i) {
                AdmissionLink link(fmt::format("127.0.0.{}", 150 + i), bench.port(), tls.get());
                newcomers += link.handshake() && link.send(controller.request) && link.read_answer().status == 200;
            }
            EXPECT_GE(newcomers, 9u) << "neighbour at " << neighbour;
        }
        churn.stop();
        test_support::wait_until([&] { return limits.counters->active_connections.load() == 0; });
    }
}

// At the gateway's limits 8 and 32 (32 and 64 places on the way in), a
// churn of part of a ClientHello spread over 200 /16s: the controller,
// resuming its session of standing, gets its bursts of 8 in whole.
TEST(ListenerAdmission, TheControllersBurstsComeWholeThroughASpreadFloodAtSmallLimits) {
    for (const std::size_t limit : {8, 32}) {
        gateway::ListenerLimits limits = gateway::make_data_gateway_limits(limit);
        limits.handshake_timeout = std::chrono::minutes(5);
        limits.header_timeout = std::chrono::minutes(5);
        GatewayBench bench;
        bench.use_limits(limits);
        bench.start();
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
        const auto tls = admission_tls_client();
        const std::string models = fmt::format("/engine/{}/v1/models", bench.engine().port());
        Controller controller{
            .port = bench.port(),
            .tls = tls.get(),
            .request = admission_request(models, fmt::format("Authorization: Bearer {}\r\n", kDataToken), true)};
        ASSERT_TRUE(controller.ask(false)) << limit;
        std::vector<std::string> spread;
        for (int n = 0; n < 1000; ++n) spread.push_back(fmt::format("127.{}.{}.{}", 1 + n % 200, n / 200 % 250, 1 + n % 5));
        ChurnAttack churn(bench.port(), spread, 4, 100, std::chrono::seconds(60), 1000, FirstByte::tls_record);
        test_support::wait_until([&] { return limits.counters->evicted_connections.load() > 100; });
        std::size_t whole = 0;
        for (int i = 0; i < 5; ++i) whole += controller.burst(8) ? 1 : 0;
        EXPECT_EQ(whole, 5u) << "limit " << limit;
        churn.stop();
    }
}

// A churn of part of a ClientHello spread thin over 200 /16s, fast enough
// that every connection of it goes within its grace time: a client never
// seen before, in a /16 of its own, that pauses 50 to 200 ms between its
// handshake and its request (a scrape) is served.
TEST(ListenerAdmission, AClientPausingAfterItsHandshakeIsServedThroughAThinFlood) {
    // 128 places on the way in: at 1,000 a second a connection of the flood
    // stays about an eighth of a second, less than a pause and its grace time.
    gateway::ListenerLimits limits = gateway::make_data_gateway_limits(64);
    limits.handshake_timeout = std::chrono::minutes(5);
    limits.header_timeout = std::chrono::minutes(5);
    GatewayBench bench;
    bench.use_limits(limits);
    bench.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    const auto tls = admission_tls_client();
    std::vector<std::string> thin;
    for (int n = 0; n < 1000; ++n) thin.push_back(fmt::format("127.{}.{}.{}", 1 + n % 200, n / 200 % 250, 1 + n % 7));
    ChurnAttack churn(bench.port(), thin, 4, 100, std::chrono::seconds(60), 1000, FirstByte::tls_record);
    test_support::wait_until([&] { return limits.counters->evicted_connections.load() > 200; });
    const std::string scrape = admission_request(fmt::format("/engine/{}/metrics", bench.engine().port()),
                                                 fmt::format("Authorization: Bearer {}\r\n", kScrapeToken), true);
    std::size_t served = 0;
    for (int i = 0; i < 10; ++i) {
        AdmissionLink link(fmt::format("127.250.{}.1", i), bench.port(), tls.get());
        const bool shaken = link.handshake();
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 150 * i / 9));
        const unsigned status = shaken && link.send(scrape) ? link.read_answer().status : 0;
        if (status == 200) {
            ++served;
        } else {
            std::fprintf(stderr, "pausing client %d: handshake %d, status %u\n", i, shaken, status);
        }
    }
    EXPECT_GE(served, 9u);
    churn.stop();
}

}  // namespace
}  // namespace tamber_worker::gateway_test
